/*
 * Checks how off-site rules choose a message and its attachments, which local messages may go once
 * they are copied, and how path segments and timestamps are written. Selection is answered two
 * ways: offsite_rules_select takes the rules for one message, while OffsiteSelector is built once
 * from rules and a mailbox and then asked repeatedly. Tables pin the expected answer for both, and
 * the random tests then use the first as the reference for the second. Deletion cases start from a
 * copy that qualifies and state only what they change, with world_of building records, mailbox and
 * expected ids together. The random generators start from constant seeds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/offsite/offsite_rules.hpp"

namespace vantrel::api::offsite {
namespace {

using proto::FolderRef;
using proto::MailOrigin;
using proto::OffsiteRule;

constexpr std::uint32_t kWorkFolder = 17;
constexpr std::uint32_t kTroubleLabel = 40;
// fixture_mailbox gives this number no entry, so a message carrying it has a label with no name to
// compare.
constexpr std::uint32_t kUnknownLabel = 41;

// Sel can be any selection with a names list of BoundedString<256>. The push is checked with
// EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value; a name the
// list refuses is reported instead of quietly leaving a shorter rule.
template <class Sel>
Sel with_names(std::initializer_list<const char*> names) {
  Sel s;
  for (const char* n : names) EXPECT_TRUE(s.names.push(proto::BoundedString<256>::copy(n).value()));
  return s;
}
// Separate from with_names because senders sit in user_ids and are AddressText, not bounded names.
proto::SenderSelection senders(std::initializer_list<const char*> ids) {
  proto::SenderSelection s;
  for (const char* n : ids) EXPECT_TRUE(s.user_ids.push(proto::AddressText::copy(n).value()));
  return s;
}
// The flags are positional and easy to swap: rule(AllItems{}, false, true, true) skips sent mail,
// covers received mail and asks for attachments.
OffsiteRule rule(proto::RuleSelect select, bool sent, bool received, bool attachments) {
  return OffsiteRule{std::move(select), sent, received, attachments};
}

// Registers one user folder (17) and one label (40). The label is stored as "ÄRGER" so that
// matching "ärger" needs lower-casing beyond ASCII.
mail::Mailbox fixture_mailbox(std::vector<proto::MailItem> items = {}) {
  proto::MailboxMeta meta;
  meta.folders[kWorkFolder] = proto::FolderEntry{"Projekte", std::nullopt, std::nullopt};
  meta.labels[kTroubleLabel] = proto::LabelEntry{"ÄRGER", std::nullopt, std::nullopt};
  return mail::new_mailbox(std::move(meta), std::move(items));
}

// A message has no sender unless one is passed. That differs from an empty sender: the case with a
// rule listing "" relies on nullopt not matching it.
proto::MailItem message(MailOrigin origin, FolderRef folder, std::set<std::uint32_t> labels = {},
                        std::optional<std::string> sender = std::nullopt) {
  proto::MailItem item;
  item.origin = origin;
  item.folder = folder;
  item.labels = std::move(labels);
  item.sender = std::move(sender);
  return item;
}

// A matching rule with attachments wins wherever it stands in the list: plain then full and full
// then plain both give WithAttachments. A rule that fails on folder or direction adds nothing, so
// its attachments flag must not leak into the answer of an earlier match.
TEST(OffsiteSelection, RulesInOrderOverDirectionsAndFolders) {
  const auto box = fixture_mailbox();
  const auto inbox = FolderRef::of(FolderRef::kInbox);
  const proto::MailItem received = message(MailOrigin::Received, inbox);
  const proto::MailItem sent = message(MailOrigin::Sent, FolderRef::of(FolderRef::kSent));
  // These two differ only in the attachments flag, so the order cases below show the effect of
  // that flag alone.
  const OffsiteRule all_plain = rule(proto::AllItems{}, true, true, false);
  const OffsiteRule all_full = rule(proto::AllItems{}, true, true, true);
  struct Case {
    const char* name;
    std::vector<OffsiteRule> rules;
    proto::MailItem item;
    Selection want;
  };
  // Drafts and Outbox exclude a message by folder, whatever its origin, and imported mail counts
  // as neither sent nor received even with both flags set. Folder and label names ignore case, but
  // senders compare byte for byte and apply to received mail only. Unknown numbers differ by kind:
  // label 41 matches nothing, not even "Folder" or "", while unknown user folder 18 takes the
  // display name "Folder" and so matches "folder".
  const std::vector<Case> cases = {
      {"no rules", {}, received, Selection::None},
      {"sent mail, rule for received only",
       {rule(proto::AllItems{}, false, true, true)},
       sent,
       Selection::None},
      {"received mail, rule for sent only",
       {rule(proto::AllItems{}, true, false, true)},
       received,
       Selection::None},
      {"sent mail, rule for sent",
       {rule(proto::AllItems{}, true, false, false)},
       sent,
       Selection::WithoutAttachments},
      {"a draft, even by all",
       {all_full},
       message(MailOrigin::Draft, FolderRef::of(FolderRef::kDrafts)),
       Selection::None},
      {"received mail moved to Drafts",
       {all_full},
       message(MailOrigin::Received, FolderRef::of(FolderRef::kDrafts)),
       Selection::None},
      {"sent mail still in Outbox",
       {all_full},
       message(MailOrigin::Sent, FolderRef::of(FolderRef::kOutbox)),
       Selection::None},
      {"imported mail: neither direction",
       {all_full},
       message(MailOrigin::Imported, FolderRef::of(FolderRef::kArchive)),
       Selection::None},
      {"first without, later with attachments",
       {all_plain, all_full},
       received,
       Selection::WithAttachments},
      {"first with, later without attachments",
       {all_full, all_plain},
       received,
       Selection::WithAttachments},
      {"a later rule with attachments that does not match",
       {all_plain, rule(with_names<proto::FolderSelection>({"Spam"}), true, true, true)},
       received,
       Selection::WithoutAttachments},
      {"a later rule skipped for the direction",
       {all_plain, rule(proto::AllItems{}, false, true, true)},
       sent,
       Selection::WithoutAttachments},
      {"label by name in another case",
       {rule(with_names<proto::LabelSelection>({"ärger"}), true, true, true)},
       message(MailOrigin::Received, inbox, {kUnknownLabel, kTroubleLabel}),
       Selection::WithAttachments},
      {"an unknown label number matches nothing",
       {rule(with_names<proto::LabelSelection>({"ärger", "Folder", ""}), true, true, true)},
       message(MailOrigin::Received, inbox, {kUnknownLabel}),
       Selection::None},
      {"sender byte for byte",
       {rule(senders({"ann@example.org"}), true, true, false)},
       message(MailOrigin::Received, inbox, {}, "ann@example.org"),
       Selection::WithoutAttachments},
      {"sender in upper case does not match",
       {rule(senders({"ANN@example.org"}), true, true, false)},
       message(MailOrigin::Received, inbox, {}, "ann@example.org"),
       Selection::None},
      {"senders never match sent mail",
       {rule(senders({"ann@example.org"}), true, true, false)},
       message(MailOrigin::Sent, FolderRef::of(FolderRef::kSent), {}, "ann@example.org"),
       Selection::None},
      {"received mail without a sender",
       {rule(senders({""}), true, true, false)},
       received,
       Selection::None},
      {"folder inbox in lower case",
       {rule(with_names<proto::FolderSelection>({"inbox"}), true, true, false)},
       received,
       Selection::WithoutAttachments},
      {"a folder kind outside the list reads as Inbox",
       {rule(with_names<proto::FolderSelection>({"INBOX"}), true, true, false)},
       message(MailOrigin::Received, FolderRef{99, 0}),
       Selection::WithoutAttachments},
      {"user folder by its own name",
       {rule(with_names<proto::FolderSelection>({"projekte"}), true, true, true)},
       message(MailOrigin::Received, FolderRef::user(kWorkFolder)),
       Selection::WithAttachments},
      {"an unknown user folder as Folder",
       {rule(with_names<proto::FolderSelection>({"folder"}), true, true, true)},
       message(MailOrigin::Received, FolderRef::user(kWorkFolder + 1)),
       Selection::WithAttachments},
      {"sent mail in Sent",
       {rule(with_names<proto::FolderSelection>({"Inbox", "sent"}), true, false, false)},
       sent,
       Selection::WithoutAttachments},
  };
  // Both implementations face the same expected value, so a failure shows which one moved;
  // "prepared: " marks the selector. EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(offsite_rules_select(c.rules, c.item, box), c.want) << c.name;
    EXPECT_EQ(OffsiteSelector(c.rules, box).select(c.item), c.want) << "prepared: " << c.name;
  }
}

// The prepared selector folds the rules into tables; over random rule lists and messages it
// answers as the rules taken one by one do.
TEST(OffsiteSelection, PreparedSelectorAgreesWithTheRules) {
  std::mt19937 rng(5);
  const auto box = fixture_mailbox();
  // Gives 0 to n - 1. n must be positive, since a remainder by zero is undefined.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto random_rule = [&] {
    proto::RuleSelect select;
    switch (pick(4)) {
      case 0:
        select = proto::AllItems{};
        break;
      case 1:
        select = with_names<proto::FolderSelection>({pick(2) ? "inbox" : "PROJEKTE", "folder"});
        break;
      case 2:
        select = with_names<proto::LabelSelection>({pick(2) ? "ärger" : "Ruhe"});
        break;
      default:
        select = senders({pick(2) ? "ann@example.org" : "bo@example.org"});
    }
    // C++ leaves the evaluation order of these arguments open, so which draw lands in which flag
    // may depend on the compiler. The comparison holds for whatever rule results.
    return rule(std::move(select), pick(2) == 1, pick(2) == 1, pick(2) == 1);
  };
  // Mixes built-in folders, a registered user folder, an unregistered one (99) that displays as
  // "Folder", and kind 42, which reads as Inbox. The pick(7) below must follow the length of this
  // list.
  const std::vector<FolderRef> folders = {FolderRef::of(0),
                                          FolderRef::of(1),
                                          FolderRef::of(2),
                                          FolderRef::of(4),
                                          FolderRef::user(kWorkFolder),
                                          FolderRef::user(99),
                                          FolderRef{42, 0}};
  for (int round = 0; round < 200; ++round) {
    std::vector<OffsiteRule> rules;
    // Gives 0 to 5 rules, so the empty list is drawn too.
    for (int n = pick(6); n > 0; --n) rules.push_back(random_rule());
    // One selector answers all 20 messages of a round, so anything it wrongly kept from one call
    // to the next could surface as a mismatch.
    const OffsiteSelector selector(rules, box);
    for (int m = 0; m < 20; ++m) {
      std::set<std::uint32_t> labels;
      if (pick(2)) labels.insert(kTroubleLabel);
      if (pick(2)) labels.insert(kUnknownLabel);
      // Two draws out of three carry a sender; the rest have none, which sender rules must treat
      // as no match.
      const auto item =
          message(static_cast<MailOrigin>(pick(4)), folders[static_cast<std::size_t>(pick(7))],
                  labels, pick(3) ? std::optional<std::string>("ann@example.org") : std::nullopt);
      ASSERT_EQ(selector.select(item), offsite_rules_select(rules, item, box))
          << "round " << round << " message " << m;
    }
  }
}

// Many user folders (their slots found through the selector's number table, whose places
// collide) and senders of equal length that differ only in their bytes, in a mailbox with and
// without a folder numbered 0: the selector still answers as the rules do.
TEST(OffsiteSelection, PreparedSelectorOverManyFoldersAndSenders) {
  std::mt19937 rng(11);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (const bool with_zero : {false, true}) {
    // Each half of the test gets its own folder numbers, as rng carries on from the first half
    // into the second.
    proto::MailboxMeta meta;
    std::vector<std::uint32_t> numbers;
    if (with_zero) numbers.push_back(0);
    // Odd k take a random number with its lowest bit set; even k take k shifted left by 26, so k =
    // 2 gives 134,217,728 and k = 40 gives 2,684,354,560, still within 32 bits. Neither form can
    // be 0, so folder 0 exists only when with_zero adds it. The shifted numbers share 26 zero low
    // bits, which makes them alike to a table that looks at low bits.
    for (std::uint32_t k = 1; k <= 40; ++k) numbers.push_back(k % 2 ? rng() | 1u : k << 26);
    // Names repeat every 13 folders, so one name stands for several numbers: "Ordner 3" belongs to
    // indexes 3, 16 and 29. The selector has to select each of them, not just the first it finds.
    for (std::size_t i = 0; i < numbers.size(); ++i)
      meta.folders[numbers[i]] =
          proto::FolderEntry{"Ordner " + std::to_string(i % 13), std::nullopt, std::nullopt};
    const auto box = mail::new_mailbox(std::move(meta), {});
    const std::vector<OffsiteRule> rules = {
        rule(with_names<proto::FolderSelection>({"ordner 3", "ORDNER 7"}), true, true, true),
        rule(with_names<proto::FolderSelection>({"Ordner 12"}), false, true, false),
        rule(senders({"ann@example.org", "bob@example.org", "bo@example.org"}), true, true, true),
        rule(senders({"cat@example.org"}), true, true, false),
    };
    const OffsiteSelector selector(rules, box);
    const char* const senders_seen[] = {"ann@example.org", "amy@example.org", "bob@example.org",
                                        "bo@example.org",  "b@example.org",   "cat@example.org"};
    for (int m = 0; m < 2'000; ++m) {
      // One draw in five uses an arbitrary number, nearly always unregistered. Such a folder
      // displays as "Folder", which no rule here names, so the sender rules alone decide.
      const FolderRef folder = pick(5) == 0 ? FolderRef::user(static_cast<std::uint32_t>(rng()))
                                            : FolderRef::user(numbers[pick(numbers.size())]);
      const auto item = message(pick(2) ? MailOrigin::Received : MailOrigin::Sent, folder, {},
                                std::string(senders_seen[pick(6)]));
      ASSERT_EQ(selector.select(item), offsite_rules_select(rules, item, box))
          << "zero " << with_zero << " message " << m << " folder " << folder.node << " "
          << *item.sender;
    }
  }
}

TEST(OffsiteSelection, NamesCompareAfterFullLowerCasing) {
  // Neither byte can occur in well-formed UTF-8. The string is a named local because the cases
  // hold only string_views, which must not outlive their text.
  const std::string bad = "\xff\xfe";
  struct Case {
    std::vector<std::string_view> names;
    std::string_view name;
    bool want;
  };
  // Lower-casing depends on context: the last capital sigma of "ΣΊΣΥΦΟΣ" becomes the final form
  // "ς", so it differs from the name ending in "σ". "Straße" keeps its ß and never equals
  // "strasse". An empty list holds no name, not even the empty one, while a list containing ""
  // does match it.
  const std::vector<Case> cases = {
      {{"ÄRGER"}, "ärger", true},
      {{"Straße"}, "STRASSE", false},  // lower-casing, not case folding
      {{"ΣΊΣΥΦΟΣ"}, "σίσυφοσ", false},
      {{"\u212A"}, "k", true},  // KELVIN SIGN lower-cases to an ASCII k
      {{"inbox", "Work"}, "WORK", true},
      {{}, "", false},
      {{""}, "", true},
      {{bad}, "\xef\xbf\xbd\xef\xbf\xbd", true},  // each ill-formed byte reads as U+FFFD
      {{"ab"}, "abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list_has_name(c.names, c.name), c.want) << c.name;
}

TEST(OffsiteSelection, FolderDisplayNames) {
  const auto box = fixture_mailbox();
  // of(3) and user(3) carry the same number but are different folders: the first is the built-in
  // Outbox, the second an unregistered user folder and thus "Folder". Kind 200 is outside the list
  // and falls back to "Inbox".
  const std::vector<std::pair<FolderRef, const char*>> cases = {
      {FolderRef::of(0), "Inbox"},
      {FolderRef::of(1), "Sent"},
      {FolderRef::of(2), "Drafts"},
      {FolderRef::of(3), "Outbox"},
      {FolderRef::of(4), "Archive"},
      {FolderRef::of(5), "Trash"},
      {FolderRef::user(kWorkFolder), "Projekte"},
      {FolderRef::user(3), "Folder"},
      {FolderRef::of(7), "Support"},
      {FolderRef::of(8), "Spam"},
      {FolderRef{200, 0}, "Inbox"},
  };
  for (const auto& [folder, want] : cases) EXPECT_EQ(folder_display_name(box, folder), want);
}

// Deletions: one destination, copies whose items differ from a deletable baseline in one fact.
constexpr std::uint64_t kNow = 1'800'000'000;
// 2,592,000 seconds, matching the 30 days the tests pass in DeletionInput.
constexpr std::uint64_t kMonth = 30 * 86'400;

// Only the first and last byte vary. world_of puts a descending value in the first and the case
// index in the last, so an id in a failure message leads back to its case.
proto::Id16 id_of(std::uint8_t first, std::uint8_t last = 0) {
  proto::Id16 id{};
  id[0] = first;
  id[15] = last;
  return id;
}
proto::Digest32 key_of(std::uint8_t b) {
  proto::Digest32 k{};
  k.fill(b);
  return k;
}
// Lets a case set a message's revision through item.size, without having to produce content that
// yields it.
std::uint64_t revision_from_size(const proto::MailItem& item) { return item.size; }

// The defaults describe a copy that may be deleted: confirmed, exactly 30 days old, key 1, equal
// revisions, no flags set and still in the mailbox. A case names only the field it changes, so
// altering a default changes the meaning of every case.
struct Copy {
  const char* name;
  bool want;
  std::uint64_t copied_at = kNow - kMonth;
  bool confirmed = true;
  std::uint8_t key = 1;
  // Must equal item_revision by default; a difference means the message changed after it was
  // copied, and it is then kept.
  std::uint64_t copied_revision = 5;
  std::uint64_t item_revision = 5;
  std::uint64_t date = 0;
  bool starred = false, pinned = false, kept = false, in_mailbox = true;
};

// wanted is held in ascending id order, the order in which offsite_local_deletions is expected to
// answer.
struct DeletionWorld {
  std::vector<std::pair<proto::Id16, proto::OffsiteItem>> copies;
  mail::Mailbox box;
  std::vector<proto::Id16> wanted;
};

DeletionWorld world_of(const std::vector<Copy>& cases) {
  DeletionWorld w;
  std::vector<proto::MailItem> items;
  // Ids descend while the cases go on, so the answer's order is the sort's, not the list's.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Copy& c = cases[i];
    // First bytes run 250, 249, 248 and so on, which stays descending for up to 251 cases; after
    // that the cast would wrap.
    const proto::Id16 id = id_of(static_cast<std::uint8_t>(250 - i), static_cast<std::uint8_t>(i));
    proto::OffsiteItem copy;
    copy.target_digest = key_of(c.key);
    // An unconfirmed copy gets the pending state with the same time, so it is the state that keeps
    // the message and not its age.
    if (c.confirmed)
      copy.state = proto::OffsiteStored{{}, {}, c.copied_at, c.copied_revision};
    else
      copy.state = proto::OffsitePending{1, c.copied_at, std::nullopt};
    w.copies.emplace_back(id, copy);
    proto::MailItem item;
    item.id = id;
    item.date = c.date;
    item.size = c.item_revision;
    item.starred = c.starred;
    item.pinned = c.pinned;
    item.kept = c.kept;
    // The copy record is added either way; leaving out the item gives a record whose message is
    // gone.
    if (c.in_mailbox) items.push_back(item);
    // Later cases have smaller ids, so inserting at the front keeps wanted ascending: 250 goes in
    // first, then 238 before it.
    if (c.want) w.wanted.insert(w.wanted.begin(), id);
  }
  w.box = mail::new_mailbox({}, std::move(items));
  return w;
}

// Both limits are inclusive. A copy age of exactly 2,592,000 seconds qualifies and one second less
// does not; a message dated exactly 10 days ago qualifies and one dated 9 days ago does not. Times
// at the largest value lie after kNow, and subtracting them must not wrap into a huge age.
TEST(OffsiteDeletions, EachConditionKeepsTheMessage) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Copy> cases = {
      {.name = "copied exactly 30 days ago", .want = true},
      {.name = "one second short", .want = false, .copied_at = kNow - kMonth + 1},
      {.name = "29 days 23 hours", .want = false, .copied_at = kNow - kMonth + 3600},
      {.name = "unconfirmed copy", .want = false, .confirmed = false},
      {.name = "other destination key", .want = false, .key = 2},
      {.name = "changed revision", .want = false, .item_revision = 6},
      {.name = "starred", .want = false, .starred = true},
      {.name = "pinned", .want = false, .pinned = true},
      {.name = "kept", .want = false, .kept = true},
      {.name = "gone from the mailbox", .want = false, .in_mailbox = false},
      {.name = "copy time at the largest value", .want = false, .copied_at = max},
      {.name = "dated within the retention minimum", .want = false, .date = kNow - 9 * 86'400},
      {.name = "dated exactly at the retention minimum", .want = true, .date = kNow - 10 * 86'400},
      {.name = "date at the largest value", .want = false, .date = max},
  };
  const DeletionWorld w = world_of(cases);
  proto::PolicyDocument policy;
  policy.retention.min_days = 10;
  // The fields are policy, owner, destination key, days since copying and current time. The policy
  // is passed by pointer, so it has to outlive the input.
  const DeletionInput input{&policy, "me@example.org", key_of(1), 30, kNow};
  EXPECT_EQ(offsite_local_deletions(w.copies, w.box, input, revision_from_size), w.wanted);
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(w.wanted.size(), 2u);
  EXPECT_LT(w.wanted[0][0], w.wanted[1][0]);
}

TEST(OffsiteDeletions, LegalHoldAndSaturation) {
  // Copied and dated at 0, so this message is as old as kNow allows, and only a hold or an extreme
  // day count can keep it.
  const DeletionWorld w = world_of({{.name = "old copy", .want = true, .copied_at = 0}});
  proto::PolicyDocument held;
  ASSERT_TRUE(held.retention.legal_hold.push(proto::AddressText::copy("me@example.org").value()));
  // The owner on the list gets nothing; another account, or the same text in another case, does.
  EXPECT_TRUE(offsite_local_deletions(w.copies, w.box,
                                      {&held, "me@example.org", key_of(1), 30, kNow},
                                      revision_from_size)
                  .empty());
  EXPECT_EQ(offsite_local_deletions(w.copies, w.box, {&held, "ME@example.org", key_of(1), 30, kNow},
                                    revision_from_size),
            w.wanted);
  // No policy: no minimum. The largest day counts saturate instead of wrapping to a small age.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(
      offsite_local_deletions(w.copies, w.box, {nullptr, "me@example.org", key_of(1), 30, kNow},
                              revision_from_size),
      w.wanted);
  // 4,294,967,295 days are 371,085,174,288,000 seconds, far more than the copy's age of
  // 1,800,000,000, so nothing is deleted.
  EXPECT_TRUE(offsite_local_deletions(
                  w.copies, w.box,
                  {nullptr, "me", key_of(1), std::numeric_limits<std::uint32_t>::max(), kNow},
                  revision_from_size)
                  .empty());
  // The same day count with the clock at its largest value: the age now exceeds the wait, so the
  // copy qualifies again.
  EXPECT_EQ(offsite_local_deletions(
                w.copies, w.box,
                {nullptr, "me", key_of(1), std::numeric_limits<std::uint32_t>::max(), max},
                revision_from_size),
            w.wanted);
  proto::PolicyDocument longest;
  longest.retention.min_days = std::numeric_limits<std::uint32_t>::max();
  // Zero days since copying removes that condition, leaving the retention minimum as the only
  // thing that keeps the message.
  EXPECT_TRUE(offsite_local_deletions(w.copies, w.box, {&longest, "me", key_of(1), 0, kNow},
                                      revision_from_size)
                  .empty());
}

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx: "xä" is three
// bytes but counts as 2. This holds for well-formed UTF-8.
std::size_t icu_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(OffsiteNaming, SafePathSegments) {
  const std::string long_text(300, 'a');
  // 204 characters that begin with a reserved device name. The added underscore counts towards the
  // limit: "_con." is 5 characters, which leaves room for 75 of the x's.
  const std::string long_device = "con." + std::string(200, 'x');
  const std::string wide(100, '\0');
  // Some literals are written in two pieces because a hex escape takes every hex digit after it:
  // "\x7f" followed directly by "end" would swallow the e.
  struct Case {
    std::string text;
    std::string want;
  };
  // Replacement comes before the device check, so "CON:" becomes "CON_", which is no longer
  // reserved. Spaces and dots are trimmed at the ends after replacement, turning "../../etc" into
  // "_.._etc", and again after the cut: 79 b's plus ". tail" is cut after the dot, which then goes
  // too. Only one digit after com or lpt is reserved, so "com10" stays. What ends up empty becomes
  // "_".
  const std::vector<Case> cases = {
      {"Inbox", "Inbox"},
      {"..", "_"},
      {"", "_"},
      {"...", "_"},
      {" . ", "_"},
      {"CON:", "CON_"},
      {"a:b", "a_b"},
      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},
      {"lpt9.log", "_lpt9.log"},
      {"nul", "_nul"},
      {"com10", "com10"},
      {"cone", "cone"},
      {"COMx", "COMx"},
      {"  .hidden. ", "hidden"},
      {"a\"b#c%d*e/f:g<h>i?j\\k|l", "a_b_c_d_e_f_g_h_i_j_k_l"},
      {"tab\there\x7f"
       "end",
       "tab_here_end"},
      {"c1\xc2\x85"
       "ctl",
       "c1_ctl"},  // U+0085, a C1 control
      {"\xff"
       "x\xc3",
       "_x_"},  // ill-formed bytes
      {"Ärger über Grüße", "Ärger über Grüße"},
      {"../../etc", "_.._etc"},
      {long_text, std::string(80, 'a')},
      {std::string(79, 'b') + "xyz", std::string(79, 'b') + "x"},
      {std::string(79, 'b') + ". tail", std::string(79, 'b')},
      {std::string(90, '\xe4'), std::string(90, '_').substr(0, 80)},
      {std::string(79, 'x') + "\xc3\xa4\xc3\xa4", std::string(79, 'x') + "\xc3\xa4"},
      {long_device, "_con." + std::string(75, 'x')},
      {wide, std::string(80, '_')},
  };
  for (const Case& c : cases) {
    const std::string got = safe_path_segment(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_NE(got, "..");
    EXPECT_NE(got, ".");
    EXPECT_EQ(got.find('/'), std::string::npos);
    // The limit is 80 characters, not bytes: 79 x's followed by "ä" is 81 bytes and still allowed.
    EXPECT_LE(icu_chars(got), 80u) << c.text;
  }
}

TEST(OffsiteNaming, Rfc3339Times) {
  // 2000 is a leap year and 2100 is not, so both sides of the century rule are covered. Seconds
  // past kRfc3339LastSecond stay at the last moment of 9999, which keeps the year at four digits.
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {951'868'799, "2000-02-29T23:59:59Z"},
      {1'709'210'096, "2024-02-29T12:34:56Z"},
      {4'107'542'400, "2100-03-01T00:00:00Z"},
      {kRfc3339LastSecond, "9999-12-31T23:59:59Z"},
      {kRfc3339LastSecond + 1, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<std::uint64_t>::max(), "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(rfc3339_utc(seconds), want) << seconds;
}

}  // namespace
}  // namespace vantrel::api::offsite
