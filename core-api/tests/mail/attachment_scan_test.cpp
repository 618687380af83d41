// Scan records of stored attachments: the facts a verdict of the built-in pack gives the view and
// the risk gate, the cache that keeps one verdict per attachment, the reputation the view shows,
// and the type check that stands in without a pack.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/scan/rules/scan.hpp"

namespace vantrel::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}

Bytes program_bytes() {
  Bytes b = bytes_of("MZ");
  b.resize(512, 0);
  return b;
}

Bytes zip_holding(std::string_view name, const Bytes& content) {
  scan::attachments::ZipWriter w;
  EXPECT_TRUE(w.add(name, content));
  auto z = w.finish();
  EXPECT_TRUE(z);
  return z ? *z : Bytes{};
}

proto::Id16 message(std::uint8_t tag) {
  proto::Id16 id{};
  id.fill(tag);
  return id;
}

ipc::AttachmentView view_of(scan::rules::RuleState* rules, const proto::Id16& id,
                            std::uint32_t index, const std::string& name, const Bytes& content) {
  auto facts = attachment_scan_word(rules, id, index, content, name);
  ipc::AttachmentEntry e;
  e.index = index;
  e.name = name;
  e.size = content.size();
  return attachment_scan_state({e}, {facts}, rules, id).front();
}

class ListedDigests final : public scan::rules::DigestLookup {
 public:
  std::optional<std::vector<scan::rules::Digest>> listed(
      std::span<const std::uint8_t, 4>) override {
    ++asked;
    return digests;
  }
  std::vector<scan::rules::Digest> digests;
  int asked = 0;
};

// What the built-in pack's verdict makes of each kind of attachment, as the view shows it and as
// the gate judges it.
TEST(MailAttachmentScan, VerdictsAsTheViewAndTheGateSeeThem) {
  auto rules = scan::rules::new_rule_state(nullptr);
  ASSERT_NE(rules->current(), nullptr);
  const struct {
    std::string name;
    Bytes content;
    ipc::RiskView risk;
    ipc::ContentClass kind;
    ipc::Handling handling;
    ipc::PreviewKind preview;
    AttachmentRisk level;
    std::vector<std::string> rules;
    std::uint32_t risky_members;
  } cases[] = {
      {"notes.txt",
       bytes_of("net 1,204\ngross 1,530\n"),
       ipc::RiskView::Normal,
       ipc::ContentClass::Other,
       ipc::Handling::Clean,
       ipc::PreviewKind::Text,
       AttachmentRisk::Clean,
       {},
       0},
      {"bundle.zip",
       zip_holding("setup.exe", program_bytes()),
       ipc::RiskView::Warn,
       ipc::ContentClass::Archive,
       ipc::Handling::Risky,
       ipc::PreviewKind::None,
       AttachmentRisk::Warned,
       {},
       1},
      {"eicar.txt",
       bytes_of(eicar()),
       ipc::RiskView::Blocked,
       ipc::ContentClass::Other,
       ipc::Handling::Blocked,
       ipc::PreviewKind::None,
       AttachmentRisk::Blocked,
       {"eicar_test_file"},
       0},
      {"tool.exe",
       program_bytes(),
       ipc::RiskView::Warn,
       ipc::ContentClass::Executable,
       ipc::Handling::Program,
       ipc::PreviewKind::None,
       AttachmentRisk::DangerousType,
       {},
       0},
  };
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = message(0x11);
    const auto v = view_of(rules.get(), id, index, c.name, c.content);
    EXPECT_EQ(v.scan, ipc::ScanText::Scanned);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.handling, c.handling);
    EXPECT_EQ(v.preview, c.preview);
    EXPECT_EQ(v.rule_matches, c.rules);
    EXPECT_EQ(v.risky_members, c.risky_members);
    EXPECT_EQ(v.reputation, std::nullopt);  // no look-up was made
    EXPECT_EQ(v.risk, c.risk);
    auto kept = stored_scan_facts(rules.get(), id, index, c.name);
    ASSERT_TRUE(kept);
    EXPECT_EQ(attachment_risk_both(*kept, c.name), c.level);
    ++index;
  }
  EXPECT_EQ(rules->cache_size(), 4u);
}

