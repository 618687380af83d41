#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

// The child reports what it did through a pipe, one fixed-size record per event, written after
// the event's transaction returned (or, for a deletion, also before it started).
enum class Event : std::uint8_t {
  Row = 1,
  Blob = 2,
  BlobContent = 3,
  DeleteStarted = 4,
  Deleted = 5
};
struct Report {
  Event event;
  std::uint8_t item[16];
  std::uint8_t id[16];
};

// A row's payload follows from its id, so the parent can check it without being told.
Bytes payload_for(const RowId& id) { return Bytes(40 + id[0], id[1]); }

void report(int fd, Event e, const ItemId& item, const proto::Id16& id = {}) {
  Report r{e, {}, {}};
  std::copy(item.bytes.begin(), item.bytes.end(), r.item);
  std::copy(id.begin(), id.end(), r.id);
  (void)!::write(fd, &r, sizeof r);
}

[[noreturn]] void child_work(const std::filesystem::path& dir, const crypto::Key32& master, int fd,
                             std::uint32_t seed) {
  auto opened = open_store(dir, master.view());
  if (!opened) ::_exit(3);
  Store& s = *opened;
  std::mt19937 rng(seed);
  std::vector<ItemId> live;
  for (;;) {
    const unsigned op = rng() % 6;
    if (op == 5 && !live.empty()) {
      // An epoch change.
      const std::size_t k = rng() % live.size();
      const ItemId victim = live[k];
      report(fd, Event::DeleteStarted, victim);
      const ItemId one[] = {victim};
      if (!delete_items(s, one)) ::_exit(4);
      report(fd, Event::Deleted, victim);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    std::vector<std::pair<ItemId, RowId>> rows;
    std::vector<std::pair<ItemId, BlobId>> blobs;
    auto done = store_transaction(s, [&](StoreTxn& txn) -> StoreResult<void> {
      ItemId item;
      if (live.empty() || op < 2) {
        auto created = txn_create_item(txn);
        if (!created) return std::unexpected(created.error());
        item = *created;
      } else {
        item = live[rng() % live.size()];
      }
      const unsigned n = 1 + rng() % 8;
      for (unsigned i = 0; i < n; ++i) {
        RowId id;
        for (auto& b : id) b = static_cast<std::uint8_t>(rng());
        if (auto r = txn_insert_row(txn, "crash", id, item, payload_for(id)); !r) return r;
        rows.emplace_back(item, id);
      }
      if (op == 4) {
        // The blob's bytes follow from its id too: the id is drawn inside txn_put_blob, so the
        // bytes name the first row and the parent learns both.
        auto blob = txn_put_blob(txn, item, payload_for(rows.front().second));
        if (!blob) return std::unexpected(blob.error());
        blobs.emplace_back(item, *blob);
      }
      return {};
    });
    if (!done) ::_exit(5);
    if (std::find(live.begin(), live.end(), rows.front().first) == live.end()) {
      live.push_back(rows.front().first);
    }
    for (const auto& [item, id] : rows) report(fd, Event::Row, item, id);
    for (const auto& [item, id] : blobs) {
      report(fd, Event::Blob, item, id);
      report(fd, Event::BlobContent, item, rows.front().second);
    }
  }
}

// About a second in an optimised build, several under the sanitizers: labelled slow.
class StoreCrashSlow : public StoreTest {};

TEST_F(StoreCrashSlow, KilledWritersNeverLoseCommittedRows) {
  std::mt19937 rng(20261219);
  std::map<RowId, ItemId> rows;                      // committed rows and their items
  std::map<BlobId, std::pair<ItemId, RowId>> blobs;  // item, and the row its bytes follow
  std::set<ItemId> deleted, maybe_deleted;
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      child_work(dir_, master_, fds[1], static_cast<std::uint32_t>(rng()));
    }
    ::close(fds[1]);

    // Kill after a random number of reported events plus a random spin, so the kill lands
    // anywhere: inside a transaction, in a commit, in an epoch change, between transactions.
    const unsigned target = rng() % 40;
    std::vector<Report> seen;
    Report r{};
    while (seen.size() < target && ::read(fds[0], &r, sizeof r) == sizeof r) seen.push_back(r);
    const auto spin_until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 3000);
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &r, sizeof r) == sizeof r) seen.push_back(r);
    ::close(fds[0]);

    std::optional<BlobId> last_blob;
    for (const auto& rep : seen) {
      ItemId item;
      std::copy(rep.item, rep.item + 16, item.bytes.begin());
      proto::Id16 id;
      std::copy(rep.id, rep.id + 16, id.begin());
      switch (rep.event) {
        case Event::Row:
          rows[id] = item;
          break;
        case Event::Blob:
          last_blob = id;
          break;
        case Event::BlobContent:
          if (last_blob) blobs[*last_blob] = {item, id};
          last_blob.reset();
          break;
        case Event::DeleteStarted:
          maybe_deleted.insert(item);
          break;
        case Event::Deleted:
          maybe_deleted.erase(item);
          deleted.insert(item);
          break;
      }
    }

    auto reopened = open_store(dir_, master_.view());
    ASSERT_TRUE(reopened.has_value())
        << "run " << run << ": " << store_error_message(reopened.error());
    Store& s = *reopened;
    for (auto it = rows.begin(); it != rows.end();) {
      auto got = store_get_row(s, "crash", it->first);
      ASSERT_TRUE(got.has_value()) << "run " << run << ": " << store_error_message(got.error());
      const bool gone =
          deleted.contains(it->second) || (maybe_deleted.contains(it->second) && !got->has_value());
      if (gone) {
        EXPECT_FALSE(got->has_value()) << "run " << run << ": a deleted item's row is back";
        it = rows.erase(it);
        continue;
      }
      ASSERT_TRUE(got->has_value()) << "run " << run << ": a committed row is lost";
      EXPECT_EQ(to_bytes((*got)->payload), payload_for(it->first));
      ++it;
    }
    // Rows whose commit was not reported yet must open too.
    auto ids = store_list_row_ids(s, "crash");
    ASSERT_TRUE(ids.has_value());
    for (const auto& id : *ids) {
      auto got = store_get_row(s, "crash", id);
      ASSERT_TRUE(got.has_value() && got->has_value()) << "run " << run;
      EXPECT_EQ(to_bytes((*got)->payload), payload_for(id));
    }
    for (auto it = blobs.begin(); it != blobs.end();) {
      auto got = store_get_blob(s, it->first);
      ASSERT_TRUE(got.has_value()) << "run " << run << ": " << store_error_message(got.error());
      const ItemId owner = it->second.first;
      if (deleted.contains(owner) || (maybe_deleted.contains(owner) && !got->has_value())) {
        EXPECT_FALSE(got->has_value()) << "run " << run << ": a deleted item's blob is back";
        it = blobs.erase(it);
        continue;
      }
      ASSERT_TRUE(got->has_value()) << "run " << run << ": a committed blob is lost";
      EXPECT_EQ(to_bytes(**got), payload_for(it->second.second));
      ++it;
    }
    // Settle the deletions whose outcome the kill hid.
    for (const auto& item : maybe_deleted) {
      if (!item_key(s, item)) deleted.insert(item);
    }
    maybe_deleted.clear();
    ASSERT_TRUE(close_store(s).has_value());
  }
  EXPECT_GT(rows.size(), 0u);
  EXPECT_GT(deleted.size(), 0u);
}

}  // namespace
}  // namespace vantrel::store::testing
