/*
 * Reads the update manifest and decides whether a downloaded package may be used.
 * read_update_manifest checks the JSON as a whole, compares the offered version with the running
 * one and yields a record only for something newer. verify_update_signature later takes that
 * record's signature and version together with the package bytes, parses key and signature from
 * minisign's text form, and accepts the package only if the key id, both Ed25519 signatures and
 * the signed version agree. The helpers keep no state and report failures as text.
 */
#include "vantrel/shell/updater/update_readers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <system_error>
#include <vector>

#include "vantrel/crypto/primitives/blake2b.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/semver.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::shell {
namespace {

std::string_view strip_v(std::string_view text) noexcept {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Precedence first; between equal ones a version with build metadata ranks above one without,
// and two build texts compare as text.
bool newer_than(const proto::SemVer& offered, const proto::SemVer& running) {
  const auto order = proto::semver_precedence(offered, running);
  if (order != std::strong_ordering::equal) return order == std::strong_ordering::greater;
  if (offered.build.empty()) return false;
  if (running.build.empty()) return true;
  // Text order, not numeric: build `9` ranks above build `10`.
  return joined(offered.build) > joined(running.build);
}

// Reads exactly n decimal digits starting at `at`. A text that is too short is refused before a
// character is read, and `out` is written only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// An RFC 3339 date and time: full-date "T" full-time, with fractional seconds and "Z" or an
// offset.
bool rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first digits call and the size test come before the indexed reads, so none of those runs
  // past the end. The shortest valid text has 20 characters: 19 for date and time and one for `Z`.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // February holds 29 here; the leap test refuses that day in other years. By that test 2000 is a
  // leap year and 1900 is not. A second of 60 is let through for leap seconds.
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[static_cast<std::size_t>(month - 1)] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int oh = 0, om = 0;
  // A numeric offset is exactly six characters, such as `+05:30`, and must end the text. The
  // length is tested first, so s[at] is read only when it exists.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) &&
         s[at + 3] == ':' && digits(s, at + 4, 2, om) && oh <= 23 && om <= 59;
}

std::optional<std::string> string_member(ipc::JsonRef object, std::string_view key,
                                         std::string& error) {
  const ipc::JsonRef v = object.find(key);
  // An absent member gives none and leaves `error` alone; a member of another type gives none and
  // sets it. Callers can therefore read several members and test `error` once, after the last.
  if (!v.valid()) return std::nullopt;
  if (v.type() != ipc::JsonType::String) {
    error = "invalid type for `" + std::string(key) + "`: expected a string";
    return std::nullopt;
  }
  return std::string(v.as_string());
}

// The non-blank lines of a text, without their line-end characters.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller must keep that text alive. Trailing spaces and tabs
  // are cut as well, while leading ones stay; `trimmed` serves only for the blank test.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
      trimmed.remove_prefix(1);
    if (!trimmed.empty()) out.push_back(line);
  }
  return out;
}

// The text of a standard base64 value that decodes to UTF-8.
std::expected<std::string, std::string> base64_text(std::string_view value, std::string_view what) {
  auto bytes = proto::base64_decode(value);
  if (!bytes) return std::unexpected(std::string(what) + " is not base64");
  if (!proto::is_valid_utf8(*bytes))
    return std::unexpected(std::string(what) + " is not UTF-8 text");
  return std::string(bytes->begin(), bytes->end());
}

struct MinisignPublic {
  std::array<std::uint8_t, 8> id{};
  crypto::Ed25519Public key{};
};

