/*
 * Carries the organisation record between administrators' devices as a sealed text. Sending seals
 * the current record with the organisation's second key, encodes it and pushes it under a fixed
 * name; receiving reads the value of that name and hands it to import_org_sync. An import replaces
 * the local record only if the copy belongs to the same organisation, is newer, opens with the
 * held key and leaves a state the loader would accept. The state is written in one step at the
 * end, so a refused copy changes nothing.
 */
#include "vantrel/api/business/org_sync.hpp"

#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/org/business_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> sync_fail(ErrorKind k) { return std::unexpected(k); }

KindResult<std::string> sealed_sync_text(crypto::KeyView second_key,
                                         const proto::OrgRecord& record) {
  auto sealed = platform::seal_org_sync(second_key, record);
  if (!sealed) return sync_fail(ErrorKind::Internal);
  auto text = proto::encode_org_sync_text(*sealed);
  if (!text) return sync_fail(ErrorKind::Internal);
  return std::move(*text);
}

}  // namespace

// For callers with no opened secret to share: the holder lives for this one call.
KindResult<std::string> org_sync_text(const proto::BusinessState& state,
                                      platform::SecureChip& key_store) {
  platform::HeldOrgSecret held;
  return org_sync_text(state, key_store, held);
}

KindResult<std::string> org_sync_text(const proto::BusinessState& state,
                                      platform::SecureChip& key_store,
                                      platform::HeldOrgSecret& held) {
  auto own = own_org_membership(state);
  if (!own) {
    // The record of a change this device's approval put into effect, which removed its own
    // entry: it is handed on once more, or the other administrators would keep the removed one.
    auto departed = platform::departed_admin_org_secret(state, key_store);
    if (!departed) return sync_fail(departed.error());
    return sealed_sync_text(departed->second_key.view(),
                            std::get<proto::AdminState>(*state.org).org);
  }
  // Only the second key seals the copy: the secret is opened, no identity key is derived.
  auto secret = held.open(state, key_store);
  if (!secret) return sync_fail(secret.error());
  return sealed_sync_text((*secret)->second_key.view(), own->record());
}

// Returns the version now held. The order of checks matters: the organisation id and version are
// read from the sealed envelope, so a foreign or old copy is turned away before the secret is
// fetched.
KindResult<std::uint64_t> import_org_sync(proto::BusinessState& state,
                                          platform::SecureChip& key_store, std::string_view text) {
  auto own = own_org_membership(state);
  if (!own) return sync_fail(own.error());
  const proto::OrgRecord& held = own->record();
  auto sealed = proto::parse_org_sync_text(text);
  if (!sealed) return sync_fail(ErrorKind::InvalidLink);
  if (sealed->org_id != held.org_id) return sync_fail(ErrorKind::VerificationFailed);
  // The version must be strictly higher. With version 7 held, a copy at 6 or 7 gives SyncStale and
  // 8 goes on, so a device that reads back its own push gets SyncStale too.
  if (sealed->version <= held.version) return sync_fail(ErrorKind::SyncStale);
  auto secret = platform::admin_org_secret(state, key_store);
  if (!secret) return sync_fail(secret.error());
  auto received = platform::open_sealed_org_record(secret->second_key.view(), *sealed);
  if (!received) return sync_fail(received.error());
  // A record that opens correctly must still carry the same root and organisation keys; a sync
  // cannot replace either.
  if (received->root_key != held.root_key || received->org_key != held.org_key) {
    return sync_fail(ErrorKind::VerificationFailed);
  }
  // The whole state as it would be stored must pass the loader's checks.
  proto::BusinessState next = state;
  // The record is swapped in a copy of the state, so a refusal by the loader's checks leaves the
  // real state alone.
  std::get<proto::AdminState>(*next.org).org = std::move(*received);
  const auto accepted = crypto::business_state_accept(
      next, [](const proto::PolicyDocument& d) { return crypto::validate_policy(d).has_value(); });
  if (!accepted) return sync_fail(ErrorKind::VerificationFailed);
  // The version is read before the move, after which next must not be used. The reference held
  // then refers to the replaced record as well.
  const std::uint64_t version = std::get<proto::AdminState>(*next.org).org.version;
  state = std::move(next);
  return version;
}

rt::awaitable<KindResult<bool>> push_org_copy(mail::EngineHandle engine, SyncedRecordPush push,
                                              const proto::BusinessState& state,
                                              platform::SecureChip& key_store) {
  // The holder lives in this coroutine's frame and is passed on by reference. Awaiting the inner
  // call here keeps the frame alive until that call is done; handing back its awaitable directly
  // would leave the reference dangling.
  platform::HeldOrgSecret held;
  co_return co_await push_org_copy(std::move(engine), std::move(push), state, key_store, held);
}

rt::awaitable<KindResult<bool>> push_org_copy(mail::EngineHandle engine, SyncedRecordPush push,
                                              const proto::BusinessState& state,
                                              platform::SecureChip& key_store,
                                              platform::HeldOrgSecret& held) {
  // The text is complete before the push suspends, and the state, key store and holder are not
  // read after that.
  auto text = org_sync_text(state, key_store, held);
  if (!text) co_return sync_fail(text.error());
  auto pushed = co_await push(std::move(engine), std::string(kOrgCopyName),
                              proto::Bytes(text->begin(), text->end()));
  if (!pushed) co_return sync_fail(mail::delivery_error_kind(pushed.error()));
  co_return *pushed;
}

// An empty optional means the account holds no copy, and a number is the version just taken over.
// A copy that is not newer arrives as the error SyncStale, so callers that poll should expect it.
// The state and key store must outlive the wait, as both are used after it.
rt::awaitable<KindResult<std::optional<std::uint64_t>>> receive_org_copy(
    mail::EngineHandle engine, proto::BusinessState& state, platform::SecureChip& key_store) {
  using R = KindResult<std::optional<std::uint64_t>>;
  auto value = co_await mail::sync_read_account_value(std::move(engine), std::string(kOrgCopyName));
  if (!value) co_return sync_fail(mail::delivery_error_kind(value.error()));
  // A missing value and an empty one are treated alike, so an empty value is never parsed as a
  // sync text.
  if (!*value || (*value)->empty()) co_return R(std::nullopt);
  const std::string text((*value)->begin(), (*value)->end());
  auto version = import_org_sync(state, key_store, text);
  if (!version) co_return sync_fail(version.error());
  co_return R(*version);
}

}  // namespace vantrel::api::business
