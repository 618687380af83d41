// Entra sign-in and tokens: the answer check, the sign-in's loopback wait, and the token source
// against a token endpoint of the tests' own (statuses, rotation, the cache on a manual clock).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "offsite/offsite_test_support.hpp"
#include "vantrel/api/offsite/entra.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::api::offsite {
namespace {

using test_support::bytes;
using test_support::error_of;
using testing::HttpTestServer;
using testing::TestReply;
using testing::TestRequest;

TEST(OffsiteEntraAnswers, TokenAnswersAreChecked) {
  const struct {
    std::string body;
    std::optional<std::uint64_t> lifetime;  // none: malformed
  } cases[] = {
      {R"({"access_token":"abc","token_type":"Bearer"})", 3600},
      {R"({"access_token":"abc","token_type":"bEaReR","expires_in":3599})", 3599},
      {R"({"access_token":"abc","expires_in":"3599"})", 3599},
      {R"({"access_token":"abc","expires_in":0})", 0},
      {R"({"access_token":"abc","expires_in":100000})", 86400},
      {R"({"access_token":"abc","expires_in":"100000"})", 86400},
      {R"({"access_token":"abc","token_type":"mac"})", std::nullopt},
      {R"({"access_token":"abc","token_type":7})", std::nullopt},
      {R"({"access_token":"a c"})", std::nullopt},
      {R"({"access_token":"a\u007fc"})", std::nullopt},
      {R"({"access_token":""})", std::nullopt},
      {R"({"access_token":"abc","refresh_token":""})", std::nullopt},
      {R"({"access_token":"abc","refresh_token":"r t"})", std::nullopt},
      {R"({"access_token":"abc","expires_in":-5})", std::nullopt},
      {R"({"access_token":"abc","expires_in":1.5})", std::nullopt},
      {R"({"access_token":"abc","expires_in":true})", std::nullopt},
      {R"({"access_token":"abc","expires_in":"-5"})", std::nullopt},
      {R"({"access_token":"abc","expires_in":""})", std::nullopt},
      {R"({"token_type":"Bearer"})", std::nullopt},
      {R"({"access_token":5})", std::nullopt},
      {R"(["access_token"])", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"({"access_token":")" + std::string(16384, 'a') + R"("})", 3600},
      {R"({"access_token":")" + std::string(16385, 'a') + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto t = check_token_answer(bytes(c.body));
    ASSERT_EQ(t.has_value(), c.lifetime.has_value());
    if (t) {
      EXPECT_EQ(t->lifetime, *c.lifetime);
    }
  }
  // 65,536 bytes are read, one more is malformed.
  std::string padded = R"({"access_token":"abc","x":")";
  padded += std::string(65536 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 65536u);
  EXPECT_TRUE(check_token_answer(bytes(padded)));
  padded.insert(padded.size() - 2, "p");
  EXPECT_EQ(error_of(check_token_answer(bytes(padded))), DestinationError::Malformed);
  auto full = check_token_answer(bytes(R"({"access_token":"A.b-c","refresh_token":"r1"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token.view(), "A.b-c");
  EXPECT_EQ(full->refresh_token->view(), "r1");
}

TEST(OffsiteEntraParams, ScopesFollowTheDestinationKind) {
  const proto::EntraApp app{*proto::BoundedString<256>::copy("tenant-1"),
                            *proto::BoundedString<256>::copy("client-1")};
  auto graph = entra_sign_in_params("https://login.example//", proto::OneDriveDestination{}, app);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->scope.size(), 110u);
  EXPECT_EQ(entra_endpoint(*graph, "token"), "https://login.example/tenant-1/oauth2/v2.0/token");
  proto::AzureBlobDestination blob;
  blob.auth = proto::AzureAuth::Entra;
  auto storage = entra_sign_in_params("https://login.example", blob, app);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->scope.size(), 59u);
  blob.auth = proto::AzureAuth::Sas;
  EXPECT_EQ(entra_sign_in_params("https://login.example", blob, app).error(),
            proto::ErrorKind::InvalidSettings);
  EXPECT_EQ(entra_sign_in_params("https://login.example", proto::S3Destination{}, app).error(),
            proto::ErrorKind::InvalidSettings);
  EXPECT_EQ(
      entra_sign_in_params("https://login.example", proto::OneDriveDestination{}, std::nullopt)
          .error(),
      proto::ErrorKind::InvalidSettings);
}

