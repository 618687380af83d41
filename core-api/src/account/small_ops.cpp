/*
 * Small account operations that parse and check input, derive deadlines and translate errors, with
 * no state kept between calls. Some work in pairs: decode_qr_image narrows the result of
 * scan_frame, and org_resolver_error_kind takes what org_resolver_error yields.
 * sso_admin_sign_in_check stores a sign-in in the gate state that sso_session_valid later tests.
 */
#include "vantrel/api/account/small_ops.hpp"

#include <ReadBarcode.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// Adds minutes to a time in seconds and stops at the largest value. A start of 1000 with 30
// minutes gives 2800. Comparing against max - span avoids the wrap that testing start + span would
// suffer.
std::uint64_t saturating_deadline(std::uint64_t start, std::uint32_t minutes) noexcept {
  const std::uint64_t span = static_cast<std::uint64_t>(minutes) * 60;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return start > max - span ? max : start + span;
}

// Gives the form in which two identities are compared: outer white space removed and A to Z
// lowered. Other bytes stay unchanged, so non-ASCII letters still differ by case.
std::string sso_identity_form(std::string_view text) {
  std::string out(proto::trim_white_space(text));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ipc::IdpInput idp_view(const proto::IdpConfig& config) {
  if (const auto* oidc = std::get_if<proto::OidcConfig>(&config.provider)) {
    return ipc::idp::Oidc{oidc->issuer.str(), oidc->client_id.str(), oidc->user_claim.str()};
  }
  const auto& saml = std::get<proto::SamlConfig>(config.provider);
  ipc::idp::Saml out;
  out.idp_entity_id = saml.idp_entity_id.str();
  out.sso_url = saml.sso_url.str();
  out.sp_entity_id = saml.sp_entity_id.str();
  // Only the first certificate is put in the view, as base64; with none, the field keeps its
  // default.
  if (!saml.certificates.empty()) {
    out.certificate = proto::base64_encode(saml.certificates[0].view());
  }
  if (saml.user_attribute) out.user_attribute = saml.user_attribute->str();
  return out;
}

}  // namespace

