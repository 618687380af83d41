// The HTTP destinations against real servers started on 127.0.0.1 by the fixture: Apache's
// WebDAV, s3rver and azurite, whose objects an independent client library reads back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "offsite/offsite_test_support.hpp"
#include "vantrel/api/offsite/entra.hpp"
#include "vantrel/api/offsite/graph_destination.hpp"
#include "vantrel/api/offsite/s3_destination.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/graph_drive_double.hpp"
#include "vantrel/testing/offsite_peers.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api::offsite {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> random_body(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

using test_support::error_of;
using test_support::read_file;

// What the peers answer for an object holding these bytes.
std::string digest_line(const std::vector<std::uint8_t>& body) {
  return std::to_string(body.size()) + " " + sha256_hex(body);
}

std::string file_digest(const fs::path& p) {
  const auto text = read_file(p);
  return digest_line(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The files below a folder, for a failure message.
std::string listing(const fs::path& root) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out += fs::relative(e.path(), root).string() + " " +
           (e.is_regular_file() ? std::to_string(e.file_size()) : "dir") + "\n";
  return out;
}

fs::path peers_dir() {
  return fs::path(testing::beside_test(VANTREL_SOURCE_DIR)) / "tests" / "offsite-peers";
}

// A missing server or package skips here and fails under CI=true.
#define OFFSITE_NEED(why)                      \
  do {                                         \
    if (auto reason = (why)) {                 \
      if (testing::in_ci()) FAIL() << *reason; \
      GTEST_SKIP() << *reason;                 \
    }                                          \
  } while (false)

class OffsiteServers : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::workers(2)};
  template <class A>
  auto run(A op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
};

class OffsiteWebDavE2e : public OffsiteServers {};

