// Offsite copies of real mail: Ada sends Bob messages with attachments over QUIC on 127.0.0.1,
// Bob's session copies them through its offsite service into s3rver and then Apache's WebDAV
// server (each started by the fixture on 127.0.0.1), the objects read back by the AWS SDK beside
// Apache's files, every stored .eml read back by Python's email module as the message
// that was sent; then the pass thread's loop, on a shortened period, copies a newly received one,
// copies sealed to an archive key open with its keys, and a delete-after setting removes the
// copied messages from Bob's device. Last, through the commands, a OneDrive destination signed in
// at oidc-provider (on 127.0.0.1, in Entra ID's place) takes a copy on the Graph drive double.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "../invoke_fixture.hpp"
#include "../support/session_slot.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/api/offsite/offsite_service.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/org/offsite_copy.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/offsite/offsite_commands.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/graph_drive_double.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/offsite_peers.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"
#include "vantrel/testing/test_ca.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMessages = 20;

class OffsiteBackupE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    world_->install_own("offsite-ada", "ada");
    world_->install_own("offsite-bob", "bob");
    ada_account_ = new api::Account(world_->unlock("offsite-ada"));
    auto bob_account = world_->unlock("offsite-bob");
    // Ada's clock is moved past the undo window instead of waiting it out.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ada_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto ada_config = world_->config();
    ada_config.clock = ada_clock_;
    // Bob's clock is moved past a failed copy's back-off.
    bob_clock_ = std::make_shared<proto::ManualClock>(static_cast<std::uint64_t>(wall.count()));
    auto bob_config = world_->config();
    bob_config.clock = bob_clock_;
    auto a = world_->start(*ada_account_, std::move(ada_config));
    auto b = world_->start(bob_account, std::move(bob_config));
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    slot_ = testing::slot_holding(*world_, "offsite-bob", std::move(bob_account), bob_);
    credentials_ =
        new std::shared_ptr<platform::CredentialStore>(platform::new_memory_credential_store());
    auto app = api::slot_current(*slot_);
    app->offsite = api::offsite::session_offsite_new(*app, {*credentials_, false});
  }
  static void TearDownTestSuite() {
    slot_.reset();
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete credentials_;
    delete ada_account_;
    delete world_;
  }

  static api::offsite::OffsiteService& service() { return *api::slot_current(*slot_)->offsite; }

  // Ada's message to Bob with one attachment (text unless `type` says otherwise), sent once her
  // clock passed its undo window.
  static void ada_sends(const std::string& subject, const std::string& attachment,
                        const std::string& name = "notes.txt",
                        const std::string& type = "text/plain") {
    ipc::DraftInput in;
    in.to = {vantrel::testing::session_address_text(*bob_)};
    in.subject = subject;
    in.html = "<p>The text of " + subject + ".</p>";
    using api::compose::ComposeStore;
    auto saved = world_->run(api::compose::session_compose<ipc::DraftSaved>(
        ada_,
        [in](ComposeStore& s, std::uint64_t now) { return api::compose::save_draft(s, in, now); }));
    ASSERT_TRUE(saved);
    in.id = saved->id;
    std::vector<std::uint8_t> bytes(attachment.begin(), attachment.end());
    auto att = world_->run(api::compose::session_compose<ipc::DraftAttachmentView>(
        ada_, [id = saved->id, bytes, name, type](ComposeStore& s, std::uint64_t) mutable {
          return api::compose::attachment_from_bytes(s, id, name, type, std::move(bytes), false);
        }));
    ASSERT_TRUE(att);
    auto sent = world_->run(api::compose::session_compose<
                            ipc::SendScheduled>(ada_, [in](ComposeStore& s, std::uint64_t now) {
      return api::compose::build_outgoing_message(s, in, ipc::SendRequest{5, std::nullopt}, now);
    }));
    ASSERT_TRUE(sent);
    ada_clock_->advance_millis(5'000);
  }

  // The one message Ada sends Bob with `subject`, once Bob holds its attachment's content.
  static std::optional<proto::Id16> bob_receives(const std::string& subject,
                                                 const std::string& attachment,
                                                 const std::string& name, const std::string& type) {
    const auto ids = bob_received();
    const std::set<proto::Id16> before(ids.begin(), ids.end());
    ada_sends(subject, attachment, name, type);
    std::optional<proto::Id16> id;
    (void)vantrel::testing::eventually(
        [&] {
          for (const auto& m : bob_received()) {
            if (!before.contains(m) && api::session_mail_source(*bob_)->attachment_bytes(m, 0))
              id = m;
          }
          return id.has_value();
        },
        60s);
    return id;
  }

  // Bob's received messages.
  static std::vector<proto::Id16> bob_received() {
    auto ids = world_->run(
        mail::engine_job(api::session_engine(*bob_),
                         [](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
                             -> std::expected<std::vector<proto::Id16>, mail::DeliveryError> {
                           std::vector<proto::Id16> out;
                           for (const auto& shard : state.mailbox.shards) {
                             if (!shard) continue;
                             for (const auto& [id, item] : *shard) {
                               if (item.origin == proto::MailOrigin::Received) out.push_back(id);
                             }
                           }
                           return out;
                         }));
    return ids ? *ids : std::vector<proto::Id16>{};
  }

  // How many received messages Bob holds with their attachment's content here.
  static std::size_t bob_complete() {
    const auto source = api::session_mail_source(*bob_);
    std::size_t n = 0;
    for (const auto& id : bob_received()) n += source->attachment_bytes(id, 0).has_value();
    return n;
  }

  // Runs `body(MailState&, Store&)` as one job of Bob's engine.
  template <class T, class Body>
  static std::expected<T, mail::DeliveryError> on_bob(Body body) {
    return world_->run(mail::engine_job(
        api::session_engine(*bob_),
        [body](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&)
            -> std::expected<T, mail::DeliveryError> { return body(state, store); }));
  }

  // The stored .eml files under `root`, each read by Python's email module: subject, the
  // attachment's name and text, and the first header's name.
  static std::map<std::string, std::string> read_back(const std::string& python,
                                                      const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    const char* script = R"(import sys, email, email.policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print(m['Subject'])
print(list(m.keys())[0], [(p.get_filename(), p.get_content()) for p in m.iter_attachments()])
)";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
      std::ifstream f(e.path(), std::ios::binary);
      const std::string raw{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      const auto r = vantrel::testing::run_python_script(python, script, raw);
      const auto lines = r.lines();
      if (r.status != 0 || lines.size() != 2) {
        ADD_FAILURE() << e.path() << ": " << r.output;
        continue;
      }
      out[lines[0]] = lines[1];
    }
    return out;
  }

  static ipc::OffsiteForm webdav_form(const std::string& url) {
    ipc::OffsiteForm f;
    f.enabled = true;
    f.destination = ipc::dest::WebDav{url, "archiver"};
    f.rules.push_back({ipc::select::All{}, true, true, true});
    f.path_template = "{year}/{folder}";
    f.include_existing = true;
    return f;
  }

  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::Account* ada_account_ = nullptr;
  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline std::shared_ptr<proto::ManualClock> bob_clock_;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
  static inline std::shared_ptr<platform::CredentialStore>* credentials_ = nullptr;
};

