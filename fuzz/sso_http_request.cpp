// Any bytes as what the sign-in listener has received on one connection: nothing crashes; a
// callback comes exactly with the Callback status and holds no more bytes than were received; a
// second parse of the same bytes answers the same (the parser is pure); past the request bound
// the answer is TooLarge; and once the bytes decide the request, more bytes after them change
// nothing (the listener parses the whole buffer again after every read).
#include <cstdlib>
#include <variant>

#include "vantrel/api/sso/loopback.hpp"

namespace {

using namespace vantrel;
using api::SsoParseStatus;

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t callback_bytes(const api::SsoCallback& c) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, api::sso_callback::OidcCode>) {
          return v.code.size() + v.state.size();
        } else if constexpr (std::is_same_v<T, api::sso_callback::OidcError>) {
          return v.state ? v.state->size() : 0;
        } else {
          return v.response.size() + (v.relay_state ? v.relay_state->size() : 0);
        }
      },
      c);
}

bool same(const api::SsoParse& a, const api::SsoParse& b) {
  return a.status == b.status && a.callback == b.callback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const proto::ByteView received(data, size);
  const api::SsoParse parsed = api::sso_http_parse(received);
  require(parsed.callback.has_value() == (parsed.status == SsoParseStatus::Callback));
  // A form value decodes to at most as many bytes as its text.
  if (parsed.callback) require(callback_bytes(*parsed.callback) <= size);
  require(same(parsed, api::sso_http_parse(received)));
  if (size > api::kSsoRequestMax) require(parsed.status == SsoParseStatus::TooLarge);

  static constexpr char kMore[] = "trailing";
  if (parsed.status != SsoParseStatus::Incomplete &&
      size + sizeof(kMore) - 1 <= api::kSsoRequestMax) {
    proto::Bytes longer(data, data + size);
    longer.insert(longer.end(), kMore, kMore + sizeof(kMore) - 1);
    require(same(parsed, api::sso_http_parse(longer)));
  }
  return 0;
}
