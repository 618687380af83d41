#include "vantrel/proto/deployment/service_url.hpp"

#include <algorithm>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::proto {
namespace {

using config::DeploymentError;

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_unreserved(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::optional<std::string> org_path(std::string_view org, std::string_view tail) {
  auto segment = encode_path_segment(org);
  if (!segment) return std::nullopt;
  std::string out = "/v1/org/";
  out += *segment;
  out += tail;
  return out;
}

}  // namespace

std::expected<std::string, DeploymentError> validate_endpoint_url(std::string_view text,
                                                                  EndpointKind kind,
                                                                  bool allow_insecure,
                                                                  std::string_view entry) {
  const auto fail = std::unexpected(
      DeploymentError::with_entry(DeploymentError::Kind::InvalidEndpointUrl, entry));
  std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > kEndpointUrlMaxLen) return fail;
  auto url = Url::parse(t);
  if (!url) return fail;
  const std::string_view scheme = url->scheme();
  const bool scheme_ok = kind == EndpointKind::Websocket
                             ? (scheme == "wss" || (allow_insecure && scheme == "ws"))
                             : (scheme == "https" || (allow_insecure && scheme == "http"));
  if (!scheme_ok) return fail;
  if (url->hostname().empty() || !url->username().empty() || !url->password().empty() ||
      url->query() || url->fragment()) {
    return fail;
  }
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

std::optional<std::string> url_host(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->host_kind() == UrlHostKind::None) return std::nullopt;
  std::string_view host = url->host_text();
  if (url->host_kind() == UrlHostKind::Domain || url->host_kind() == UrlHostKind::Opaque) {
    while (host.ends_with('.')) host.remove_suffix(1);
  }
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::expected<std::string, DeploymentError> normalize_host_name(std::string_view text) {
  const auto fail = std::unexpected(DeploymentError::of(DeploymentError::Kind::InvalidFederation));
  std::string_view t = trim_white_space(text);
  while (t.ends_with('.')) t.remove_suffix(1);
  std::string name(t);
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  if (name.empty()) return fail;
  auto host = url_host("https://" + name + "/");
  if (!host || host->empty() || *host != name) return fail;
  return name;
}

std::optional<std::string> encode_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (is_unreserved(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> org_binding_path(std::string_view org) {
  return org_path(org, "/binding");
}
std::optional<std::string> org_binding_offer_path(std::string_view org) {
  return org_path(org, "/binding/offer");
}
std::optional<std::string> org_binding_revoke_path(std::string_view org) {
  return org_path(org, "/binding/revoke");
}
std::optional<std::string> org_verify_path(std::string_view org) {
  return org_path(org, "/verify");
}

std::string since_query(const LongPollCursor& cursor) {
  std::string out = "since=" + std::to_string(cursor.since);
  if (cursor.wait != 0) out += "&wait=" + std::to_string(cursor.wait);
  return out;
}

bool check_api_scope(std::string_view text) noexcept {
  constexpr std::string_view kPrefix = "api://";
  if (text.size() < kPrefix.size() + 1 || text.size() > 200 || !text.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view rest = text.substr(kPrefix.size());
  if (rest.find("..") != std::string_view::npos) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_';
  });
}

}  // namespace vantrel::proto

namespace vantrel::config {

std::string_view checkout_mode_name(CheckoutMode mode) noexcept {
  return mode == CheckoutMode::Portal ? "portal" : "embedded";
}

}  // namespace vantrel::config