TEST_F(OffsiteBackupE2e, ReceivedMailLandsInWebDavAndTheThreadKeepsItCurrent) {
  VANTREL_PYTHON_WITH(python, "email");
  vantrel::testing::ApacheDav apache;
  if (auto reason = apache.start("archiver", "pass word")) {
    if (vantrel::testing::in_ci()) FAIL() << *reason;
    GTEST_SKIP() << *reason;
  }
  for (int n = 0; n < kMessages; ++n) {
    ada_sends("Report " + std::to_string(n), "line " + std::to_string(n) + "\n");
  }
  // A message copied before its attachment's content is here is archived with the attachment
  // marked omitted and copied again once it lands: the copies start once Bob holds every
  // attachment, so that each message is copied exactly once below.
  ASSERT_TRUE(vantrel::testing::eventually(
      [] { return bob_complete() == static_cast<std::size_t>(kMessages); }, 60s));

  // First into s3rver (behind the AWS SDK's signature check), with the S3 keys saved.
  vantrel::testing::NodeStoragePeer s3rver;
  const fs::path peers =
      fs::path(vantrel::testing::beside_test(VANTREL_SOURCE_DIR)) / "tests" / "offsite-peers";
  if (auto why = vantrel::testing::NodeStoragePeer::missing(peers)) {
    if (vantrel::testing::in_ci()) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  ASSERT_EQ(s3rver.start_s3(peers, "archive", "AKIDOFFSITETEST", "offsite/test+Secret", "test"),
            std::nullopt);
  ipc::OffsiteForm to_s3 = webdav_form(apache.url());
  to_s3.destination = ipc::dest::S3{"http://127.0.0.1:" + std::to_string(s3rver.port()),
                                    "us-east-1", "archive", "mail", true};
  ASSERT_TRUE(service().configure(to_s3).has_value());
  ipc::cred::S3 keys{crypto::SecretBytes{'A', 'K', 'I', 'D', 'O', 'F', 'F', 'S', 'I', 'T', 'E', 'T',
                                         'E', 'S', 'T'},
                     crypto::SecretBytes{}};
  const std::string secret = "offsite/test+Secret";
  keys.secret_access_key.assign(secret.begin(), secret.end());
  ASSERT_TRUE(service().set_credentials(keys).has_value());
  std::uint32_t to_s3_copied = 0;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        auto r = service().run_pass();
        if (r) to_s3_copied += r->summary.copied;
        return to_s3_copied == static_cast<std::uint32_t>(kMessages);
      },
      60s));

  ASSERT_TRUE(service().configure(webdav_form(apache.url())).has_value());

  // Without the password the first item fails and the pass stops exporting.
  std::map<std::string, std::string> wanted;
  for (int n = 0; n < kMessages; ++n) {
    wanted["Report " + std::to_string(n)] =
        "X-Archive-Direction [('notes.txt', 'line " + std::to_string(n) + "\\n')]";
  }
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        auto r = service().run_pass();
        return r && r->summary.failed > 0 &&
               r->summary.last_error == api::offsite::OffsiteOutcome::CredentialsMissing;
      },
      40s));
  EXPECT_TRUE(read_back(python, apache.root()).empty());
  EXPECT_EQ(service().view()->status.last_error, "credentials_missing");

  // With it, and Bob's clock past the failed item's back-off (at most 120 s), every message
  // arrives as the message Ada sent, attachment and all (passes repeat while Bob's mailbox still
  // fills).
  ipc::cred::Password password{crypto::SecretBytes{'p', 'a', 's', 's', ' ', 'w', 'o', 'r', 'd'}};
  ASSERT_TRUE(service().set_credentials(password).has_value());
  bob_clock_->advance_millis(121'000);
  std::map<std::string, std::string> got;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        (void)service().run_pass();
        got = read_back(python, apache.root());
        return got.size() == wanted.size();
      },
      60s))
      << got.size() << " of " << wanted.size();
  for (const auto& [subject, line] : got) EXPECT_EQ(line, wanted[subject]) << subject;
  // Every message is in s3rver too, under the same path below the prefix, read back by
  // @aws-sdk/client-s3 (each export draws its own MIME boundary, whose hexadecimal counter may
  // be a few digits longer, so the sizes agree within a few bytes and the bytes differ there).
  std::size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(apache.root())) {
    if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
    const std::string key = "mail/" + fs::relative(e.path(), apache.root()).generic_string();
    const std::string line = s3rver.get(key);
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << key << ": " << line;
    ASSERT_NE(line.substr(0, space), "error") << key << ": " << line;
    const long long size = std::atoll(line.c_str());
    const auto local = static_cast<long long>(fs::file_size(e.path()));
    EXPECT_LE(std::llabs(size - local), 16) << key << ": " << line;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<std::size_t>(kMessages));
  s3rver.stop();
  const auto view = service().view().value();
  // The copies at the destination in use now: those made at s3rver before are not counted.
  EXPECT_EQ(view.status.archived, static_cast<std::uint32_t>(kMessages));
  EXPECT_EQ(view.status.last_error, std::nullopt);

  // The pass thread's loop on a shortened period copies a message received since the last pass.
  // It starts once Bob holds the attachment's content too: a copy made before the content
  // arrives is made again whole (the next test), which would count one copy more below.
  ada_sends("Late news", "late\n");
  ASSERT_TRUE(vantrel::testing::eventually(
      [] { return bob_complete() == static_cast<std::size_t>(kMessages + 1); }, 60s));
  Slot slot{std::make_shared<SessionCell>()};
  slot.cell->set(slot_);
  std::jthread loop([&slot](std::stop_token stop) {
    offsite_archive_loop([&slot] { return &slot; }, 200ms, stop);
  });
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return read_back(python, apache.root()).contains("Late news"); }, 60s));
  loop.request_stop();
  loop.join();

  // Sealed to the organisation's archive key: a new target, so every message is copied again as
  // ".eml.sealed", each opening with the archive node's keys as the message that was sent.
  std::array<std::uint8_t, 32> x_secret{};
  x_secret.fill(0x42);
  const crypto::KemKeyPair kem = crypto::kem_keypair_from_seed(std::array<std::uint8_t, 64>{9});
  {
    proto::ArchiveNodeCard card;
    card.node.identity_key.bytes.fill(3);
    card.x25519_key.bytes = crypto::x25519_public_key(x_secret);
    card.kem_key = kem.public_key();
    proto::PolicyDocument policy;
    policy.archive.node = card;
    std::lock_guard lock(bob_->org_state->policy_mutex);
    bob_->org_state->document = policy;
  }
  ipc::OffsiteForm sealed = webdav_form(apache.url());
  sealed.encrypt = true;
  sealed.path_template = "sealed/{folder}";
  ASSERT_TRUE(service().configure(sealed).has_value());
  auto resealed = service().run_pass();
  ASSERT_TRUE(resealed.has_value());
  EXPECT_EQ(resealed->summary.copied, static_cast<std::uint32_t>(kMessages + 1));
  std::size_t opened = 0;
  for (const auto& e : fs::recursive_directory_iterator(apache.root() / "sealed")) {
    if (!e.is_regular_file() || !e.path().string().ends_with(".eml.sealed")) continue;
    std::ifstream f(e.path(), std::ios::binary);
    const proto::Bytes raw{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto copy = proto::decode_versioned<proto::SealedOffsiteCopy>(raw);
    ASSERT_TRUE(copy.has_value()) << e.path();
    auto ad = proto::offsite_copy_ad(copy->source_id, copy->key_id, copy->name, copy->sealed_at);
    ASSERT_TRUE(ad.has_value());
    crypto::HybridSealedBox box{copy->ephemeral_key, copy->kem_ciphertext, copy->nonce,
                                copy->ciphertext};
    auto eml = crypto::hybrid_open(crypto::SealKind::Archive, x_secret, kem, *ad, box);
    ASSERT_TRUE(eml.has_value()) << e.path();
    const std::string text(eml->begin(), eml->end());
    EXPECT_TRUE(text.starts_with("X-Archive-Direction: received\r\n")) << e.path();
    EXPECT_NE(text.find("Subject: "), std::string::npos) << e.path();
    ++opened;
  }
  EXPECT_EQ(opened, static_cast<std::size_t>(kMessages + 1));

  // Local clean-up: two days after the copies were stored, a configuration that keeps local mail
  // one day deletes every copied message from Bob's device, through the session's deletion.
  ipc::OffsiteForm keep_one_day = sealed;
  keep_one_day.delete_local_after_days = 1;
  ASSERT_TRUE(service().configure(keep_one_day).has_value());
  bob_clock_->advance_millis(2 * 86'400'000);
  auto cleaned = service().run_pass();
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->summary.deleted, static_cast<std::uint32_t>(kMessages + 1));
  EXPECT_EQ(service().view()->status.deleted_total, static_cast<std::uint64_t>(kMessages + 1));
  // The deleted messages' records go with them on the next pass, which deletes nothing more.
  auto after = service().run_pass();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->summary.deleted, 0u);
  // Their copies stay at the destination; they are counted as deleted, no longer as messages
  // of this mailbox held there.
  EXPECT_EQ(service().view()->status.archived, 0u);
}

