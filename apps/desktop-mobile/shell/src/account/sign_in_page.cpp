#include "vantrel/shell/account/sign_in_page.hpp"

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::shell {
namespace {

// True when no character is white space, a double quote or a control character. A byte that
// begins no well-formed UTF-8 sequence refuses the address too.
bool characters_allowed(std::string_view address) {
  std::size_t i = 0;
  while (i < address.size()) {
    const proto::Utf8Char c = proto::utf8_char_at(address.substr(i));
    if (c.len == 0) return false;
    if (c.code == U'"' || proto::is_control_char(c.code)) return false;
    if (proto::trim_white_space(address.substr(i, c.len)).empty()) return false;
    i += c.len;
  }
  return true;
}

bool https_with_host(std::string_view address) {
  auto url = proto::Url::parse(address);
  if (!url) return false;
  return url->scheme() == "https" && url->host_kind() != proto::UrlHostKind::None &&
         !url->hostname().empty();
}

}  // namespace

std::expected<void, proto::ErrorKind> open_sign_in_page(host::Opener& opener,
                                                        std::string_view address) {
  if (address.empty() || !characters_allowed(address) || !https_with_host(address))
    return std::unexpected(proto::ErrorKind::SsoFailed);
  if (auto opened = opener.open_url(address); !opened)
    return std::unexpected(proto::ErrorKind::SsoFailed);
  return {};
}

}  // namespace vantrel::shell