class OffsiteEntra : public ::testing::Test {
 protected:
  template <class A>
  auto run(A op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  EntraSignInParams params(const std::string& authority) {
    return {authority, "tenant-1", "client-1", std::string(kEntraGraphScope)};
  }
  rt::Runtime runtime{rt::workers(2)};
};

// The authorize URL's parameters in order; a redirect with another state, and a request for an
// icon, are answered 404 and the wait goes on; the right state gives the code.
TEST_F(OffsiteEntra, TheLoopbackWaitEndsOnlyWithThePendingState) {
  auto pending = entra_sign_in(runtime.handle().io_context(), params("https://login.example/"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state.size(), 22u);
  EXPECT_EQ(pending->verifier.size(), 43u);
  const std::string port = std::to_string(pending->listener.port());
  EXPECT_EQ(pending->redirect_uri, "http://localhost:" + port + "/sso/oidc");
  auto url = proto::Url::parse(pending->authorize_url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/tenant-1/oauth2/v2.0/authorize");
  std::vector<std::string> names;
  for (const auto& pair : proto::form_decode(*url->query())) names.push_back(pair.first);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri",
                                             "response_mode", "scope", "state", "code_challenge",
                                             "code_challenge_method", "prompt"}));

  auto waiting = runtime.spawn("entra-wait", entra_loopback(*pending, "Signed in."));
  auto client = offsite_user_agent_client();
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + port;
  const auto status_of = [&](const std::string& target) -> std::uint16_t {
    net::HttpRequest r;
    r.url = base + target;
    auto a = run(send_and_read(*client, std::move(r)));
    return a ? a->status : 0;
  };
  EXPECT_EQ(status_of("/sso/oidc?code=wrong&state=AAAAAAAAAAAAAAAAAAAAAA"), 404);
  EXPECT_EQ(status_of("/favicon.ico"), 404);
  EXPECT_EQ(status_of("/sso/oidc?code=the-code&state=" + std::string(pending->state.view())), 200);
  auto code = rt::block_on(runtime.handle(), waiting.join());
  ASSERT_TRUE(code);
  ASSERT_TRUE(*code);
  EXPECT_EQ((*code)->view(), "the-code");
}

TEST_F(OffsiteEntra, AnErrorAnswerOfThisSignInEndsItAsAuthFailed) {
  auto pending = entra_sign_in(runtime.handle().io_context(), params("https://login.example"));
  ASSERT_TRUE(pending);
  auto waiting = runtime.spawn("entra-wait", entra_loopback(*pending, "Signed in."));
  auto client = offsite_user_agent_client();
  net::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(pending->listener.port()) +
          "/sso/oidc?error=access_denied&state=" + std::string(pending->state.view());
  run(send_and_read(*client, std::move(r)));
  auto code = rt::block_on(runtime.handle(), waiting.join());
  ASSERT_TRUE(code);
  ASSERT_FALSE(*code);
  EXPECT_EQ(code->error(), proto::ErrorKind::OffsiteAuthFailed);
}

// A token endpoint that hands out numbered access tokens and rotates the refresh token when asked.
struct TokenEndpoint {
  std::mutex mutex;
  unsigned status = 200;
  bool rotate = false;
  std::optional<std::string> body_given;  // answered as it is, in place of a token answer
  int issued = 0;
  std::vector<std::string> refresh_tokens_seen;
  HttpTestServer server{[this](const TestRequest& r) {
    std::lock_guard lock(mutex);
    for (const auto& p : proto::form_decode(std::string(r.body.begin(), r.body.end())))
      if (p.first == "refresh_token") refresh_tokens_seen.push_back(p.second);
    if (body_given) return TestReply::with_body(status, bytes(*body_given));
    if (status != 200) return TestReply::with_body(status, bytes(R"({"error":"x"})"));
    ++issued;
    std::string body = R"({"token_type":"Bearer","expires_in":3600,"access_token":"at-)" +
                       std::to_string(issued) + "\"";
    if (rotate) body += R"(,"refresh_token":"rt-)" + std::to_string(issued) + "\"";
    return TestReply::with_body(200, bytes(body + "}"));
  }};
};

