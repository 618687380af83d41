// The offsite service's operations on a real store: the view, configure under the policy's
// limits, credentials in the process's credential store, the probe file at a local folder and at
// Apache's WebDAV server, and passes whose mailbox the test owns.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offsite_test_support.hpp"
#include "vantrel/api/offsite/offsite_service.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/offsite_peers.hpp"
#include "vantrel/testing/store_fixture.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api::offsite {
namespace service_tests {
namespace {

namespace fs = std::filesystem;
using proto::ErrorKind;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kOwner = "bob.abcd-efgh-jkmn";

crypto::SecretBytes secret(std::string_view s) { return crypto::SecretBytes(s.begin(), s.end()); }

proto::Id16 id_of(unsigned n) {
  proto::Id16 id{};
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

class OffsiteServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    out_ = dir_ / "copies";
    fs::create_directories(out_);
    OffsiteServiceParts parts(runtime_.handle());
    parts.owner = std::string(kOwner);
    parts.run_store = [this](const PassSources::StoreBody& body) -> PassAnswer<void> {
      if (fail_store_) return std::unexpected(ErrorKind::StorageFailed);
      if (auto r = body(*store_); !r) return std::unexpected(ErrorKind::StorageFailed);
      return {};
    };
    parts.clock = clock_;
    parts.credentials = {credentials_, false};
    parts.mail.messages = [this](const OffsitePlan&) {
      if (auto hook = std::exchange(on_messages_, nullptr)) hook();
      std::vector<QueueCandidate> out;
      for (const auto& [id, m] : mailbox_) out.push_back({id, m.source.date, m.selection, 1});
      return out;
    };
    parts.mail.read_message = [this](const proto::Id16& id,
                                     const OffsitePlan&) -> PassSources::Read {
      auto found = mailbox_.find(id);
      if (found == mailbox_.end()) return std::nullopt;
      return found->second;
    };
    service_ = std::make_shared<OffsiteService>(std::move(parts));
    service_->set_policy_source([this] { return policy_; });
    service_->set_org_name_source([this] { return org_name_; });
  }

  void add_message(unsigned n) {
    ExportInput in;
    in.source.item_id = id_of(n);
    in.source.date = kNow - 3'600;
    in.source.folder = "Inbox";
    in.source.from = {"Ann", "ann.0123-4567-89ab"};
    in.source.subject = "message " + std::to_string(n);
    in.source.text = "body\n";
    in.owner = std::string(kOwner);
    in.selection = Selection::WithAttachments;
    in.revision = 1;
    mailbox_[id_of(n)] = in;
  }

  ipc::OffsiteForm folder_form() const {
    ipc::OffsiteForm f;
    f.enabled = true;
    f.destination = ipc::dest::Folder{out_.string()};
    f.rules.push_back({ipc::select::All{}, true, true, true});
    f.path_template = "{year}/{folder}";
    f.include_existing = true;
    return f;
  }
  static ipc::OffsiteForm webdav_form(const std::string& url) {
    ipc::OffsiteForm f;
    f.enabled = false;
    f.destination = ipc::dest::WebDav{url, "archiver"};
    f.rules.push_back({ipc::select::All{}, true, true, true});
    f.path_template = "{year}";
    return f;
  }

  rt::Runtime runtime_{rt::workers(2)};
  std::shared_ptr<proto::ManualClock> clock_ = std::make_shared<proto::ManualClock>(kNow * 1000);
  std::shared_ptr<platform::CredentialStore> credentials_ = platform::new_memory_credential_store();
  std::shared_ptr<OffsiteService> service_;
  fs::path out_;
  std::optional<proto::PolicyDocument> policy_;
  std::optional<std::string> org_name_;
  std::map<proto::Id16, ExportInput> mailbox_;
  bool fail_store_ = false;
  std::function<void()> on_messages_;  // run once, by the next pass that lists the mailbox
};

TEST_F(OffsiteServiceTest, TheViewOfAnAccountThatNeverConfiguredCopies) {
  auto view = service_->view();
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->managed_by.has_value());
  EXPECT_TRUE(view->user_may_configure);
  EXPECT_FALSE(view->form.enabled);
  EXPECT_FALSE(view->form.destination.has_value());
  EXPECT_EQ(view->form.path_template, "{year}/{month}/{folder}");
  EXPECT_EQ(view->credential, ipc::CredentialKind::None);
  EXPECT_TRUE(view->credential_saved);
  EXPECT_FALSE(view->keychain);
  EXPECT_FALSE(view->encryption_available);
  EXPECT_EQ(view->status, ipc::OffsiteRunStatus{});

  fail_store_ = true;
  EXPECT_EQ(service_->view().error(), ErrorKind::StorageFailed);
}