// Two hex digits make one byte, high digit first: "a3" becomes 10 << 4 | 3 = 163. A wrong length
// or a character that is not hex gives NotFound.
KindResult<proto::DeviceId> parse_device_id_text(std::string_view text) {
  const auto t = proto::trim_white_space(text);
  if (t.size() != 32) return std::unexpected(ErrorKind::NotFound);
  proto::DeviceId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = proto::hex_digit_value(t[2 * i]);
    const int lo = proto::hex_digit_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(ErrorKind::NotFound);
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Text that does not parse and a code that is not valid at `now` give the same error.
KindResult<proto::PairingCode> parse_enrol_text(std::string_view text, std::uint64_t now) {
  auto code = proto::parse_pairing_code(text, kEnrolScheme);
  if (!code || !proto::pairing_code_valid(*code, now)) {
    return std::unexpected(ErrorKind::InvalidPairingCode);
  }
  return std::move(*code);
}

// An image without a usable QR code is a success with an empty optional; InvalidLink is kept for
// input that is too large, out of range or badly encoded.
KindResult<std::optional<std::string>> scan_frame(std::uint32_t width, std::uint32_t height,
                                                  std::string base64_image) {
  const auto invalid = std::unexpected(ErrorKind::InvalidLink);
  // Checked before decoding, so oversized text costs no decoding work.
  if (base64_image.size() > kQrImageBase64Max) return invalid;
  if (width < kQrSideMin || width > kQrSideMax || height < kQrSideMin || height > kQrSideMax) {
    return invalid;
  }
  // The text becomes the pixels.
  std::string& pixels = base64_image;
  // One byte per pixel is expected, so 640 by 480 would need exactly 307,200 bytes. The image view
  // below trusts the two sides and does not own the pixels, so a shorter buffer would be read past
  // its end.
  if (!proto::base64_decode_in_place(pixels) ||
      pixels.size() != static_cast<std::size_t>(width) * height) {
    return invalid;
  }
  const ZXing::ImageView image(reinterpret_cast<const std::uint8_t*>(pixels.data()),
                               static_cast<int>(width), static_cast<int>(height),
                               ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setMaxNumberOfSymbols(kQrGridsTried);
  for (auto& result : ZXing::ReadBarcodes(image, hints)) {
    if (!result.isValid()) continue;
    const auto& bytes = result.bytes();
    // An oversized code is skipped, not treated as an error, so a later one in the same image can
    // still be returned.
    if (bytes.size() > kQrPayloadMax) continue;
    return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
  }
  return std::optional<std::string>();
}

// Treats a picture without a code as InvalidLink. A caller that must tell that apart from bad
// input needs scan_frame.
KindResult<std::string> decode_qr_image(std::uint32_t width, std::uint32_t height,
                                        std::string base64_image) {
  auto scanned = scan_frame(width, height, std::move(base64_image));
  if (!scanned) return std::unexpected(scanned.error());
  if (!*scanned) return std::unexpected(ErrorKind::InvalidLink);
  return std::move(**scanned);
}

// One bad name rejects the whole set. Capitals are refused, not lowered, while an empty set and
// repeated names pass.
KindResult<void> validate_name_set(std::span<const std::string> names) {
  if (names.size() > kNameSetMax) return std::unexpected(ErrorKind::InvalidSettings);
  for (const auto& name : names) {
    if (name.empty() || name.size() > kNameSetNameMax) {
      return std::unexpected(ErrorKind::InvalidSettings);
    }
    const bool ok = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
    if (!ok) return std::unexpected(ErrorKind::InvalidSettings);
  }
  return {};
}

config::UpdateMode deployment_update_mode(const config::Deployment* deployment) noexcept {
  if (deployment == nullptr || !deployment->updates) return config::UpdateMode::User;
  return deployment->updates->mode;
}

config::UpdateMode deployment_update_mode() {
  return deployment_update_mode(config::installed_deployment());
}

// The ticket's kind is an index into `targets`, and a kind beyond its end gives no deadlines.
std::optional<TicketDeadlines> ticket_deadlines(const TicketTimes& ticket,
                                                std::span<const proto::SupportTargets> targets,
                                                std::uint64_t now) {
  if (ticket.kind >= targets.size()) return std::nullopt;
  const auto& t = targets[ticket.kind];
  TicketDeadlines out;
  const std::uint64_t first_due = saturating_deadline(ticket.created_at, t.first_response);
  if (!ticket.first_response_at) out.first_response_due = first_due;
  out.open = ticket.state == 0 || ticket.state == 1;
  out.resolution_due = saturating_deadline(ticket.created_at, t.resolution);
  // An answered ticket is judged by when the answer came, so a late answer stays late; otherwise
  // `now` is used. With a deadline of 2800, an answer at 2800 is in time and one at 2801 is late.
  const bool first_late = first_due < ticket.first_response_at.value_or(now);
  bool resolution_late = false;
  if (ticket.resolved_at) {
    resolution_late = out.resolution_due < *ticket.resolved_at;
  } else if (out.open) {
    // A ticket that is neither resolved nor open does not become late on resolution as time
    // passes.
    resolution_late = out.resolution_due < now;
  }
  out.overdue = first_late || resolution_late;
  return out;
}

// With no sign-in required this is true even without an identity. Otherwise the stored sign-in
// must match and be unexpired, and the moment of expires_at itself already counts as expired.
bool sso_session_valid(const proto::SsoGateState& state, std::optional<std::string_view> identity,
                       std::uint64_t now) {
  if (!state.admin_sign_in_required) return true;
  if (!identity || !state.admin_sign_in) return false;
  if (now >= state.admin_sign_in->expires_at) return false;
  return sso_identity_form(*identity) == sso_identity_form(state.admin_sign_in->user.view());
}

// The state changes only when the identity matches. A missing identity gives SsoRequired and a
// different one SsoFailed. Expiry is not tested here but by sso_session_valid.
KindResult<void> sso_admin_sign_in_check(proto::SsoGateState& state,
                                         const proto::AdminSignIn& expected,
                                         std::optional<std::string_view> identity) {
  if (!identity) return std::unexpected(ErrorKind::SsoRequired);
  if (sso_identity_form(*identity) != sso_identity_form(expected.user.view())) {
    return std::unexpected(ErrorKind::SsoFailed);
  }
  state.admin_sign_in = expected;
  return {};
}

KindResult<ipc::SsoConfigView> sso_callback_urls(
    const std::optional<proto::SsoState>& configuration) {
  ipc::SsoConfigView view;
  view.loopback_port = kDefaultSsoLoopbackPort;
  if (configuration) {
    if (configuration->settings) {
      view.idp = idp_view(configuration->settings->idp);
      view.loopback_port = configuration->settings->loopback_port;
      view.admin_sign_in = configuration->settings->admin_sign_in;
    }
    if (configuration->link_id) view.link = proto::org_sso_link_text(*configuration->link_id);
    view.scim_token_set = configuration->scim_token_set;
  }
  // Built only after the settings have had the chance to replace the default port, so the callback
  // addresses agree with the port shown. They are filled in even without a configuration.
  const std::string base = "http://127.0.0.1:" + std::to_string(view.loopback_port);
  view.redirect_uris = {base + "/sso/oidc", base + "/sso/saml"};
  return view;
}

// Trims each tag, drops blank ones and keeps the first spelling of tags that differ only in ASCII
// case, in their original order. " Urgent", "urgent" and "  " give just "Urgent".
std::vector<std::string> ticket_tags_normalise(std::span<const std::string> tags) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> out;
  for (std::string_view tag : tags) {
    const auto first = tag.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    // The second search must succeed because a non-space character was found above. For " ab "
    // first is 1 and last is 2, giving length 2.
    tag = tag.substr(first, tag.find_last_not_of(kSpace) - first + 1);
    const bool taken = std::any_of(
        out.begin(), out.end(), [&](const std::string& t) { return proto::ascii_iequal(t, tag); });
    if (!taken) out.emplace_back(tag);
  }
  return out;
}

KindResult<proto::MailAddress> parse_org_mail_address(std::string_view text) {
  auto address = proto::parse_mail_address(text);
  if (!address) return std::unexpected(ErrorKind::InvalidAddress);
  return std::move(*address);
}

OrgResolverError org_resolver_error(const net::OrgLookupError& error) noexcept {
  using F = OrgResolverFailure;
  // Relies on the numeric order of the tags: those below this constant carry a directory error,
  // which is passed on whole. A tag added on the wrong side would be sorted wrongly.
  if (error.tag < net::OrgLookupError::kNotOnVantrel) return error.directory;
  switch (error.tag) {
    case net::OrgLookupError::kNotOnVantrel:
    case net::OrgLookupError::kNotFound:
      return F::NotServed;
    case net::OrgLookupError::kDnsFailed:
      return F::LookupImpossible;
    case net::OrgLookupError::kDnsBogus:
      return F::ProofFailed;
    default:
      return F::Internal;
  }
}

// Folds causes into fewer kinds; a bogus DNS answer, for instance, becomes ProofFailed and then
// VerificationFailed.
ErrorKind org_resolver_error_kind(const OrgResolverError& error) noexcept {
  using F = OrgResolverFailure;
  if (const auto* directory = std::get_if<net::DirectoryError>(&error)) {
    return net::directory_error_kind(*directory);
  }
  switch (std::get<F>(error)) {
    case F::InvalidAddress:
      return ErrorKind::InvalidAddress;
    case F::LookupImpossible:
      return ErrorKind::ServerUnreachable;
    case F::ProofFailed:
    case F::AnswerMismatch:
      return ErrorKind::VerificationFailed;
    case F::Internal:
      return ErrorKind::Internal;
    // Leaves the switch for the return at the end, which also catches a value without a case.
    case F::NotServed:
      break;
  }
  return ErrorKind::NotOnVantrel;
}

}  // namespace vantrel::api
