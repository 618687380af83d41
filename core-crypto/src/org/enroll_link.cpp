/*
 * Converts enrolment links to and from their text form and applies the same policy URL rule in
 * both directions. Parsing does not look at the expiry, so a caller has to run the expiry check as
 * a separate step with its own clock value.
 */
#include "vantrel/crypto/org/enroll_link.hpp"

#include <utility>

#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::crypto {

namespace {
constexpr std::string_view kPolicyUrlField = "policy URL";
}  // namespace

std::expected<std::string, PolicyError> enroll_link_build(const proto::EnrollLink& link) {
  if (!proto::enroll_policy_url_ok(link.policy_url.view()))
    return std::unexpected(PolicyError::invalid(kPolicyUrlField));
  auto text = proto::encode_link_text(proto::kEnrollLinkPrefix, proto::kEnrollLinkTextMax, link);
  if (!text) return std::unexpected(PolicyError::of(PolicyErrorKind::EncodeFailed));
  return std::move(*text);
}

std::expected<proto::EnrollLink, PolicyError> enroll_link_parse(std::string_view text) {
  // Measured without surrounding white space, and ahead of the parser so that overlong text is
  // reported as TooLarge and not as Malformed.
  if (proto::trim_white_space(text).size() > proto::kEnrollLinkTextMax)
    return std::unexpected(PolicyError::of(PolicyErrorKind::TooLarge));
  auto link = proto::parse_link_text<proto::EnrollLink>(proto::kEnrollLinkPrefix,
                                                        proto::kEnrollLinkTextMax, text);
  if (!link) return std::unexpected(PolicyError::of(PolicyErrorKind::Malformed));
  // Well-formed text can still carry a URL that the builder would have refused.
  if (!proto::enroll_policy_url_ok(link->policy_url.view()))
    return std::unexpected(PolicyError::invalid(kPolicyUrlField));
  return std::move(*link);
}

std::expected<void, PolicyError> enroll_link_expired(const proto::EnrollLink& link,
                                                     std::uint64_t now) {
  // The expiry second itself still counts as valid: with expires_at 100, now 100 passes and now
  // 101 is Stale.
  if (link.expires_at < now) return std::unexpected(PolicyError::of(PolicyErrorKind::Stale));
  return {};
}

Key32 enroll_policy_key(const proto::EnrollLink& link) noexcept {
  return Key32(link.shared_key.view());
}

}  // namespace vantrel::crypto
