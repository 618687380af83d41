/*
 * Lets three replicas change their own data at random and then exchange ops until a round brings
 * nothing new, after which their items, folders, labels, rules and contacts must be equal.
 * `Changer` makes one change at a time through the ordinary mailbox calls and records it at once.
 * No ops pass between replicas while changes are made; the exchange afterwards shuffles them and
 * cuts them into random batches. One seeded generator drives both phases, so the order of its
 * draws is part of the scenario.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/contact_people.hpp"
#include "support/replica_fixture.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/mail/mailbox/trees.hpp"

namespace vantrel::mail {
namespace {

using testing::kSyncNow;
using testing::Replica;

// The `trust_all` call in the test names its replicas by index, so a change of this number has to
// be made there too.
constexpr std::size_t kReplicas = 3;
constexpr int kChanges = 300;

// The seeded random changes one replica makes to its own data, each recorded at once.
class Changer {
 public:
  // Keeps references only, so the replica, the generator and the people must outlive it. Sharing
  // the generator lets each new `Changer` go on with the sequence where the last one stopped.
  Changer(Replica& r, std::mt19937& rng, const std::vector<testing::Person>& people)
      : r_(r), rng_(rng), people_(people) {}

  // Makes one change and records it under `now`. Of ten equal draws, two flip a flag and one each
  // goes to the other kinds, with 9 falling to the removal.
  void one(std::uint64_t now) {
    switch (pick(10)) {
      case 0:
        add_item();
        break;
      case 1:
      case 2:
        on_item([&](proto::MailItem& i) {
          switch (pick(4)) {
            case 0:
              i.read = !i.read;
              break;
            case 1:
              i.starred = !i.starred;
              break;
            case 2:
              i.pinned = !i.pinned;
              break;
            default:
              i.kept = !i.kept;
          }
        });
        break;
      case 3:
        // Keeps the old folder as a real move does. The draw may give the folder the item is
        // already in.
        on_item([&](proto::MailItem& i) {
          i.previous_folder = i.folder;
          i.folder = pick_folder();
        });
        break;
      case 4:
        // Starts from no labels and takes each existing one with even odds, so a change can both
        // add and drop labels.
        on_item([&](proto::MailItem& i) {
          i.labels.clear();
          const auto& labels = r_.mail.mailbox.meta->labels;
          for (const auto& [id, l] : labels) {
            if (pick(2) == 0) i.labels.insert(id);
          }
        });
        break;
      case 5:
        on_item([&](proto::MailItem& i) {
          // The earliest snooze ends at `kSyncNow` + 501, still ahead of the `kSyncNow` + 310 at
          // which the ops are applied.
          i.snoozed_until = pick(2) == 0 ? std::nullopt : std::optional<std::uint64_t>(now + 500);
        });
        break;
      case 6:
        tree_change();
        break;
      case 7:
        rule_change();
        break;
      case 8:
        contact_change();
        break;
      default:
        remove_item();
    }
    r_.record(now);
  }

 private:
  // Gives 0 to n - 1, so `pick(4)` is 0, 1, 2 or 3. `n` must not be 0, as n - 1 would wrap to the
  // largest value; callers check for empty containers first.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Copies the ids out, so the caller can change or remove items without walking a shard that is
  // being altered. Shards may be null.
  std::vector<Id16> item_ids() {
    std::vector<Id16> out;
    for (const auto& shard : r_.mail.mailbox.shards) {
      if (!shard) continue;
      for (const auto& [id, item] : *shard) out.push_back(id);
    }
    return out;
  }

  void add_item() {
    Id16 id{};
    for (auto& b : id) b = static_cast<std::uint8_t>(pick(256));
    proto::MailItem item = testing::mail_item(id, kSyncNow - 1'000);
    item.sender = "someone@example.org";
    item.size = 100 + pick(1000);
    r_.add(item);
  }

  // With no item to change it adds one instead, so an early draw still leaves something to record.
  void on_item(const std::function<void(proto::MailItem&)>& f) {
    const auto ids = item_ids();
    if (ids.empty()) return add_item();
    r_.change(ids[pick(ids.size())], f);
  }

  void remove_item() {
    const auto ids = item_ids();
    if (ids.empty()) return;
    const Id16 id = ids[pick(ids.size())];
    // A failed assertion leaves only this function; `one` still goes on to record.
    ASSERT_TRUE(remove_messages(r_.mail.mailbox, r_.st(), std::span(&id, 1), kSyncNow).has_value());
  }

  // Takes a user folder about half the time when there is one, otherwise a system folder. The last
  // `pick(4)` has to match the length of `kSystem`.
  proto::FolderRef pick_folder() {
    const auto& folders = r_.mail.mailbox.meta->folders;
    if (!folders.empty() && pick(2) == 0) {
      auto it = folders.begin();
      std::advance(it, pick(folders.size()));
      return proto::FolderRef::user(it->first);
    }
    static constexpr std::uint32_t kSystem[] = {proto::FolderRef::kInbox,
                                                proto::FolderRef::kArchive,
                                                proto::FolderRef::kTrash, proto::FolderRef::kSpam};
    return proto::FolderRef::of(kSystem[pick(4)]);
  }

  // Creates, renames or deletes a folder or label. The results are dropped because a refused
  // change is allowed here, and a rename or delete with nothing to act on does nothing; the commit
  // at the end must succeed in each case.
  void tree_change() {
    Mailbox& m = r_.mail.mailbox;
    const std::string name = "node " + std::to_string(pick(1'000'000));
    const auto& meta = *m.meta;
    switch (pick(6)) {
      case 0:
        (void)create_top_folder(m, name, &r_.log());
        break;
      case 1:
        (void)create_label(m, name, std::optional<std::string>("#00aa00"), std::nullopt, &r_.log());
        break;
      case 2:
        if (!meta.folders.empty()) {
          (void)rename_folder(m, proto::FolderRef::user(meta.folders.begin()->first), name);
        }
        break;
      case 3:
        if (!meta.labels.empty()) {
          (void)rename_label(m, std::prev(meta.labels.end())->first, name, std::nullopt);
        }
        break;
      case 4:
        if (!meta.folders.empty()) {
          (void)delete_folder(m, proto::FolderRef::user(std::prev(meta.folders.end())->first),
                              FolderDeleteMode::MoveUp);
        }
        break;
      default:
        if (!meta.labels.empty()) (void)delete_label(m, meta.labels.begin()->first);
    }
    ASSERT_TRUE(mailbox_commit(m, r_.st(), kSyncNow).has_value());
  }

  void rule_change() {
    // Removes the first rule in one of three draws when there is one, otherwise adds a rule with
    // an age from 86'400 to 2'592'000. The `return` leaves only the lambda, so the commit still
    // follows.
    auto r = commit_retention_change(r_.mail.mailbox, r_.st(), kSyncNow, [&](Mailbox& m) {
      auto& rules = m.retention.record.rules;
      if (!rules.empty() && pick(3) == 0) {
        (void)remove_rule(m.retention, rules.begin()->first);
        return;
      }
      proto::RetentionRule rule;
      rule.older_than = 86'400 * (1 + pick(30));
      (void)add_rule(m.retention, rule);
    });
    ASSERT_TRUE(r.has_value());
  }

  void contact_change() {
    {
      // The inner block ends the write lock before `one` goes on to record.
      auto state = r_.contacts->state.write_blocking();
      // All replicas draw from the same few addresses, so they insert, replace and erase the same
      // contacts independently, and the merge has to settle which change holds.
      const std::string& address = people_[pick(people_.size())].text;
      if (state->contacts.contains(address) && pick(2) == 0) {
        state->contacts.erase(address);
      } else {
        proto::ContactRecord record;
        record.verified = pick(2) == 0;
        record.fp_digest[0] = static_cast<std::uint8_t>(pick(256));
        state->contacts.insert_or_assign(address, record);
      }
    }
    // The map was edited directly, so the recorder is told here that contacts changed.
    r_.ctx().contacts_dirty = true;
  }

  Replica& r_;
  std::mt19937& rng_;
  const std::vector<testing::Person>& people_;
};

// Flattens the shards into one list. Comparing two such lists relies on equal mailboxes being
// walked in the same order.
std::vector<proto::MailItem> items_of(const Mailbox& m) {
  std::vector<proto::MailItem> out;
  for (const auto& shard : m.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) out.push_back(item);
  }
  return out;
}

TEST(SyncApplyConvergence, ThreeReplicasEndEqualInAnyOrder) {
  std::vector<testing::Person> people;
  for (const char* h : {"ann", "ben", "cat", "dan"}) people.push_back(testing::Person::make(h));
  std::vector<std::unique_ptr<Replica>> replicas;
  for (std::size_t i = 0; i < kReplicas; ++i) replicas.push_back(std::make_unique<Replica>(i));
  testing::trust_all({replicas[0].get(), replicas[1].get(), replicas[2].get()});

  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // and the shuffle may draw differently in another.
  std::mt19937 rng(89);
  std::uint64_t now = kSyncNow;
  for (int n = 0; n < kChanges; ++n) {
    Replica& r = *replicas[std::uniform_int_distribution<std::size_t>(0, kReplicas - 1)(rng)];
    // The clock moves on before each change, so no two changes share a time on any replicas: they
    // run from `kSyncNow` + 1 to `kSyncNow` + 300.
    Changer(r, rng, people).one(++now);
  }

  // Rounds: every replica takes every other's ops it lacks, in a random order and random
  // batches, until no round brings anything new (the applies record repairs of their own).
  now += 10;
  for (int round = 0; round < 4; ++round) {
    std::uint64_t accepted = 0;
    for (std::size_t to = 0; to < kReplicas; ++to) {
      std::vector<sync::SyncOpRef> incoming;
      for (std::size_t from = 0; from < kReplicas; ++from) {
        if (from == to) continue;
        // Nothing is filtered out, so later rounds offer ops again that the replica already took;
        // they must not count as refused.
        for (const auto& op : replicas[from]->all_ops()) incoming.push_back(op);
      }
      std::shuffle(incoming.begin(), incoming.end(), rng);
      for (std::size_t at = 0; at < incoming.size();) {
        // Batches hold 1 to 61 ops, cut short at the end: with 100 incoming, `at` 90 and a size of
        // 30, the last batch has 10, and adding its real length ends the loop at exactly 100.
        const std::size_t size = 1 + std::uniform_int_distribution<std::size_t>(0, 60)(rng);
        const std::vector<sync::SyncOpRef> batch(
            incoming.begin() + static_cast<std::ptrdiff_t>(at),
            incoming.begin() + static_cast<std::ptrdiff_t>(std::min(incoming.size(), at + size)));
        at += batch.size();
        const SyncApplyOutcome out = replicas[to]->apply(batch, now);
        EXPECT_TRUE(out.all_accepted);
        accepted += out.accepted_count;
      }
    }
    // A round in which no replica accepted anything leaves nothing to pass on, so further rounds
    // would be the same.
    if (accepted == 0) break;
  }

  const Replica& first = *replicas[0];
  // Enough of each kind survives to compare.
  ASSERT_GE(items_of(first.mail.mailbox).size(), 5u);
  ASSERT_FALSE(first.mail.mailbox.meta->folders.empty());
  ASSERT_FALSE(first.mail.mailbox.meta->labels.empty());
  ASSERT_FALSE(first.mail.mailbox.retention.record.rules.empty());
  ASSERT_FALSE(first.contacts->state.read_blocking()->contacts.empty());
  // Comparing each replica with the first is enough, as two that equal it also equal each other.
  for (std::size_t i = 1; i < kReplicas; ++i) {
    const Replica& other = *replicas[i];
    EXPECT_EQ(items_of(other.mail.mailbox), items_of(first.mail.mailbox)) << "items of " << i;
    EXPECT_EQ(other.mail.mailbox.meta->folders, first.mail.mailbox.meta->folders) << i;
    EXPECT_EQ(other.mail.mailbox.meta->labels, first.mail.mailbox.meta->labels) << i;
    EXPECT_EQ(other.mail.mailbox.retention.record.rules, first.mail.mailbox.retention.record.rules)
        << i;
    // Both read guards live until the end of the whole statement, so the maps stay locked while
    // they are compared.
    EXPECT_EQ(other.contacts->state.read_blocking()->contacts,
              first.contacts->state.read_blocking()->contacts)
        << i;
  }
}

}  // namespace
}  // namespace vantrel::mail
