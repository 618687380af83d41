#include "vantrel/api/session/policy/enrolment.hpp"

#include <utility>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/org_policy.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/watch.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/org/org_anchor.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kEnrolTarget = "vantrel::api::session::policy";

bool policy_url_acceptable(std::string_view url) {
  return !url.empty() && url.size() <= kPolicyUrlMax &&
         (url.starts_with("https://") || url.starts_with("http://"));
}

proto::OrgPolicyState fresh_state(const SessionHandle& session, proto::OrgIdentity identity) {
  const auto device = crypto::device_id(session->identity->device_secrets);
  return proto::policy_state_new(std::move(identity), device, session_now_secs(*session));
}

// The installed state saved and the policy pass run over it.
rt::awaitable<KindResult<void>> save_and_apply(const SessionHandle& session) {
  auto saved = co_await save_org_policy_state(session);
  if (!saved) co_return saved;
  co_return co_await apply_org_policy(session);
}

}  // namespace

rt::awaitable<KindResult<void>> org_state_init(const SessionHandle& session,
                                               proto::OrgIdentity identity) {
  OrgPolicySlot(*session).set_org_state(fresh_state(session, std::move(identity)));
  co_return co_await save_and_apply(session);
}

rt::awaitable<KindResult<void>> save_policy_url(const SessionHandle& session, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!policy_url_acceptable(url)) co_return std::unexpected(proto::ErrorKind::InvalidSettings);
  // Named before the await: a capturing closure made inside the co_await expression is
  // destroyed twice by this compiler.
  auto write = [url = std::move(url)](
                   mail::MailState&, store::Store& store,
                   const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    const proto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(url.data()), url.size());
    auto put = records::save_policy_address_row(store, bytes);
    if (!put) return std::unexpected(mail::DeliveryError::storage(std::move(put.error())));
    return {};
  };
  auto saved = co_await records::run_accessor_job(session_engine(*session), std::move(write), true);
  if (!saved) co_return std::unexpected(saved.error());
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<std::string>> enroll_device(const SessionHandle& session,
                                                     std::string_view link_text) {
  const std::uint64_t now = session_now_secs(*session);
  auto link = crypto::enroll_link_parse(link_text);
  if (!link) co_return std::unexpected(proto::ErrorKind::InvalidLink);
  if (!crypto::enroll_link_expired(*link, now)) {
    co_return std::unexpected(proto::ErrorKind::InviteExpired);
  }
  OrgPolicySlot slot(*session);
  const auto current = slot.org_id_snapshot();
  if (current && *current != link->org_id) {
    co_return std::unexpected(proto::ErrorKind::AlreadyEnrolled);
  }
  const std::string url(link->policy_url.view());
  auto client = net::policy_client_with(url, session->clock);
  if (!client) co_return std::unexpected(proto::ErrorKind::ServerUnreachable);

  // The anchor, read with the link's own access value.
  const crypto::Key32 shared = crypto::enroll_policy_key(*link);
  const crypto::Key32 access = crypto::policy_access_key(shared.view(), link->org_id);
  auto fetched =
      co_await net::fetch_policy_anchor(*client, link->org_id, policy_credential(*session, access));
  if (!fetched) co_return std::unexpected(net::policy_service_error_code(fetched.error()));
  auto sealed = crypto::org_anchor_decode(fetched->sealed.view());
  if (!sealed) co_return std::unexpected(proto::ErrorKind::VerificationFailed);
  auto opened = crypto::open_org_anchor(shared.view(), link->org_id, *sealed);
  if (!opened) co_return std::unexpected(proto::ErrorKind::VerificationFailed);
  auto identity = crypto::org_identity_from_anchor(opened->body, shared.view());
  if (!identity) co_return std::unexpected(proto::ErrorKind::VerificationFailed);
  std::string name = identity->name;

  // Nothing on the device changed before this point. The slot is checked again as the state is
  // installed: another enrolment may have installed one while the anchor was fetched.
  if (!current) {
    const auto held = slot.set_org_state_unless_held(fresh_state(session, std::move(*identity)));
    if (held && *held != link->org_id) co_return std::unexpected(proto::ErrorKind::AlreadyEnrolled);
    if (!held) {
      auto joined = co_await save_and_apply(session);
      if (!joined) co_return std::unexpected(joined.error());
    }
  }
  auto kept = co_await save_policy_url(session, url);
  if (!kept) co_return std::unexpected(kept.error());
  VANTREL_EVENT(rt::log::Level::Info, kEnrolTarget, "org_enrolled");

  // The first round: the rotation pick-up, the current policy without a long poll, a receipt.
  // Whatever it decides about the bundle, enrolment has succeeded; an organisation that has
  // published its anchor but no policy yet (not_found) is joined too, and its watch picks the
  // first bundle up.
  auto first = co_await policy_sync_step(session, *client, rt::Duration::zero(), 0, true);
  if (!first && first.error() != proto::ErrorKind::NotFound)
    co_return std::unexpected(first.error());
  co_return name;
}

}  // namespace vantrel::api
