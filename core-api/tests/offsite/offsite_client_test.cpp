// The offsite HTTP client and the HTTP destinations against servers of the tests' own that answer
// exactly as a case needs: statuses, caps, stalls, and the requests each destination sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "offsite/offsite_test_support.hpp"
#include "vantrel/api/offsite/entra.hpp"
#include "vantrel/api/offsite/offsite_http.hpp"
#include "vantrel/api/offsite/s3_destination.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::api::offsite {
namespace {

using testing::HttpTestServer;
using testing::TestReply;
using testing::TestRequest;

using test_support::bytes;
using test_support::error_of;

class OffsiteHttpClient : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::workers(2)};

  template <class A>
  auto run(A op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  std::expected<OffsiteAnswer, DestinationError> get(
      const std::string& url, std::chrono::seconds limit = kLookupTimeLimit) {
    auto client = offsite_user_agent_client();
    EXPECT_TRUE(client);
    net::HttpRequest request;
    request.url = url;
    with_timeout(request, limit);
    return run(send_and_read(*client, std::move(request)));
  }
};

TEST_F(OffsiteHttpClient, ARedirectIsAnAnswerThatIsNotFollowedAndEveryRequestNamesTheAgent) {
  HttpTestServer server([](const TestRequest& r) {
    if (r.target == "/moved") return TestReply::redirect(301, "/target");
    return TestReply::with_body(200, bytes("here"));
  });
  auto moved = get(server.base_url() + "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  auto client = offsite_user_agent_client();
  ASSERT_TRUE(client);
  net::HttpRequest put;
  put.method = "PUT";
  put.url = server.base_url() + "/moved";
  put.body = bytes("item");
  EXPECT_EQ(error_of(run(send_and_check(*client, std::move(put)))), DestinationError::Rejected);
  auto plain = get(server.base_url() + "/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, bytes("here"));
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    EXPECT_NE(r.target, "/target");
    EXPECT_EQ(r.header("user-agent"), "vantrel-offsite/0.1.0");
  }
}

// The body cap counts both a declared length and a body sent in chunks.
TEST_F(OffsiteHttpClient, AnAnswerOfTheCapIsReadAndOneByteMoreIsMalformed) {
  HttpTestServer server([](const TestRequest& r) {
    const std::size_t n = r.target.starts_with("/over") ? kOffsiteAnswerCap + 1 : kOffsiteAnswerCap;
    if (r.target.ends_with("/chunked")) {
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t left = n; left > 0;) {
        const std::size_t piece = std::min<std::size_t>(left, 65536);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece);
        raw += size;
        raw.append(piece, 'c');
        raw += "\r\n";
        left -= piece;
      }
      raw += "0\r\n\r\n";
      return TestReply::raw_bytes(raw, TestReply::After::KeepAlive);
    }
    return TestReply::with_body(200, std::vector<std::uint8_t>(n, 'b'));
  });
  for (const char* form : {"/length", "/chunked"}) {
    SCOPED_TRACE(form);
    auto at_cap = get(server.base_url() + "/at" + form);
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->body.size(), kOffsiteAnswerCap);
    EXPECT_EQ(error_of(get(server.base_url() + "/over" + form)), DestinationError::Malformed);
  }
}