// A message copied while its attachment's content is not here yet is archived with the
// attachment omitted; once the content lands, the next pass replaces that copy with the whole
// message, and passes with nothing changed copy nothing again. Bob's copy of the chunk is taken
// out of his store and put back, so the content lands when the test says.
TEST_F(OffsiteBackupE2e, ContentLandingAfterACopyBringsTheWholeMessage) {
  VANTREL_PYTHON_WITH(python, "email");
  const auto id = bob_receives("Held back", "held back\n", "notes.txt", "text/plain");
  ASSERT_TRUE(id.has_value());

  // The attachment's one chunk, taken out of Bob's store.
  struct Taken {
    store::ItemId item;
    mail::ChunkRecord record;
    crypto::SecretBytes bytes;
  };
  auto taken = on_bob<Taken>([&](mail::MailState& state,
                                 store::Store& store) -> std::expected<Taken, mail::DeliveryError> {
    auto record = mail::load_message_record(state.mailbox, store, *id);
    if (!record || !record->has_value() || (*record)->attachment_items.items().size() != 1)
      return std::unexpected(mail::DeliveryError::storage(store::StoreError::malformed("record")));
    const store::ItemId item{(*record)->attachment_items.items()[0]};
    auto chunk = mail::read_chunk(store, item, 0);
    if (!chunk || !chunk->has_value())
      return std::unexpected(mail::DeliveryError::storage(store::StoreError::malformed("chunk")));
    auto gone = store::store_delete_row(store, mail::tables::kAttachmentChunk.name,
                                        mail::chunk_row_id(item, 0));
    if (!gone || !*gone)
      return std::unexpected(mail::DeliveryError::storage(store::StoreError::malformed("row")));
    return Taken{item, (*chunk)->record, std::move((*chunk)->bytes)};
  });
  ASSERT_TRUE(taken.has_value());
  ASSERT_FALSE(api::session_mail_source(*bob_)->attachment_bytes(*id, 0).has_value());

  // Inside the world's own folder, so no other test program running at the same time shares it.
  const fs::path root = world_->dir("offsite-late-content");
  fs::remove_all(root);
  fs::create_directories(root);
  ipc::OffsiteForm form = webdav_form("");
  form.destination = ipc::dest::Folder{root.string()};
  form.path_template = "{folder}";
  ASSERT_TRUE(service().configure(form).has_value());
  const auto pass = [] {
    auto r = service().run_pass();
    EXPECT_TRUE(r.has_value());
    return r ? r->summary.copied : 0u;
  };
  const auto emls = [&root] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      n += e.is_regular_file() && e.path().extension() == ".eml";
    return n;
  };

  EXPECT_GE(pass(), 1u);
  EXPECT_EQ(read_back(python, root)["Held back"], "X-Archive-Direction []");
  // Nothing changed: the copy without the attachment is not made again.
  EXPECT_EQ(pass(), 0u);

  // The content lands: the next pass copies the message whole, in place of the copy without it.
  ASSERT_TRUE(on_bob<std::monostate>([&](mail::MailState&, store::Store& store)
                                         -> std::expected<std::monostate, mail::DeliveryError> {
    auto put =
        mail::store_attachment_chunk(store, taken->item, 0, taken->record.digest, taken->bytes);
    if (!put) return std::unexpected(mail::DeliveryError::storage(std::move(put.error())));
    return std::monostate{};
  }));
  const std::size_t files = emls();
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_back(python, root)["Held back"],
            "X-Archive-Direction [('notes.txt', 'held back\\n')]");
  EXPECT_EQ(emls(), files);
  EXPECT_EQ(pass(), 0u);
  fs::remove_all(root);
}

