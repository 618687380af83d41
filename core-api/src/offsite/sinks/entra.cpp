#include "vantrel/api/offsite/entra.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vantrel/api/sso/callback_check.hpp"
#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"

namespace vantrel::api::offsite {

namespace {

bool token_text_ok(std::string_view t) noexcept {
  if (t.empty() || t.size() > kTokenMax) return false;
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return false;
  }
  return true;
}

// A decimal text of a non-negative integer, saturating.
std::optional<std::uint64_t> decimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10
            ? std::numeric_limits<std::uint64_t>::max()
            : v * 10 + d;
  }
  return v;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The bytes of a request body (the form text it came from is wiped by the caller).
net::Bytes text_bytes(std::string_view s) { return net::Bytes(s.begin(), s.end()); }

void wipe_bytes(net::Bytes& b) noexcept {
  if (!b.empty()) crypto::wipe(b);
  b.clear();
}

net::HttpRequest token_request(const EntraSignInParams& params, std::string& form) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = entra_endpoint(params, "token");
  request.body = text_bytes(form);
  wipe_text(form);
  request.content_type = "application/x-www-form-urlencoded";
  with_timeout(request, kTokenTimeLimit);
  return request;
}

}  // namespace

std::expected<EntraSignInParams, proto::ErrorKind> entra_sign_in_params(
    std::string_view authority, const proto::OffsiteDestination& destination,
    const std::optional<proto::EntraApp>& app) {
  std::string_view scope;
  if (std::holds_alternative<proto::SharePointDestination>(destination) ||
      std::holds_alternative<proto::OneDriveDestination>(destination)) {
    scope = kEntraGraphScope;
  } else if (const auto* blob = std::get_if<proto::AzureBlobDestination>(&destination);
             blob && blob->auth == proto::AzureAuth::Entra) {
    scope = kEntraStorageScope;
  }
  if (scope.empty() || !app) return std::unexpected(proto::ErrorKind::InvalidSettings);
  EntraSignInParams p;
  p.authority = std::string(authority);
  while (!p.authority.empty() && p.authority.back() == '/') p.authority.pop_back();
  p.tenant = std::string(app->tenant.view());
  p.client_id = std::string(app->client_id.view());
  p.scope = std::string(scope);
  return p;
}

std::string entra_endpoint(const EntraSignInParams& params, std::string_view endpoint) {
  std::string out = params.authority;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  out += params.tenant;
  out += "/oauth2/v2.0/";
  out += endpoint;
  return out;
}

std::expected<EntraToken, DestinationError> check_token_answer(std::span<const std::uint8_t> body) {
  const auto bad = std::unexpected(DestinationError::Malformed);
  if (body.size() > kTokenAnswerMax) return bad;
  auto doc =
      ipc::parse_payload(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!doc || doc->root().type() != ipc::JsonType::Object) return bad;
  const auto root = doc->root();
  const auto member = [&](std::string_view key) -> std::optional<ipc::JsonRef> {
    auto v = root.find(key);
    if (!v.valid()) return std::nullopt;
    return v;
  };
  EntraToken out;
  if (auto type = member("token_type")) {
    if (type->type() != ipc::JsonType::String || !proto::ascii_iequal(type->as_string(), "bearer"))
      return bad;
  }
  auto access = member("access_token");
  if (!access || access->type() != ipc::JsonType::String || !token_text_ok(access->as_string()))
    return bad;
  out.access_token = SsoText(access->as_string());
  if (auto refresh = member("refresh_token")) {
    if (refresh->type() != ipc::JsonType::String || !token_text_ok(refresh->as_string()))
      return bad;
    out.refresh_token = SsoText(refresh->as_string());
  }
  if (auto expires = member("expires_in")) {
    std::optional<std::uint64_t> secs;
    switch (expires->type()) {
      case ipc::JsonType::Uint:
        secs = expires->as_uint();
        break;
      case ipc::JsonType::Int:
        if (expires->as_int() >= 0) secs = static_cast<std::uint64_t>(expires->as_int());
        break;
      case ipc::JsonType::String:
        secs = decimal(expires->as_string());
        break;
      default:
        break;
    }
    if (!secs) return bad;
    out.lifetime = *secs;
  }
  out.lifetime = std::min(out.lifetime, kTokenLifetimeMax);
  return out;
}

