#pragma once
// Mail addresses and domain names as the system accepts them. The readers are strict and
// canonicalising: what they return is lower case and in one form, so two texts that mean the same
// address compare equal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::proto {

// A mail address: a lower-case local part of a-z, 0-9, ".", "-", "_" (1 to 64 bytes, no dot at
// either end, no two dots in a row) and a normalised domain; at most 254 bytes written out.
struct MailAddress {
  std::string local;
  std::string domain;
  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

enum class AddressError : std::uint8_t {
  InvalidMailAddress = 0,  // every failure of the mail address reader and of format_address
  InvalidDomain = 1,       // every failure of normalize_domain
};

inline constexpr std::size_t kMailAddressMaxLen = 254;
inline constexpr std::size_t kLocalPartMaxLen = 64;
inline constexpr std::size_t kDomainMaxLen = 253;
inline constexpr std::size_t kDomainLabelMaxLen = 63;

// White space trimmed; at most 254 bytes of ASCII; split at the last "@"; the local part
// lower-cased and checked; the domain through normalize_domain; the result at most 254 bytes.
std::expected<MailAddress, AddressError> parse_mail_address(std::string_view text);

// White space trimmed and one trailing "." removed; 1 to 253 bytes of ASCII, lower-cased; at
// least two labels of 1 to 63 bytes of a-z, 0-9 and "-", none beginning or ending with "-";
// the last label not all digits. Internationalised names only in their punycode form.
std::expected<std::string, AddressError> normalize_domain(std::string_view text);

// The local part, "@" and the domain; refused when that is 255 bytes or longer.
std::expected<std::string, AddressError> format_address(const MailAddress& address);
// The same text without the limit.
std::string mail_address_to_string(const MailAddress& address);

// The syntax check of an address text someone else gave us: 3 to 254 bytes of printable ASCII
// without '"', ',', ':', ';', '<', '>' or '\\'; exactly one "@", with a non-empty local part
// before it and after it a part that holds a "." but neither begins nor ends with one and holds
// no "..".
bool mail_address_syntax_ok(std::string_view text) noexcept;
// The same, and the part after the "@" is a domain normalize_domain accepts (a support contact).
bool is_valid_email(std::string_view text);

// True when ".." occurs anywhere.
bool contains_double_dot(std::string_view text) noexcept;

// A stored or signed mail address text: it must read, and writing it back must give exactly the
// text (so no surrounding space, no upper case, no trailing dot).
std::optional<MailAddress> parse_canonical_mail_address(std::string_view text);

// "/v1/resolve?address=" local "%40" domain: the lookup path of an organisational address. The
// local part and domain hold only URL-unreserved characters, so nothing else needs escaping.
std::string resolve_address_path(const MailAddress& address);

}  // namespace vantrel::proto
