/*
 * Translates between single sign-on and the rest of the program: service errors to `ErrorKind`,
 * link text to an id, gate state to a view and results to log events. The status functions differ
 * only in where the time comes from, and both logging functions end in `sso_outcome_log_code`.
 */
#include "vantrel/api/sso/sso_errors.hpp"

#include <chrono>

#include "vantrel/api/session/errors.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

proto::ErrorKind sso_error_kind(const net::BillingError& error) noexcept {
  using K = proto::ErrorKind;
  // The reason numbers count only for a rejection. Reason 14 gives `NotProvisioned`; a reason not
  // listed, or another kind of error, falls through to the general mapping.
  if (error.kind == net::BillingError::Kind::Rejected) {
    switch (error.reason) {
      case 1:
      case 13:
        return K::SsoFailed;
      case 2:
        return K::PaymentRequired;
      case 14:
        return K::NotProvisioned;
      case 15:
        return K::AlreadyEnrolled;
      default:
        break;
    }
  }
  return service_error_code(error);
}

// Ignores its argument: whatever went wrong is reported as the one sign-in failure.
proto::ErrorKind sso_failed_kind(proto::ErrorKind) noexcept { return proto::ErrorKind::SsoFailed; }

std::expected<proto::Id16, proto::ErrorKind> parse_sso_join_text(std::string_view text) {
  auto id = proto::parse_org_sso_link(text);
  if (!id) return std::unexpected(proto::ErrorKind::InvalidLink);
  return *id;
}

ipc::SsoGateView sso_status_view_at(const proto::SsoGateState& state,
                                    std::optional<std::string_view> presented_identity,
                                    std::uint64_t now) {
  std::optional<std::string_view> identity;
  // A missing identity stays missing, while one of only white space becomes present but empty.
  if (presented_identity) identity = proto::trim_white_space(*presented_identity);
  return ipc::sso_gate_view(state, identity, now);
}

ipc::SsoGateView sso_status_view(const proto::SsoGateState& state,
                                 std::optional<std::string_view> presented_identity) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return sso_status_view_at(state, presented_identity,
                            secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

void sso_outcome_log(std::string_view event, const std::expected<void, proto::ErrorKind>& result) {
  sso_outcome_log_code(
      event,
      result ? std::nullopt : std::optional<std::string_view>(proto::error_code(result.error())));
}

// The presence of a code decides both the level and the field: Warn with `code` on failure, Info
// without fields on success.
void sso_outcome_log_code(std::string_view event, std::optional<std::string_view> failure_code) {
  // One emission point whose event name is the caller's.
  const rt::log::Callsite site{failure_code ? rt::log::Level::Warn : rt::log::Level::Info,
                               kSsoLogTarget, event, __FILE__, __LINE__};
  if (!site.enabled()) return;
  if (failure_code) {
    rt::log::emit(site, {rt::log::Field("code", *failure_code)});
  } else {
    rt::log::emit(site, {});
  }
}

}  // namespace vantrel::api
