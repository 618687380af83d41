/*
 * Runs the buffered and the streaming HTTP client against local test servers and compares answers,
 * error kinds and connection counts with what each case expects. A server takes a handler that
 * turns a request into a scripted reply; raw replies fix the exact bytes on the wire, and the
 * After value decides whether the connection then stays open, closes or stalls. Client calls are
 * coroutines, which the helpers run to their end so that a test reads as a plain sequence. Request
 * logs and connection counters add up over a test, so a step inserted early shifts the numbers
 * expected later.
 */
#include "vantrel/net/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>

#include "net_fixture.hpp"
#include "vantrel/net/http_stream.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::net {
namespace {

using testing::HttpTestServer;
using testing::TestReply;
using testing::TestRequest;
using namespace std::chrono_literals;

using SendResult = std::expected<HttpResponse, HttpError>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Settings that create() turns down show up as a failed expectation with the error's detail.
// EXPECT is used because gtest's ASSERT macros return void and do not compile in a function that
// returns a value.
HttpClient make_client(HttpSettings settings = {}) {
  auto client = HttpClient::create(std::move(settings));
  EXPECT_TRUE(client) << (client ? "" : client.error().detail);
  return std::move(*client);
}

// Takes the request by value, so a test can pass the same named request object on and still read
// it afterwards.
SendResult send(const HttpClient& client, HttpRequest request) {
  return test::run(client.send(std::move(request)));
}

// Leaves the method at its default, which the first test sees arrive at the server as GET.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

using test::eventually;

TEST(HttpClientE2e, PlainExchangeHeadersAndBodies) {
  // The handler echoes the request body, so the GET must come back empty and the POST must come
  // back as "abc".
  HttpTestServer server([](const TestRequest& r) { return TestReply::with_body(201, r.body); });
  const HttpClient client = make_client();

  auto answer = send(client, get(server.base_url() + "/v1/config?x=1"));
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 201);
  EXPECT_TRUE(answer->body.empty());
  // The answer carries the URL it finally came from. Without a redirect that is the URL asked for,
  // query included.
  EXPECT_EQ(answer->url, server.base_url() + "/v1/config?x=1");

  HttpRequest post;
  post.method = "POST";
  post.url = server.base_url() + "/v1/handle-check";
  post.body = text("abc");
  post.content_type = "application/x-vantrel+postcard";
  post.headers.push_back({"Authorization", "Vantrel device=00"});
  answer = send(client, post);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, text("abc"));

  // The sends ran one after the other, so log[0] is the GET and log[1] the POST.
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/config?x=1");
  EXPECT_EQ(log[0].header("User-Agent"), "vantrel-client");
  // The port has to be part of Host, since the server does not listen on the default port of http.
  EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // No content_type was set on the GET, so the header must be absent rather than sent empty.
  EXPECT_FALSE(log[0].header("Content-Type"));
  EXPECT_TRUE(log[0].body.empty());
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].header("Content-Type"), "application/x-vantrel+postcard");
  EXPECT_EQ(log[1].header("Authorization"), "Vantrel device=00");
  EXPECT_EQ(log[1].body, text("abc"));
}