// The browser of an Entra sign-in played by the authorization server's peer: it follows the
// authorize address to the loopback listener, on a thread of its own, as a browser would while
// the command waits.
class ProviderBrowser final : public host::Opener {
 public:
  explicit ProviderBrowser(std::function<std::string(const std::string&)> ask)
      : ask_(std::move(ask)) {}
  std::expected<void, host::OpenError> open_url(std::string_view url) override {
    opened.emplace_back(url);
    followed = std::async(std::launch::async,
                          [this, line = "follow " + std::string(url)] { return ask_(line); });
    return {};
  }
  std::expected<void, host::OpenError> open_path(std::string_view) override {
    return std::unexpected(host::OpenError{});
  }
  std::vector<std::string> opened;
  std::future<std::string> followed;  // the peer's answer: "<status> <code seen>"

 private:
  std::function<std::string(const std::string&)> ask_;
};

// A OneDrive destination through the commands: configured with the Microsoft endpoints at
// oidc-provider (in Entra ID's place, on 127.0.0.1) and the Graph drive double, signed in with
// the browser following the authorize address to the loopback listener on the port the sign-in
// chose, the refresh token stored; then "copy now" refreshes its own access token at the provider
// and copies a message Bob received to the drive, which takes exactly the tokens the provider
// issued. The copy read back from the drive is the message Ada sent, its attachment byte for byte.
TEST_F(OffsiteBackupE2e, SignedInAtTheProviderCopiesToTheGraphDrive) {
  VANTREL_PYTHON_WITH(python, "email");
  const fs::path idp_dir =
      fs::path(vantrel::testing::beside_test(VANTREL_SOURCE_DIR)) / "tests" / "sso-idp";
  if (auto why = vantrel::testing::NodeStoragePeer::missing_entra(idp_dir)) {
    if (vantrel::testing::in_ci()) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  // The authority on HTTPS (the sign-in opens only an https address), with a certificate of the
  // test's own CA for 127.0.0.1. The client is registered with the loopback redirect without a
  // port: a native client's loopback redirect is taken on any port, as the listener's is chosen
  // at sign-in.
  vantrel::testing::TestCa ca;
  const auto leaf = ca.issue({}, {"127.0.0.1"});
  const fs::path pems =
      fs::path(::testing::TempDir()) / ("offsite-entra-tls-" + std::to_string(::getpid()));
  fs::create_directories(pems);
  const vantrel::testing::NodeStoragePeer::TlsFiles tls{pems / "cert.pem", pems / "key.pem",
                                                        pems / "ca.pem"};
  for (const auto& [file, pem] :
       {std::pair{tls.cert, leaf.cert_pem}, std::pair{tls.key, leaf.key_pem},
        std::pair{tls.ca, ca.root_pem()}})
    std::ofstream(file, std::ios::binary) << pem;
  vantrel::testing::NodeStoragePeer idp;
  ASSERT_EQ(idp.start_entra(idp_dir, "tenant-1", "client-1", "http://localhost/sso/oidc",
                            {"https://graph.microsoft.com/Files.ReadWrite.All",
                             "https://graph.microsoft.com/Sites.ReadWrite.All"},
                            tls),
            std::nullopt);
  fs::remove_all(pems);  // read by the provider as it started
  // The peer is asked by the browser's thread, the double's server thread and the test, one
  // request at a time.
  std::mutex asking;
  const auto ask = [&idp, &asking](const std::string& line) {
    std::lock_guard lock(asking);
    return idp.ask(line);
  };
  const auto issued = [&ask] {
    std::vector<std::string> out;
    std::istringstream in(ask("issued"));
    for (std::string t; in >> t;) out.push_back(t);
    return out;
  };
  vantrel::testing::GraphDriveDouble graph;
  graph.accept_tokens_issued_by(issued);

  std::string attachment(40'000, '\0');
  for (std::size_t i = 0; i < attachment.size(); ++i)
    attachment[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  const auto id = bob_receives("To the drive", attachment, "scan.bin", "application/octet-stream");
  ASSERT_TRUE(id.has_value());

  // Bob's session with its offsite service at these endpoints, reached through the commands.
  auto app = api::slot_current(*slot_);
  struct Restore {
    std::shared_ptr<api::AppSession> app;
    std::shared_ptr<api::offsite::OffsiteService> previous;
    ~Restore() { app->offsite = std::move(previous); }
  } restore{app, app->offsite};
  api::offsite::OffsiteEndpoints endpoints;
  endpoints.graph_root = graph.root();
  endpoints.entra_authority = "https://127.0.0.1:" + std::to_string(idp.port());
  endpoints.net.trust = net::TlsTrust::with_test_ca(ca.root_pem());
  app->offsite = api::offsite::session_offsite_new(*app, {*credentials_, false}, endpoints);
  rt::Runtime runtime{rt::workers(2)};
  rt::Handle::EnterGuard entered{runtime.handle().enter()};
  auto cell = std::make_shared<SessionCell>();
  cell->set(slot_);
  auto states = std::make_shared<StateRegistry>();
  states->add(std::make_shared<Slot>(Slot{cell}));
  auto mail = std::make_shared<Mail>(cell);
  auto browser = std::make_shared<ProviderBrowser>(ask);
  mail->opener = browser;
  states->add(mail);
  CommandRegistry registry;
  add_offsite_commands(registry);
  testing::Answers answers;
  const auto call = [&](const std::string& command, const std::string& body) {
    return testing::invoke_and_wait(registry, answers,
                                    testing::json_invocation(answers, command, body, states));
  };

  const std::string saved = call(
      "offsite_configure",
      R"({"form":{"enabled":true,"destination":{"kind":"onedrive","folder":"Mail"},)"
      R"("entra":{"tenant":"tenant-1","clientId":"client-1"},"rules":[{"select":{"kind":"all"},)"
      R"("sent":true,"received":true,"attachments":true}],"pathTemplate":"{folder}",)"
      R"("metadataSidecar":false,"deleteLocalAfterDays":null,"includeExisting":true}})");
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  EXPECT_NE(saved.find("\"credential\":\"entra\",\"credentialSaved\":false"), std::string::npos)
      << saved;
  // Without the sign-in (no refresh token stored) the pass fails with "auth" and nothing reaches
  // the drive.
  const std::string unsigned_run = call("offsite_run_now", "{}");
  EXPECT_NE(unsigned_run.find("\"lastError\":\"auth\""), std::string::npos) << unsigned_run;
  EXPECT_TRUE(graph.paths("me").empty());

  const std::string signed_in = call("offsite_sign_in", "{}");
  ASSERT_EQ(browser->opened.size(), 1u);
  // The listener answered the redirect with the code on it.
  const std::string followed = browser->followed.get();
  EXPECT_EQ(followed, "200 1");
  ASSERT_TRUE(signed_in.starts_with("ok:")) << signed_in;
  EXPECT_NE(signed_in.find("\"credential\":\"entra\",\"credentialSaved\":true"), std::string::npos)
      << signed_in;
  EXPECT_TRUE(browser->opened[0].starts_with(endpoints.entra_authority +
                                             "/tenant-1/oauth2/v2.0/authorize?"))
      << browser->opened[0];
  const std::string key = app->offsite->entra_key();
  const auto stored = [&] {
    auto got = (*credentials_)->get(key);
    return got && *got ? std::string((**got).begin(), (**got).end()) : std::string();
  };
  const std::string first_refresh = stored();
  ASSERT_FALSE(first_refresh.empty());
  const std::size_t issued_at_sign_in = issued().size();

  // Bob's clock moved past the back-off of the copies that failed without credentials.
  bob_clock_->advance_millis(121'000);
  const std::string ran = call("offsite_run_now", "{}");
  ASSERT_TRUE(ran.starts_with("ok:")) << ran;
  EXPECT_NE(ran.find("\"lastError\":null"), std::string::npos) << ran;
  // The pass signed its requests with an access token of its own refresh, which rotated the
  // stored refresh token.
  EXPECT_GT(issued().size(), issued_at_sign_in);
  EXPECT_NE(stored(), first_refresh);
  EXPECT_FALSE(stored().empty());

  std::optional<vantrel::testing::ByteString> copy;
  for (const auto& path : graph.paths("me")) {
    if (path.starts_with("/Mail/") && path.ends_with(proto::id16_to_hex(*id) + ".eml"))
      copy = graph.file("me", path);
  }
  ASSERT_TRUE(copy.has_value()) << graph.paths("me").size() << " files on the drive";
  const char* script = R"(import sys, email, email.policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print(m['Subject'])
print(m.get_body(('html',)).get_content().strip())
for p in m.iter_attachments():
    print(p.get_filename(), p.get_content_type(), p.get_content().hex())
)";
  const auto r = vantrel::testing::run_python_script(
      python, script, std::string_view(reinterpret_cast<const char*>(copy->data()), copy->size()));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string hex = vantrel::testing::to_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(attachment.data()), attachment.size()));
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"To the drive", "<p>The text of To the drive.</p>",
                                                 "scan.bin application/octet-stream " + hex}));
}

}  // namespace
}  // namespace vantrel::shell