TEST_F(OffsiteEntra, ACachedTokenIsReusedUntilTwoMinutesBeforeExpiryAndRotationsAreStored) {
  TokenEndpoint endpoint;
  auto store = platform::new_memory_credential_store();
  ASSERT_TRUE(store->set("offsite-entra-x", proto::as_bytes("rt-0")));
  auto clock = std::make_shared<proto::ManualClock>(1'000'000'000);
  auto source =
      entra_token_source_new(params(endpoint.server.base_url()), store, "offsite-entra-x", clock);
  ASSERT_TRUE(source);
  EXPECT_EQ(run((*source)->token()), "at-1");
  clock->advance_millis((3600 - 121) * 1000);  // 121 s left: reused
  EXPECT_EQ(run((*source)->token()), "at-1");
  EXPECT_EQ((*source)->refreshes(), 1u);
  clock->advance_millis(2000);  // 119 s left: refreshed once
  endpoint.rotate = true;
  EXPECT_EQ(run((*source)->token()), "at-2");
  EXPECT_EQ(run((*source)->token()), "at-2");
  EXPECT_EQ((*source)->refreshes(), 2u);
  auto stored = store->get("offsite-entra-x");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string((**stored).begin(), (**stored).end()), "rt-2");
  clock->advance_millis(3600 * 1000);
  EXPECT_EQ(run((*source)->token()), "at-3");
  EXPECT_EQ(endpoint.refresh_tokens_seen, (std::vector<std::string>{"rt-0", "rt-0", "rt-2"}));
  const auto log = endpoint.server.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].target, "/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(log[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(OffsiteEntra, TokenEndpointStatusesAndAMissingRefreshTokenBecomeTheirErrors) {
  TokenEndpoint endpoint;
  auto store = platform::new_memory_credential_store();
  auto clock = std::make_shared<proto::ManualClock>(1'000'000'000);
  auto source = entra_token_source_new(params(endpoint.server.base_url()), store, "k", clock);
  ASSERT_TRUE(source);
  EXPECT_EQ(error_of(run((*source)->token())), DestinationError::Auth);  // nothing stored
  EXPECT_EQ(endpoint.server.request_count(), 0u);
  ASSERT_TRUE(store->set("k", std::vector<std::uint8_t>{0xff, 0xfe}));
  EXPECT_EQ(error_of(run((*source)->token())), DestinationError::Auth);  // not UTF-8
  ASSERT_TRUE(store->set("k", proto::as_bytes("rt")));
  const struct {
    unsigned status;
    DestinationError want;
  } cases[] = {{400, DestinationError::Auth},     {401, DestinationError::Auth},
               {429, DestinationError::Busy},     {503, DestinationError::Busy},
               {201, DestinationError::Rejected}, {404, DestinationError::Rejected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    endpoint.status = c.status;
    EXPECT_EQ(error_of(run((*source)->token())), c.want);
  }
}

// A credential store that refuses every write.
class RefusingStore final : public platform::CredentialStore {
 public:
  platform::PlatformResult<std::optional<crypto::SecretBytes>> get(std::string_view) override {
    return std::optional<crypto::SecretBytes>{};
  }
  platform::PlatformResult<void> set(std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(
        platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::Unavailable));
  }
  platform::PlatformResult<void> remove(std::string_view) override { return {}; }
};

// The code exchange: the form's fields in order; an answer without a refresh token, a refused
// code, a busy endpoint, a 200 answer that is no token answer or is over its cap, and a store
// that cannot keep the token each end the sign-in with its error kind and store nothing.
TEST_F(OffsiteEntra, TheCodeExchangeStoresTheRefreshTokenOrAnswersItsErrorKind) {
  TokenEndpoint endpoint;
  auto pending = entra_sign_in(runtime.handle().io_context(), params(endpoint.server.base_url()));
  ASSERT_TRUE(pending);
  auto client = offsite_user_agent_client();
  ASSERT_TRUE(client);
  auto store = platform::new_memory_credential_store();
  const SsoText code("the-code");
  const std::string over_cap =
      R"({"access_token":"a","refresh_token":")" + std::string(262'144, 'r') + "\"}";
  const struct {
    unsigned status;
    bool rotate;
    std::optional<std::string> body;
    std::optional<proto::ErrorKind> want;
  } cases[] = {{200, false, std::nullopt, proto::ErrorKind::OffsiteAuthFailed},
               {400, true, std::nullopt, proto::ErrorKind::OffsiteAuthFailed},
               {401, true, std::nullopt, proto::ErrorKind::OffsiteAuthFailed},
               {403, true, std::nullopt, proto::ErrorKind::OffsiteRejected},
               {429, true, std::nullopt, proto::ErrorKind::OffsiteUnreachable},
               {503, true, std::nullopt, proto::ErrorKind::OffsiteUnreachable},
               {200, true, "not json", proto::ErrorKind::OffsiteUnreachable},
               {200, true, R"({"access_token":"has space"})", proto::ErrorKind::OffsiteUnreachable},
               {200, true, over_cap, proto::ErrorKind::OffsiteUnreachable},
               {200, true, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.value_or("").substr(0, 30));
    endpoint.status = c.status;
    endpoint.rotate = c.rotate;
    endpoint.body_given = c.body;
    auto done = run(entra_complete_sign_in(*client, *pending, code, *store, "entra-key"));
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error()), c.want);
    auto stored = store->get("entra-key");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), !c.want.has_value());
  }
  endpoint.body_given.reset();
  RefusingStore refusing;
  EXPECT_EQ(run(entra_complete_sign_in(*client, *pending, code, refusing, "entra-key")).error(),
            proto::ErrorKind::StorageFailed);
  const auto log = endpoint.server.requests();
  ASSERT_FALSE(log.empty());
  std::vector<std::string> names;
  for (const auto& p : proto::form_decode(std::string(log[0].body.begin(), log[0].body.end())))
    names.push_back(p.first);
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri",
                                             "code_verifier", "scope"}));
}

}  // namespace
}  // namespace vantrel::api::offsite
