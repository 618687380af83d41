/*
 * Runs the handle and account calls that must pay with a proof of work. Each call derives a
 * challenge from its own data, has directory_proof_of_work fetch the difficulty and search a nonce
 * on the blocking pool, and then sends the nonce with the data the challenge was made from.
 * Abandoning a call raises a shared stop flag, so the search does not have to run to its natural
 * end. Errors of the directory layer are reduced to a proto::ErrorKind on the way out.
 */
#include "vantrel/net/registration.hpp"

#include <atomic>
#include <memory>

#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::net {
namespace {

// Counts searches running on the pool, not calls waiting for one. The job of an abandoned call
// stays in the count until it has really ended.
std::atomic<std::size_t> g_active_searches{0};

// Ties the count to a scope, so it also falls when the search throws. Copying is deleted because a
// copy would subtract one that was never added.
struct SearchCount {
  SearchCount() { g_active_searches.fetch_add(1); }
  ~SearchCount() { g_active_searches.fetch_sub(1); }
  SearchCount(const SearchCount&) = delete;
  SearchCount& operator=(const SearchCount&) = delete;
};

using proto::ErrorKind;

// Raises the search's stop flag when the call ends, also when the call is abandoned: the job on
// the blocking pool runs to its end, so it must be told to stop.
struct StopOnExit {
  // Shared with the job, which may outlive the coroutine frame; a flag inside the frame would
  // dangle.
  std::shared_ptr<std::atomic<bool>> stop;
  ~StopOnExit() { stop->store(true); }
};

template <class T>
KindResult<T> fail(ErrorKind kind) {
  return KindResult<T>(std::unexpected(kind));
}

}  // namespace

std::size_t active_pow_searches() noexcept { return g_active_searches.load(); }

// Asks the service for the current difficulty on every call, then searches away from the event
// loop. The client is taken by value, so callers that still need theirs pass a copy.
Task<KindResult<std::uint64_t>> directory_proof_of_work(DirectoryClient client,
                                                        proto::Digest32 challenge) {
  auto difficulty_task = fetch_config(std::move(client));
  auto difficulty = co_await std::move(difficulty_task);
  if (!difficulty) co_return fail<std::uint64_t>(directory_error_kind(difficulty.error()));
  // A difficulty the search refuses anyway is the service's fault: nothing is searched.
  if (*difficulty > crypto::kPowMaxDifficulty)
    co_return fail<std::uint64_t>(ErrorKind::ServerRejected);

  // Must exist before the job is spawned, so that every way out of the code below raises the flag.
  StopOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  const std::uint8_t bits = *difficulty;
  // Declared outside the try block because it is read after it; the starting value would end as
  // Internal if nothing replaced it.
  std::expected<std::uint64_t, crypto::PowError> nonce = std::unexpected(crypto::PowError::Stopped);
  try {
    // Everything is captured by value, since the job can go on after this coroutine is gone.
    auto search = rt::spawn_blocking([challenge, bits, stop = guard.stop] {
      // Lives inside the job, so a job still queued is not counted.
      SearchCount counted;
      return crypto::find_pow_nonce(challenge, bits, stop.get());
    });
    nonce = co_await std::move(search);
  } catch (const rt::TaskAborted&) {
    throw;  // abandoned: unwind, raising the stop flag on the way
  } catch (...) {
    co_return fail<std::uint64_t>(ErrorKind::Internal);
  }
  if (!nonce) co_return fail<std::uint64_t>(ErrorKind::Internal);
  co_return KindResult<std::uint64_t>(*nonce);
}

// Normalises the handle and checks its form before the search, so a bad handle costs neither work
// nor a request.
Task<KindResult<HandleAvailability>> handle_check_call(DirectoryClient client, std::string handle) {
  auto normalized = proto::check_handle_registration(handle);
  if (!normalized) co_return fail<HandleAvailability>(handle_error_kind(normalized.error()));
  auto text = proto::HandleText::from(*normalized);
  if (!text) co_return fail<HandleAvailability>(ErrorKind::InvalidHandle);

  // The bucket is fixed once and sent along with the nonce. Reading the clock again after a long
  // search could give another bucket, for which the nonce would not fit.
  const std::uint64_t bucket = crypto::pow_time_bucket(client.clock().now_unix_secs());
  const auto challenge =
      crypto::handle_check_pow_challenge(crypto::handle_bytes(*normalized), bucket);
  auto nonce_task = directory_proof_of_work(client, challenge);
  auto nonce = co_await std::move(nonce_task);
  if (!nonce) co_return fail<HandleAvailability>(nonce.error());

  auto available_task =
      check_handle(std::move(client), proto::HandleCheckRequest{std::move(*text), bucket, *nonce});
  auto available = co_await std::move(available_task);
  if (!available) co_return fail<HandleAvailability>(directory_error_kind(available.error()));
  // Returns the normalised handle, which can differ from the text the caller passed in.
  co_return KindResult<HandleAvailability>(HandleAvailability{std::move(*normalized), *available});
}