// A PUT into a missing three-level folder makes the collections once; the second item into the
// same folder sends no MKCOL; the files hold the same bytes; a wrong password is auth.
TEST_F(OffsiteWebDavE2e, CollectionsAreMadeOnceAndTheFilesHoldTheBytes) {
  testing::ApacheDav apache;
  OFFSITE_NEED(apache.start("archiver", "s3cret pass:word"));
  auto dav = webdav_destination_new(apache.url() + "//", "archiver", "s3cret pass:word");
  ASSERT_TRUE(dav);
  const auto first = random_body(70'000, 1);
  const auto second = random_body(1, 2);
  EXPECT_TRUE(run((*dav)->put("2024/05/Inbox/m one.eml", first)));
  EXPECT_EQ((*dav)->collections_made(), 3u);
  EXPECT_TRUE(run((*dav)->put("2024/05/Inbox/é.eml", second)));
  EXPECT_EQ((*dav)->collections_made(), 3u);
  // Apache writes a request's log line after its answer has gone: wait for the lines.
  EXPECT_TRUE(testing::eventually(
      [&] { return apache.logged("MKCOL") >= 3 && apache.logged("PUT") >= 3; }));
  EXPECT_EQ(apache.logged("MKCOL"), 3u);
  EXPECT_EQ(apache.logged("PUT"), 3u);
  EXPECT_EQ(file_digest(apache.root() / "2024/05/Inbox/m one.eml"), digest_line(first))
      << listing(apache.root());
  EXPECT_EQ(file_digest(apache.root() / "2024/05/Inbox/é.eml"), digest_line(second));
  // Replacing is one PUT over the old file.
  EXPECT_TRUE(run((*dav)->write_check("2024/05/Inbox/m one.eml")));
  const auto probe = write_check_text();
  EXPECT_EQ(read_file(apache.root() / "2024/05/Inbox/m one.eml"),
            std::string(probe.begin(), probe.end()));

  auto wrong = webdav_destination_new(apache.url(), "archiver", "not the password");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(error_of(run((*wrong)->put("2024/x.eml", first))), DestinationError::Auth);
  EXPECT_FALSE(fs::exists(apache.root() / "2024/x.eml"));
}

// A base folder that does not exist yet is made, its missing parents first, for a file right in
// it (the probe) as for one in a folder below it; once made, no MKCOL is sent for it again.
TEST_F(OffsiteWebDavE2e, AMissingBaseFolderIsMade) {
  testing::ApacheDav apache;
  OFFSITE_NEED(apache.start("archiver", "pw"));
  auto dav = webdav_destination_new(apache.url() + "/mail/archive/", "archiver", "pw");
  ASSERT_TRUE(dav);
  EXPECT_TRUE(run((*dav)->write_check(".vantrel-write-check.txt")));
  // archive (409), mail, archive.
  EXPECT_EQ((*dav)->collections_made(), 3u);
  const auto probe = write_check_text();
  EXPECT_EQ(read_file(apache.root() / "mail/archive/.vantrel-write-check.txt"),
            std::string(probe.begin(), probe.end()))
      << listing(apache.root());
  const auto body = random_body(5'000, 3);
  EXPECT_TRUE(run((*dav)->put("2024/m.eml", body)));
  EXPECT_EQ((*dav)->collections_made(), 4u);
  EXPECT_EQ(file_digest(apache.root() / "mail/archive/2024/m.eml"), digest_line(body));
  // A fresh destination on the same server finds the folders there (405) and makes none anew.
  auto again = webdav_destination_new(apache.url() + "/mail/archive", "archiver", "pw");
  ASSERT_TRUE(again);
  EXPECT_TRUE(run((*again)->put("2024/n.eml", body)));
  EXPECT_EQ((*again)->collections_made(), 0u);
}

class OffsiteS3E2e : public OffsiteServers {
 protected:
  static constexpr const char* kKeyId = "AKIDOFFSITETEST";
  static constexpr const char* kSecret = "offsite/test+Secret";
  static constexpr const char* kBucket = "archive";
};

// Path style with an explicit port and virtual-hosted addressing (the bucket below the service
// endpoint, resolved to the loopback address), keys with spaces and non-ASCII characters; each
// object read back by @aws-sdk/client-s3. A wrong secret is refused as auth.
TEST_F(OffsiteS3E2e, SignedPutsAreStoredAndReadBackByAnotherClient) {
  testing::NodeStoragePeer s3rver;
  OFFSITE_NEED(testing::NodeStoragePeer::missing(peers_dir()));
  ASSERT_EQ(s3rver.start_s3(peers_dir(), kBucket, kKeyId, kSecret, "test"), std::nullopt);
  const std::string port = std::to_string(s3rver.port());
  OffsiteNet net;
  net.fixed_resolution = {{"s3.test", "127.0.0.1"}, {"archive.s3.test", "127.0.0.1"}};
  const struct {
    const char* endpoint;
    bool path_style;
    const char* prefix;
    const char* path;
    std::size_t size;
  } cases[] = {
      {"http://127.0.0.1:", true, "mail box/", "2024/05/Ünïcode name.eml", 100'000},
      {"http://127.0.0.1:", true, "", "empty.eml", 0},
      {"http://s3.test:", false, "vh", "2024/a b+c.eml", 3'000},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s3 = s3_destination_new(std::string(c.endpoint) + port + "/ignored", "us-east-1", kBucket,
                                 c.prefix, c.path_style, S3Keys(kKeyId, kSecret),
                                 proto::system_clock_new(), net);
    ASSERT_TRUE(s3);
    const auto body = random_body(c.size, ++seed);
    EXPECT_EQ(error_of(run((*s3)->put(c.path, body))), std::nullopt);
    std::string key = std::string(c.prefix);
    while (!key.empty() && key.back() == '/') key.pop_back();
    key = key.empty() ? c.path : key + "/" + c.path;
    EXPECT_EQ(s3rver.get(key), digest_line(body));
  }
  auto wrong = s3_destination_new("http://127.0.0.1:" + port, "us-east-1", kBucket, "", true,
                                  S3Keys(kKeyId, "not-the-secret"), proto::system_clock_new());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(error_of(run((*wrong)->put("refused.eml", random_body(10, 3)))),
            DestinationError::Auth);
  EXPECT_EQ(s3rver.get("refused.eml"), "missing");
}

class OffsiteAzureE2e : public OffsiteServers {};

// A blob put with the container's signature (stored with a leading "?") reads back equal through
// @azure/storage-blob; a signature the server does not accept is auth.
TEST_F(OffsiteAzureE2e, SignedPutsAreStoredAndReadBackByAnotherClient) {
  testing::NodeStoragePeer azurite;
  OFFSITE_NEED(testing::NodeStoragePeer::missing(peers_dir()));
  ASSERT_EQ(azurite.start_azure(peers_dir(), "mailbox"), std::nullopt);
  const std::string container =
      "http://127.0.0.1:" + std::to_string(azurite.port()) + "/" + azurite.account() + "/mailbox/";
  auto dest = azure_blob_destination_new(container, "copies", AzureSas{"?" + azurite.sas()});
  ASSERT_TRUE(dest);
  const auto body = random_body(300'000, 4);
  EXPECT_TRUE(run((*dest)->put("2024/05/Posteingang/ä m.eml", body)));
  EXPECT_EQ(azurite.get("copies/2024/05/Posteingang/ä m.eml"), digest_line(body));
  EXPECT_TRUE(run((*dest)->put("2024/05/Posteingang/ä m.eml", random_body(5, 5))));
  EXPECT_EQ(azurite.get("copies/2024/05/Posteingang/ä m.eml"), digest_line(random_body(5, 5)));

  std::string forged = azurite.sas();
  forged.replace(forged.find("sig=") + 4, 4, "AAAA");
  auto refused = azure_blob_destination_new(container, "", AzureSas{forged});
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(run((*refused)->put("x.eml", body))), DestinationError::Auth);
  EXPECT_EQ(azurite.get("x.eml"), "missing");
}

class OffsiteEntraE2e : public OffsiteServers {};

// A real authorization server in Entra ID's place: the sign-in follows the authorize address to
// the loopback listener, the code exchange stores a refresh token, the token source refreshes
// with it (the server rotates it, and the new one is stored), and the Graph double takes exactly
// the access tokens the server issued.
TEST_F(OffsiteEntraE2e, SignInExchangeRefreshAndAGraphUploadWithTheIssuedToken) {
  const fs::path idp_dir = fs::path(testing::beside_test(VANTREL_SOURCE_DIR)) / "tests" / "sso-idp";
  OFFSITE_NEED(testing::NodeStoragePeer::missing_entra(idp_dir));
  EntraSignInParams params{"http://127.0.0.1:1/", "tenant-1", "client-1",
                           std::string(kEntraGraphScope)};
  auto pending = entra_sign_in(runtime.handle().io_context(), params);
  ASSERT_TRUE(pending);
  testing::NodeStoragePeer idp;
  ASSERT_EQ(idp.start_entra(idp_dir, "tenant-1", "client-1", pending->redirect_uri,
                            {"https://graph.microsoft.com/Files.ReadWrite.All",
                             "https://graph.microsoft.com/Sites.ReadWrite.All"}),
            std::nullopt);
  // The authority is the server's address, known only now that it listens.
  const std::string authority = "http://127.0.0.1:" + std::to_string(idp.port());
  pending->params.authority = authority;
  pending->authorize_url.replace(0, params.authority.size() - 1, authority);

  auto waiting = runtime.spawn("entra-wait", entra_loopback(*pending, "Signed in."));
  EXPECT_EQ(idp.ask("follow " + pending->authorize_url), "200 1");
  auto code = run(waiting.join());
  ASSERT_TRUE(code && *code);

  auto store = platform::new_memory_credential_store();
  auto client = offsite_user_agent_client();
  ASSERT_TRUE(client);
  auto signed_in =
      run(entra_complete_sign_in(*client, *pending, **code, *store, "offsite-entra-test"));
  ASSERT_TRUE(signed_in) << proto::error_kind_name(signed_in.error());
  auto first = store->get("offsite-entra-test");
  ASSERT_TRUE(first && *first);
  const std::string first_refresh((**first).begin(), (**first).end());

  auto clock = std::make_shared<proto::ManualClock>(1'700'000'000'000);
  auto source = entra_token_source_new(pending->params, store, "offsite-entra-test", clock);
  ASSERT_TRUE(source);
  auto token = run((*source)->token());
  ASSERT_TRUE(token);
  auto rotated = store->get("offsite-entra-test");
  ASSERT_TRUE(rotated && *rotated);
  EXPECT_NE(std::string((**rotated).begin(), (**rotated).end()), first_refresh);
  EXPECT_EQ(run((*source)->token()), token);  // cached
  clock->advance_millis(3600 * 1000);
  auto second = run((*source)->token());  // refreshed with the rotated token
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
  EXPECT_EQ((*source)->refreshes(), 2u);

  testing::GraphDriveDouble graph;
  std::istringstream issued(idp.ask("issued"));
  for (std::string t; issued >> t;) graph.accept_token(t);
  auto drive = graph_destination_new(graph.root(), std::nullopt, "Archive", *source);
  ASSERT_TRUE(drive);
  const auto body = random_body(5 * 1024 * 1024, 9);
  EXPECT_EQ(error_of(run((*drive)->put("2024/m.eml", body))), std::nullopt);
  EXPECT_EQ(graph.file("me", "/Archive/2024/m.eml"), body);
}

}  // namespace
}  // namespace vantrel::api::offsite
