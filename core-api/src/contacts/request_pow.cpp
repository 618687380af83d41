/*
 * Solves the proof of work for a contact request on a blocking thread, so the long computation
 * does not hold up the coroutine runtime, and refuses too high a difficulty beforehand.
 */
#include "vantrel/api/contacts/request_pow.hpp"

#include <utility>

namespace vantrel::api {

rt::awaitable<crypto::RequestProofResult<std::uint64_t>> request_pow_job(
    proto::ContactCard card, std::string note, proto::UserAddress recipient,
    std::uint8_t difficulty) {
  if (difficulty >= kRequestPowRefusedFrom) {
    co_return std::unexpected(crypto::RequestProofError::InvalidProof);
  }
  auto job = [card = std::move(card), note = std::move(note), recipient = std::move(recipient),
              difficulty] { return crypto::solve_pow(card, note, recipient, difficulty); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vantrel::api
