// Whole passes on a real store, copying into a local folder; the mailbox is a list of messages
// the test owns.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/api/offsite/folder_destination.hpp"
#include "vantrel/api/offsite/offsite_run.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::offsite {
namespace run_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kOwner = "bob.abcd-efgh-jkmn";

// High byte first, so comparing ids byte by byte follows n: 250 becomes 0, 250 and 999 becomes 3,
// 231. n must stay below 65,536 to remain unique.
proto::Id16 id_of(unsigned n) {
  proto::Id16 id{};
  id[0] = static_cast<std::uint8_t>(n >> 8);
  id[1] = static_cast<std::uint8_t>(n);
  return id;
}

// The callbacks in sources_ capture the fixture and read its members when called, so a test steers
// the next pass by changing now_, mailbox_, open_error_ or fail_store_ between passes, without
// rebuilding anything.
class OffsitePass : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    out_ = dir_ / "copies";
    fs::create_directories(out_);
    sources_.owner = std::string(kOwner);
    // Counts the job before it can fail, so store_jobs_ at 0 proves that the pass never asked for
    // the store. Any error from the body is reported as StorageFailed.
    sources_.run_store = [this](const PassSources::StoreBody& body) -> PassAnswer<void> {
      ++store_jobs_;
      if (fail_store_) return std::unexpected(proto::ErrorKind::StorageFailed);
      if (auto r = body(*store_); !r) return std::unexpected(proto::ErrorKind::StorageFailed);
      return {};
    };
    sources_.policy = [this] { return policy_; };
    sources_.now = [this] { return now_; };
    sources_.random = [this] { return rng_(); };
    // Ignores the plan and offers every message, so the since limit and the cap of 200 have to
    // come from the pass itself.
    sources_.messages = [this](const OffsitePlan&) {
      std::vector<QueueCandidate> out;
      for (const auto& [id, m] : mailbox_) {
        out.push_back({id, m.source.date, m.selection, m.revision});
      }
      return out;
    };
    // A message missing from the map is answered with nullopt, not an error.
    sources_.read_message = [this](const proto::Id16& id, const OffsitePlan&) -> PassSources::Read {
      const auto found = mailbox_.find(id);
      if (found == mailbox_.end()) return std::nullopt;
      return found->second;
    };
    // Counts before the error check, so failed attempts show in opened_ as well.
    sources_.open_destination = [this](const OffsitePlan&, const proto::Digest32&)
        -> std::expected<std::shared_ptr<Destination>, DestinationError> {
      ++opened_;
      if (open_error_) return std::unexpected(*open_error_);
      return std::make_shared<FolderDestination>(out_);
    };
  }

  // Calling it again with the same n replaces the message and sets its revision back to 1.
  void add_message(unsigned n, std::uint64_t date = kNow - 86'400) {
    ExportInput in;
    in.source.item_id = id_of(n);
    in.source.date = date;
    in.source.folder = "Inbox";
    in.source.from = {"Ann", "ann.0123-4567-89ab"};
    in.source.subject = "message " + std::to_string(n);
    in.source.text = "body\n";
    in.owner = std::string(kOwner);
    in.selection = Selection::WithAttachments;
    in.revision = 1;
    mailbox_[id_of(n)] = in;
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test carries on.
  void configure(proto::OffsiteConfig config) {
    ASSERT_TRUE(save_offsite_config(*store_, config).has_value());
  }
  // Needs out_, so it can be called only after SetUp has run.
  proto::OffsiteConfig enabled_config() {
    proto::OffsiteConfig c = proto::default_offsite_config();
    c.enabled = true;
    proto::FolderDestination folder;
    folder.path = decltype(folder.path)::copy(out_.string()).value();
    c.destination = folder;
    return c;
  }
  // Returns an empty result after a failure so the test can go on. A test that expects an error
  // must call offsite_run_pass itself.
  PassResult pass() {
    auto r = offsite_run_pass(sources_, runtime_.handle(), guard_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : PassResult{};
  }
  std::size_t files() {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(out_)) n += e.is_regular_file();
    return n;
  }
  proto::OffsiteStatus status() { return load_offsite_status(*store_).value(); }

  rt::Runtime runtime_{rt::workers(2)};
  PassSources sources_;
  std::mutex guard_;
  fs::path out_;
  proto::PolicyDocument policy_;
  std::uint64_t now_ = kNow;
  std::mt19937_64 rng_{3};
  std::map<proto::Id16, ExportInput> mailbox_;
  std::optional<DestinationError> open_error_;
  bool fail_store_ = false;
  unsigned store_jobs_ = 0;
  unsigned opened_ = 0;
};