TEST_F(OffsiteHttpClient, StatusesBecomeTheirErrorsAndA2xxGivesTheBody) {
  HttpTestServer server([](const TestRequest& r) {
    const auto status = static_cast<unsigned>(std::stoi(r.target.substr(1)));
    return TestReply::with_body(status, status == 204 ? bytes("") : bytes("b"));
  });
  auto client = offsite_user_agent_client();
  ASSERT_TRUE(client);
  const struct {
    unsigned status;
    std::optional<DestinationError> want;
  } cases[] = {{200, std::nullopt},
               {204, std::nullopt},
               {302, DestinationError::Rejected},
               {401, DestinationError::Auth},
               {403, DestinationError::Auth},
               {404, DestinationError::Rejected},
               {408, DestinationError::Busy},
               {413, DestinationError::TooLarge},
               {429, DestinationError::Busy},
               {503, DestinationError::Busy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    net::HttpRequest request;
    request.url = server.base_url() + "/" + std::to_string(c.status);
    EXPECT_EQ(error_of(run(send_and_check(*client, std::move(request)))), c.want);
  }
}

// A server that sends the head and part of the body, then nothing: the total limit ends the
// exchange as unreachable, and so does a port where nothing listens.
TEST_F(OffsiteHttpClient, AStalledBodyEndsUnreachableWithinTheLimit) {
  HttpTestServer server([](const TestRequest&) {
    return TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
                                TestReply::After::Stall);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(get(server.base_url() + "/", std::chrono::seconds(1))),
            DestinationError::Unreachable);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
  const auto port = server.port();
  server.stop();
  EXPECT_EQ(error_of(get("http://127.0.0.1:" + std::to_string(port) + "/")),
            DestinationError::Unreachable);
}

TEST(OffsiteHttpTimeouts, TheLimitIsSetOnTheRequest) {
  net::HttpRequest request;
  with_timeout(request, upload_time_limit(262'143));
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(60'000));
  with_timeout(request, upload_time_limit(10u << 20));
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(100'000));
  with_timeout(request, std::chrono::seconds(30), std::chrono::nanoseconds(1));
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(30'001));
}

// What a destination double saw, in order.
struct Seen {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
};

std::vector<Seen> seen(const HttpTestServer& server) {
  std::vector<Seen> out;
  for (const auto& r : server.requests())
    out.push_back({r.method, r.target, r.header("authorization")});
  return out;
}

class OffsiteWebDav : public OffsiteHttpClient {};

// A server where nothing exists yet: the PUT's 409 makes the three collections once, and a second
// item in the same folder is a single PUT. A refused MKCOL stops the upload with its status.
TEST_F(OffsiteWebDav, MissingCollectionsAreMadeOnceAndARefusedOneStopsTheUpload) {
  std::set<std::string> made;
  std::mutex mutex;
  HttpTestServer server([&](const TestRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "MKCOL") {
      if (r.target.find("forbidden") != std::string::npos) return TestReply::with_body(403, {});
      if (r.target == "/base/2024/") return TestReply::with_body(405, {});  // already there
      made.insert(r.target);
      return TestReply::with_body(201, {});
    }
    const auto folder = r.target.substr(0, r.target.rfind('/') + 1);
    if (folder != "/base/2024/" && !made.contains(folder)) return TestReply::with_body(409, {});
    return TestReply::with_body(201, {});
  });
  auto dav = webdav_destination_new(server.base_url() + "/base///", "ann", "pw d");
  ASSERT_TRUE(dav);
  EXPECT_TRUE(run((*dav)->put("2024/05/Inbox/m.eml", bytes("one"))));
  EXPECT_TRUE(run((*dav)->put("/2024//05/Inbox/n n.eml", bytes("two"))));
  const auto log = seen(server);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PUT", "/base/2024/05/Inbox/m.eml"}, {"MKCOL", "/base/2024/"},
      {"MKCOL", "/base/2024/05/"},          {"MKCOL", "/base/2024/05/Inbox/"},
      {"PUT", "/base/2024/05/Inbox/m.eml"}, {"PUT", "/base/2024/05/Inbox/n%20n.eml"}};
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].method, want[i].first);
    EXPECT_EQ(log[i].target, want[i].second);
    EXPECT_TRUE(test_support::credential_is(log[i].authorization, "Basic YW5uOnB3IGQ="))
        << "ann:pw d";
  }
  server.clear_log();
  EXPECT_EQ(error_of(run((*dav)->put("forbidden/m.eml", bytes("x")))), DestinationError::Auth);
  EXPECT_EQ(seen(server).size(), 2u);  // the PUT and the refused MKCOL, no second PUT
  EXPECT_EQ(error_of(run((*dav)->put("//", bytes("x")))), DestinationError::Rejected);
}

TEST(OffsiteWebDavConfig, UnusableUrlsAreRejected) {
  for (const char* url : {"not a url", "http://h.example/dav?x=1", "http://h.example/?",
                          "file:///srv/dav", "mailto:a@b.example"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_of(webdav_destination_new(url, "u", "p")), DestinationError::Rejected);
  }
  auto dav = webdav_destination_new("https://h.example/dav//", "u", "p");
  ASSERT_TRUE(dav);
  EXPECT_EQ((*dav)->base_url(), "https://h.example/dav");
}

class OffsiteAzure : public OffsiteHttpClient {};

TEST(OffsiteAzureConfig, SignaturesAndUrlsAreCheckedBeforeAnythingIsSent) {
  const struct {
    const char* url;
    const char* sas;
    std::optional<DestinationError> want;
  } cases[] = {
      {"http://a.example/c", "sv=1&sig=x", std::nullopt},
      {"http://a.example/c", "??sv=1&sig=x", std::nullopt},
      {"http://a.example/c", "", DestinationError::Auth},
      {"http://a.example/c", "???", DestinationError::Auth},
      {"http://a.example/c", "sv=1&sig=a b", DestinationError::Auth},
      {"http://a.example/c", "sv=1\n&sig=x", DestinationError::Auth},
      {"http://a.example/c", "sv=1\r&sig=x", DestinationError::Auth},
      {"http://a.example/c", "sv=1#sig=x", DestinationError::Auth},
      {"http://a.example/c?comp=list", "sv=1", DestinationError::Rejected},
      {"no url", "sv=1", DestinationError::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.sas);
    EXPECT_EQ(error_of(azure_blob_destination_new(c.url, "p", AzureSas{c.sas})), c.want);
  }
  EXPECT_EQ(error_of(azure_blob_destination_new("http://a.example/c", "",
                                                std::shared_ptr<TokenSource>())),
            DestinationError::Auth);
}

class FixedToken final : public TokenSource {
 public:
  explicit FixedToken(std::optional<std::string> token) : token_(std::move(token)) {}
  rt::awaitable<std::expected<std::string, DestinationError>> token() override {
    if (!token_) co_return std::unexpected(DestinationError::Busy);
    co_return *token_;
  }

 private:
  std::optional<std::string> token_;
};

TEST_F(OffsiteAzure, RequestsCarryTheBlobHeadersAndOneQuestionMark) {
  HttpTestServer server([](const TestRequest&) { return TestReply::with_body(201, {}); });
  auto sas = azure_blob_destination_new(server.base_url() + "/acct/box//", "mail/",
                                        AzureSas{"??sv=1&sig=s"});
  ASSERT_TRUE(sas);
  EXPECT_TRUE(run((*sas)->put("2024/é.eml", bytes("body"))));
  auto bearer = azure_blob_destination_new(server.base_url() + "/acct/box", "",
                                           std::make_shared<FixedToken>("tok-1"));
  ASSERT_TRUE(bearer);
  EXPECT_TRUE(run((*bearer)->put("m.eml", bytes("body"))));
  auto no_token = azure_blob_destination_new(server.base_url() + "/acct/box", "",
                                             std::make_shared<FixedToken>(std::nullopt));
  ASSERT_TRUE(no_token);
  EXPECT_EQ(error_of(run((*no_token)->put("m.eml", bytes("body")))), DestinationError::Busy);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/acct/box/mail/2024/%C3%A9.eml?sv=1&sig=s");
  EXPECT_EQ(log[0].header("authorization"), std::nullopt);
  EXPECT_EQ(log[1].target, "/acct/box/m.eml");
  EXPECT_TRUE(test_support::credential_is(log[1].header("authorization"), "Bearer tok-1"));
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(r.header("x-ms-version"), "2023-11-03");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.body, bytes("body"));
  }
}