// Configure under each policy; a refused form stores nothing.
TEST_F(OffsiteServiceTest, ConfigureKeepsToThePolicy) {
  auto saved = service_->configure(folder_form());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->form.enabled);
  EXPECT_TRUE(saved->form.include_existing);
  EXPECT_TRUE(saved->status.active);
  EXPECT_EQ(saved->credential, ipc::CredentialKind::None);
  const auto stored = load_offsite_config(*store_).value();

  struct Case {
    const char* name;
    std::function<void(proto::PolicyDocument&)> policy;
    std::function<void(ipc::OffsiteForm&)> form;
    ErrorKind want;
  };
  const std::vector<Case> cases = {
      {"an organisation rule applies",
       [](proto::PolicyDocument& p) {
         proto::OffsitePolicy rule;
         rule.destination = proto::FolderDestination{};
         rule.settings = proto::default_offsite_config().settings;
         p.offsite.enforced = rule;
       },
       [](ipc::OffsiteForm& f) { f.enabled = false; }, ErrorKind::PolicyRestricted},
      {"members may not choose",
       [](proto::PolicyDocument& p) { p.offsite.users_may_configure = false; },
       [](ipc::OffsiteForm&) {}, ErrorKind::PolicyRestricted},
      {"sealing without an archive key", [](proto::PolicyDocument&) {},
       [](ipc::OffsiteForm& f) { f.encrypt = true; }, ErrorKind::InvalidSettings},
      {"a template that does not parse", [](proto::PolicyDocument&) {},
       [](ipc::OffsiteForm& f) { f.path_template = "{hour}"; }, ErrorKind::InvalidSettings},
      {"no rules while enabled", [](proto::PolicyDocument&) {},
       [](ipc::OffsiteForm& f) { f.rules.clear(); }, ErrorKind::InvalidSettings},
      {"a relative folder", [](proto::PolicyDocument&) {},
       [](ipc::OffsiteForm& f) { f.destination = ipc::dest::Folder{"backups/mail"}; },
       ErrorKind::InvalidSettings},
      {"a folder that is not there", [](proto::PolicyDocument&) {},
       [this](ipc::OffsiteForm& f) { f.destination = ipc::dest::Folder{(out_ / "gone").string()}; },
       ErrorKind::InvalidSettings},
      {"a file, not a folder", [](proto::PolicyDocument&) {},
       [this](ipc::OffsiteForm& f) {
         std::ofstream(out_ / "plain.txt") << "x";
         f.destination = ipc::dest::Folder{(out_ / "plain.txt").string()};
       },
       ErrorKind::InvalidSettings},
  };
  for (const auto& c : cases) {
    proto::PolicyDocument p;
    c.policy(p);
    policy_ = p;
    ipc::OffsiteForm f = folder_form();
    f.path_template = "{folder}";
    c.form(f);
    EXPECT_EQ(service_->configure(f).error(), c.want) << c.name;
    EXPECT_EQ(load_offsite_config(*store_).value(), stored) << c.name;
  }

  // Members who may not choose may still switch copies off.
  proto::PolicyDocument closed;
  closed.offsite.users_may_configure = false;
  policy_ = closed;
  ipc::OffsiteForm off = folder_form();
  off.enabled = false;
  auto switched_off = service_->configure(off);
  ASSERT_TRUE(switched_off.has_value());
  EXPECT_FALSE(switched_off->form.enabled);
  EXPECT_FALSE(switched_off->user_may_configure);
  EXPECT_FALSE(switched_off->status.active);
}

// Under the organisation's rule the view shows the rule's settings, read only, with its name.
TEST_F(OffsiteServiceTest, AManagedAccountSeesTheRule) {
  proto::PolicyDocument p;
  proto::OffsitePolicy rule;
  proto::WebDavDestination dav;
  dav.url = decltype(dav.url)::copy("https://dav.example.org/org").value();
  dav.username = decltype(dav.username)::copy("org").value();
  rule.destination = dav;
  rule.settings = proto::default_offsite_config().settings;
  p.offsite.enforced = rule;
  policy_ = p;
  org_name_ = "Example Ltd";
  auto view = service_->view();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->managed_by, "Example Ltd");
  EXPECT_FALSE(view->user_may_configure);
  EXPECT_TRUE(view->form.enabled);
  EXPECT_EQ(std::get<ipc::dest::WebDav>(*view->form.destination).url,
            "https://dav.example.org/org");
  EXPECT_EQ(view->credential, ipc::CredentialKind::Password);
  EXPECT_FALSE(view->credential_saved);
  EXPECT_TRUE(view->status.active);
}

