#pragma once
// URLs parsed by the WHATWG URL standard's basic URL parser: scheme, user name, password, host
// (for the special schemes http, https, ws, wss, ftp and file a domain through UTS 46 processing,
// IPv4 with its numeric forms, or IPv6; for other schemes an opaque host or IPv6), port, path
// (opaque for a URL such as "mailto:a@b.example"; with the drive-letter rules for file), query
// and fragment, and relative references against a base.
//
// A parsed Url keeps its serialisation (`href`) and the offsets of each component in it, so every
// getter is a view into one string.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

enum class UrlError : std::uint8_t {
  Invalid = 0,  // the text is not a URL (the parser's failure)
};

// None: the URL has no host (no authority). Opaque: the host of a non-special URL, as written
// (percent-encoded), possibly empty.
enum class UrlHostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, None };

class Url {
 public:
  // Parses an absolute URL.
  static std::expected<Url, UrlError> parse(std::string_view input);
  // Parses `input` as a URL, relative references resolved against `base`.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  // The whole serialisation.
  const std::string& href() const noexcept { return href_; }
  // "https", lower case, without the colon.
  std::string_view scheme() const noexcept { return part(0, scheme_end_); }
  // "https:".
  std::string_view protocol() const noexcept { return part(0, scheme_end_ + 1); }
  std::string_view username() const noexcept { return part(user_begin_, user_end_); }
  std::string_view password() const noexcept {
    return pass_end_ > user_end_ ? part(user_end_ + 1, pass_end_) : std::string_view{};
  }
  UrlHostKind host_kind() const noexcept { return host_kind_; }
  // The serialised host: a domain in ASCII lower case, dotted-decimal IPv4, or bracketed IPv6.
  std::string_view hostname() const noexcept { return part(host_begin_, host_end_); }
  // The host without the brackets of IPv6.
  std::string_view host_text() const noexcept;
  // The hostname followed by ":" and the port when the URL has one.
  std::string_view host() const noexcept { return part(host_begin_, port_end_); }
  // The port, absent when none was written or it is the scheme's default.
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // The port in decimal, or empty.
  std::string_view port() const noexcept {
    return port_ ? part(host_end_ + 1, port_end_) : std::string_view{};
  }
  // True for http, https, ws, wss, ftp and file.
  bool special() const noexcept { return special_; }
  // True when the path is opaque (a non-special URL whose path does not begin with "/").
  bool opaque_path() const noexcept { return opaque_path_; }
  // The scheme's default port (80, 443 or 21; 0 for file and the non-special schemes).
  std::uint16_t default_port() const noexcept;
  std::string_view pathname() const noexcept { return part(port_end_, path_end_); }
  // The query without "?", absent when the URL has none (an empty query is present and empty).
  std::optional<std::string_view> query() const noexcept;
  // "?" and the query, or empty when the query is absent or empty.
  std::string_view search() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  std::string_view hash() const noexcept;
  // The scheme, "://", the host and the port when there is one; "null" for file and non-special
  // URLs (a blob URL has the origin of its http or https path).
  std::string origin() const;
  // The host as an address, when it is an IPv4 or IPv6 host.
  std::optional<IpAddr> ip() const noexcept;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;
  std::string_view part(std::size_t b, std::size_t e) const noexcept {
    return std::string_view(href_).substr(b, e - b);
  }

  std::string href_;
  // Offsets into href_: scheme ends before its ":"; the user name runs from user_begin_ to
  // user_end_, followed by ":" and the password up to pass_end_ when there is one; the host runs
  // from host_begin_ to host_end_, the ":port" to port_end_, the path to path_end_, then "?"
  // and the query up to query_end_, then "#" and the fragment.
  std::uint32_t scheme_end_ = 0;
  std::uint32_t user_begin_ = 0;
  std::uint32_t user_end_ = 0;
  std::uint32_t pass_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t port_end_ = 0;
  std::uint32_t path_end_ = 0;
  std::uint32_t query_end_ = 0;
  bool special_ = true;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  UrlHostKind host_kind_ = UrlHostKind::Domain;
  std::optional<std::uint16_t> port_;
  std::array<std::uint8_t, 16> ip_{};
};

// The UTS 46 "domain to ASCII" step of host parsing (non-transitional, CheckBidi and
// CheckJoiners on, CheckHyphens off; UseSTD3ASCIIRules and VerifyDnsLength as `be_strict`), for
// a domain already percent-decoded. Refused when processing reports an error or gives nothing.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict);

// The domain's Unicode form by the same UTS 46 processing (not strict): punycode labels
// decoded, the mapping applied; none when the processing reports an error.
std::optional<std::string> domain_to_unicode(std::string_view domain);

}  // namespace vantrel::proto
