#include "vantrel/api/sso/sso_sync.hpp"

#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// A JSON string of `text`: quoted, with '"', '\' and the control characters escaped.
crypto::SecretBytes json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  crypto::SecretBytes out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(u);
    } else if (u < 0x20) {
      for (const char e : {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]}) out.push_back(e);
    } else {
      out.push_back(u);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

rt::awaitable<KindResult<crypto::SecretBytes>> sso_scim_token(SsoScreenContext context) {
  using R = KindResult<crypto::SecretBytes>;
  if (!business::require_admin(context.business, business::AdminPermission::Billing))
    co_return R(std::unexpect, ErrorKind::NotAdmin);
  auto key = business::sponsorship_key_of(context.business, *context.key_store);
  if (!key) co_return R(std::unexpect, key.error());
  auto made = co_await net::scim_token_call(context.client, *key);
  if (!made) co_return R(std::unexpect, sso_service_failure_kind(made.error()));
  std::string token = std::move(made->token).into_string();
  R answer = json_string(token);
  proto::wipe_bytes(token.data(), token.size());
  co_return answer;
}

}  // namespace vantrel::api
