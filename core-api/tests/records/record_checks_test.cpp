/*
 * Tests the checks that guard the filter, identity and signature rows, along with profile names
 * and the Ed25519 part of a hybrid key. The table tests start from a record, make one change and
 * compare the answer with the expected one. For the rows, the record is also encoded and written
 * with put_raw, which skips the checks made on saving, and the reader must then refuse it with a
 * malformed error that names the row. Where a record is changed in memory, a refusal must leave
 * the old value as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/filters_part.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api::records {
namespace {

using testing::is_malformed;
using testing::RecordStoreTest;

// A 2 x 2 RGB PNG.
const Bytes kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD, 0xD4, 0x9A,
    0x73, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0x38,
    0x91, 0x62, 0xC4, 0xC0, 0x25, 0x22, 0xF7, 0xFF, 0xFF, 0x7F, 0x00, 0x14, 0x04, 0x04, 0x98, 0xCA,
    0xD2, 0xFD, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Each rule has a usable subject pattern, so a refused case comes from what the case itself
// changes.
proto::FilterRule rule_named(std::string name) {
  proto::FilterRule r;
  r.name = std::move(name);
  r.subject = "invoice";
  return r;
}

class RecordChecksTest : public RecordStoreTest {};

TEST_F(RecordChecksTest, FilterSetsRefusedAndTakenAndTheirStoredForm) {
  // `part` stays empty for valid sets, which matches refused_filters_part answering nothing for
  // them.
  struct Case {
    std::string what;
    std::function<void(proto::MailFilters&)> change;
    bool valid;
    std::string_view part = {};  // what a refusal names
  };
  // The limits are tested on both sides: 200 rules pass and 201 do not, a name may have 256 bytes
  // but not 257, and the resend interval runs from 1 to 30 days. A body pattern of spaces is
  // refused even though the rule also has a subject to match. A reply period may lack an end, but
  // an end equal to its start is refused, and the refusal names the end.
  const std::vector<Case> cases = {
      {"201 rules", [](auto& f) { f.rules.assign(201, rule_named("r")); }, false, "rules"},
      {"200 rules", [](auto& f) { f.rules.assign(200, rule_named("r")); }, true},
      {"257-byte name", [](auto& f) { f.rules = {rule_named(std::string(257, 'n'))}; }, false,
       "rules"},
      {"256-byte name", [](auto& f) { f.rules = {rule_named(std::string(256, 'n'))}; }, true},
      {"pattern of spaces",
       [](auto& f) {
         f.rules = {rule_named("r")};
         f.rules[0].body = "   ";
       },
       false, "rules"},
      {"control character in a target",
       [](auto& f) {
         f.rules = {rule_named("r")};
         f.rules[0].move_to = "a\x01";
       },
       false, "rules"},
      {"resend 0", [](auto& f) { f.auto_reply.resend_after_days = 0; }, false, "resendAfterDays"},
      {"resend 31", [](auto& f) { f.auto_reply.resend_after_days = 31; }, false, "resendAfterDays"},
      {"999-byte reply subject", [](auto& f) { f.auto_reply.subject.assign(999, 's'); }, false,
       "subject"},
      {"reply text over 65,536 bytes", [](auto& f) { f.auto_reply.html.assign(65'537, 'h'); },
       false, "html"},
      {"resend 1", [](auto& f) { f.auto_reply.resend_after_days = 1; }, true},
      {"resend 30", [](auto& f) { f.auto_reply.resend_after_days = 30; }, true},
      {"start equal to end",
       [](auto& f) {
         f.auto_reply.start = 100;
         f.auto_reply.end = 100;
       },
       false, "end"},
      {"start without end", [](auto& f) { f.auto_reply.start = 100; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::MailFilters f;
    c.change(f);
    const auto checked = check_filters(f);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(checked.error(), ErrorKind::InvalidSettings);
    }
    EXPECT_EQ(refused_filters_part(f).value_or(""), c.part);
    // Stored as it is, the set reads back only when it passes.
    auto encoded = proto::encode_filters(f);
    // Encoding does not check the limits, so an invalid set can be encoded and put into the store.
    ASSERT_TRUE(encoded.has_value());
    put_raw(kFiltersRow.byte, *encoded);
    auto read = read_filters_row(st());
    // The reader runs the check again on what it decodes, so a bad row is refused however it came
    // to be stored.
    EXPECT_EQ(read.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(is_malformed(read.error(), "filters"));
    }
  }
}

TEST_F(RecordChecksTest, ReplaceFiltersNumbersRulesAndHandlesTheAnsweredMap) {
  proto::MailFilters current;
  // The counter holds the last number given out, here the largest 32-bit value. The next step
  // wraps round and skips 0, so the two rules without an id get 1 and 2 and the counter ends at 2.
  current.next_rule_id = 4'294'967'295u;
  current.replied["bob@example.org"] = 10;
  proto::MailFilters next;
  next.rules = {rule_named("a"), rule_named("b"), rule_named("kept")};
  // A rule that arrives with an id keeps it and uses up no number.
  next.rules[2].id = 77;
  next.auto_reply.enabled = true;
  ASSERT_TRUE(replace_filters(current, next).has_value());
  ASSERT_EQ(current.rules.size(), 3u);
  EXPECT_EQ(current.rules[0].id, 1u);
  EXPECT_EQ(current.rules[1].id, 2u);
  EXPECT_EQ(current.rules[2].id, 77u);
  EXPECT_EQ(current.next_rule_id, 2u);
  EXPECT_TRUE(current.replied.empty());  // off -> on

  // The map of answered senders is emptied when the automatic reply goes from off to on, and is
  // kept while the reply stays on, so saving other filter changes does not make everyone count as
  // unanswered.
  current.replied["carol@example.org"] = 20;
  proto::MailFilters again = current;
  ASSERT_TRUE(replace_filters(current, again).has_value());
  EXPECT_EQ(current.replied.size(), 1u);  // on -> on keeps it

  proto::MailFilters refused;
  refused.auto_reply.resend_after_days = 0;
  // The new set is checked before anything is taken over, so a refusal leaves the rules, the
  // counter and the answered map unchanged.
  const auto before = current;
  EXPECT_EQ(replace_filters(current, refused).error(), ErrorKind::InvalidSettings);
  EXPECT_EQ(current, before);
}

TEST_F(RecordChecksTest, PreviousFormWrittenBackCarriesTheCurrentMarker) {
  proto::BasicMailFilters<proto::FilterRulePreviousLayout> old;
  proto::FilterRulePreviousLayout r;
  r.rule = rule_named("old");
  r.rule.id = 1;
  old.rules.push_back(r);
  old.next_rule_id = 1;
  auto body = proto::encode_versioned(old);
  ASSERT_TRUE(body.has_value());
  // The stored form is a four-byte marker followed by the encoded body. The test puts the previous
  // marker in front itself, ending in 0x31; the current one ends in 0x32.
  Bytes stored{0xF1, 0x46, 0x52, 0x31};
  stored.insert(stored.end(), body->begin(), body->end());
  put_raw(kFiltersRow.byte, stored);
  auto read = load_filters_row(st());
  ASSERT_TRUE(read.has_value()) << testing::describe(read.error());
  ASSERT_EQ(read->rules.size(), 1u);
  // The rule came from the previous layout, so `automated` is left unset rather than given a
  // value.
  EXPECT_EQ(read->rules[0].automated, std::nullopt);
  // Loading accepts the previous form, and saving writes the current one, so a row moves to the
  // new layout the first time it is saved.
  ASSERT_TRUE(save_filters_row(st(), *read).has_value());
  const auto written = raw(kFiltersRow.byte);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(Bytes(written->begin(), written->begin() + 4), (Bytes{0xF1, 0x46, 0x52, 0x32}));
}

TEST_F(RecordChecksTest, ProfileNames) {
  // An empty `stored` means the name is refused. An empty string there means it is accepted and
  // stored as empty.
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  // Spaces and tabs at both ends are cut off before the length is checked: the first name has 68
  // bytes as typed and 64 once trimmed, which is allowed. Control characters inside a name are
  // refused, including U+0085, which takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"  " + std::string(64, 'a') + "  ", std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"line\nfeed", std::nullopt},
      {"next\xC2\x85line", std::nullopt},
      {"", std::string()},
      {" \t Ada Lovelace \t ", std::string("Ada Lovelace")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::IdentityRecord record;
    record.display_name = "before";
    const auto set = set_profile_name(record, c.name);
    EXPECT_EQ(set.has_value(), c.stored.has_value());
    // A refused name leaves the previous one in place, so "before" has to survive.
    EXPECT_EQ(record.display_name, c.stored.value_or("before"));
  }
  proto::IdentityRecord empty;
  // The fallback is used as long as the display name is empty.
  EXPECT_EQ(text_or_fallback(empty, "alice@example.org"), "alice@example.org");
  empty.display_name = "Alice";
  EXPECT_EQ(text_or_fallback(empty, "alice@example.org"), "Alice");
}

TEST_F(RecordChecksTest, IdentityRowsRefusedAndTaken) {
  struct Case {
    std::string what;
    std::function<void(proto::IdentityRecord&)> change;
    bool valid;
  };
  // A stored name with a trailing space is refused, not trimmed as set_profile_name would do.
  // Sixteen identities are allowed and 17 are not. An avatar has to decode as an image and also
  // keep within the size limit.
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, true},
      {"stored trailing space", [](auto& r) { r.display_name = "Alice "; }, false},
      {"16 identities",
       [](auto& r) {
         for (int i = 0; i < 16; ++i) r.identities["id" + std::to_string(i) + "@example.org"] = {};
       },
       true},
      {"17 identities",
       [](auto& r) {
         for (int i = 0; i < 17; ++i) r.identities["id" + std::to_string(i) + "@example.org"] = {};
       },
       false},
      {"identity of 321 bytes", [](auto& r) { r.identities[std::string(321, 'i')] = {}; }, false},
      {"default of spaces",
       [](auto& r) {
         r.identities["a@example.org"] = {std::string("   "), std::nullopt};
       },
       false},
      {"decodable avatar", [](auto& r) { r.avatar = kPng; }, true},
      {"undecodable avatar", [](auto& r) { r.avatar = Bytes(100, 0x42); }, false},
      {"avatar of 65,537 bytes",
       [](auto& r) {
         // The bytes begin with the PNG that passes in an earlier case and are padded with zeros
         // to one byte over 65,536.
         Bytes big = kPng;
         big.resize(65'537, 0);
         r.avatar = big;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::IdentityRecord record;
    record.display_name = "Alice";
    c.change(record);
    auto encoded = proto::encode_identity_record(record);
    ASSERT_TRUE(encoded.has_value());
    // The same bad bytes give two different errors: StorageFailed from the decoder and a malformed
    // error from the row reader.
    const auto decoded = decode_identity_row(*encoded);
    EXPECT_EQ(decoded.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(decoded.error(), ErrorKind::StorageFailed);
    }
    put_raw(kIdentityRow.byte, *encoded);
    auto read = read_identity_row(st());
    EXPECT_EQ(read.has_value(), c.valid);
    if (c.valid) {
      // The read result holds an optional record, hence the two dereferences.
      EXPECT_EQ(**read, record);  // the stored avatar bytes are kept
    } else {
      EXPECT_TRUE(is_malformed(read.error(), "identity"));
    }
  }
}

TEST_F(RecordChecksTest, SignatureRowsCheckEveryImage) {
  proto::SignatureSet set;
  set.images["sig-0123456789abcdef.png"] = {"image/png", kPng};
  auto good = proto::encode_signature_set(set);
  ASSERT_TRUE(good.has_value());
  put_raw(kSignaturesRow.byte, *good);
  EXPECT_EQ(load_signatures_row(st()).value(), set);

  // One image that does not decode is enough to refuse the whole row, although the other image is
  // still good.
  set.images["sig-0123456789abcdee.png"] = {"image/png", Bytes(200, 0x17)};
  auto broken = proto::encode_signature_set(set);
  ASSERT_TRUE(broken.has_value());
  // This check passes the same set, so it does not decode the images; that happens when the row is
  // read.
  EXPECT_TRUE(validate_signature_settings(set).has_value());
  put_raw(kSignaturesRow.byte, *broken);
  auto read = read_signatures_row(st());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(is_malformed(read.error(), "signatures"));

  proto::SignatureSet too_many;
  for (int i = 0; i < 25; ++i) {
    char key[32];
    // Pads the number to 16 hex digits, the key shape used above, so 10 gives
    // sig-000000000000000a.png. The 24 characters and the terminator fit into the 32-byte buffer.
    std::snprintf(key, sizeof(key), "sig-%016x.png", i);
    too_many.images[key] = {"image/png", kPng};
  }
  // Every key and image here has a form accepted above, so the number of images, 25, is what gets
  // the set refused.
  EXPECT_EQ(validate_signature_settings(too_many).error(), ErrorKind::InvalidSettings);
}

TEST_F(RecordChecksTest, HybridKeyEd25519Part) {
  // Only a key of exactly 1,984 bytes is considered; one byte less or more gives no answer.
  EXPECT_EQ(hybrid_key_ed25519_part(Bytes(1983, 1)), std::nullopt);
  EXPECT_EQ(hybrid_key_ed25519_part(Bytes(1985, 1)), std::nullopt);
  // All zeros is a point of small order.
  EXPECT_EQ(hybrid_key_ed25519_part(Bytes(1984, 0)), std::nullopt);
  auto key = crypto::generate_identity_key();
  ASSERT_TRUE(key.has_value());
  const auto pub = crypto::identity_public_key_bytes(*key);
  // In a real public key the Ed25519 part is the first 32 bytes, and the function must answer them
  // unchanged.
  std::array<std::uint8_t, 32> ed{};
  std::copy_n(pub.begin(), 32, ed.begin());
  EXPECT_EQ(hybrid_key_ed25519_part(pub), ed);
}

}  // namespace
}  // namespace vantrel::api::records