// Takes the handle as it stands, without the normalising done in handle_check_call. The challenge
// covers its bytes and the digest of the identity key, and the same two values go into the
// request.
Task<KindResult<std::uint64_t>> handle_reservation_call(DirectoryClient client, std::string handle,
                                                        proto::HybridPublicKey identity_key) {
  const auto digest = crypto::handle_reservation_digest(identity_key.view());
  const auto challenge =
      crypto::handle_reservation_pow_challenge(crypto::handle_bytes(handle), digest);
  auto nonce_task = directory_proof_of_work(client, challenge);
  auto nonce = co_await std::move(nonce_task);
  if (!nonce) co_return fail<std::uint64_t>(nonce.error());

  // The handle may be moved only now, after the challenge has been computed from it.
  auto text = proto::HandleText::from(std::move(handle));
  if (!text) co_return fail<std::uint64_t>(ErrorKind::InvalidHandle);
  auto number_task = reserve_handle(
      std::move(client), proto::HandleReservationRequest{std::move(*text), digest, *nonce});
  auto number = co_await std::move(number_task);
  if (!number) co_return fail<std::uint64_t>(directory_error_kind(number.error()));
  co_return KindResult<std::uint64_t>(*number);
}

// Registers the account once: an account already marked returns success with no request. Local
// signing and the verifier step come before sending, so a failure there leaves the service without
// a registration from this call.
Task<KindResult<void>> register_account(std::shared_ptr<RegistrationAccount> shared_account,
                                        DirectoryClient client, proto::Bytes extra) {
  // The shared pointer in the coroutine's parameters keeps the account alive, which the references
  // below rely on across every wait.
  RegistrationAccount& account = *shared_account;
  if (account.is_registered()) co_return KindResult<void>();

  const std::string handle = account.handle();
  const crypto::IdentityKey& key = account.identity_key();
  const auto challenge =
      crypto::register_pow_challenge(crypto::handle_bytes(handle), key.public_key().view());
  auto nonce_task = directory_proof_of_work(client, challenge);
  auto nonce = co_await std::move(nonce_task);
  if (!nonce) co_return fail<void>(nonce.error());

  const proto::Digest32 user_digest = account.own_user_fp_digest();
  // Signed after the search, so the time in the bundle does not lag by however long the search
  // took.
  auto bundle = account.sign_prekey_bundle(user_digest, client.clock().now_unix_secs());
  if (!bundle) co_return fail<void>(ErrorKind::CryptoFailed);

  auto handle_text = proto::HandleText::from(handle);
  if (!handle_text) co_return fail<void>(ErrorKind::InvalidHandle);

  auto device_list = account.signed_device_list();
  if (!device_list) co_return fail<void>(ErrorKind::Internal);
  // The extra bytes travel as a text: more than 1,024 bytes, or bytes that are not UTF-8, cannot.
  if (!proto::check_max_len(extra.size(), proto::kRegistrationTextMaxLen) ||
      !proto::is_valid_utf8(extra)) {
    co_return fail<void>(ErrorKind::Internal);
  }
  auto registration_text = proto::BoundedString<proto::kRegistrationTextMaxLen>::from(
      std::string(extra.begin(), extra.end()));
  if (!registration_text) co_return fail<void>(ErrorKind::Internal);

  // The client is copied here because it is still needed to send the registration. Only success
  // matters; the verifier itself is not used further in this function.
  auto verifier_task = account_kt_verifier(account.account_directory(client));
  if (auto verifier = co_await std::move(verifier_task); !verifier)
    co_return fail<void>(verifier.error());

  // Handle, public key and nonce belong together: the nonce was searched for a challenge over
  // exactly this handle and key.
  proto::RegisterRequest request{
      std::move(*handle_text), key.public_key(), std::move(*device_list),
      std::move(*bundle),      *nonce,           std::move(*registration_text)};
  auto answer_task = send_registration(std::move(client), std::move(request),
                                       SigningIdentity{account.signing_key(), account.device_id()});
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return fail<void>(directory_error_kind(answer.error()));
  // The service must return the address that the account computes for itself. On a mismatch the
  // account stays unmarked, even though the service has answered with success.
  if (answer->address.str() != proto::fmt_user_address(account.own_user_fingerprint())) {
    co_return fail<void>(ErrorKind::VerificationFailed);
  }
  co_return account.mark_registered();
}

}  // namespace vantrel::net