// Credentials go in checked, show only as saved, are cleared, and each change drops the cached
// destination.
TEST_F(OffsiteServiceTest, CredentialsAreSavedShownAndCleared) {
  ASSERT_TRUE(service_->configure(webdav_form("https://dav.example.org/mail")).has_value());
  auto view = service_->view().value();
  EXPECT_EQ(view.credential, ipc::CredentialKind::Password);
  EXPECT_FALSE(view.credential_saved);

  EXPECT_EQ(service_->set_credentials(ipc::cred::Password{secret("")}).error(),
            ErrorKind::InvalidSettings);
  EXPECT_EQ(service_->set_credentials(ipc::cred::S3{secret("i\nd"), secret("x")}).error(),
            ErrorKind::InvalidSettings);
  auto saved = service_->set_credentials(ipc::cred::Password{secret(" pass word ")});
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->credential_saved);
  const auto stored =
      credentials_->get(destination_kind_name(kOwner, CredentialKind::WebDav)).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), " pass word ");

  auto cleared = service_->clear_credentials();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->credential_saved);
  EXPECT_FALSE(
      credentials_->get(destination_kind_name(kOwner, CredentialKind::WebDav)).value().has_value());
}

// The probe file: no plan is invalid_settings; a folder gets the probe text; against Apache a
// missing or wrong password is offsite_auth_failed and the right one writes the file.
TEST_F(OffsiteServiceTest, TestWritesTheProbeFile) {
  EXPECT_EQ(service_->test().error(), ErrorKind::InvalidSettings);
  ipc::OffsiteForm off = folder_form();
  off.enabled = false;  // tested before copies are switched on
  ASSERT_TRUE(service_->configure(off).has_value());
  ASSERT_TRUE(service_->test().has_value());
  const std::string probe = test_support::read_file(out_ / std::string(kWriteCheckPath));
  EXPECT_EQ(probe, "Write check for the offsite mail archive. Safe to delete.\r\n");

  testing::ApacheDav apache;
  if (auto reason = apache.start("archiver", "pass word")) {
    if (testing::in_ci()) FAIL() << *reason;
    GTEST_SKIP() << *reason;
  }
  ASSERT_TRUE(service_->configure(webdav_form(apache.url())).has_value());
  EXPECT_EQ(service_->test().error(), ErrorKind::OffsiteAuthFailed);  // none saved
  ASSERT_TRUE(service_->set_credentials(ipc::cred::Password{secret("wrong")}).has_value());
  EXPECT_EQ(service_->test().error(), ErrorKind::OffsiteAuthFailed);
  ASSERT_TRUE(service_->set_credentials(ipc::cred::Password{secret("pass word")}).has_value());
  ASSERT_TRUE(service_->test().has_value());
  EXPECT_EQ(test_support::read_file(apache.root() / std::string(kWriteCheckPath)), probe);
  apache.stop();
  EXPECT_EQ(service_->test().error(), ErrorKind::OffsiteUnreachable);
}

TEST(OffsiteOutcomeKinds, EachDestinationFailureHasItsKind) {
  const std::vector<std::pair<DestinationError, ErrorKind>> cases = {
      {DestinationError::Unreachable, ErrorKind::OffsiteUnreachable},
      {DestinationError::Busy, ErrorKind::OffsiteUnreachable},
      {DestinationError::Malformed, ErrorKind::OffsiteUnreachable},
      {DestinationError::Auth, ErrorKind::OffsiteAuthFailed},
      {DestinationError::Rejected, ErrorKind::OffsiteRejected},
      {DestinationError::TooLarge, ErrorKind::OffsiteRejected},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(offsite_outcome_error_kind(error), kind) << destination_error_text(error);
  }
}

// Passes through the service: the configured folder receives the copies, the view counts them,
// a second pass copies nothing, and a pass while another holds the guard is busy.
TEST_F(OffsiteServiceTest, PassesCopyAndTheViewCountsThem) {
  for (unsigned n = 1; n <= 3; ++n) add_message(n);
  auto idle = service_->run_pass();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->state, PassState::Idle);

  ASSERT_TRUE(service_->configure(folder_form()).has_value());
  auto done = service_->run_pass();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, PassState::Done);
  EXPECT_EQ(done->summary.copied, 3u);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out_)) {
    files += e.is_regular_file() && e.path().extension() == ".eml";
  }
  EXPECT_EQ(files, 3u);
  const auto view = service_->view().value();
  EXPECT_EQ(view.status.archived, 3u);
  EXPECT_EQ(view.status.last_run_at, kNow);
  EXPECT_EQ(view.status.last_success_at, kNow);
  EXPECT_EQ(view.status.queued, 0u);
  EXPECT_EQ(service_->cache().builds(), 1u);

  EXPECT_EQ(service_->run_pass()->summary.copied, 0u);
  // Another folder is another target: everything is copied again, into a destination built anew.
  ipc::OffsiteForm moved = folder_form();
  fs::create_directories(out_ / "second");
  moved.destination = ipc::dest::Folder{(out_ / "second").string()};
  ASSERT_TRUE(service_->configure(moved).has_value());
  EXPECT_EQ(service_->run_pass()->summary.copied, 3u);
  EXPECT_EQ(service_->cache().builds(), 2u);

  // A pass while another holds the guard answers busy at once.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  on_messages_ = [&] {
    entered.set_value();
    released.wait();
  };
  std::thread first([&] { (void)service_->run_pass(); });
  entered.get_future().wait();
  auto busy = service_->run_pass();
  release.set_value();
  first.join();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->state, PassState::Busy);
}

