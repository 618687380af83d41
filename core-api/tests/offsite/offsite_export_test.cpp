// One message copied to a real destination: a local folder, and Apache's WebDAV server started on
// 127.0.0.1 by the fixture.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/offsite/folder_destination.hpp"
#include "vantrel/api/offsite/offsite_pass.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/offsite_peers.hpp"
#include "vantrel/testing/store_fixture.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api::offsite {
namespace export_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDate = 1'709'363'109;  // 2024-03-02T07:05:09Z
// The clock value handed to each export; stored_at, sealed_at and the retry times are all measured
// against it.
constexpr std::uint64_t kNow = 1'800'000'000;

// Binary mode keeps the CRLF line ends that the header checks look for. A file that cannot be
// opened reads as an empty string, so the content checks then fail.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A message that exports successfully as it stands; tests change just the folder or the selection.
// The repeated 0x3c id and the fixed date make the file name predictable: the date in compact UTC
// form, an underscore, then the id in hex.
ExportInput message(std::string folder = "Inbox") {
  ExportInput in;
  in.source.item_id.fill(0x3c);
  in.source.date = kDate;
  in.source.folder = std::move(folder);
  in.source.from = {"Ann", "ann.0123-4567-89ab"};
  in.source.to = {{"Bob", "bob.abcd-efgh-jkmn"}};
  in.source.subject = "Hello";
  in.source.text = "Hello Bob\n";
  in.source.attachments = {{"a.txt", "text/plain", 3, proto::Bytes{'a', 'b', 'c'}}};
  in.owner = "bob.abcd-efgh-jkmn";
  in.selection = Selection::WithAttachments;
  in.revision = 4;
  in.now = kNow;
  in.random = 12'345;
  return in;
}

// No archive key is set, so copies are written as plain .eml and .json files until a test adds
// one.
OffsitePlan plan_with(bool sidecar) {
  OffsitePlan plan;
  plan.settings = proto::default_offsite_config().settings;
  plan.settings.metadata_sidecar = sidecar;
  return plan;
}

// A record with no attempts yet, due at kNow and without a last error, so one failed run must
// leave attempts at 1. The digest must come through an export unchanged.
const proto::OffsiteItem kQueued{proto::Digest32{7}, proto::OffsitePending{0, kNow, std::nullopt}};

class OffsiteExport : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = store::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot turn a passing test into
    // a failing one.
    fs::remove_all(dir_, ec);
  }
  // Blocks until the coroutine has finished, which keeps the destination, the plan and the local
  // parsed template alive for as long as it may use them. A template that does not parse throws
  // from value().
  ExportResult run(Destination& d, const OffsitePlan& plan, std::string_view tmpl, ExportInput in) {
    const auto parsed = parse_path_template(tmpl).value();
    return rt::block_on(runtime_.handle(),
                        export_offsite_item(d, plan, parsed, kQueued, std::move(in)));
  }
  std::size_t files_below(const fs::path& root) {
    std::size_t n = 0;
    // Counts regular files only, so directories created on the way to a file do not add to the
    // total.
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
  }
  fs::path dir_;
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(OffsiteExport, StoredWithItsSidecarInTheRenderedFolder) {
  FolderDestination folder(dir_);
  const ExportInput in = message();
  // Passes a copy of the message, so in.source stays intact for the hash and the comparison below.
  auto r = run(folder, plan_with(true), "{year}/{month}/{folder}", in);
  ASSERT_FALSE(r.failure.has_value());
  const std::string name = "20240302T070509Z_3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";
  const auto& stored = std::get<proto::OffsiteStored>(r.record.state);
  EXPECT_EQ(stored.path.view(), "2024/03/Inbox/" + name + ".eml");
  EXPECT_EQ(stored.stored_at, kNow);
  EXPECT_EQ(stored.revision, 4u);
  EXPECT_EQ(stored.content_hash, archive_content_hash(in.source, true));
  EXPECT_EQ(r.record.target_digest, kQueued.target_digest);
  const auto item =
      archive_item_eml(in.source, in.owner, parse_path_template("{year}").value(), true, true)
          .value();
  const std::string eml = read_text(dir_ / "2024/03/Inbox" / (name + ".eml"));
  // The boundaries come from the clock: compare everything before the body.
  EXPECT_EQ(eml.substr(0, 200), item.eml.substr(0, 200));
  EXPECT_NE(read_text(dir_ / "2024/03/Inbox" / (name + ".json")).find("\"included\": true"),
            std::string::npos);
  // Exactly the .eml and its sidecar: a leftover temporary file would raise the count.
  EXPECT_EQ(files_below(dir_), 2u);
}

