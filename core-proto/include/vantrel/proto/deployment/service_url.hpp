#pragma once
// Service URLs and the other text values of the deployment file, checked before use; the hosts
// named by federation settings; the request paths and queries built from identifiers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/deployment/deployment_error.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kEndpointUrlMaxLen = 512;

// A web endpoint speaks https (http when insecure local transport is allowed); a websocket
// endpoint wss (ws when allowed).
enum class EndpointKind : std::uint8_t { Web, Websocket };

// White space trimmed; 1 to 512 bytes; an absolute URL of the kind's scheme with a host, no user
// name, no password, no query and no fragment. Returns the trimmed text as written with every
// trailing "/" removed; else InvalidEndpointUrl carrying `entry` (a fixed name).
std::expected<std::string, config::DeploymentError> validate_endpoint_url(std::string_view text,
                                                                          EndpointKind kind,
                                                                          bool allow_insecure,
                                                                          std::string_view entry);

// The host of a URL text: a domain without its trailing dots (empty when only dots were left),
// dotted-decimal IPv4, compressed IPv6 without brackets, or the opaque host of a non-special
// URL; none when the text is not a URL or the URL has no host.
std::optional<std::string> url_host(std::string_view text);

// A bare federation host name: white space trimmed, trailing dots removed, A-Z lower-cased; it
// must be exactly the host a URL parser finds in "https://" name "/" (so no port, path, user
// part, bracketed address or anything the parser would rewrite). Else InvalidFederation.
std::expected<std::string, config::DeploymentError> normalize_host_name(std::string_view text);

// An identifier as one path segment: every byte outside the URL-unreserved set (A-Z, a-z, 0-9,
// "-", ".", "_", "~") percent-encoded. None for an empty text, "." or "..", which would name
// another resource however they are written.
std::optional<std::string> encode_path_segment(std::string_view id);

// "/v1/org/" + the organisation as one path segment + "/binding", "/binding/offer",
// "/binding/revoke" or "/verify". None when the organisation text cannot be a segment.
std::optional<std::string> org_binding_path(std::string_view org);
std::optional<std::string> org_binding_offer_path(std::string_view org);
std::optional<std::string> org_binding_revoke_path(std::string_view org);
std::optional<std::string> org_verify_path(std::string_view org);

// A long-poll position; `wait` 0 asks the service to answer at once.
struct LongPollCursor {
  std::uint64_t since = 0;
  std::uint32_t wait = 0;
  friend bool operator==(const LongPollCursor&, const LongPollCursor&) = default;
};

// "since=" since, then "&wait=" wait when wait is not 0.
std::string since_query(const LongPollCursor& cursor);

// "api://" then 1 to 194 bytes of A-Z, a-z, 0-9, "-", ".", "/", "_" without "..".
bool check_api_scope(std::string_view text) noexcept;

}  // namespace vantrel::proto

namespace vantrel::config {

// How the billing portal's checkout is shown.
enum class CheckoutMode : std::uint8_t { Portal = 0, Embedded = 1 };

// "portal" for 0, "embedded" for anything else.
std::string_view checkout_mode_name(CheckoutMode mode) noexcept;

}  // namespace vantrel::config
