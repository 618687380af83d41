/*
 * Checks the bytes of mail filter rules and of the record that holds them, along with two older
 * layouts that must still be readable. The first bytes tell the layouts apart: F1 46 52 32 for the
 * current one, F1 46 52 31 for the previous one, and no such prefix for the oldest. Decoding
 * yields the current type, with none or false for fields the old layout lacked. Damaged inputs are
 * made by changing or cutting a valid encoding.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/mail/mail_filters.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

// encode_versioned writes the version byte itself, so callers pass just the four layout bytes.
Bytes with_prefix(std::initializer_list<std::uint8_t> prefix, const Bytes& rest) {
  Bytes out(prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

MailFilters sample_filters() {
  MailFilters f;
  FilterRule r;
  r.id = 3;
  r.name = "news";
  r.enabled = true;
  r.from = "news@example.org";
  r.to = "me";
  // Some false, not none: the round trip has to keep the two apart.
  r.has_attachments = false;
  r.move_to = "Newsletters";
  r.mark_read = true;
  r.match_any = true;
  r.automated = true;
  f.rules.push_back(r);
  f.auto_reply = {true, "Away", "<p>Back soon</p>", 100, 200, 7};
  f.replied["alice.abcd-efgh-jkmn"] = 150;
  f.next_rule_id = 3;
  return f;
}

TEST(MailFilters, CurrentRuleWithNothingSet) {
  FilterRule r;
  r.id = 1;
  r.name = "n";
  // id, name, enabled, from/to/subject/body none, hasAttachments none, addLabel/moveTo none,
  // six bools, automated none.
  EXPECT_EQ(*encode(r), from_hex("01016e00"
                                 "00000000"
                                 "00"
                                 "0000"
                                 "000000000000"
                                 "00"));
}

TEST(MailFilters, TheThreeLayoutsByTheirPrefix) {
  const MailFilters f = sample_filters();
  auto stored = encode_filters(f);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Bytes(stored->begin(), stored->begin() + 5), from_hex("F146523200"));
  EXPECT_EQ(decode_filters(*stored), f);

  // The previous layout: the same rule without `automated`.
  BasicMailFilters<FilterRulePreviousLayout> prev;
  prev.rules.push_back({f.rules[0]});
  prev.auto_reply = f.auto_reply;
  prev.replied = f.replied;
  prev.next_rule_id = f.next_rule_id;
  auto from_prev = decode_filters(with_prefix({0xF1, 0x46, 0x52, 0x31}, *encode_versioned(prev)));
  ASSERT_TRUE(from_prev);
  MailFilters want = f;
  want.rules[0].automated.reset();
  EXPECT_EQ(*from_prev, want);

  // Current bytes behind the previous prefix are one byte too long for that layout.
  Bytes mislabelled = *stored;
  mislabelled[3] = 0x31;
  EXPECT_FALSE(decode_filters(mislabelled));
}

TEST(MailFilters, OldestLayoutConvertedWithDefaults) {
  BasicMailFilters<FilterRuleOldestLayout> old;
  FilterRule r;
  r.id = 9;
  r.name = "star it";
  r.enabled = true;
  r.from = "boss";
  r.subject = "urgent";
  r.body = "now";
  r.has_attachments = true;
  r.add_label = "Work";
  r.star = true;
  r.stop = true;
  r.to = "ignored";  // not part of the oldest layout: neither written nor read
  r.match_any = true;
  old.rules.push_back({r});
  old.auto_reply.resend_after_days = 4;
  old.next_rule_id = 9;
  auto bytes = encode_versioned(old);
  ASSERT_TRUE(bytes);
  // An unprefixed record starts with its version. That byte must differ from F1, or the first byte
  // could not tell the two forms apart.
  ASSERT_NE((*bytes)[0], 0xF1);

  auto f = decode_filters(*bytes);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->rules.size(), 1u);
  const FilterRule& c = f->rules[0];
  EXPECT_EQ(c.id, 9u);
  EXPECT_EQ(c.name, "star it");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.from, "boss");
  EXPECT_EQ(c.subject, "urgent");
  EXPECT_EQ(c.body, "now");
  EXPECT_EQ(c.has_attachments, true);
  EXPECT_EQ(c.add_label, "Work");
  EXPECT_FALSE(c.move_to);
  EXPECT_TRUE(c.star);
  EXPECT_FALSE(c.mark_read);
  EXPECT_TRUE(c.stop);
  EXPECT_FALSE(c.to);
  EXPECT_FALSE(c.match_any);
  EXPECT_FALSE(c.trash);
  EXPECT_FALSE(c.notify);
  EXPECT_FALSE(c.automated);
  EXPECT_EQ(f->next_rule_id, 9u);

  // Written again, only the current layout comes out.
  EXPECT_EQ((*encode_filters(*f))[3], 0x32);
}

TEST(MailFilters, RuleReadErrors) {
  FilterRule r;
  r.name = "x";
  // Id 0 and name "x" give 18 bytes: id at 0, name at 1 to 2, enabled at 3, four text options at 4
  // to 7, hasAttachments at 8, addLabel and moveTo at 9 and 10, six bools at 11 to 16, automated
  // at 17. A longer name would shift the offsets used below.
  Bytes good = *encode(r);
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t byte;
    WireErrorKind want;
  } cases[] = {
      {"hasAttachments tag 2", 8, 0x02, WireErrorKind::BadOption},
      {"star byte 2", 11, 0x02, WireErrorKind::BadBool},
      {"enabled byte 2", 3, 0x02, WireErrorKind::BadBool},
      {"from tag 2", 4, 0x02, WireErrorKind::BadOption},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b[c.offset] = c.byte;
    Reader rd(b);
    EXPECT_EQ(read_filter_rule_current(rd).error(), c.want) << c.what;
  }
  // A rule id of 4,294,967,295 takes five bytes; a fifth byte of 16 is a bad varint.
  Bytes max_id = from_hex(
      "FFFFFFFF0F"
      "0178"
      "00"
      "00000000"
      "00"
      "0000"
      "000000000000"
      "00");
  // Four FF bytes give 28 bits and 0F the top four, filling 32 bits exactly. A fifth byte of 10
  // would set bit 32, which the id cannot hold.
  Reader rd(max_id);
  auto rule = read_filter_rule_current(rd);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->id, 4294967295u);
  max_id[4] = 0x10;
  Reader rd2(max_id);
  EXPECT_EQ(read_filter_rule_current(rd2).error(), WireErrorKind::BadVarint);
  // Input that ends inside a rule.
  Bytes cut(good.begin(), good.end() - 1);
  Reader rd3(cut);
  EXPECT_EQ(read_filter_rule_current(rd3).error(), WireErrorKind::UnexpectedEnd);
  // The older readers take fewer fields from the same bytes.
  Reader rd4(good);
  ASSERT_TRUE(read_filter_rule_previous(rd4));
  EXPECT_EQ(rd4.remaining(), 1u);
  // This reader takes 13 of the 18 bytes. It has no `to`, so later fields are read from earlier
  // positions; that works here because the bytes after the name are all zero and read as false or
  // none.
  Reader rd5(good);
  ASSERT_TRUE(read_filter_rule_oldest(rd5));
  EXPECT_EQ(rd5.remaining(), 5u);
}

TEST(MailFilters, AnyRuleErrorRefusesTheRecord) {
  Bytes stored = *encode_filters(sample_filters());
  // Stops short of the full length, so each proper prefix is tried, from empty input through cuts
  // inside the layout bytes.
  for (std::size_t cut = 0; cut < stored.size(); ++cut) {
    EXPECT_FALSE(decode_filters(ByteView(stored).first(cut))) << cut;
  }
}

}  // namespace
}  // namespace vantrel::proto