// The status against Apache's WebDAV on a 256 KiB disk, below a base folder that does not exist
// yet (it is made): a message larger than the disk is too_large (507), for the pass and, once the
// disk is full, for the test too; a pass that stored one copy and failed another is no success; a
// pass that tries nothing while a copy is backing off keeps its error; once the copy is made the
// error clears; copies made again at a new destination are counted once.
TEST_F(OffsiteServiceTest, TheStatusTellsWhatTheCopiesDid) {
  testing::ApacheDav apache;
  if (auto reason = apache.start("archiver", "pass word", 256 * 1024)) {
    if (testing::in_ci()) FAIL() << *reason;
    GTEST_SKIP() << *reason;
  }
  add_message(1);
  add_message(2);
  mailbox_[id_of(2)].source.text = std::string(1 << 20, 'x');
  ASSERT_TRUE(service_->configure(folder_form()).has_value());
  ASSERT_EQ(service_->run_pass()->summary.copied, 2u);
  EXPECT_EQ(service_->view()->status.archived, 2u);

  ipc::OffsiteForm dav = webdav_form(apache.url() + "/archive/mail");
  dav.enabled = true;
  dav.include_existing = true;
  ASSERT_TRUE(service_->configure(dav).has_value());
  ASSERT_TRUE(service_->set_credentials(ipc::cred::Password{secret("pass word")}).has_value());
  clock_->advance_millis(10'000);
  auto mixed = service_->run_pass();
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->summary.copied, 1u);
  EXPECT_EQ(mixed->summary.failed, 1u);
  EXPECT_EQ(mixed->summary.last_error, OffsiteOutcome::TooLarge);
  auto view = service_->view().value();
  EXPECT_EQ(view.status.last_run_at, kNow + 10);
  EXPECT_EQ(view.status.last_success_at, kNow);  // the folder's pass
  EXPECT_EQ(view.status.last_error, "too_large");
  EXPECT_EQ(view.status.archived, 1u);
  EXPECT_EQ(view.status.failing, 1u);
  std::vector<fs::path> copies;
  for (const auto& e : fs::recursive_directory_iterator(apache.root())) {
    if (e.is_regular_file() && e.path().extension() == ".eml") copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].lexically_relative(apache.root()).begin()->string(), "archive");

  // The disk filled to its last byte: the probe is refused as the pass's copy was.
  {
    std::ofstream filler(apache.root() / "filler", std::ios::binary);
    const std::string block(4096, '\0');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  EXPECT_EQ(service_->test().error(), ErrorKind::OffsiteRejected);
  EXPECT_EQ(offsite_outcome_error_kind(DestinationError::TooLarge), ErrorKind::OffsiteRejected);

  // Nothing due (the failed copy waits at least 60 s): the error stays.
  clock_->advance_millis(10'000);
  auto quiet = service_->run_pass();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->summary.copied + quiet->summary.failed, 0u);
  view = service_->view().value();
  EXPECT_EQ(view.status.last_run_at, kNow + 20);
  EXPECT_EQ(view.status.last_error, "too_large");
  EXPECT_EQ(view.status.last_success_at, kNow);

  // Room again and a message that fits: past its back-off the copy is made, the error clears.
  fs::remove(apache.root() / "filler");
  mailbox_[id_of(2)].source.text = "body\n";
  clock_->advance_millis(121'000);
  auto retried = service_->run_pass();
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->summary.copied, 1u);
  EXPECT_EQ(retried->summary.failed, 0u);
  view = service_->view().value();
  EXPECT_EQ(view.status.last_success_at, kNow + 141);
  EXPECT_EQ(view.status.last_error, std::nullopt);
  EXPECT_EQ(view.status.archived, 2u);
  EXPECT_EQ(view.status.failing, 0u);
  ASSERT_TRUE(service_->test().has_value());
}

}  // namespace
}  // namespace service_tests
}  // namespace vantrel::api::offsite
