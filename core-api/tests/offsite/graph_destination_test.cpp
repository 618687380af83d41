// The Graph destination against the drive double: the user's drive and a SharePoint library
// found by name, simple uploads and upload sessions in pieces, and the answers that end them.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offsite/offsite_test_support.hpp"
#include "vantrel/api/offsite/graph_destination.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/graph_drive_double.hpp"

namespace vantrel::api::offsite {
namespace {

using test_support::bytes;
using test_support::error_of;

class StaticToken final : public TokenSource {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  rt::awaitable<std::expected<std::string, DestinationError>> token() override { co_return token_; }

 private:
  std::string token_;
};

class OffsiteGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.accept_token("graph-token-1");
    graph.add_site("contoso.example/sites/Archive", "contoso.example,11,22",
                   {{"Documents", "b!default"}, {"Mail Archive", "b!mail-1"}, {"Ärchiv", "b!ae"}});
  }
  template <class A>
  auto run(A op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  std::shared_ptr<GraphDestination> dest(std::optional<GraphSite> site, std::string folder,
                                         std::string token = "graph-token-1") {
    auto d = graph_destination_new(graph.root() + "/", std::move(site), folder,
                                   std::make_shared<StaticToken>(std::move(token)));
    EXPECT_TRUE(d);
    return d ? *d : nullptr;
  }
  testing::GraphDriveDouble graph;
  rt::Runtime runtime{rt::workers(2)};
};

// The user's drive, and libraries found by name (ASCII case first, then full lower-casing); the
// drive is looked up once per destination.
TEST_F(OffsiteGraph, TheDriveIsFoundOnceByKindAndLibraryName) {
  const struct {
    std::optional<GraphSite> site;
    std::string drive;
  } cases[] = {
      {std::nullopt, "me"},
      {GraphSite{"https://contoso.example/sites/Archive/", "mail archive"}, "b!mail-1"},
      {GraphSite{"https://contoso.example/sites/Archive", "ärchiv"}, "b!ae"},
      {GraphSite{"https://contoso.example/sites/Archive", ""}, "b!default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    auto d = dest(c.site, "Mail/");
    graph.server().clear_log();
    EXPECT_EQ(error_of(run(d->put("2024/05/a b.eml", bytes("one")))), std::nullopt);
    const auto lookups = graph.server().request_count() - 1;
    EXPECT_EQ(error_of(run(d->put("2024/05/c.eml", bytes("two")))), std::nullopt);
    EXPECT_EQ(graph.server().request_count(), lookups + 2);  // no lookup the second time
    EXPECT_EQ(graph.file(c.drive, "/Mail/2024/05/a b.eml"), bytes("one"));
    EXPECT_EQ(graph.file(c.drive, "/Mail/2024/05/c.eml"), bytes("two"));
  }
  EXPECT_EQ(error_of(run(dest(GraphSite{"https://contoso.example/sites/Archive", "Other"}, "")
                             ->put("m.eml", bytes("x")))),
            DestinationError::Rejected);
  EXPECT_EQ(error_of(run(dest(GraphSite{"not a url", ""}, "")->put("m.eml", bytes("x")))),
            DestinationError::Rejected);
  EXPECT_EQ(error_of(run(dest(std::nullopt, "", "stale-token")->put("m.eml", bytes("x")))),
            DestinationError::Auth);
}

// Exactly 4 MiB goes as one PUT; 5 MiB through a session in two pieces with their ranges.
TEST_F(OffsiteGraph, LargeBodiesGoInPiecesWithTheirContentRanges) {
  auto d = dest(std::nullopt, "");
  std::vector<std::uint8_t> four(kGraphSimpleMax, 'f');
  EXPECT_EQ(error_of(run(d->put("four.eml", four))), std::nullopt);
  EXPECT_TRUE(graph.content_ranges().empty());
  std::vector<std::uint8_t> five(5 * 1024 * 1024);
  for (std::size_t i = 0; i < five.size(); ++i) five[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(error_of(run(d->put("five.eml", five))), std::nullopt);
  EXPECT_EQ(graph.content_ranges(),
            (std::vector<std::string>{"bytes 0-3276799/5242880", "bytes 3276800-5242879/5242880"}));
  EXPECT_EQ(graph.file("me", "/five.eml"), five);
  EXPECT_EQ(graph.file("me", "/four.eml"), four);
}

TEST_F(OffsiteGraph, APieceAnsweredWithAnErrorEndsTheUpload) {
  auto d = dest(std::nullopt, "");
  const std::vector<std::uint8_t> body(kGraphSimpleMax + 1, 'x');
  graph.fail_piece(0, 429);
  EXPECT_EQ(error_of(run(d->put("a.eml", body))), DestinationError::Busy);
  graph.fail_piece(1, 404);
  EXPECT_EQ(error_of(run(d->put("b.eml", body))), DestinationError::Rejected);
  graph.fail_piece(2, 503);
  EXPECT_EQ(error_of(run(d->put("c.eml", body))), DestinationError::Busy);
  EXPECT_EQ(graph.file("me", "/a.eml"), std::nullopt);
  EXPECT_EQ(graph.file("me", "/b.eml"), std::nullopt);
}

TEST(OffsiteGraphAnswers, UploadSessionsAndDriveListsAreChecked) {
  const struct {
    std::string body;
    std::optional<DestinationError> want;
  } sessions[] = {
      {R"({"uploadUrl":"https://up.example/s/1"})", std::nullopt},
      {R"({"uploadUrl":"http://localhost:8080/s"})", std::nullopt},
      {R"({"uploadUrl":"http://127.0.0.1/s"})", std::nullopt},
      {R"({"uploadUrl":"http://up.example/s"})", DestinationError::Malformed},
      {R"({"uploadUrl":"http://127.0.0.2/s"})", DestinationError::Malformed},
      {R"({"uploadUrl":"ftp://up.example/s"})", DestinationError::Malformed},
      {R"({"uploadUrl":"https://up.example/)" + std::string(4096, 'a') + R"("})",
       DestinationError::Malformed},
      {R"({"uploadUrl":7})", DestinationError::Malformed},
      {R"({"other":"x"})", DestinationError::Malformed},
      {R"(not json)", DestinationError::Malformed},
  };
  for (const auto& c : sessions) {
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(error_of(parse_upload_session(bytes(c.body))), c.want);
  }
  const auto list =
      bytes(R"({"value":[{"id":"b!1","name":"Documents"},{"id":"bad id","name":"X"}]})");
  EXPECT_EQ(find_library_drive(list, "DOCUMENTS"), "b!1");
  EXPECT_EQ(error_of(find_library_drive(list, "x")), DestinationError::Rejected);
  EXPECT_EQ(error_of(find_library_drive(list, "Nope")), DestinationError::Rejected);
  EXPECT_EQ(error_of(find_library_drive(bytes(R"({"value":{}})"), "a")),
            DestinationError::Malformed);
  EXPECT_EQ(error_of(find_library_drive(bytes(R"({"value":[{"id":"b"}]})"), "a")),
            DestinationError::Malformed);
  EXPECT_TRUE(graph_id_ok("contoso.example,1-2_3!x"));
  EXPECT_FALSE(graph_id_ok(""));
  EXPECT_FALSE(graph_id_ok(std::string(4097, 'a')));
  EXPECT_FALSE(graph_id_ok("a/b"));
}

}  // namespace
}  // namespace vantrel::api::offsite
