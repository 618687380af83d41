#pragma once
// The proof of work of an outgoing contact request, solved on the blocking pool with no lock
// held: a difficulty of 27 or more is refused before any hashing; below it the counter must give
// at least max(difficulty, 20) leading zero bits.

#include <cstdint>
#include <string>

#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

inline constexpr std::uint8_t kRequestPowRefusedFrom = 27;

rt::awaitable<crypto::RequestProofResult<std::uint64_t>> request_pow_job(
    proto::ContactCard card, std::string note, proto::UserAddress recipient,
    std::uint8_t difficulty);

}  // namespace vantrel::api
