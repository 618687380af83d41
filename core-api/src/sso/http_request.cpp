// The reader of the requests the sign-in listener receives (kept apart from the serving code, so
// that the parser builds without the runtime, as the fuzz target does).
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "vantrel/api/sso/loopback.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api {
namespace {

using Status = SsoParseStatus;

SsoParse fail(Status status) { return SsoParse{status, std::nullopt}; }

// The size test comes first because std::equal is given no end for b and would otherwise read past
// it.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", at most 2^64 - 1.
std::optional<std::uint64_t> content_length_value(std::string_view v) noexcept {
  // from_chars accepts no plus sign, so one is removed here. "+12" gives 12, while "++12", "-1"
  // and "12a" are refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The views point into the received bytes, so a Head must not outlive that buffer.
struct Head {
  std::string_view method;
  std::string_view target;
  std::optional<std::uint64_t> content_length;
  bool form = false;
};

// Expects the header block without its closing empty line, so the last header line ends at the end
// of the block. Stops at the first fault and returns its status.
std::expected<Head, Status> parse_head(std::string_view block) {
  Head head;
  std::size_t line_end = block.find("\r\n");
  const std::string_view request_line = block.substr(0, line_end);
  // Exactly three parts split at single spaces.
  const auto first = request_line.find(' ');
  if (first == std::string_view::npos) return std::unexpected(Status::Malformed);
  // In "GET /cb?x=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters from
  // 4. A third space makes the line malformed.
  const auto second = request_line.find(' ', first + 1);
  if (second == std::string_view::npos ||
      request_line.find(' ', second + 1) != std::string_view::npos)
    return std::unexpected(Status::Malformed);
  head.method = request_line.substr(0, first);
  head.target = request_line.substr(first + 1, second - first - 1);
  const std::string_view version = request_line.substr(second + 1);
  if (version.size() <= 6 || !version.starts_with("HTTP/1."))
    return std::unexpected(Status::Malformed);

  bool length_seen = false;
  // A request line with no headers after it leaves line_end at npos, and the loop does not run.
  while (line_end != std::string_view::npos) {
    const std::size_t begin = line_end + 2;
    line_end = block.find("\r\n", begin);
    const std::string_view line = block.substr(
        begin, line_end == std::string_view::npos ? std::string_view::npos : line_end - begin);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(Status::Malformed);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    // The body is measured by Content-Length alone, so a request that announces another framing is
    // refused, whatever the value.
    if (ascii_iequal(name, "transfer-encoding")) return std::unexpected(Status::TransferEncoding);
    if (ascii_iequal(name, "content-length")) {
      // A second Content-Length is refused even if it repeats the same number.
      if (length_seen) return std::unexpected(Status::Malformed);
      length_seen = true;
      head.content_length = content_length_value(value);
      if (!head.content_length) return std::unexpected(Status::Malformed);
    } else if (ascii_iequal(name, "content-type")) {
      // Parameters are cut off first, so "application/x-www-form-urlencoded; charset=utf-8" counts
      // as a form. If the header is repeated, the last one decides.
      head.form =
          ascii_iequal(trim(value.substr(0, value.find(';'))), "application/x-www-form-urlencoded");
    }
  }
  return head;
}

// A callback's parameters: the copies handed on are fresh; the decoded pairs are wiped.
struct PairsGuard {
  std::vector<proto::FormPair> pairs;
  ~PairsGuard() { proto::form_pairs_wipe(pairs); }
};

SsoParse parse_oidc(std::string_view query) {
  PairsGuard decoded{proto::form_decode(query)};
  auto state = sso_unique_param(decoded.pairs, "state");
  if (!state) return fail(state.error());
  auto error = sso_unique_param(decoded.pairs, "error");
  if (!error) return fail(error.error());
  // An error is looked at before the code and wins if both are present. It is passed on even
  // without a state, which is why that field is optional.
  if (*error) return SsoParse{Status::Callback, sso_callback::OidcError{std::move(*state)}};
  auto code = sso_unique_param(decoded.pairs, "code");
  if (!code) return fail(code.error());
  // A success reply needs both parameters; the double dereferences below rely on this test.
  if (!*code || !*state) return fail(Status::Malformed);
  return SsoParse{Status::Callback, sso_callback::OidcCode{std::move(**code), std::move(**state)}};
}

SsoParse parse_saml(const Head& head, proto::ByteView rest) {
  if (!head.content_length) return fail(Status::Malformed);
  // Comes before the Incomplete answer, so an excessive declared length is refused at once instead
  // of being waited for.
  if (*head.content_length > kSsoRequestMax) return fail(Status::TooLarge);
  if (rest.size() < *head.content_length) return fail(Status::Incomplete);
  if (!head.form) return fail(Status::Malformed);
  // The length is at most rest.size() here, so the cast cannot lose bits. Bytes after the declared
  // body are ignored.
  const auto body = rest.first(static_cast<std::size_t>(*head.content_length));
  if (!proto::is_valid_utf8(body)) return fail(Status::Malformed);
  PairsGuard decoded{proto::form_decode(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))};
  auto response = sso_unique_param(decoded.pairs, "SAMLResponse");
  if (!response) return fail(response.error());
  if (!*response) return fail(Status::Malformed);
  // RelayState may be absent at this stage; the later match against the pending sign-in then
  // rejects the callback.
  auto relay = sso_unique_param(decoded.pairs, "RelayState");
  if (!relay) return fail(relay.error());
  return SsoParse{Status::Callback,
                  sso_callback::SamlPost{std::move(**response), std::move(*relay)}};
}

}  // namespace