// One verdict per attachment: a second scan of the same (message, index) answers the kept one
// without looking at the bytes; another index or message is scanned anew.
TEST(MailAttachmentScan, OneVerdictPerAttachmentIsKept) {
  auto rules = scan::rules::new_rule_state(nullptr);
  const auto id = message(0x22);
  const auto first = attachment_scan_word(rules.get(), id, 0, bytes_of(eicar()), "a.txt");
  EXPECT_EQ(first.rule_matches, std::vector<std::string>{"eicar_test_file"});
  const auto again = attachment_scan_word(rules.get(), id, 0, bytes_of("harmless"), "a.txt");
  EXPECT_EQ(again, first);
  EXPECT_TRUE(
      attachment_scan_word(rules.get(), id, 1, bytes_of("harmless"), "a.txt").rule_matches.empty());
  EXPECT_TRUE(attachment_scan_word(rules.get(), message(0x23), 0, bytes_of("harmless"), "a.txt")
                  .rule_matches.empty());
  EXPECT_EQ(rules->cache_size(), 3u);
  EXPECT_FALSE(stored_scan_facts(rules.get(), id, 2, "a.txt"));
  EXPECT_FALSE(stored_scan_facts(nullptr, id, 0, "a.txt"));
}

// With the look-up on, a listed digest shows "known_bad" and blocks; an unlisted one "unknown".
TEST(MailAttachmentScan, ReputationOfTheLookUp) {
  auto lookup = std::make_shared<ListedDigests>();
  const Bytes bad = bytes_of("a harmless looking text that the list knows");
  lookup->digests.push_back(scan::rules::attachment_digest(bad));
  auto rules = scan::rules::new_rule_state(lookup);
  rules->set_extra_source_enabled(true);
  const auto id = message(0x33);
  const auto listed = view_of(rules.get(), id, 0, "list.txt", bad);
  EXPECT_EQ(listed.reputation, ipc::Reputation::KnownBad);
  EXPECT_EQ(listed.risk, ipc::RiskView::Blocked);
  EXPECT_EQ(listed.handling, ipc::Handling::Blocked);
  const auto other = view_of(rules.get(), id, 1, "other.txt", bytes_of("something else"));
  EXPECT_EQ(other.reputation, ipc::Reputation::Unknown);
  EXPECT_EQ(other.handling, ipc::Handling::Clean);
  EXPECT_EQ(lookup->asked, 2);
  // Switched off: the entries made with it are not found, so no reputation is shown.
  rules->set_extra_source_enabled(false);
  ipc::AttachmentEntry e;
  e.index = 0;
  EXPECT_EQ(attachment_scan_state({e}, {std::nullopt}, rules.get(), id).front().reputation,
            std::nullopt);
}

// Without a rule state the bytes are only type checked; nothing is kept.
TEST(MailAttachmentScan, TypeCheckWithoutAPack) {
  const auto id = message(0x44);
  const auto facts = attachment_scan_word(nullptr, id, 0, bytes_of(eicar()), "eicar.txt");
  EXPECT_FALSE(facts.scanned);
  EXPECT_TRUE(facts.rule_matches.empty());
  ipc::AttachmentEntry e;
  e.name = "eicar.txt";
  const auto v = attachment_scan_state({e}, {facts}, nullptr, id).front();
  EXPECT_EQ(v.scan, ipc::ScanText::TypeChecked);
  EXPECT_EQ(v.risk, ipc::RiskView::Normal);
  EXPECT_EQ(v.handling, ipc::Handling::Clean);
  EXPECT_EQ(v.preview, ipc::PreviewKind::Text);
  // No record at all: every pending value.
  const auto pending = attachment_scan_state({e}, {std::nullopt}, nullptr, id).front();
  EXPECT_EQ(pending.scan, ipc::ScanText::Pending);
  EXPECT_EQ(pending.risk, ipc::RiskView::Unknown);
  EXPECT_EQ(pending.handling, ipc::Handling::Pending);
  EXPECT_EQ(pending.kind, std::nullopt);
}

}  // namespace
}  // namespace vantrel::api