std::expected<MinisignPublic, std::string> read_public_key(std::string_view pubkey) {
  auto text = base64_text(pubkey, "the update key");
  if (!text) return std::unexpected(text.error());
  auto lines = lines_of(*text);
  // The comment line is optional, so a full key file and a bare key line are both accepted;
  // exactly one line must remain.
  if (!lines.empty() && lines.front().size() >= 18 &&
      lines.front().starts_with("untrusted comment:"))
    lines.erase(lines.begin());
  if (lines.size() != 1)
    return std::unexpected(std::string("the update key is not a minisign key"));
  auto line = proto::base64_decode(lines.front());
  // The 42 bytes are two for the mark `Ed`, eight for the key id and 32 for the key.
  if (!line || line->size() != 42 || (*line)[0] != 'E' || (*line)[1] != 'd')
    return std::unexpected(std::string("the update key is not a minisign key"));
  MinisignPublic out;
  std::copy_n(line->begin() + 2, 8, out.id.begin());
  std::copy_n(line->begin() + 10, 32, out.key.begin());
  return out;
}

// `signature` covers the package or its hash, as `prehashed` says. `global` covers the signature
// followed by the trusted comment, which ties that comment to the package.
struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> id{};
  crypto::Ed25519Signature signature{};
  std::string trusted_comment;
  crypto::Ed25519Signature global{};
};

std::expected<MinisignSignature, std::string> read_signature(std::string_view signature) {
  auto text = base64_text(signature, "the update signature");
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  const std::string bad = "the update signature is not a minisign signature";
  // Exactly four non-blank lines in this order: untrusted comment, signature, trusted comment,
  // global signature. The count is tested first because the other tests index into the list.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::unexpected(bad);
  auto sig = proto::base64_decode(lines[1]);
  auto global = proto::base64_decode(lines[3]);
  // The 74 bytes are two for the mark, eight for the key id and 64 for the signature. `ED` marks a
  // signature over the package's hash, `Ed` one over the package itself.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd') ||
      !global || global->size() != 64)
    return std::unexpected(bad);
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, out.id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global.begin());
  return out;
}

// Fields are separated by tabs, and the first one that starts with `version:` decides. With the
// fields `file:a` and `version:v1.3.0`, the second round compares 1.3.0 with the version asked
// for. A comment without such a field does not match.
bool signed_version_matches(std::string_view comment, std::string_view version) {
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      const std::string_view signed_text = field.substr(8);
      const auto a = proto::parse_semver(strip_v(signed_text));
      const auto b = proto::parse_semver(strip_v(version));
      if (a && b) return *a == *b;
      return signed_text == version;
    }
    if (tab == std::string_view::npos) return false;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace

