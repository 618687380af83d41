#pragma once
// Small operations of the account, pairing, support and single-sign-on code: reading a device id
// or an enrolment text, reading a QR code from a grey image, a synced name set's check, the
// update preferences' tri-state, the deployment's update mode, counts narrowed to 32 bits,
// support-ticket deadlines and tags, and the single-sign-on checks and configuration view.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/discovery/org_discovery.hpp"
#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/device/pairing_code.hpp"
#include "vantrel/proto/org/sso_gate.hpp"
#include "vantrel/proto/support/support_settings.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api {

// Trimmed; exactly 32 hex digits, either case; else not_found.
KindResult<proto::DeviceId> parse_device_id_text(std::string_view text);

// "vantrel://device#" and the offer, at most 512 characters once trimmed; a malformed text or an
// offer whose expiry is not after `now` (Unix seconds) is invalid_pairing_code.
inline constexpr std::string_view kEnrolScheme = "vantrel";
KindResult<proto::PairingCode> parse_enrol_text(std::string_view text, std::uint64_t now);

// A QR code read from a grey-scale image (one byte a pixel, rows top to bottom) given as base64:
// at most 4,915,204 characters, exactly width × height bytes, each side 21 to 1,920 pixels. The
// first payload of at most 512 bytes among the codes found; any failure is invalid_link. The text
// is decoded over its own storage (a full-size frame is 2.7 MB of text), so it is taken whole.
inline constexpr std::size_t kQrImageBase64Max = 4'915'204;
inline constexpr std::uint32_t kQrSideMin = 21;
inline constexpr std::uint32_t kQrSideMax = 1'920;
inline constexpr std::size_t kQrPayloadMax = 512;
KindResult<std::string> decode_qr_image(std::uint32_t width, std::uint32_t height,
                                        std::string base64_image);
// The same checks of the frame; a frame in which none of the first four codes found gives a
// payload of at most 512 bytes answers none.
inline constexpr int kQrGridsTried = 4;
KindResult<std::optional<std::string>> scan_frame(std::uint32_t width, std::uint32_t height,
                                                  std::string base64_image);

// At most 128 names, each 1 to 48 bytes of a-z, 0-9, '-', '.' and '_'; else invalid_settings.
inline constexpr std::size_t kNameSetMax = 128;
inline constexpr std::size_t kNameSetNameMax = 48;
KindResult<void> validate_name_set(std::span<const std::string> names);

// 0: the default; 1: true; anything else: false.
constexpr bool tri_state_or(std::uint8_t choice, bool fallback) noexcept {
  return choice == 0 ? fallback : choice == 1;
}

// The installed deployment's update mode (or the given one's); user without one.
config::UpdateMode deployment_update_mode();
config::UpdateMode deployment_update_mode(const config::Deployment* deployment) noexcept;

// Counts of 2^32 and more become 4,294,967,295.
constexpr std::uint32_t to_u32_checked(std::uint64_t count) noexcept {
  return count > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(count);
}

// Whether the four lists of a key-audit outcome (checked, changed, replaced, removed) are empty.
template <class Record>
bool lists_all_empty(const Record& r) {
  return r.checked.empty() && r.changed.empty() && r.replaced.empty() && r.removed.empty();
}

// A support ticket's times: its kind (the index of its targets), state byte (0 and 1 open),
// creation time and, when they happened, its first response and resolution (Unix seconds).
struct TicketTimes {
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> first_response_at;
  std::optional<std::uint64_t> resolved_at;
};
struct TicketDeadlines {
  std::optional<std::uint64_t> first_response_due;  // only while no first response was given
  std::uint64_t resolution_due = 0;
  bool open = false;
  bool overdue = false;
  friend bool operator==(const TicketDeadlines&, const TicketDeadlines&) = default;
};
// Deadlines saturate at 2^64 - 1. None when the table has no targets for the ticket's kind.
std::optional<TicketDeadlines> ticket_deadlines(const TicketTimes& ticket,
                                                std::span<const proto::SupportTargets> targets,
                                                std::uint64_t now);

// The tags an agent puts on a ticket, cleaned: each trimmed of ASCII white space, empty ones
// dropped, and a tag equal ignoring ASCII case to one already kept dropped; the order and the
// first spelling of each tag are kept.
std::vector<std::string> ticket_tags_normalise(std::span<const std::string> tags);

// Identities are compared trimmed and lower-cased. True when sign-on is not enforced; false
// without an identity, without a recorded one, or at or past its expiry; else whether they match.
bool sso_session_valid(const proto::SsoGateState& state, std::optional<std::string_view> identity,
                       std::uint64_t now);
// sso_required without an identity; the expected identity recorded (with its expiry) when the
// identity matches it; else sso_failed.
KindResult<void> sso_admin_sign_in_check(proto::SsoGateState& state,
                                         const proto::AdminSignIn& expected,
                                         std::optional<std::string_view> identity);

// The configuration view: the identity provider's settings, the shareable link when the
// configuration has its id, and the loopback callback addresses (port 53682 without settings).
inline constexpr std::uint16_t kDefaultSsoLoopbackPort = 53682;
KindResult<ipc::SsoConfigView> sso_callback_urls(
    const std::optional<proto::SsoState>& configuration);

// ---- organisation addresses ---------------------------------------------------------------------

// An address of an organisation's own domain as the mail address reader takes it (at most 254
// ASCII bytes, a local part of 1 to 64, the domain normalised); any failure invalid_address.
KindResult<proto::MailAddress> parse_org_mail_address(std::string_view text);

// Why the organisation-address resolver failed: a failure of the directory service it asked, or
// one of its own.
enum class OrgResolverFailure : std::uint8_t {
  InvalidAddress,    // the address is no organisation mail address
  LookupImpossible,  // DNS could not be asked, or named no server address
  ProofFailed,       // DNSSEC validation of the records failed
  AnswerMismatch,    // the server's answer is not signed by a key the domain names
  Internal,          // the resolver or its client could not be built
  NotServed,         // no organisation serves the address (no record, or the server's "no")
};
using OrgResolverError = std::variant<net::DirectoryError, OrgResolverFailure>;

// The discovery client's failure in these terms: directory tags as they are; 9 and 10 not
// served; 12 lookup impossible; 13 proof failed; 16 and any other internal.
OrgResolverError org_resolver_error(const net::OrgLookupError& error) noexcept;

// The kind answered for a resolver failure: a directory failure as `directory_error_kind` maps
// it; invalid_address, server_unreachable, verification_failed (both answer checks), internal,
// and not_on_vantrel for an address no organisation serves.
proto::ErrorKind org_resolver_error_kind(const OrgResolverError& error) noexcept;

}  // namespace vantrel::api