TEST(HttpClientE2e, KeepAliveConnectionsArePooledAndCheckedBeforeReuse) {
  HttpTestServer server([](const TestRequest&) { return TestReply::with_body(200, text("ok")); });
  const HttpClient client = make_client();
  const HttpClient clone = client;  // clones share the pool
  // The turns go client, clone, client. The first send opens a connection and the other two reuse
  // it, which gives the 1 opened and 2 reused checked below; a copy with a pool of its own would
  // open a second one.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(send(i % 2 ? clone : client, get(server.base_url() + "/")));
  // Outside a runtime there is nothing to run the exchange on.
  boost::asio::io_context plain;
  // The optional tells a coroutine that never finished (no value) from one that finished with an
  // error.
  std::optional<SendResult> outside;
  boost::asio::co_spawn(
      plain,
      [&]() -> boost::asio::awaitable<void> {
        // This runs on a bare io_context instead of the project's runtime, so the send has to fail
        // with Setup and must not touch the network: the server's connection count stays at 1.
        outside = co_await client.send(get(server.base_url()));
      },
      boost::asio::detached);
  plain.run();
  ASSERT_TRUE(outside && !*outside);
  EXPECT_EQ((*outside).error().kind, HttpErrorKind::Setup);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.stats().connections_opened, 1u);
  EXPECT_EQ(client.stats().connections_reused, 2u);

  // A server that promises keep-alive but closes: the pooled connection is found closed and a
  // new one is opened; the request goes out once.
  HttpTestServer closing([](const TestRequest&) {
    // HTTP/1.1 without a "Connection: close" header means keep-alive, so the client has reason to
    // pool a connection that the server then closes.
    return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                TestReply::After::Close);
  });
  ASSERT_TRUE(send(client, get(closing.base_url() + "/a")));
  // Waits until the close has happened on the server's side. Sending at once could race with it,
  // and the test would then not reliably meet a connection that is already closed.
  ASSERT_TRUE(eventually([&] { return closing.closed_connections() == 1; }));
  auto second = send(client, get(closing.base_url() + "/b"));
  ASSERT_TRUE(second) << second.error().detail;
  // Two requests in the log mean that /b arrived once. A client that wrote to the dead connection
  // first and then retried could send a request twice, which is harmful for anything but a
  // repeatable method.
  EXPECT_EQ(closing.request_count(), 2u);
  EXPECT_EQ(closing.connections(), 2u);
  // The counters belong to the client, not to a server, so this is the first discard since the
  // test began.
  EXPECT_EQ(client.stats().connections_discarded, 1u);

  // Pooled connections go with the runtime they were made on.
  {
    // This server had seen one connection so far. Of the send inside this block and the send after
    // it, exactly one may open another, which makes the 2 expected below.
    rt::Runtime other(rt::workers(1));
    ASSERT_TRUE(rt::block_on(other.handle(), client.send(get(server.base_url() + "/"))));
  }
  ASSERT_TRUE(send(client, get(server.base_url() + "/")));
  EXPECT_EQ(server.connections(), 2u);

  // A connection with bytes waiting after its answer is not reused either.
  HttpTestServer extra([](const TestRequest&) {
    // The length says 2 but three bytes follow. The stray X belongs to no answer; on a reused
    // connection it would be read as the start of the next status line.
    return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokX",
                                TestReply::After::KeepAlive);
  });
  ASSERT_TRUE(send(client, get(extra.base_url() + "/a")));
  ASSERT_TRUE(send(client, get(extra.base_url() + "/b")));
  EXPECT_EQ(extra.connections(), 2u);
  EXPECT_EQ(extra.request_count(), 2u);
}

TEST(HttpClientE2e, RedirectLimitAndMethodRules) {
  HttpTestServer server([](const TestRequest& r) {
    if (r.target.starts_with("/r/")) {
      // The number after "/r/" counts the hops: /r/0 leads to /r/1, and so on without end, so only
      // the client's limit can stop the chain.
      const int n = std::stoi(r.target.substr(3));
      return TestReply::redirect(302, "/r/" + std::to_string(n + 1));
    }
    if (r.target == "/see-other") return TestReply::redirect(303, "/echo");
    if (r.target == "/temporary") return TestReply::redirect(307, "/echo");
    if (r.target == "/permanent") return TestReply::redirect(308, "/echo");
    // Echoes method and body in one string, so what a redirect did to both shows in a single
    // comparison.
    return TestReply::with_body(200,
                                text(r.method + ":" + std::string(r.body.begin(), r.body.end())));
  });
  HttpSettings settings;
  settings.redirect_limit = 9;
  const HttpClient client = make_client(settings);

  // Nine redirects are followed; the tenth answer comes back as it is.
  auto answer = send(client, get(server.base_url() + "/r/0"));
  ASSERT_TRUE(answer);
  // Running into the limit is not an error. The caller gets the 302 itself and has to look at the
  // status.
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->url, server.base_url() + "/r/9");
  // The first request plus nine followed redirects, /r/0 to /r/9, make ten.
  EXPECT_EQ(server.request_count(), 10u);

  struct Case {
    std::string path;
    std::string want;
  };
  // A 303 turns the POST into a GET without a body, while 307 and 308 must repeat method and body
  // unchanged.
  for (const Case& c : {Case{"/see-other", "GET:"}, Case{"/temporary", "POST:body"},
                        Case{"/permanent", "POST:body"}}) {
    HttpRequest post;
    post.method = "POST";
    post.url = server.base_url() + c.path;
    post.body = text("body");
    post.content_type = "application/x-vantrel+postcard";
    auto r = send(client, post);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), c.want) << c.path;
  }
  const auto log = server.requests();
  // Entries 0 to 9 are the redirect chain and entry 10 is the POST to /see-other, so 11 is the
  // request that followed it. With the body gone, a header describing it has to go too.
  EXPECT_FALSE(log[11].header("Content-Type"));  // the GET after 303
}