TEST_F(OffsitePass, BusyWhileAnotherPassRunsAndIdleWithoutAPlan) {
  add_message(1);
  {
    // Another thread holds the guard as a running pass does.
    std::promise<void> locked;
    std::promise<void> release;
    // A separate thread is needed because trying to lock a std::mutex the same thread already owns
    // is undefined. The locked promise makes sure the guard is held before the pass starts.
    std::thread other([&] {
      std::lock_guard held(guard_);
      locked.set_value();
      release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_EQ(pass().state, PassState::Busy);
    EXPECT_EQ(store_jobs_, 0u);
    // Must come before join, or the other thread would wait forever while holding the guard.
    release.set_value();
    other.join();
  }
  // Disabled: idle, and no status is written.
  EXPECT_EQ(pass().state, PassState::Idle);
  EXPECT_FALSE(status().last_run_at.has_value());
  EXPECT_EQ(files(), 0u);

  // Sealing asked for without an archive key: idle, and the status says why.
  proto::OffsiteConfig sealed = enabled_config();
  sealed.settings.encrypt = true;
  configure(sealed);
  EXPECT_EQ(pass().state, PassState::Idle);
  EXPECT_EQ(status().last_run_at, kNow);
  EXPECT_EQ(status().last_error->view(), "encryption_unavailable");
  EXPECT_EQ(files(), 0u);
}

TEST_F(OffsitePass, CopiesQueuesAgainOnChangeAndDropsVanishedRecords) {
  configure(enabled_config());
  for (unsigned n = 1; n <= 3; ++n) add_message(n);
  auto first = pass();
  ASSERT_EQ(first.state, PassState::Done);
  EXPECT_EQ(first.summary.copied, 3u);
  EXPECT_EQ(files(), 3u);
  EXPECT_EQ(opened_, 1u);  // one destination for the whole pass
  auto st = status();
  EXPECT_EQ(st.last_success_at, kNow);
  EXPECT_EQ(st.archived_total, 3u);
  EXPECT_EQ(st.stored, 3u);
  EXPECT_EQ(st.queued, 0u);

  // Nothing changed: nothing copied. A new revision copies that message again.
  now_ += 300;
  EXPECT_EQ(pass().summary.copied, 0u);
  // One message changes and another vanishes before the same pass, so that pass has to copy the
  // first and drop the record of the second.
  mailbox_[id_of(2)].revision = 2;
  mailbox_.erase(id_of(3));
  now_ += 300;
  auto third = pass();
  EXPECT_EQ(third.summary.copied, 1u);
  const auto records = load_offsite_items(*store_).value();
  ASSERT_EQ(records.size(), 2u);  // the vanished message's record is gone
  EXPECT_EQ(std::get<proto::OffsiteStored>(records[1].second.state).revision, 2u);
  // The total counts copies made, 3 and then 1, and does not fall when a record is dropped.
  EXPECT_EQ(status().archived_total, 4u);
}

TEST_F(OffsitePass, AtMost200AndOnlyFromSince) {
  proto::OffsiteConfig c = enabled_config();
  c.since = kNow - 10 * 86'400;
  configure(c);
  for (unsigned n = 1; n <= 250; ++n) add_message(n);
  add_message(999, kNow - 11 * 86'400);  // before since
  auto first = pass();
  EXPECT_EQ(first.summary.copied, 200u);
  // 250 eligible messages less the 200 copied; the one dated before since is not counted as
  // queued.
  EXPECT_EQ(status().queued, 50u);
  auto second = pass();
  EXPECT_EQ(second.summary.copied, 50u);
  EXPECT_EQ(files(), 250u);
  const auto records = load_offsite_items(*store_).value();
  EXPECT_EQ(records.size(), 250u);
  EXPECT_EQ(status().stored, 250u);
}

TEST_F(OffsitePass, MissingCredentialsStopTheExports) {
  configure(enabled_config());
  for (unsigned n = 1; n <= 4; ++n) add_message(n);
  open_error_ = DestinationError::Auth;
  auto r = pass();
  // Four messages are due, but the pass stops after the first refusal, so one failure and one
  // opening are recorded instead of four.
  EXPECT_EQ(r.summary.failed, 1u);
  EXPECT_EQ(r.summary.copied, 0u);
  EXPECT_EQ(opened_, 1u);
  const auto st = status();
  EXPECT_EQ(st.last_error->view(), "credentials_missing");
  // The failed message still counts as queued, so it appears here and in failing.
  EXPECT_EQ(st.queued, 4u);
  EXPECT_EQ(st.failing, 1u);
  // The failed one waits at least 60 s; the others are still due at the next pass.
  open_error_.reset();
  // 30 seconds is less than the minimum wait, so only the three untried messages are copied; 120
  // more bring the failed one to 150 seconds, and it is copied too.
  now_ += 30;
  EXPECT_EQ(pass().summary.copied, 3u);
  now_ += 120;
  EXPECT_EQ(pass().summary.copied, 1u);
  EXPECT_FALSE(status().last_error.has_value());
}

TEST_F(OffsitePass, AFailedStoreJobEndsThePass) {
  configure(enabled_config());
  add_message(1);
  fail_store_ = true;
  // Called directly because pass() would report the expected error as a test failure.
  auto r = offsite_run_pass(sources_, runtime_.handle(), guard_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proto::ErrorKind::StorageFailed);
  fail_store_ = false;
  // The failed pass left no trace in the status. status() reads store_ directly, not through
  // run_store.
  EXPECT_FALSE(status().last_run_at.has_value());
  EXPECT_EQ(pass().summary.copied, 1u);  // the guard was released
}

}  // namespace
}  // namespace run_tests
}  // namespace vantrel::api::offsite