TEST_F(OffsiteExport, RefusalsSendNothingAndBackOff) {
  FolderDestination folder(dir_);
  struct Case {
    const char* what;
    ExportInput in;
    std::string tmpl;
    OffsiteOutcome outcome;
  };
  ExportInput unselected = message();
  unselected.selection = Selection::None;
  // Eight segments of 80 four-byte characters: a path of over 2,500 bytes.
  std::string wide;
  // The folder name has 100 characters, more than the 80 a segment keeps. The template repeats it
  // eight times, so the path is 8 x 320 bytes plus 7 slashes, 2,567 bytes.
  for (int i = 0; i < 100; ++i) wide += "\xF0\x9F\x93\xA6";
  std::string deep = "{folder}";
  for (int i = 0; i < 7; ++i) deep += "/{folder}";
  const std::vector<Case> cases = {
      {"no longer selected", unselected, "{folder}", OffsiteOutcome::Rejected},
      {"a path longer than a record keeps", message(wide), deep, OffsiteOutcome::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(folder, plan_with(true), c.tmpl, c.in);
    ASSERT_EQ(r.failure, c.outcome);
    const auto& p = std::get<proto::OffsitePending>(r.record.state);
    EXPECT_EQ(p.attempts, 1u);
    EXPECT_EQ(p.last_error->view(), offsite_outcome_text(c.outcome));
    // After a first failure the next try falls 60 to 120 seconds after kNow, both ends included.
    EXPECT_GE(p.next_at, kNow + 60);
    EXPECT_LE(p.next_at, kNow + 120);
    // The sidecar is switched on in this plan, so zero files shows that the refusal came before
    // either upload.
    EXPECT_EQ(files_below(dir_), 0u);
  }
  // A key that does not parse seals nothing.
  OffsitePlan sealed = plan_with(false);
  sealed.archive_key = ArchiveKey{};
  auto r = run(folder, sealed, "", message());
  EXPECT_EQ(r.failure, OffsiteOutcome::EncryptionUnavailable);
  // With a key set but unusable, the export must fail and not fall back to writing a plain copy.
  EXPECT_EQ(files_below(dir_), 0u);
}

TEST_F(OffsiteExport, SealedBodiesOpenWithTheArchiveNodesKey) {
  FolderDestination folder(dir_);
  std::array<std::uint8_t, 32> x_secret{};
  x_secret.fill(0x42);
  // A fixed seed gives the same key pair on each run; the public half goes into the plan and the
  // pair itself is kept to open the copy.
  const crypto::KemKeyPair kem = crypto::kem_keypair_from_seed(std::array<std::uint8_t, 64>{9});
  OffsitePlan plan = plan_with(true);
  ArchiveKey key;
  key.node_id.fill(0x11);
  key.x25519_key.bytes = crypto::x25519_public_key(x_secret);
  key.kem_key = kem.public_key();
  plan.archive_key = key;
  auto r = run(folder, plan, "", message());
  ASSERT_FALSE(r.failure.has_value());
  const std::string path(std::get<proto::OffsiteStored>(r.record.state).path.view());
  ASSERT_TRUE(path.ends_with(".eml.sealed"));
  // Cuts the 11 characters of ".eml.sealed" to get the shared stem; the sidecar has to be sealed
  // as well, since it describes the same message.
  EXPECT_TRUE(fs::exists(dir_ / (path.substr(0, path.size() - 11) + ".json.sealed")));
  const std::string raw = read_text(dir_ / path);
  auto copy =
      proto::decode_versioned<proto::SealedOffsiteCopy>(proto::Bytes(raw.begin(), raw.end()))
          .value();
  EXPECT_EQ(copy.source_id, key.node_id);
  EXPECT_EQ(copy.sealed_at, kNow);
  // The associated data is rebuilt from the fields stored beside the ciphertext. It must equal
  // what was bound at sealing, so a change to the source, key id, name or time makes the opening
  // fail.
  auto ad = proto::offsite_copy_ad(copy.source_id, copy.key_id, copy.name, copy.sealed_at).value();
  crypto::HybridSealedBox box{copy.ephemeral_key, copy.kem_ciphertext, copy.nonce, copy.ciphertext};
  auto opened = crypto::hybrid_open(crypto::SealKind::Archive, x_secret, kem, ad, box).value();
  const std::string eml(opened.begin(), opened.end());
  // Once opened, the body starts with the same header line as an unsealed .eml.
  EXPECT_TRUE(eml.starts_with("X-Archive-Direction: received\r\n"));
  EXPECT_NE(eml.find("Subject: Hello"), std::string::npos);
}

// Forwards to a real destination and notes the paths it was asked to put, in order.
class Recording final : public Destination {
 public:
  explicit Recording(std::shared_ptr<Destination> inner) : inner_(std::move(inner)) {}
  rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) override {
    // Noted before the upload is awaited, so a refused put is listed too, and copied because the
    // path is moved into the inner call on the next line.
    paths.push_back(path);
    co_return co_await inner_->put(std::move(path), std::move(body));
  }
  std::vector<std::string> paths;

 private:
  std::shared_ptr<Destination> inner_;
};

