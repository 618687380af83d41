/*
 * Takes the steps of an offsite copy pass one at a time, with no store and no network. Policy and
 * the account's own configuration resolve to a plan, and the plan reduces to a digest. Copy
 * records, kept in a map by message id, are then queued, picked when due, rewritten after a
 * failure and finally counted into a status. The digest links these steps: a record counts for the
 * current target only while its digest matches. Time and random values are passed in as arguments,
 * so the tests can compare results exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/offsite_pass.hpp"

namespace vantrel::api::offsite {
namespace pass_tests {
namespace {

constexpr std::string_view kOwner = "bob.abcd-efgh-jkmn";
constexpr std::uint64_t kNow = 1'800'000'000;
// Puts times and totals at the top of their range, where a plain addition would wrap to a small
// number.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Only the prefix varies, so two destinations built here differ in nothing else; the digest test
// relies on that.
proto::S3Destination s3(std::string_view prefix) {
  proto::S3Destination d;
  d.endpoint = decltype(d.endpoint)::copy("https://s3.example.org").value();
  d.region = decltype(d.region)::copy("eu-west-1").value();
  d.bucket = decltype(d.bucket)::copy("mail").value();
  d.prefix = decltype(d.prefix)::copy(prefix).value();
  return d;
}

// The since value is neither 0 nor kNow, so a test can tell a kept value from a reset one.
proto::OffsiteConfig own_config(bool encrypt = false) {
  proto::OffsiteConfig c = proto::default_offsite_config();
  c.enabled = true;
  c.destination = s3("backup");
  c.settings.encrypt = encrypt;
  c.since = 1'600'000'000;
  return c;
}

// Each key gets its own fill byte, so a plan that picked up the wrong key would show it. The
// policy is taken by value and returned, which leaves the caller's copy as it was.
proto::PolicyDocument with_archive_node(proto::PolicyDocument p = {}) {
  proto::ArchiveNodeCard card;
  card.node.identity_key.bytes.fill(3);
  card.x25519_key.bytes.fill(4);
  card.kem_key.bytes.fill(5);
  p.archive.node = card;
  return p;
}

// With no members given, rule.members keeps its default and the rule reaches kOwner without naming
// it. With members given, it applies to the listed accounts only.
proto::PolicyDocument with_rule(bool encrypt, std::vector<std::string_view> members = {}) {
  proto::PolicyDocument p;
  proto::OffsitePolicy rule;
  rule.destination = s3("org");
  rule.settings = proto::default_offsite_config().settings;
  rule.settings.encrypt = encrypt;
  if (!members.empty()) {
    proto::ListedAccounts listed;
    for (auto m : members) (void)listed.users.push(proto::AddressText::copy(m).value());
    rule.members = listed;
  }
  p.offsite.enforced = rule;
  return p;
}

TEST(OffsitePlanTest, TheRuleOrTheOwnConfiguration) {
  const proto::PolicyDocument none;
  // The own configuration, since kept; disabled or without a destination: no plan.
  auto own = offsite_effective_plan(none, own_config(), kOwner);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->destination, proto::OffsiteDestination(s3("backup")));
  EXPECT_EQ(own->since, 1'600'000'000u);
  EXPECT_FALSE(own->archive_key.has_value());
  proto::OffsiteConfig off = own_config();
  off.enabled = false;
  EXPECT_FALSE(offsite_effective_plan(none, off, kOwner).has_value());
  proto::OffsiteConfig nowhere = own_config();
  nowhere.destination.reset();
  EXPECT_FALSE(offsite_effective_plan(none, nowhere, kOwner).has_value());

  // Sealing without an archive key: no plan, and the pass says why.
  EXPECT_FALSE(offsite_effective_plan(none, own_config(true), kOwner).has_value());
  // A missing plan has several possible causes, and this second call singles out the sealing one.
  // It is false for `off`, which is disabled and doesn't ask for sealing.
  EXPECT_TRUE(offsite_encryption_unavailable(none, own_config(true), kOwner));
  EXPECT_FALSE(offsite_encryption_unavailable(none, off, kOwner));
  auto sealed = offsite_effective_plan(with_archive_node(), own_config(true), kOwner);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(sealed->archive_key.has_value());
  // 5 is the byte with_archive_node() puts in the KEM key, so the plan's key came from the
  // policy's node.
  EXPECT_EQ(sealed->archive_key->kem_key.bytes[0], 5);

  // The organisation's rule wins, since 0; it applies to listed members only.
  auto ruled = offsite_effective_plan(with_rule(false), off, kOwner);
  // The own configuration passed here is disabled, so the plan can only come from the rule.
  ASSERT_TRUE(ruled.has_value());
  EXPECT_EQ(ruled->destination, proto::OffsiteDestination(s3("org")));
  EXPECT_EQ(ruled->since, 0u);
  EXPECT_TRUE(offsite_effective_plan(with_rule(false, {kOwner}), off, kOwner).has_value());
  // The rule lists somebody else, so the decision falls back to the own configuration, which is
  // off.
  EXPECT_FALSE(offsite_effective_plan(with_rule(false, {"ann.0123-4567-89ab"}), off, kOwner));
  // The own configuration is enabled and would give a plan by itself. A rule that can't be sealed
  // must not fall back to it, or messages would go unsealed to a place the organisation didn't
  // name.
  EXPECT_FALSE(offsite_effective_plan(with_rule(true), own_config(), kOwner).has_value());
  EXPECT_TRUE(offsite_encryption_unavailable(with_rule(true), off, kOwner));

  // A policy that keeps members from choosing leaves the own configuration unused.
  proto::PolicyDocument closed;
  closed.offsite.users_may_configure = false;
  EXPECT_FALSE(offsite_effective_plan(closed, own_config(), kOwner).has_value());
}

TEST(OffsitePlanTest, TheTargetDigestFollowsDestinationAndSealing) {
  const auto plan = offsite_effective_plan({}, own_config(), kOwner).value();
  const proto::Digest32 d = offsite_item_key(plan);
  EXPECT_NE(d, proto::Digest32{});
  // The digest has to be repeatable, because it is compared with the one held in earlier records;
  // a value that changed between calls would make each stored copy look outdated.
  EXPECT_EQ(offsite_item_key(plan), d);
  OffsitePlan prefix = plan;
  prefix.destination = s3("backup2");
  EXPECT_NE(offsite_item_key(prefix), d);
  // Settings other than the destination leave it.
  OffsitePlan sidecar = plan;
  // Because the digest stays the same, switching this setting doesn't queue all stored copies
  // again.
  sidecar.settings.metadata_sidecar = true;
  EXPECT_EQ(offsite_item_key(sidecar), d);
  const auto sealed = offsite_effective_plan(with_archive_node(), own_config(true), kOwner).value();
  const proto::Digest32 ds = offsite_item_key(sealed);
  EXPECT_NE(ds, d);
  proto::PolicyDocument rekeyed = with_archive_node();
  // One flipped bit in the archive key is enough for a new digest, so copies sealed to the former
  // key no longer count as current.
  rekeyed.archive.node->kem_key.bytes[7] ^= 1;
  EXPECT_NE(offsite_item_key(offsite_effective_plan(rekeyed, own_config(true), kOwner).value()),
            ds);
}

// A form that passes under an open policy. The tests copy it and change one thing, so a refusal
// has a single cause.
ipc::OffsiteForm webdav_form() {
  ipc::OffsiteForm f;
  f.enabled = true;
  f.destination = ipc::dest::WebDav{"https://dav.example.org/mail", "bob"};
  f.rules.push_back({ipc::select::All{}, true, true, true});
  f.path_template = "{year}/{folder}";
  return f;
}

// With export off a copy to a folder on this machine is an export: refused when configured and
// left unplanned when configured before; other destinations and the organisation's own rule go on.
TEST(OffsiteConfigureTest, ExportOffKeepsTheMembersCopiesOutOfFolders) {
  proto::PolicyDocument closed;
  closed.content.export_allowed = false;
  ipc::OffsiteForm folder = webdav_form();
  folder.destination = ipc::dest::Folder{"/home/ann/mail-copies"};
  EXPECT_EQ(offsite_configure_allowed(closed, kOwner, folder).error(),
            proto::ErrorKind::PolicyRestricted);
  EXPECT_TRUE(offsite_configure_allowed(proto::PolicyDocument{}, kOwner, folder).has_value());
  EXPECT_TRUE(offsite_configure_allowed(closed, kOwner, webdav_form()).has_value());
  ipc::OffsiteForm off = folder;
  // A disabled form passes even with the folder destination, so a member can still switch copying
  // off once the policy has closed.
  off.enabled = false;
  EXPECT_TRUE(offsite_configure_allowed(closed, kOwner, off).has_value());

  proto::OffsiteConfig kept = own_config();
  proto::FolderDestination to_folder;
  to_folder.path = decltype(to_folder.path)::copy("/home/ann/mail-copies").value();
  // `kept` plays a configuration saved while export was still allowed. Checking only at configure
  // time would let it run on, so the plan has to look at the policy again.
  kept.destination = to_folder;
  EXPECT_TRUE(offsite_effective_plan(proto::PolicyDocument{}, kept, kOwner).has_value());
  EXPECT_FALSE(offsite_effective_plan(closed, kept, kOwner).has_value());
  EXPECT_TRUE(offsite_effective_plan(closed, own_config(), kOwner).has_value());
  proto::PolicyDocument ruled = with_rule(false);
  ruled.content.export_allowed = false;
  // The plan exists because the rule's S3 destination replaces the member's folder; `kept` by
  // itself gave no plan under such a policy.
  EXPECT_TRUE(offsite_effective_plan(ruled, kept, kOwner).has_value());
}

TEST(OffsiteConfigureTest, PolicyLimitsAndTheSinceOfTheNewConfiguration) {
  const proto::PolicyDocument none;
  EXPECT_TRUE(offsite_configure_allowed(none, kOwner, webdav_form()).has_value());
  EXPECT_EQ(offsite_configure_allowed(with_rule(false), kOwner, webdav_form()).error(),
            proto::ErrorKind::PolicyRestricted);
  proto::PolicyDocument closed;
  closed.offsite.users_may_configure = false;
  EXPECT_EQ(offsite_configure_allowed(closed, kOwner, webdav_form()).error(),
            proto::ErrorKind::PolicyRestricted);
  ipc::OffsiteForm off = webdav_form();
  off.enabled = false;
  EXPECT_TRUE(offsite_configure_allowed(closed, kOwner, off).has_value());
  ipc::OffsiteForm sealed = webdav_form();
  sealed.encrypt = true;
  // The error is InvalidSettings, not PolicyRestricted: nothing in the policy forbids sealing,
  // there is just no key to seal to. The same form passes once an archive node is present.
  EXPECT_EQ(offsite_configure_allowed(none, kOwner, sealed).error(),
            proto::ErrorKind::InvalidSettings);
  EXPECT_TRUE(offsite_configure_allowed(with_archive_node(), kOwner, sealed).has_value());

  // since: 0 with "include existing"; kept from an enabled configuration that has one; else now.
  proto::OffsiteConfig current = own_config();  // enabled, since 1,600,000,000
  // Keeping since matters when an active configuration is edited. Moved to now, it would drop
  // messages that arrived earlier and weren't queued yet, as queueing skips whatever is older than
  // since.
  EXPECT_EQ(offsite_config_of(webdav_form(), current, kNow).value().since, 1'600'000'000u);
  ipc::OffsiteForm all = webdav_form();
  all.include_existing = true;
  // The flag takes precedence over the since of the enabled configuration.
  EXPECT_EQ(offsite_config_of(all, current, kNow).value().since, 0u);
  // `current` still holds 1,600,000,000, but once disabled it no longer hands that on, so
  // switching on again starts from now.
  current.enabled = false;
  EXPECT_EQ(offsite_config_of(webdav_form(), current, kNow).value().since, kNow);
  auto made = offsite_config_of(webdav_form(), current, kNow).value();
  EXPECT_TRUE(made.enabled);
  EXPECT_EQ(made.settings.path_template.view(), "{year}/{folder}");
  EXPECT_EQ(std::get<proto::WebDavDestination>(*made.destination).username.view(), "bob");

  // Forms the configuration check refuses.
  ipc::OffsiteForm no_rules = webdav_form();
  no_rules.rules.clear();
  ipc::OffsiteForm bad_template = webdav_form();
  bad_template.path_template = "{hour}";
  ipc::OffsiteForm no_destination = webdav_form();
  no_destination.destination.reset();
  ipc::OffsiteForm zero_days = webdav_form();
  zero_days.delete_local_after_days = 0;
  for (const auto* f : {&no_rules, &bad_template, &no_destination, &zero_days}) {
    EXPECT_EQ(offsite_config_of(*f, current, kNow).error(), proto::ErrorKind::InvalidSettings);
  }
  // Switched off, a configuration without a destination is kept.
  no_destination.enabled = false;
  EXPECT_TRUE(offsite_config_of(no_destination, current, kNow).has_value());
}

// Ids differ in their first byte only, so they sort in the order of n.
proto::Id16 id_of(std::uint8_t n) {
  proto::Id16 id{};
  id[0] = n;
  return id;
}

TEST(OffsitePassSteps, QueueingSkipsCurrentCopiesAndOldMessages) {
  const proto::Digest32 digest{1};
  const proto::Digest32 old_digest{2};
  CopyMap records;
  // Attempts of 3 and a due time of 5 differ from what a fresh entry gets, so a rewrite of this
  // record would be noticed.
  records[id_of(1)] = {digest, proto::OffsitePending{3, 5, std::nullopt}};
  // The last argument is the message revision. Id 2 comes back with the same 7 and is current,
  // while id 3 comes back with 8 and needs a new copy.
  records[id_of(2)] = record_copy_stored(digest, {}, "a.eml", 10, 7).value();
  records[id_of(3)] = record_copy_stored(digest, {}, "b.eml", 10, 7).value();
  records[id_of(4)] = record_copy_stored(old_digest, {}, "c.eml", 10, 7).value();
  const std::vector<QueueCandidate> messages = {
      {id_of(1), 2'000, Selection::WithAttachments, 1},     // pending already
      {id_of(2), 2'000, Selection::WithAttachments, 7},     // stored at this revision
      {id_of(3), 2'000, Selection::WithoutAttachments, 8},  // changed since
      {id_of(4), 2'000, Selection::WithAttachments, 7},     // stored under another digest
      {id_of(5), 2'000, Selection::None, 0},                // not selected
      {id_of(6), 999, Selection::WithAttachments, 0},       // before since
      {id_of(7), 1'000, Selection::WithAttachments, 0},     // new, exactly at since
  };
  const auto queued = queue_offsite_copies(records, messages, digest, 1'000, kNow);
  // A queued copy starts with no attempts and is due at once, so a due list taken at the same time
  // can already include it.
  const proto::OffsiteItem fresh{digest, proto::OffsitePending{0, kNow, std::nullopt}};
  // The result lists just the records that changed, while the map is updated in place. A caller
  // that saves this list therefore doesn't rewrite untouched records.
  EXPECT_EQ(queued, (OffsiteCopies{{id_of(3), fresh}, {id_of(4), fresh}, {id_of(7), fresh}}));
  // Four records to begin with plus id 7; the skipped ids 5 and 6 leave no entry behind.
  EXPECT_EQ(records.size(), 5u);
  EXPECT_EQ(records[id_of(4)], fresh);
  // Queueing again must not reset a pending copy, or its failure count and waiting time would be
  // lost on each pass.
  EXPECT_EQ(records[id_of(1)], (proto::OffsiteItem{digest, proto::OffsitePending{3, 5, {}}}));
}

TEST(OffsitePassSteps, TheDueListTakesTheEarliest200) {
  const proto::Digest32 digest{1};
  CopyMap records;
  // A fixed seed gives the same records on each run.
  std::mt19937_64 rng(11);
  for (unsigned i = 0; i < 250; ++i) {
    proto::Id16 id{};
    id[0] = static_cast<std::uint8_t>(rng());
    // The second byte is the loop counter, which stays below 256, so the 250 ids are distinct even
    // where the random first bytes repeat.
    id[1] = static_cast<std::uint8_t>(i);
    // Due times fall between kNow - 1,000 and kNow - 101, so all 250 are due. With 900 possible
    // values repeats are likely, which brings the tie-break by id into play.
    records[id] = {digest, proto::OffsitePending{static_cast<std::uint32_t>(rng() % 3),
                                                 kNow - 1'000 + rng() % 900, std::nullopt}};
  }
  records[id_of(0xF0)] = {digest, proto::OffsitePending{0, kNow + 1, std::nullopt}};  // not due
  // With a due time of 0 this record would head the list if the digest were ignored.
  records[id_of(0xF1)] = {proto::Digest32{9}, proto::OffsitePending{0, 0, std::nullopt}};
  records[id_of(0xF2)] = record_copy_stored(digest, {}, "a.eml", 0, 0).value();
  const auto due = due_offsite_copies(records, digest, kNow);
  ASSERT_EQ(due.size(), 200u);
  const auto next_at = [&](const proto::Id16& id) {
    return std::get<proto::OffsitePending>(records.at(id).state).next_at;
  };
  for (std::size_t i = 1; i < due.size(); ++i) {
    // Order is by due time, then by id. The comparison is strict, so a repeated id would fail it
    // as well.
    ASSERT_TRUE(next_at(due[i - 1]) < next_at(due[i]) ||
                (next_at(due[i - 1]) == next_at(due[i]) && due[i - 1] < due[i]));
  }
  // Every record left out is due no earlier than the last one taken.
  std::size_t later = 0;
  for (const auto& [id, record] : records) {
    const auto* p = std::get_if<proto::OffsitePending>(&record.state);
    // Applies the conditions for being due a second time, apart from the tested function, so that
    // the three extra records don't count as left out.
    if (p == nullptr || record.target_digest != digest || p->next_at > kNow) continue;
    if (std::find(due.begin(), due.end(), id) == due.end()) {
      ++later;
      EXPECT_GE(p->next_at, next_at(due.back()));
    }
  }
  // 250 due records less the 200 taken.
  EXPECT_EQ(later, 50u);
  EXPECT_EQ(due_offsite_copies(records, digest, kNow, 3).size(), 3u);
}

TEST(OffsitePassSteps, FailuresBackOffWithinTheirBounds) {
  const proto::Digest32 digest{1};
  const proto::OffsiteItem queued{digest, proto::OffsitePending{0, kNow, std::nullopt}};
  std::mt19937_64 rng(5);
  // The bounds fit 120 seconds doubled for each earlier failure: 120, then 240. After 8 failures
  // that would be 30,720, so the cap of 21,600 applies, and it still holds after 40, where plain
  // doubling would leave 32 bits far behind.
  struct Bound {
    std::uint32_t before;  // attempts before the failure
    std::uint64_t most;    // the longest delay
  };
  for (const Bound b : {Bound{0, 120}, Bound{1, 240}, Bound{8, 21'600}, Bound{40, 21'600}}) {
    SCOPED_TRACE(b.before);
    proto::OffsiteItem record = queued;
    std::get<proto::OffsitePending>(record.state).attempts = b.before;
    std::uint64_t low = kU64Max, high = 0;
    // Many draws are needed for the spread check below: with a bound of 120, at least one delay
    // has to exceed 108.
    for (int i = 0; i < 2'000; ++i) {
      const auto next = record_copy_failure(record, OffsiteOutcome::Busy, kNow, rng());
      const auto& p = std::get<proto::OffsitePending>(next.state);
      EXPECT_EQ(p.attempts, b.before + 1);
      EXPECT_EQ(p.last_error->view(), "busy");
      // A failure leaves the digest alone; otherwise the retry would no longer belong to this
      // target.
      EXPECT_EQ(next.target_digest, digest);
      low = std::min(low, p.next_at - kNow);
      high = std::max(high, p.next_at - kNow);
    }
    EXPECT_GE(low, 60u);
    EXPECT_LE(high, b.most);
    EXPECT_GT(high, b.most * 9 / 10);  // the draw spreads up to its bound
    // The smallest and the largest random values stay within the bounds too.
    for (std::uint64_t r : {std::uint64_t{0}, kU64Max}) {
      const auto& p = std::get<proto::OffsitePending>(
          record_copy_failure(record, OffsiteOutcome::Busy, kNow, r).state);
      EXPECT_GE(p.next_at - kNow, 60u);
      EXPECT_LE(p.next_at - kNow, b.most);
    }
  }
  // Attempts and the sum saturate.
  proto::OffsiteItem worn{digest, proto::OffsitePending{0xFFFF'FFFF, 0, std::nullopt}};
  const auto& p = std::get<proto::OffsitePending>(
      record_copy_failure(worn, OffsiteOutcome::CredentialsMissing, kU64Max - 5, 1).state);
  EXPECT_EQ(p.attempts, 0xFFFF'FFFFu);
  // The time passed in is 5 short of the maximum and a delay is at least 60, so a plain sum would
  // wrap to a small number and make the copy due at once.
  EXPECT_EQ(p.next_at, kU64Max);
  EXPECT_EQ(p.last_error->view(), "credentials_missing");
  // "encryption_unavailable" is 22 bytes: kept.
  EXPECT_EQ(std::get<proto::OffsitePending>(
                record_copy_failure(queued, OffsiteOutcome::EncryptionUnavailable, 0, 0).state)
                .last_error->view(),
            "encryption_unavailable");
}

TEST(OffsitePassSteps, PathsLongerThanARecordAreRefusedBeforeUpload) {
  const std::string fits(1'024, 'a');
  const std::string longer(1'025, 'a');
  EXPECT_TRUE(archive_paths_fit(std::vector<std::string_view>{fits, "b.json"}));
  // One path that is too long refuses the whole set, whatever its position.
  EXPECT_FALSE(archive_paths_fit(std::vector<std::string_view>{"a.json", longer}));
  EXPECT_TRUE(record_copy_stored({}, {}, fits, 1, 1).has_value());
  // Both functions have to agree on 1,024 bytes. If the check before upload let more through, a
  // copy could reach the destination and then have no record.
  EXPECT_FALSE(record_copy_stored({}, {}, longer, 1, 1).has_value());
}

TEST(OffsitePassSteps, TheStatusAfterAPass) {
  const proto::Digest32 digest{1};
  CopyMap records;
  records[id_of(1)] = {digest, proto::OffsitePending{0, 0, std::nullopt}};
  // Two earlier attempts make this copy count as failing as well as queued; the one before it has
  // none and is only queued.
  records[id_of(2)] = {digest, proto::OffsitePending{2, 0, std::nullopt}};
  records[id_of(3)] = record_copy_stored(digest, {}, "a.eml", 0, 0).value();
  proto::OffsiteStatus before;
  before.last_success_at = 5;
  before.last_error = proto::offsite_error_text("busy");
  // Adding the 3 copies of the pass would wrap to 1, so the total has to stop at the maximum.
  before.archived_total = kU64Max - 1;
  before.deleted_total = 4;

  // The numbers are copies stored, copies failed and local deletions, which takes deleted_total
  // from 4 to 6.
  PassSummary summary{OffsiteOutcome::Auth, 3, 1, 2};
  auto after = offsite_status_after(before, kNow, OffsiteOutcome::Auth, &summary, records);
  EXPECT_EQ(after.last_run_at, kNow);
  EXPECT_EQ(after.last_error->view(), "auth");
  EXPECT_EQ(after.archived_total, kU64Max);
  EXPECT_EQ(after.deleted_total, 6u);
  EXPECT_EQ(after.queued, 2u);
  EXPECT_EQ(after.failing, 1u);
  EXPECT_EQ(after.stored, 1u);

  // The last success is a pass that stored copies and failed none. The last error is the pass's,
  // else the one before while a copy is still failing (`records` holds one), else none.
  CopyMap settled;
  // Holds the stored record alone, so nothing is failing here.
  settled[id_of(3)] = records[id_of(3)];
  struct Case {
    const char* name;
    PassSummary summary;
    const CopyMap* records;
    // In the rows below, a success of 5 and the error "busy" are carried over from `before`, while
    // kNow marks a success set by this pass.
    std::optional<std::uint64_t> success;
    std::optional<std::string_view> error;
  } cases[] = {
      {"copied and failed", {OffsiteOutcome::Auth, 3, 1, 0}, &records, 5, "auth"},
      {"copied, another still failing", {std::nullopt, 3, 0, 0}, &records, kNow, "busy"},
      {"copied, none failing", {std::nullopt, 3, 0, 0}, &settled, kNow, std::nullopt},
      {"failed only", {OffsiteOutcome::TooLarge, 0, 2, 0}, &records, 5, "too_large"},
      {"nothing tried, one failing", {}, &records, 5, "busy"},
      {"nothing tried, none failing", {}, &settled, 5, std::nullopt},
      {"only deletions, one failing", {std::nullopt, 0, 0, 4}, &records, 5, "busy"},
  };
  for (const auto& c : cases) {
    auto got = offsite_status_after(before, kNow, c.summary.last_error, &c.summary, *c.records);
    EXPECT_EQ(got.last_success_at, c.success) << c.name;
    EXPECT_EQ(
        got.last_error ? std::optional<std::string_view>(got.last_error->view()) : std::nullopt,
        c.error)
        << c.name;
  }

  // Without a summary only the run and its error change.
  auto blocked =
      offsite_status_after(before, kNow, OffsiteOutcome::EncryptionUnavailable, nullptr, records);
  // Comparing the whole status shows that the counts also stay as they were, although `records` is
  // passed in and holds two pending copies.
  proto::OffsiteStatus expected = before;
  expected.last_run_at = kNow;
  expected.last_error = proto::offsite_error_text("encryption_unavailable");
  EXPECT_EQ(blocked, expected);
}

}  // namespace
}  // namespace pass_tests
}  // namespace vantrel::api::offsite