TEST_F(OffsiteAzure, ABodyOverTheBlobLimitIsTooLargeAndNothingIsSent) {
  HttpTestServer server([](const TestRequest&) { return TestReply::with_body(201, {}); });
  auto dest = azure_blob_destination_new(server.base_url() + "/acct/box", "", AzureSas{"sig=s"});
  ASSERT_TRUE(dest);
  EXPECT_EQ(error_of(run((*dest)->put("m.eml", std::vector<std::uint8_t>(kAzureBlobMax + 1)))),
            DestinationError::TooLarge);
  EXPECT_EQ(server.request_count(), 0u);
}

// The published Signature Version 4 examples whose signed headers are exactly host,
// x-amz-content-sha256 and x-amz-date: GET Bucket Lifecycle and GET Bucket (List Objects).
TEST(OffsiteS3Signing, PublishedExamplesSignByteForByte) {
  const S3Keys keys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  const std::string empty_hash = sha256_hex({});
  EXPECT_EQ(empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const struct {
    const char* query;
    const char* canonical_hash;
    const char* signature;
  } cases[] = {
      {"lifecycle=", "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto s = sigv4_sign({"GET", "/", c.query, "examplebucket.s3.amazonaws.com", empty_hash,
                               "20130524T000000Z", "us-east-1"},
                              keys);
    EXPECT_EQ(s.canonical_request,
              std::string("GET\n/\n") + c.query +
                  "\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + empty_hash +
                  "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
                  empty_hash);
    EXPECT_EQ(s.string_to_sign,
              std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/"
                          "aws4_request\n") +
                  c.canonical_hash);
    EXPECT_EQ(s.signature, c.signature);
    EXPECT_EQ(s.authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                          "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                          "Signature=") +
                  c.signature);
  }
  EXPECT_EQ(amz_date(1369353600), "20130524T000000Z");
  EXPECT_EQ(amz_date(951782399), "20000228T235959Z");
}

