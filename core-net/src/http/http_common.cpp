/*
 * Holds the HTTP client's rules that need no connection of their own: which headers count as
 * secrets, when two URLs share an origin, and whether a redirect may be followed. One predicate
 * decides what a credential is, both for finding such headers in a list and for zeroing their
 * values, so the two cannot disagree. The redirect check takes the credential answer as a flag and
 * gives back either the absolute next URL or the reason for refusal.
 */
#include "http_internal.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::net {

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return proto::ascii_iequal(a, b);
}

namespace {

// The prefix match ignores case as well: "Vantrel-Token" counts as a credential, "vantrel" without
// the dash does not.
bool is_credential(const HttpHeader& h) noexcept {
  constexpr std::string_view kPrefix = "vantrel-";
  if (ascii_iequals(h.name, "authorization")) return true;
  return h.name.size() >= kPrefix.size() &&
         ascii_iequals(std::string_view(h.name).substr(0, kPrefix.size()), kPrefix);
}

}  // namespace

bool carries_credentials(const std::vector<HttpHeader>& headers) noexcept {
  for (const auto& h : headers) {
    if (is_credential(h)) return true;
  }
  return false;
}

void wipe_credential_values(std::vector<HttpHeader>& headers) noexcept {
  for (auto& h : headers) {
    if (!is_credential(h)) continue;
    // The whole buffer: a value that was shortened keeps its old bytes past its end.
    proto::wipe_bytes(h.value.data(), h.value.capacity());
    h.value.clear();
  }
}

// The first match wins when a name is repeated. The view points into this response's own storage,
// so it must not outlive the response or a change to its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view http_error_name(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      return "InvalidUrl";
    case HttpErrorKind::NotPermitted:
      return "NotPermitted";
    case HttpErrorKind::RedirectRefused:
      return "RedirectRefused";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::TimedOut:
      return "TimedOut";
    case HttpErrorKind::Io:
      return "Io";
    case HttpErrorKind::TooLarge:
      return "TooLarge";
    case HttpErrorKind::Setup:
      return "Setup";
  }
  return "Unknown";
}

// Nothing is validated here; whatever HttpClient::create reports goes back to the caller
// unchanged.
std::expected<HttpClient, HttpError> service_http_client(ServiceClientOptions options,
                                                         ServiceLimits limits) {
  HttpSettings settings;
  settings.connect_timeout = limits.connect_timeout;
  settings.request_timeout = limits.request_timeout;
  settings.answer_cap = limits.answer_cap;
  settings.redirect_limit = limits.redirect_limit;
  settings.deployment = options.deployment;
  settings.fixed_resolution = std::move(options.fixed_resolution);
  settings.trust = std::move(options.trust);
  return HttpClient::create(std::move(settings));
}

// A missing port counts as the scheme's default, so an https URL without a port and one that names
// 443 are the same origin.
bool same_origin(const proto::Url& a, const proto::Url& b) noexcept {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() &&
         a.port_number().value_or(a.default_port()) == b.port_number().value_or(b.default_port());
}

std::expected<proto::Url, HttpError> redirect_target(const proto::Url& from,
                                                     std::string_view location, bool credentialed,
                                                     const config::Deployment* deployment) {
  // Location may be relative, so it is resolved against the URL that sent it; the checks below all
  // look at the absolute result.
  auto target = proto::Url::parse(location, from);
  if (!target || (target->scheme() != "http" && target->scheme() != "https")) {
    return std::unexpected(
        HttpError{HttpErrorKind::InvalidUrl, "redirect target is not an http or https URL"});
  }
  if (config::endpoint_refused(deployment, target->href())) {
    return std::unexpected(
        HttpError{HttpErrorKind::NotPermitted, std::string(config::kEndpointNotPermittedText)});
  }
  if (from.scheme() == "https" && target->scheme() == "http") {
    return std::unexpected(
        HttpError{HttpErrorKind::RedirectRefused, "redirect from https to http"});
  }
  // Without credentials a hop to another origin is allowed, as long as it passed the checks above.
  if (credentialed && !same_origin(from, *target)) {
    return std::unexpected(
        HttpError{HttpErrorKind::RedirectRefused, "credentials on a redirect to another origin"});
  }
  return std::move(*target);
}

}  // namespace vantrel::net