std::expected<EntraPendingSignIn, proto::ErrorKind> entra_sign_in(rt::asio::io_context& io,
                                                                  EntraSignInParams params) {
  const auto failed = std::unexpected(proto::ErrorKind::OffsiteAuthFailed);
  auto listener = SsoListener::bind(io, 0);
  if (!listener || listener->port() == 0) return failed;
  auto state = random_b64url(16);
  auto pkce = sso_pkce();
  if (!state || !pkce) return failed;
  std::string redirect = "http://localhost:" + std::to_string(listener->port());
  redirect += kSsoOidcPath;
  std::string url = entra_endpoint(params, "authorize");
  url += '?';
  proto::form_append_pair(url, "client_id", params.client_id);
  proto::form_append_pair(url, "response_type", "code");
  proto::form_append_pair(url, "redirect_uri", redirect);
  proto::form_append_pair(url, "response_mode", "query");
  proto::form_append_pair(url, "scope", params.scope);
  proto::form_append_pair(url, "state", state->view());
  proto::form_append_pair(url, "code_challenge", pkce->challenge);
  proto::form_append_pair(url, "code_challenge_method", "S256");
  proto::form_append_pair(url, "prompt", "select_account");
  return EntraPendingSignIn{std::move(*listener),      std::move(redirect), std::move(*state),
                            std::move(pkce->verifier), std::move(url),      std::move(params)};
}

rt::awaitable<std::expected<SsoText, proto::ErrorKind>> entra_loopback(
    const EntraPendingSignIn& pending, std::string success_message) {
  auto checker =
      sso_checker(PendingOidc{pending.state, SsoText(), pending.verifier, pending.redirect_uri});
  auto outcome = co_await sso_listen_loop<SsoOutcome>(pending.listener, std::move(checker),
                                                      std::move(success_message));
  if (!outcome) co_return std::unexpected(proto::ErrorKind::OffsiteAuthFailed);
  auto* oidc = std::get_if<sso_outcome::Oidc>(&*outcome);
  if (oidc == nullptr) co_return std::unexpected(proto::ErrorKind::OffsiteAuthFailed);
  co_return std::move(oidc->code);
}

rt::awaitable<std::expected<EntraToken, proto::ErrorKind>> entra_exchange_code(
    const net::HttpClient& client, const EntraPendingSignIn& pending, const SsoText& code) {
  std::string form;
  proto::form_append_pair(form, "grant_type", "authorization_code");
  proto::form_append_pair(form, "client_id", pending.params.client_id);
  proto::form_append_pair(form, "code", code.view());
  proto::form_append_pair(form, "redirect_uri", pending.redirect_uri);
  proto::form_append_pair(form, "code_verifier", pending.verifier.view());
  proto::form_append_pair(form, "scope", pending.params.scope);
  auto answer = co_await send_and_read(client, token_request(pending.params, form));
  // No answer, or one that grew past its cap while it was read.
  if (!answer) co_return std::unexpected(proto::ErrorKind::OffsiteUnreachable);
  struct Wipe {
    net::Bytes& b;
    ~Wipe() { wipe_bytes(b); }
  } wipe{answer->body};
  const std::uint16_t status = answer->status;
  if (status == 429 || status >= 500)
    co_return std::unexpected(proto::ErrorKind::OffsiteUnreachable);
  if (status != 200) {
    co_return std::unexpected(status == 400 || status == 401 ? proto::ErrorKind::OffsiteAuthFailed
                                                             : proto::ErrorKind::OffsiteRejected);
  }
  // A 200 answer that is no token answer is the service's fault, not the sign-in's.
  auto token = check_token_answer(answer->body);
  if (!token) co_return std::unexpected(proto::ErrorKind::OffsiteUnreachable);
  if (!token->refresh_token) co_return std::unexpected(proto::ErrorKind::OffsiteAuthFailed);
  co_return std::move(*token);
}