class OffsiteS3 : public OffsiteHttpClient {};

// Both addressing forms against a double: the URL, the signed host line and the "host" header
// carry the same host with the endpoint's port; the endpoint's path is dropped; no content type.
TEST_F(OffsiteS3, TheSignedHostIsTheHostSentInBothAddressingForms) {
  HttpTestServer server([](const TestRequest&) { return TestReply::with_body(200, {}); });
  const std::string port = std::to_string(server.port());
  auto clock = std::make_shared<proto::ManualClock>(1'369'353'600'000);
  OffsiteNet net;
  net.fixed_resolution = {{"b.h", "127.0.0.1"}, {"h", "127.0.0.1"}};
  for (const bool path_style : {true, false}) {
    SCOPED_TRACE(path_style);
    server.clear_log();
    auto s3 = s3_destination_new("http://h:" + port + "/ignored/path", "eu-west-1", "b",
                                 "pre fix/ü", path_style, S3Keys("AKID", "secret"), clock, net);
    ASSERT_TRUE(s3);
    const auto body = bytes("");
    const auto prepared = (*s3)->prepare("2024/x y.eml", body);
    EXPECT_TRUE(run((*s3)->put("2024/x y.eml", body)));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    const std::string host = path_style ? "h:" + port : "b.h:" + port;
    const std::string path =
        std::string(path_style ? "/b" : "") + "/pre%20fix/%C3%BC/2024/x%20y.eml";
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_EQ(log[0].target, path);
    EXPECT_EQ(log[0].header("host"), host);
    EXPECT_EQ(log[0].header("content-type"), std::nullopt);
    EXPECT_EQ(log[0].header("x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(log[0].header("x-amz-content-sha256"), sha256_hex({}));
    EXPECT_TRUE(test_support::credential_is(log[0].header("authorization"),
                                            prepared.signed_parts.authorization));
    EXPECT_NE(
        prepared.signed_parts.canonical_request.find("PUT\n" + path + "\n\nhost:" + host + "\n"),
        std::string::npos);
  }
}

TEST(OffsiteS3Config, UnusableEndpointsAreRejected) {
  for (const char* url : {"", "s3.example", "file:///x", "mailto:x@y.example"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_of(s3_destination_new(url, "r", "b", "", true, S3Keys("a", "s"), nullptr)),
              DestinationError::Rejected);
  }
}

// Every destination failing on a refused credential, and the token source on a refused refresh,
// with every log target at trace level: no event or field carries any of the secrets.
TEST_F(OffsiteHttpClient, NoSecretReachesALogEvent) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Trace), {capture});
  HttpTestServer server([](const TestRequest& r) {
    if (r.target.find("/token") != std::string::npos)
      return TestReply::with_body(400, bytes(R"({"error":"invalid_grant"})"));
    return TestReply::with_body(401, {});
  });
  const std::string base = server.base_url();
  const std::vector<std::string> secrets = {"dav-Secret-1", "sig=SasSecret2", "S3Secret/3",
                                            "bearer-Secret-4", "refresh-Secret-5"};
  auto dav = webdav_destination_new(base + "/dav", "ann", secrets[0]);
  auto sas = azure_blob_destination_new(base + "/c", "", AzureSas{"sv=1&" + secrets[1]});
  auto s3 = s3_destination_new(base, "r", "b", "", true, S3Keys("AKID", secrets[2]), nullptr);
  auto bearer =
      azure_blob_destination_new(base + "/c", "", std::make_shared<FixedToken>(secrets[3]));
  ASSERT_TRUE(dav && sas && s3 && bearer);
  for (Destination* d :
       std::initializer_list<Destination*>{dav->get(), sas->get(), s3->get(), bearer->get()})
    EXPECT_EQ(error_of(run(d->put("a/m.eml", bytes("body")))), DestinationError::Auth);
  auto store = platform::new_memory_credential_store();
  ASSERT_TRUE(store->set("k", proto::as_bytes(secrets[4])));
  auto tokens = entra_token_source_new({base, "t", "c", "s"}, store, "k", nullptr);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(error_of(run((*tokens)->token())), DestinationError::Auth);
  rt::log::uninstall();
  std::size_t leaked = 0;
  for (const auto& record : capture->records()) {
    std::string text = record.target + " " + record.event;
    for (const auto& [key, value] : record.fields) text += " " + key + "=" + value;
    for (const auto& secret : secrets) leaked += text.find(secret) != std::string::npos;
  }
  EXPECT_EQ(leaked, 0u);
}

}  // namespace
}  // namespace vantrel::api::offsite
