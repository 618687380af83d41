/*
 * Checks, normalizes and prints mail addresses at two levels of strictness. mail_address_syntax_ok
 * looks at the text as it stands, and is_valid_email adds the domain rules to it.
 * parse_mail_address instead trims and lowercases, allows a narrower local part and yields a
 * MailAddress, which the printing functions join again. Both paths share normalize_domain.
 */
#include "vantrel/proto/text/mail_address.hpp"

#include <algorithm>

#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto {
namespace {

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool contains_double_dot(std::string_view text) noexcept {
  return text.find("..") != std::string_view::npos;
}

// Gives the lowercase domain without surrounding white space or its final dot: "Example.COM."
// becomes "example.com".
std::expected<std::string, AddressError> normalize_domain(std::string_view text) {
  const auto fail = std::unexpected(AddressError::InvalidDomain);
  std::string_view t = trim_white_space(text);
  // Removes one dot only; with "example.com.." the second leaves an empty last label, which the
  // loop refuses.
  if (t.ends_with('.')) t.remove_suffix(1);
  if (t.empty() || t.size() > kDomainMaxLen || !is_ascii(t)) return fail;
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);

  std::size_t labels = 0;
  std::string_view last;
  // The labels are views into `out`, so `out` must not change while the loop runs.
  std::string_view rest = out;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kDomainLabelMaxLen) return fail;
    if (label.front() == '-' || label.back() == '-') return fail;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return is_lower_alnum(c) || c == '-'; })) {
      return fail;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A single label such as "localhost" is refused.
  if (labels < 2) return fail;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail;
  return out;
}

bool mail_address_syntax_ok(std::string_view text) noexcept {
  if (text.size() < 3 || text.size() > kMailAddressMaxLen) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Leaves printable ASCII without the space, so nothing needs trimming later.
    if (b < 33 || b > 126) return false;
    if (std::string_view("\",:;<>\\").find(c) != std::string_view::npos) return false;
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty()) return false;
  // The search for a dot comes first: it proves the domain is not empty, which front() and back()
  // need.
  return domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.' && !contains_double_dot(domain);
}

bool is_valid_email(std::string_view text) {
  if (!mail_address_syntax_ok(text)) return false;
  return normalize_domain(text.substr(text.find('@') + 1)).has_value();
}

std::expected<MailAddress, AddressError> parse_mail_address(std::string_view text) {
  const auto fail = std::unexpected(AddressError::InvalidMailAddress);
  const std::string_view t = trim_white_space(text);
  if (t.size() > kMailAddressMaxLen || !is_ascii(t)) return fail;
  // With two "@" the earlier one falls into the local part, where the character check refuses it.
  const std::size_t at = t.rfind('@');
  if (at == std::string_view::npos) return fail;

  std::string local(t.substr(0, at));
  std::transform(local.begin(), local.end(), local.begin(), ascii_lower);
  if (local.empty() || local.size() > kLocalPartMaxLen) return fail;
  if (local.front() == '.' || local.back() == '.' || contains_double_dot(local)) return fail;
  if (!std::all_of(local.begin(), local.end(),
                   [](char c) { return is_lower_alnum(c) || c == '.' || c == '-' || c == '_'; })) {
    return fail;
  }
  auto domain = normalize_domain(t.substr(at + 1));
  if (!domain) return fail;
  MailAddress address{std::move(local), std::move(*domain)};
  if (address.local.size() + 1 + address.domain.size() > kMailAddressMaxLen) return fail;
  return address;
}

std::string mail_address_to_string(const MailAddress& address) {
  std::string out;
  out.reserve(address.local.size() + 1 + address.domain.size());
  out += address.local;
  out += '@';
  out += address.domain;
  return out;
}

// A MailAddress can be filled without the parser, so the length is checked again here.
std::expected<std::string, AddressError> format_address(const MailAddress& address) {
  std::string out = mail_address_to_string(address);
  if (out.size() > kMailAddressMaxLen) return std::unexpected(AddressError::InvalidMailAddress);
  return out;
}

std::optional<MailAddress> parse_canonical_mail_address(std::string_view text) {
  auto address = parse_mail_address(text);
  if (!address || mail_address_to_string(*address) != text) return std::nullopt;
  return std::move(*address);
}

// Only the "@" is escaped. The parts are appended raw, which suits the letters, digits, ".", "-"
// and "_" that parse_mail_address lets through; an address built otherwise must keep to them.
std::string resolve_address_path(const MailAddress& address) {
  std::string out = "/v1/resolve?address=";
  out += address.local;
  out += "%40";
  out += address.domain;
  return out;
}

}  // namespace vantrel::proto