rt::awaitable<std::expected<void, proto::ErrorKind>> entra_complete_sign_in(
    const net::HttpClient& client, const EntraPendingSignIn& pending, const SsoText& code,
    platform::CredentialStore& store, std::string_view key) {
  auto token = co_await entra_exchange_code(client, pending, code);
  if (!token) co_return std::unexpected(token.error());
  const auto refresh = token->refresh_token->view();
  if (!store.set(key, proto::as_bytes(refresh)))
    co_return std::unexpected(proto::ErrorKind::StorageFailed);
  co_return std::expected<void, proto::ErrorKind>{};
}

std::expected<SsoText, DestinationError> read_destination_secret(platform::CredentialStore& store,
                                                                 std::string_view key) {
  auto got = store.get(key);
  if (!got || !*got) return std::unexpected(DestinationError::Auth);
  const crypto::SecretBytes& bytes = **got;
  if (!proto::is_valid_utf8(proto::ByteView(bytes.data(), bytes.size())))
    return std::unexpected(DestinationError::Auth);
  return SsoText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::shared_ptr<EntraTokenSource>, DestinationError> entra_token_source_new(
    EntraSignInParams params, std::shared_ptr<platform::CredentialStore> store, std::string key,
    std::shared_ptr<const proto::Clock> clock, const OffsiteNet& net) {
  if (!store) return std::unexpected(DestinationError::Auth);
  if (!clock) clock = proto::system_clock_new();
  auto client = offsite_user_agent_client(net);
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<EntraTokenSource>(new EntraTokenSource(
      std::move(params), std::move(store), std::move(key), std::move(clock), std::move(*client)));
}

std::uint64_t EntraTokenSource::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

rt::awaitable<std::expected<std::string, DestinationError>> EntraTokenSource::token() {
  const std::uint64_t now = clock_->now_unix_secs();
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t fresh_until =
        expiry_ > kTokenRefreshMargin ? expiry_ - kTokenRefreshMargin : 0;
    if (cached_ && now < fresh_until) co_return std::string(cached_->view());
  }
  co_return co_await refresh();
}

rt::awaitable<std::expected<std::string, DestinationError>> EntraTokenSource::refresh() {
  auto stored = read_destination_secret(*store_, key_);
  if (!stored) co_return std::unexpected(stored.error());
  std::string form;
  proto::form_append_pair(form, "grant_type", "refresh_token");
  proto::form_append_pair(form, "client_id", params_.client_id);
  proto::form_append_pair(form, "refresh_token", stored->view());
  proto::form_append_pair(form, "scope", params_.scope);
  {
    std::lock_guard lock(mutex_);
    ++refreshes_;
  }
  auto answer = co_await send_and_read(client_, token_request(params_, form));
  if (!answer) co_return std::unexpected(answer.error());
  struct Wipe {
    net::Bytes& b;
    ~Wipe() { wipe_bytes(b); }
  } wipe{answer->body};
  const std::uint16_t status = answer->status;
  if (status != 200) {
    if (status == 400 || status == 401) co_return std::unexpected(DestinationError::Auth);
    if (status == 429 || status >= 500) co_return std::unexpected(DestinationError::Busy);
    co_return std::unexpected(DestinationError::Rejected);
  }
  auto token = check_token_answer(answer->body);
  if (!token) co_return std::unexpected(token.error());
  if (token->refresh_token && token->refresh_token->view() != stored->view()) {
    if (!store_->set(key_, proto::as_bytes(token->refresh_token->view())))
      co_return std::unexpected(DestinationError::Rejected);
  }
  const std::uint64_t now = clock_->now_unix_secs();
  std::string access(token->access_token.view());
  std::lock_guard lock(mutex_);
  cached_ = token->access_token;
  expiry_ = saturating_add(now, token->lifetime);
  co_return access;
}

}  // namespace vantrel::api::offsite