TEST(HttpClientE2e, RedirectsThatWouldLeakOrLeaveTheDeploymentFail) {
  // The target server is made first because the handler of the other one refers to it and to its
  // port. Its request count is the proof that a refused redirect was not followed.
  HttpTestServer second(
      [](const TestRequest&) { return TestReply::with_body(200, text("second")); });
  const std::string second_port = std::to_string(second.port());
  HttpTestServer first([&](const TestRequest& r) {
    if (r.target == "/to-unnamed")
      return TestReply::redirect(302, "http://elsewhere.test:" + second_port + "/x");
    // Same host but another port, which already makes it another origin. The 307 would carry the
    // request over unchanged.
    if (r.target == "/to-other-origin") return TestReply::redirect(307, second.base_url() + "/x");
    return TestReply::with_body(404, {});
  });

  // Only the directory's host is named as an endpoint here. The settings take this object by
  // address, so it is kept alive for the whole test.
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  sovereign.endpoints.directory = "http://dir.quenvale.test:" + std::to_string(first.port());
  HttpSettings settings;
  settings.deployment = &sovereign;
  // Both names resolve to the local machine. The refusals below therefore come from the
  // deployment's rule and not from a failed name lookup.
  settings.fixed_resolution = {{"dir.quenvale.test", "127.0.0.1"}, {"elsewhere.test", "127.0.0.1"}};
  const HttpClient sovereign_client = make_client(settings);
  const std::string base = "http://dir.quenvale.test:" + std::to_string(first.port());

  auto refused = send(sovereign_client, get(base + "/to-unnamed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::NotPermitted);
  EXPECT_EQ(refused.error().detail, config::kEndpointNotPermittedText);
  // The same host is asked for directly: the rule covers the first URL as well as redirect
  // targets.
  auto first_hop = send(sovereign_client, get("http://elsewhere.test:" + second_port + "/x"));
  ASSERT_FALSE(first_hop);
  EXPECT_EQ(first_hop.error().kind, HttpErrorKind::NotPermitted);

  // Credentials stay on their origin; an unsigned request follows.
  const HttpClient client = make_client();
  // Each header is tried alone, as one of them is enough to make the redirect fail.
  for (const char* name : {"Authorization", "vantrel-policy-access", "Vantrel-Service-Token"}) {
    HttpRequest signed_get = get(first.base_url() + "/to-other-origin");
    signed_get.headers.push_back({name, "secret"});
    auto r = send(client, signed_get);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, HttpErrorKind::RedirectRefused) << name;
  }
  // Covers the sovereign client's two refusals too, since those URLs point at this server's port
  // as well.
  EXPECT_EQ(second.request_count(), 0u);
  auto unsigned_get = send(client, get(first.base_url() + "/to-other-origin"));
  ASSERT_TRUE(unsigned_get);
  EXPECT_EQ(unsigned_get->body, text("second"));
  EXPECT_EQ(second.request_count(), 1u);

  // The plain decision, without a network.
  auto https = proto::Url::parse("https://a.test/x");
  ASSERT_TRUE(https);
  // A step from https to http is refused even with the third argument false.
  auto downgrade = redirect_target(*https, "http://a.test/y", false, nullptr);
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().kind, HttpErrorKind::RedirectRefused);
  // With the third argument true the target must keep its origin. Port 443 is the default of
  // https, so writing it out changes nothing, while 8443 in the next line is another origin.
  EXPECT_TRUE(redirect_target(*https, "https://a.test:443/y", true, nullptr));
  EXPECT_FALSE(redirect_target(*https, "https://a.test:8443/y", true, nullptr));
  EXPECT_FALSE(redirect_target(*https, "ftp://a.test/y", false, nullptr));
}