SsoText& SsoText::operator=(const SsoText& other) {
  if (this != &other) {
    // The old text is wiped before it is replaced. The self-assignment test is needed because
    // clear would otherwise destroy the source as well.
    clear();
    text_ = other.text_;
  }
  return *this;
}

SsoText& SsoText::operator=(SsoText&& other) {
  if (this != &other) {
    clear();
    // Copies and then wipes the source, so a move leaves no second copy behind in other.
    text_ = other.text_;
    other.clear();
  }
  return *this;
}

void SsoText::clear() noexcept {
  // The wipe must come before text_.clear(), after which size() would be 0 and nothing would be
  // overwritten.
  proto::wipe_bytes(text_.data(), text_.size());
  text_.clear();
}

// Keeps three cases apart: an absent name is a success with an empty optional, one match gives a
// copy of its value, even an empty one, and a repeated name is Malformed, so no choice between
// rival values is made.
std::expected<std::optional<SsoText>, SsoParseStatus> sso_unique_param(
    const std::vector<proto::FormPair>& pairs, std::string_view name) {
  const proto::FormPair* found = nullptr;
  for (const auto& pair : pairs) {
    if (pair.first != name) continue;
    if (found) return std::unexpected(Status::Malformed);
    found = &pair;
  }
  if (!found) return std::optional<SsoText>{};
  return std::optional<SsoText>{SsoText(found->second)};
}

// Parses from the first byte on each call and keeps no state, so it can be run again on a longer
// buffer. Incomplete means more bytes could still complete the request; the other failures are
// final.
SsoParse sso_http_parse(proto::ByteView received) {
  if (received.size() > kSsoRequestMax) return fail(Status::TooLarge);
  // Fewer than four bytes cannot hold the empty line that ends the headers.
  if (received.size() < 4) return fail(Status::Incomplete);
  const std::string_view all(reinterpret_cast<const char*>(received.data()), received.size());
  const auto end = all.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return fail(received.size() > kSsoHeaderBlockMax ? Status::TooLarge : Status::Incomplete);
  // The header block and its empty line must lie within the first 16,384 bytes.
  if (end + 4 > kSsoHeaderBlockMax) return fail(Status::TooLarge);
  const std::string_view block = all.substr(0, end);
  // Only the header block is checked here, as the body may not have fully arrived; parse_saml
  // checks the body once it is complete.
  if (!proto::is_valid_utf8(block)) return fail(Status::Malformed);
  auto head = parse_head(block);
  if (!head) return fail(head.error());
  // Without a "?" mark is npos, so the path is the whole target and the query is empty.
  const auto mark = head->target.find('?');
  const std::string_view path = head->target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view{} : head->target.substr(mark + 1);
  // Method and path are matched together and exactly, so the right path with the wrong method ends
  // as NotFound. Content after the headers of a GET is not read.
  if (head->method == "GET" && path == kSsoOidcPath) return parse_oidc(query);
  if (head->method == "POST" && path == kSsoSamlPath)
    return parse_saml(*head, received.subspan(end + 4));
  return fail(Status::NotFound);
}

}  // namespace vantrel::api
