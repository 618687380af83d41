/*
 * Checks mail filters from two sides: the limits a whole record must keep, and whether one rule
 * matches one message. Both tables start each case from a fresh value and change it through a
 * function, so a case shows just what differs. Refused records go to validate_mail_filters and
 * then to records::replace_filters, which must give the same error and leave the current record as
 * it was. Matching runs on the plain message and on its lowered form, and the two answers must
 * agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantrel/api/session/mail_filters.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using proto::FilterRule;
using proto::MailFilters;

// Sets no condition, so this rule matches nothing until a case adds one. A disabled rule would
// fail the matching cases whatever its conditions.
FilterRule enabled_rule() {
  FilterRule r;
  r.name = "rule";
  r.enabled = true;
  return r;
}

// A record outside one limit is refused whole; replacing the stored record with it keeps the
// stored rules.
TEST(FilterMatchingLimits, RecordsOutsideTheirLimitsAreRefusedWhole) {
  struct Case {
    std::string what;
    // Receives a default MailFilters. The cases that touch auto_reply alone therefore also show
    // that the remaining defaults pass validation.
    std::function<void(MailFilters&)> change;
    bool valid;
  };
  const auto rules = [](std::size_t n) {
    // Captures n by value because the returned function runs later, after the call to rules has
    // ended.
    return [n](MailFilters& f) {
      // Makes n copies of one rule, so the 200-rule case also shows that equal names and contents
      // are no reason for refusal.
      f.rules.assign(n, [] {
        FilterRule r = enabled_rule();
        r.subject = "invoice";
        return r;
      }());
    };
  };
  const std::vector<Case> cases = {
      {"200 rules", rules(200), true},
      {"201 rules", rules(201), false},
      {"a rule name of 256 bytes",
       [](auto& f) {
         f.rules = {enabled_rule()};
         f.rules[0].name.assign(256, 'n');
       },
       true},
      {"a rule name of 257 bytes",
       [](auto& f) {
         f.rules = {enabled_rule()};
         f.rules[0].name.assign(257, 'n');
       },
       false},
      {"a blank from",
       [](auto& f) {
         f.rules = {enabled_rule()};
         // U+3000 is a space outside ASCII, so the blank test has to know Unicode white space as
         // well as space and tab.
         f.rules[0].from = " \t\u3000";
       },
       false},
      {"an empty body",
       [](auto& f) {
         f.rules = {enabled_rule()};
         // Set but empty is not the same as unset: the 200 rules above leave body unset and pass.
         f.rules[0].body = "";
       },
       false},
      {"a to with a control character",
       [](auto& f) {
         f.rules = {enabled_rule()};
         // U+0085 is encoded as the bytes C2 85, so a test for bytes below 0x20 would not find
         // this control character.
         f.rules[0].to = "a\u0085b";
       },
       false},
      {"a blank label target",
       [](auto& f) {
         f.rules = {enabled_rule()};
         // Label targets are not held to the rule for conditions: a blank is refused in from but
         // accepted here.
         f.rules[0].add_label = " ";
       },
       true},
      {"resendAfterDays 0", [](auto& f) { f.auto_reply.resend_after_days = 0; }, false},
      {"resendAfterDays 1", [](auto& f) { f.auto_reply.resend_after_days = 1; }, true},
      {"resendAfterDays 30", [](auto& f) { f.auto_reply.resend_after_days = 30; }, true},
      {"resendAfterDays 31", [](auto& f) { f.auto_reply.resend_after_days = 31; }, false},
      {"start before end",
       [](auto& f) {
         f.auto_reply.start = 10;
         f.auto_reply.end = 11;
       },
       true},
      {"start equal to end",
       [](auto& f) {
         // The end must be strictly later: 10 to 11 passes, 11 to 11 is refused.
         f.auto_reply.start = 11;
         f.auto_reply.end = 11;
       },
       false},
      {"start after end",
       [](auto& f) {
         f.auto_reply.start = 12;
         f.auto_reply.end = 11;
       },
       false},
  };
  MailFilters stored;
  FilterRule kept = enabled_rule();
  kept.id = 3;
  kept.from = "boss";
  stored.rules = {kept};
  stored.next_rule_id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MailFilters f;
    c.change(f);
    const auto checked = validate_mail_filters(f);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (c.valid) continue;
    EXPECT_EQ(checked.error(), ErrorKind::InvalidSettings);
    // A new copy for each case, so stored stays the reference and one case cannot affect the next.
    MailFilters current = stored;
    const auto replaced = records::replace_filters(current, f);
    // Has to be an ASSERT, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), ErrorKind::InvalidSettings);
    EXPECT_EQ(current, stored);
  }
}

// The fields are chosen to tell from and to apart: "anna" occurs in the sender but in no
// recipient, "carl" in a recipient but not in the sender.
FilterMessage sample_message() {
  FilterMessage m;
  m.sender_address = "anna@example.org";
  m.sender_name = "Anna Ünïcode Berg";
  m.subject = "Quarterly INVOICE 2027";
  m.body = "Please find the ÉTAT attached.";
  m.recipients = {{"team@example.org", "The Team"}, {"carl@example.org", "Carl Ståhl"}};
  m.has_attachments = true;
  m.automated = false;
  return m;
}

TEST(FilterMatching, RulesAgainstOneMessage) {
  struct Case {
    std::string what;
    std::function<void(FilterRule&)> set;
    bool matches;
  };
  const std::vector<Case> cases = {
      // Case and full Unicode lower-casing on both sides.
      {"subject in other case", [](auto& r) { r.subject = "invoice"; }, true},
      {"condition upper-cased", [](auto& r) { r.subject = "QUARTERLY invoice"; }, true},
      {"non-ASCII lower-casing", [](auto& r) { r.from = "ÜNÏCODE"; }, true},
      {"body accented in other case", [](auto& r) { r.body = "état"; }, true},
      {"subject absent from the message", [](auto& r) { r.subject = "receipt"; }, false},
      // from: the address, or failing that the name.
      {"from on the address", [](auto& r) { r.from = "ANNA@"; }, true},
      {"from on the name only", [](auto& r) { r.from = "berg"; }, true},
      {"from on neither", [](auto& r) { r.from = "carl"; }, false},
      // to: any recipient's address or name.
      {"to on the second recipient's name", [](auto& r) { r.to = "STÅHL"; }, true},
      {"to on the first recipient's address", [](auto& r) { r.to = "team@"; }, true},
      {"to on no recipient", [](auto& r) { r.to = "anna"; }, false},
      // Flags.
      {"hasAttachments true", [](auto& r) { r.has_attachments = true; }, true},
      {"hasAttachments false", [](auto& r) { r.has_attachments = false; }, false},
      {"automated false", [](auto& r) { r.automated = false; }, true},
      {"automated true", [](auto& r) { r.automated = true; }, false},
      // All set conditions, or any with matchAny.
      {"subject held, hasAttachments false not",
       [](auto& r) {
         // One condition holds and one does not, so this pair gives false here and true in the
         // next case, where match_any is set.
         r.subject = "invoice";
         r.has_attachments = false;
       },
       false},
      {"the same with matchAny",
       [](auto& r) {
         r.subject = "invoice";
         r.has_attachments = false;
         r.match_any = true;
       },
       true},
      {"matchAny with no held condition",
       [](auto& r) {
         r.subject = "receipt";
         r.automated = true;
         r.match_any = true;
       },
       false},
      {"every condition held",
       [](auto& r) {
         r.from = "anna";
         r.to = "carl";
         r.subject = "2027";
         r.body = "attached";
         r.has_attachments = true;
         r.automated = false;
       },
       true},
      // Never a match.
      {"disabled",
       [](auto& r) {
         r.enabled = false;
         r.subject = "invoice";
       },
       false},
      {"no condition", [](auto&) {}, false},
      {"no condition with matchAny", [](auto& r) { r.match_any = true; }, false},
      {"actions only",
       [](auto& r) {
         // Actions do not count as conditions, and match_any over no conditions must give false.
         r.add_label = "Work";
         r.mark_read = true;
         r.match_any = true;
       },
       false},
  };
  const FilterMessage message = sample_message();
  // Lowered once, then used for all the rules in the table.
  const LoweredFilterMessage lowered = lower_filter_message(message);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilterRule rule = enabled_rule();
    c.set(rule);
    EXPECT_EQ(filter_rule_matches(rule, message), c.matches);
    EXPECT_EQ(filter_rule_matches(rule, lowered), c.matches);
  }
}

TEST(FilterMatching, EmptyRecipientListAndEmptyTexts) {
  FilterMessage m;
  FilterRule to = enabled_rule();
  to.to = "x";
  EXPECT_FALSE(filter_rule_matches(to, m));
  FilterRule subject = enabled_rule();
  subject.subject = "x";
  EXPECT_FALSE(filter_rule_matches(subject, m));
  // Ill-formed UTF-8 in a peer's text lower-cases to replacement characters, never a crash.
  m.subject = std::string("ab\xC3\x28x\xFF", 6);
  // C3 opens a two-byte sequence that 28 cannot complete. The "x" stands after that break, so a
  // match proves that lowering goes on past ill-formed bytes and does not stop at them.
  subject.subject = "X";
  EXPECT_TRUE(filter_rule_matches(subject, m));
}

}  // namespace
}  // namespace vantrel::api