// Against Apache: the sidecar and the .eml land under the rendered folder; a wrong password is
// "auth" and the .eml is not sent after its sidecar failed.
TEST_F(OffsiteExport, IntoApacheWebDav) {
  testing::ApacheDav apache;
  // A returned reason means the server did not start. In CI that fails the test, so missing
  // coverage is noticed; elsewhere the test is skipped.
  if (auto reason = apache.start("archiver", "pass word")) {
    if (testing::in_ci()) FAIL() << *reason;
    GTEST_SKIP() << *reason;
  }
  Recording dav(webdav_destination_new(apache.url(), "archiver", "pass word").value());
  // The colon in the folder name is replaced, so "Work: Q1" is stored under "Work_ Q1".
  auto r = run(dav, plan_with(true), "{year}/{folder}", message("Work: Q1"));
  ASSERT_FALSE(r.failure.has_value());
  const std::string path(std::get<proto::OffsiteStored>(r.record.state).path.view());
  EXPECT_TRUE(path.starts_with("2024/Work_ Q1/20240302T070509Z_"));
  const std::string sidecar = path.substr(0, path.size() - 4) + ".json";
  // The sidecar goes first, so an .eml is only sent once its description has been stored.
  EXPECT_EQ(dav.paths, (std::vector<std::string>{sidecar, path}));
  // Reads from the server's own directory on disk, which proves the upload arrived and not merely
  // that the client reported success.
  EXPECT_TRUE(read_text(apache.root() / path).starts_with("X-Archive-Direction: received\r\n"));
  EXPECT_TRUE(read_text(apache.root() / sidecar).starts_with("{\n  \"format\": 1,"));

  Recording wrong(webdav_destination_new(apache.url(), "archiver", "other").value());
  auto refused = run(wrong, plan_with(true), "{folder}", message("Sent"));
  EXPECT_EQ(refused.failure, OffsiteOutcome::Auth);
  EXPECT_EQ(std::get<proto::OffsitePending>(refused.record.state).last_error->view(), "auth");
  // Asserted, not just expected, because the next line indexes the first entry.
  ASSERT_EQ(wrong.paths.size(), 1u);  // the sidecar's attempt alone
  EXPECT_TRUE(wrong.paths[0].ends_with(".json"));
  // The refused run must not leave even an empty folder behind on the server.
  EXPECT_FALSE(fs::exists(apache.root() / "Sent"));
}

}  // namespace
}  // namespace export_tests
}  // namespace vantrel::api::offsite