std::expected<std::optional<UpdateRecord>, std::string> read_update_manifest(
    std::string_view body, std::string_view current_version, std::string_view target) {
  using Result = std::expected<std::optional<UpdateRecord>, std::string>;
  auto parsed = ipc::parse_payload(body);
  if (!parsed) return Result(std::unexpect, parsed.error().message);
  const ipc::JsonRef root = parsed->root();
  if (root.type() != ipc::JsonType::Object) return Result(std::unexpect, "expected an object");
  std::string error;
  const auto version = string_member(root, "version", error);
  const auto name = string_member(root, "name", error);
  const auto notes = string_member(root, "notes", error);
  const auto pub_date = string_member(root, "pub_date", error);
  const auto url = string_member(root, "url", error);
  const auto signature = string_member(root, "signature", error);
  if (!error.empty()) return Result(std::unexpect, error);
  if (version && name) return Result(std::unexpect, "duplicate field `version`");
  if (!version && !name) return Result(std::unexpect, "missing field `version`");
  const auto offered = proto::parse_semver(strip_v(version ? *version : *name));
  if (!offered) return Result(std::unexpect, "invalid value for `version`: not a semantic version");
  if (pub_date && !rfc3339(*pub_date))
    return Result(std::unexpect, "invalid value for `pub_date`: not an RFC 3339 date and time");

  // Every platform entry must be whole, whichever is picked.
  std::optional<std::pair<std::string, std::string>> entry;
  const ipc::JsonRef platforms = root.find("platforms");
  if (platforms.valid()) {
    if (platforms.type() != ipc::JsonType::Object)
      return Result(std::unexpect, "invalid type for `platforms`: expected an object");
    // The children are linked as key, value, key, value: key.next() is the value and value.next()
    // the following key. One round handles one such pair.
    ipc::JsonRef key = platforms.first_child();
    for (std::uint32_t i = 0; i < platforms.size(); ++i) {
      const ipc::JsonRef value = key.next();
      if (value.type() != ipc::JsonType::Object)
        return Result(std::unexpect,
                      "invalid platform entry `" + std::string(key.as_string()) + "`");
      const auto entry_url = string_member(value, "url", error);
      const auto entry_signature = string_member(value, "signature", error);
      if (!error.empty()) return Result(std::unexpect, error);
      if (!entry_url || !proto::Url::parse(*entry_url))
        return Result(std::unexpect,
                      "invalid `url` of platform `" + std::string(key.as_string()) + "`");
      if (!entry_signature)
        return Result(std::unexpect,
                      "missing `signature` of platform `" + std::string(key.as_string()) + "`");
      // The loop goes on after a match, so the remaining entries are still checked; if the target
      // appears twice, the last entry wins.
      if (key.as_string() == target) entry.emplace(*entry_url, *entry_signature);
      key = value.next();
    }
  }

  // Decided before the target's entry is required, so a manifest without one is no error when
  // nothing newer is offered. If the running version does not parse, the comparison is skipped and
  // the offer stands.
  const auto running = proto::parse_semver(strip_v(current_version));
  if (running && !newer_than(*offered, *running)) return Result(std::nullopt);

  UpdateRecord record;
  record.version = proto::semver_text(*offered);
  record.notes = notes;
  record.pub_date = pub_date;
  record.target = std::string(target);
  record.current_version = std::string(current_version);
  record.manifest = std::string(body);
  // With a `platforms` object present, the top-level url and signature are not used, even when the
  // target is missing from it.
  if (platforms.valid()) {
    if (!entry)
      return Result(std::unexpect, "the platform `" + std::string(target) +
                                       "` was not found on the response `platforms` object");
    record.download_url = std::move(entry->first);
    record.signature = std::move(entry->second);
  } else {
    if (!url) return Result(std::unexpect, "the `url` field was not set on the updater response");
    if (!signature)
      return Result(std::unexpect, "the `signature` field was not set on the updater response");
    if (!proto::Url::parse(*url)) return Result(std::unexpect, "invalid value for `url`");
    record.download_url = *url;
    record.signature = *signature;
  }
  return Result(std::move(record));
}

std::expected<void, std::string> verify_update_signature(std::string_view pubkey,
                                                         std::string_view signature,
                                                         proto::ByteView package,
                                                         std::string_view version) {
  auto key = read_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  // The id only tells which key was used; it proves nothing by itself. Testing it first gives a
  // clearer error than a failed signature check would.
  if (sig->id != key->id)
    return std::unexpected(std::string("the update is signed with another key"));
  bool good = false;
  if (sig->prehashed) {
    const auto hash = crypto::blake2b_512(package);
    good = crypto::ed25519_verify(key->key, hash, sig->signature).has_value();
  } else {
    good = crypto::ed25519_verify(key->key, package, sig->signature).has_value();
  }
  if (!good) return std::unexpected(std::string("the update's signature does not verify"));
  // The signed message is the 64 signature bytes followed by the comment without its `trusted
  // comment: ` prefix. This check must come before the version is read from the comment, since
  // until then the comment is unproven text.
  proto::Bytes global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!crypto::ed25519_verify(key->key, global, sig->global))
    return std::unexpected(std::string("the update's trusted comment does not verify"));
  // Refuses a correctly signed package of another release, such as 1.1.0 offered as 1.3.0.
  if (!signed_version_matches(sig->trusted_comment, version))
    return std::unexpected("the update is not signed for version " + std::string(version));
  return {};
}

// Accepts one optional `+` and then decimal digits up to the end: `+42` gives 42, while `42x`, an
// empty text and a value beyond 64 bits give none.
std::optional<std::uint64_t> content_length_value(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace vantrel::shell
