#pragma once
// The error kinds of single sign-on, the organisation's join text, the Admin area's gate view
// and the outcome log of the single-sign-on commands.

#include <optional>
#include <string_view>

#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/org/sso_gate.hpp"

namespace vantrel::api {

inline constexpr std::string_view kSsoLogTarget = "vantrel::api::sso";

// A billing call of single sign-on: a refusal with reason 1 or 13 is sso_failed, 2
// payment_required, 14 not_provisioned, 15 already_enrolled; everything else as
// service_error_code maps it.
proto::ErrorKind sso_error_kind(const net::BillingError& error) noexcept;
// Any failure of the sign-in flow itself, whatever lies beneath (a network failure too).
proto::ErrorKind sso_failed_kind(proto::ErrorKind underlying) noexcept;

// "vantrel-org-sso:" and the id's record, trimmed; at most 128 characters after the prefix,
// counted before anything is decoded. Any failure is invalid_link.
std::expected<proto::Id16, proto::ErrorKind> parse_sso_join_text(std::string_view text);

// The gate of the Admin area at the wall clock: open when sign-on is not required, else only
// with a recorded sign-in of the presented identity (white space trimmed, letter case kept) that
// has not expired (closed at the expiry second).
ipc::SsoGateView sso_status_view(const proto::SsoGateState& state,
                                 std::optional<std::string_view> presented_identity);
ipc::SsoGateView sso_status_view_at(const proto::SsoGateState& state,
                                    std::optional<std::string_view> presented_identity,
                                    std::uint64_t now);

// An event of the single-sign-on log target: info with `event` on success, warn with `event`
// and `code` on failure.
void sso_outcome_log(std::string_view event, const std::expected<void, proto::ErrorKind>& result);
// The same with the failure's error code as the interface is answered it (none: success).
void sso_outcome_log_code(std::string_view event, std::optional<std::string_view> failure_code);

}  // namespace vantrel::api