TEST(HttpClientE2e, AnswerCapIsCheckedOnTheDeclaredLengthAndOnTheBytes) {
  constexpr std::size_t kCap = 64;
  HttpTestServer server([&](const TestRequest& r) {
    // The cap is inclusive: 64 bytes pass and 65 fail. The 65 come with status 500, so the limit
    // does not depend on a successful status.
    if (r.target == "/exact") return TestReply::with_body(200, Bytes(kCap, 'a'));
    if (r.target == "/over") return TestReply::with_body(500, Bytes(kCap + 1, 'a'));
    if (r.target == "/declared") {
      // Declares too much and then holds the body back: refused before any body is read.
      return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
                                  TestReply::After::Stall);
    }
    if (r.target == "/chunked") {
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // 28 is hexadecimal for 40. Neither chunk exceeds the cap of 64, but together they make 80,
      // so the client has to add up the bytes as they come.
      raw +=
          "28\r\n" + std::string(40, 'b') + "\r\n28\r\n" + std::string(40, 'b') + "\r\n0\r\n\r\n";
      return TestReply::raw_bytes(raw, TestReply::After::KeepAlive);
    }
    if (r.target == "/chunked-ok") {
      return TestReply::raw_bytes(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
          TestReply::After::KeepAlive);
    }
    // Reached by /cut: ten bytes are promised, three are sent and the connection closes. That must
    // be an Io error, not a short body passed off as complete.
    return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                                TestReply::After::Close);
  });
  HttpSettings settings;
  settings.answer_cap = kCap;
  settings.request_timeout = 5s;
  const HttpClient client = make_client(settings);

  auto exact = send(client, get(server.base_url() + "/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), kCap);
  auto chunked_ok = send(client, get(server.base_url() + "/chunked-ok"));
  ASSERT_TRUE(chunked_ok);
  EXPECT_EQ(chunked_ok->body, text("abcde"));

  struct Case {
    std::string path;
    HttpErrorKind want;
  };
  for (const Case& c :
       {Case{"/over", HttpErrorKind::TooLarge}, Case{"/declared", HttpErrorKind::TooLarge},
        Case{"/chunked", HttpErrorKind::TooLarge}, Case{"/cut", HttpErrorKind::Io}}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = send(client, get(server.base_url() + c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.want) << c.path << ": " << r.error().detail;
    // The 3 s bound lies below the 5 s time-out. A client that waited for the missing body of
    // /declared would fail here even before its error kind was wrong.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.path;
  }
}

TEST(HttpClientE2e, StalledAndDrippingAnswersEndAtTheTimeOut) {
  HttpTestServer server([](const TestRequest& r) {
    if (r.target == "/stall") {
      // Two of the five promised bytes arrive, so the time-out has to fire in the middle of a
      // body; /silent covers the wait for the head.
      return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
                                  TestReply::After::Stall);
    }
    if (r.target == "/silent") return TestReply::raw_bytes("", TestReply::After::Stall);
    // 200 bytes 100 ms apart: the answer would take 20 s in all, each byte well within the
    // time-out.
    TestReply drip = TestReply::with_body(200, Bytes(200, 'x'));
    // The limit has to cover the exchange as a whole. One that started afresh with each byte would
    // never fire here and the answer would succeed after 20 s.
    drip.drip = 100ms;
    return drip;
  });
  // The bounds below are far from the time-outs they tell apart (300 ms against the 20 s of the
  // drip; 50 ms against the other client's 60 s), so a loaded machine cannot blur them.
  HttpSettings settings;
  settings.request_timeout = 300ms;
  const HttpClient client = make_client(settings);
  for (const char* path : {"/stall", "/silent", "/drip"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = send(client, get(server.base_url() + path));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, HttpErrorKind::TimedOut) << path << ": " << r.error().detail;
    // The lower bound shows that the client really waited and did not fail at once for another
    // reason. It is set a little under 300 ms to leave room for timer differences.
    EXPECT_GE(took, 250ms) << path;
    EXPECT_LT(took, 10s) << path;
  }
  // A per-call time-out overrides the client's.
  HttpSettings patient_settings;
  patient_settings.request_timeout = 60s;
  const HttpClient patient = make_client(patient_settings);
  HttpRequest quick = get(server.base_url() + "/silent");
  quick.timeout = 50ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = send(patient, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::TimedOut) << r.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Timed-out exchanges dropped their connections: every request had a connection of its own.
  EXPECT_EQ(server.connections(), 4u);
  // Three requests from this client and one from the patient one make the four connections above.
  // An abandoned connection may still deliver the rest of its old answer, so it must not serve
  // another request.
  EXPECT_EQ(client.stats().connections_reused, 0u);
  EXPECT_EQ(patient.stats().connections_reused, 0u);
}

TEST(HttpClientE2e, HttpsOnlyThroughTheTestRootAndForTheRightName) {
  testing::TestCa ca;
  // One certificate covers both a DNS name and an IP address, because the loop below connects by
  // each of them.
  const auto leaf = ca.issue({"dir.quenvale.test"}, {"127.0.0.1"});
  HttpTestServer server([](const TestRequest&) { return TestReply::with_body(200, text("tls")); },
                        testing::TestTls{leaf.cert_pem, leaf.key_pem});
  // Issued by the same authority but for another name, so trust in the root cannot be what fails;
  // only the name check can refuse it.
  const auto other_leaf = ca.issue({"other.quenvale.test"}, {});
  HttpTestServer wrong_name([](const TestRequest&) { return TestReply::with_body(200, {}); },
                            testing::TestTls{other_leaf.cert_pem, other_leaf.key_pem});

  HttpSettings settings;
  settings.trust = TlsTrust::with_test_ca(ca.root_pem());
  settings.fixed_resolution = {{"dir.quenvale.test", "127.0.0.1"}};
  const HttpClient client = make_client(settings);
  const std::string port = std::to_string(server.port());

  // Both URLs reach the same address and port, yet they count as two origins, because the host is
  // compared as written and not as resolved.
  for (const std::string& url :
       {"https://dir.quenvale.test:" + port + "/", "https://127.0.0.1:" + port + "/"}) {
    auto r = send(client, get(url));
    ASSERT_TRUE(r) << url << ": " << r.error().detail;
    EXPECT_EQ(r->body, text("tls"));
  }
  EXPECT_EQ(server.connections(), 2u);  // one pooled connection per origin

  // Trust stays at its default here, which does not know the test root. The fixed resolution is
  // kept so that the attempt gets as far as the handshake.
  HttpSettings system_settings;
  system_settings.fixed_resolution = settings.fixed_resolution;
  auto system_trust =
      send(make_client(system_settings), get("https://dir.quenvale.test:" + port + "/"));
  ASSERT_FALSE(system_trust);
  EXPECT_EQ(system_trust.error().kind, HttpErrorKind::Tls);

  auto mismatch =
      send(client, get("https://dir.quenvale.test:" + std::to_string(wrong_name.port()) + "/"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, HttpErrorKind::Tls);
  // The name is checked during the handshake, so no request, nor any header in it, has been sent
  // to the wrong server.
  EXPECT_EQ(wrong_name.request_count(), 0u);

  HttpSettings broken;
  broken.trust = TlsTrust::with_test_ca("not a certificate");
  // A root that does not parse is reported when the client is created, not at the first exchange.
  EXPECT_EQ(HttpClient::create(broken).error().kind, HttpErrorKind::Setup);
}

TEST(HttpClientE2e, BadUrlsAndRefusedPeersAreErrors) {
  const HttpClient client = make_client();
  // One text that does not parse, one URL with an unsupported scheme and one without a host give
  // the same error kind.
  for (const char* url : {"not a url", "ftp://127.0.0.1/", "mailto:a@b.example"}) {
    auto r = send(client, get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidUrl) << url;
  }
  // A port nobody listens on: take a free one from a server that is then stopped.
  std::uint16_t port = 0;
  {
    HttpTestServer gone([](const TestRequest&) { return TestReply{}; });
    port = gone.port();
  }
  auto r = send(client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  // A refused connection has a kind of its own, apart from the Io error of an exchange that broke
  // off midway.
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
}

// What a streamed exchange handed over: the heads seen, the pieces, and the outcome.
struct Streamed {
  std::vector<HttpResponse> heads;
  // Pieces are kept apart so that a test can check their number and sizes as well as their joined
  // content.
  std::vector<Bytes> pieces;
  SendResult outcome;

  Bytes body() const {
    Bytes all;
    for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

// The sinks write into a local object by reference. That works because the exchange has run to its
// end before the function returns.
Streamed stream(const HttpStreamClient& client, HttpRequest request) {
  Streamed out;
  HttpHeadSink on_head = [&out](const HttpResponse& head) {
    out.heads.push_back(head);
    // The result tells the client whether to read the body: with a 404 it is false, and no piece
    // may follow.
    return head.status >= 200 && head.status <= 299;
  };
  HttpChunkSink on_chunk = [&out](ByteView chunk) {
    // The chunk is only a view, so its bytes are copied before the sink returns.
    out.pieces.emplace_back(chunk.begin(), chunk.end());
  };
  out.outcome = test::run(client.send(std::move(request), std::move(on_head), std::move(on_chunk)));
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The values repeat after 251 bytes, which divides none of the piece sizes used here, so a lost,
  // repeated or swapped piece changes the result. For example, index 1 gives 7 and index 36 gives
  // 252 % 251 = 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return b;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Frames the body as HTTP chunks. 102,400 bytes in chunks of 3000 give 34 full ones and a last one
// of 400, whose size line reads "190" in hexadecimal.
std::string chunked_wire(const Bytes& body, std::size_t chunk) {
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size;
    wire.append(reinterpret_cast<const char*>(body.data() + at), n);
    wire += "\r\n";
  }
  // A chunk of size zero ends the body; an empty body consists of this mark alone.
  return wire + "0\r\n\r\n";
}

TEST(HttpStreamE2e, BodiesArriveInPiecesWithAndWithoutALength) {
  constexpr std::size_t kCap = 256 * 1024;
  const Bytes body = pattern(100 * 1024);
  const Bytes half(body.begin(), body.begin() + 300);
  HttpTestServer server([&](const TestRequest& r) {
    if (r.target == "/length") {
      TestReply reply = TestReply::with_body(200, body);
      reply.drip = 2ms;
      reply.piece = 8 * 1024;
      return reply;
    }
    if (r.target == "/until-close") {
      // With neither a length nor chunks, the close itself marks the end of the body. Here it
      // means success, whereas in /cut the same close comes before the declared length is reached.
      return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + as_text(body),
                                  TestReply::After::Close);
    }
    if (r.target == "/chunked") {
      TestReply reply = TestReply::raw_bytes(chunked_wire(body, 3000), TestReply::After::KeepAlive);
      reply.drip = 1ms;
      reply.piece = 20 * 1024;
      return reply;
    }
    if (r.target == "/cut" || r.target == "/stall") {
      return TestReply::raw_bytes(
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + as_text(half),
          r.target == "/cut" ? TestReply::After::Close : TestReply::After::Stall);
    }
    // 262,145 bytes go out as five chunks of 50,000 and one of 12,145, so the cap is passed only
    // in the last one and earlier pieces have already been handed over.
    if (r.target == "/chunked-over")
      return TestReply::raw_bytes(chunked_wire(pattern(kCap + 1), 50'000), TestReply::After::Close);
    // The length alone is enough to refuse this before the head sink is called, hence no head and
    // no pieces in the table.
    if (r.target == "/declared-over") {
      return TestReply::raw_bytes(
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap + 1) + "\r\n\r\n",
          TestReply::After::Stall);
    }
    if (r.target == "/moved") return TestReply::redirect(302, "/length");
    return TestReply::with_body(404, text("not here"));
  });
  HttpSettings settings;
  settings.answer_cap = kCap;
  // Long enough for the slowed replies, whose pauses add up to milliseconds, and short enough to
  // end /stall soon.
  settings.request_timeout = 1500ms;
  auto made = HttpStreamClient::create(settings);
  ASSERT_TRUE(made) << made.error().detail;
  const HttpStreamClient client = std::move(*made);

  // Seven pieces are the least possible for a whole body: 102,400 bytes at no more than 16,384
  // each. Seven cases also close a connection, the number awaited at the end of the test: /moved,
  // /until-close, /cut, /stall, the two over the cap, and /missing, whose body is turned down.
  const struct {
    std::string path;
    std::optional<HttpErrorKind> error;
    unsigned status;                 // of the one head seen; 0: none
    std::optional<Bytes> delivered;  // none: a part of the body, within the cap
    std::size_t min_pieces;
  } cases[] = {
      {"/length", std::nullopt, 200, body, 7},
      {"/moved", std::nullopt, 200, body, 7},
      {"/until-close", std::nullopt, 200, body, 7},
      {"/chunked", std::nullopt, 200, body, 7},
      {"/cut", HttpErrorKind::Io, 200, half, 1},
      {"/stall", HttpErrorKind::TimedOut, 200, half, 1},
      {"/chunked-over", HttpErrorKind::TooLarge, 200, std::nullopt, 1},
      {"/declared-over", HttpErrorKind::TooLarge, 0, Bytes{}, 0},
      {"/missing", std::nullopt, 404, Bytes{}, 0},
  };
  for (const auto& c : cases) {
    const Streamed got = stream(client, get(server.base_url() + c.path));
    if (c.error) {
      // Pieces handed over before an error are not taken back, so a receiver knows that a body is
      // complete only from the outcome.
      ASSERT_FALSE(got.outcome) << c.path;
      EXPECT_EQ(got.outcome.error().kind, *c.error) << c.path << ": " << got.outcome.error().detail;
    } else {
      ASSERT_TRUE(got.outcome) << c.path << ": " << got.outcome.error().detail;
      EXPECT_EQ(got.outcome->status, c.status) << c.path;
      // The body goes to the sink alone and is not collected a second time in the outcome.
      EXPECT_TRUE(got.outcome->body.empty()) << c.path;
      EXPECT_EQ(got.outcome->url, server.base_url() + (c.path == "/moved" ? "/length" : c.path));
    }
    // For /moved this means that the 302 itself is not shown to the sink, only the final head.
    // ASSERT stops the test before heads[0] is read from an empty vector.
    ASSERT_EQ(got.heads.size(), c.status == 0 ? 0u : 1u) << c.path;
    if (c.status != 0) {
      EXPECT_EQ(got.heads[0].status, c.status) << c.path;
    }
    if (c.delivered) {
      EXPECT_EQ(got.body(), *c.delivered) << c.path;
    } else {
      // What arrived before the error must still stay within the cap.
      EXPECT_LE(got.body().size(), kCap) << c.path;
    }
    EXPECT_GE(got.pieces.size(), c.min_pieces) << c.path;
    for (const Bytes& p : got.pieces) {
      EXPECT_FALSE(p.empty()) << c.path;
      EXPECT_LE(p.size(), 16u * 1024) << c.path;
    }
  }
  // The declared length reaches the head; a body read to its end leaves the connection pooled.
  const Streamed again = stream(client, get(server.base_url() + "/length"));
  ASSERT_TRUE(again.outcome);
  EXPECT_EQ(again.heads.at(0).header("Content-Length"), std::to_string(body.size()));
  EXPECT_GE(client.stats().connections_reused, 1u);
  // Answers not read to their end (cut, stalled, over the cap, turned down, redirected) closed
  // their connections.
  EXPECT_TRUE(test::eventually([&] { return server.closed_connections() >= 7; }));
}

}  // namespace
}  // namespace vantrel::net
