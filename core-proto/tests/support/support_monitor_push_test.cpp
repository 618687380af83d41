/*
 * Pins down the acceptance rules and limits of three independent groups of helpers: support entry
 * kinds with their JSON names, the choice of a monitor for a window, and push tokens. The tests
 * share no state and need no order among themselves. Limits are tried from both sides, such as
 * 1000 and 1001 characters, so a bound that moves by one fails here. Values that have an encoded
 * form are also read back or compared byte for byte.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/desktop/monitor_choice.hpp"
#include "vantrel/proto/device/push_token.hpp"
#include "vantrel/proto/support/support_kinds.hpp"

namespace vantrel::proto {
namespace {

TEST(SupportKinds, AdmissionOfOwnerAndStaff) {
  // An owner may set the status to Open or Closed and nothing else, and a Status entry that
  // carries no status is refused as well. The loop expects staff to be admitted on every row, even
  // that one.
  const struct {
    SupportEntryHead entry;
    bool owner_ok;
  } cases[] = {
      {{EntryKind::Open, {}}, true},
      {{EntryKind::Message, {}}, true},
      {{EntryKind::Rating, {}}, true},
      {{EntryKind::Status, TicketStatus::Open}, true},
      {{EntryKind::Status, TicketStatus::Closed}, true},
      {{EntryKind::Status, TicketStatus::WaitingOnUser}, false},
      {{EntryKind::Status, TicketStatus::Resolved}, false},
      {{EntryKind::Status, {}}, false},
      {{EntryKind::Assign, {}}, false},
      {{EntryKind::Note, {}}, false},
      {{EntryKind::Merge, {}}, false},
      {{EntryKind::Tags, {}}, false},
  };
  for (const auto& c : cases) {
    const auto name = entry_kind_name(c.entry.kind);
    EXPECT_EQ(admit_support_entry(c.entry, false), c.owner_ok) << name;
    EXPECT_TRUE(admit_support_entry(c.entry, true)) << name;
    // This range test leans on the order of the enumerators: a kind inserted between Assign and
    // Tags is expected to be a team entry too.
    EXPECT_EQ(is_team_entry(c.entry.kind),
              c.entry.kind >= EntryKind::Assign && c.entry.kind <= EntryKind::Tags)
        << name;
  }
  EXPECT_TRUE(is_message_or_status(EntryKind::Message));
  EXPECT_TRUE(is_message_or_status(EntryKind::Status));
  EXPECT_FALSE(is_message_or_status(EntryKind::Open));
  EXPECT_EQ(entry_kind_name(EntryKind::Tags), "tags");
}

TEST(SupportKinds, StaffCommandParameters) {
  std::array<bool, kStaffCommandParams> none{};
  EXPECT_TRUE(only_allowed_params(none, {}));
  // The list is a ceiling, not a requirement: index 3 may be listed and absent. With only slot 9
  // set, {1, 9} passes although 1 is missing, while {1} fails because of 9.
  EXPECT_TRUE(only_allowed_params(none, {3}));
  EXPECT_TRUE(only_allowed_params(none, {1, 9}));
  std::array<bool, kStaffCommandParams> nine{};
  nine[9] = true;
  EXPECT_TRUE(only_allowed_params(nine, {1, 9}));
  EXPECT_FALSE(only_allowed_params(nine, {1}));
  std::array<bool, kStaffCommandParams> zero{};
  zero[0] = true;
  EXPECT_FALSE(only_allowed_params(zero, {}));
}

TEST(SupportKinds, EnumerationJsonReaders) {
  EXPECT_EQ(read_category_json("\"billing\""), Category::Billing);
  EXPECT_EQ(read_category_json(" \t\"billing\"\r\n"), Category::Billing);
  EXPECT_EQ(read_severity_json("{\"urgent\": null}"), Severity::Urgent);
  EXPECT_EQ(read_severity_json("{ \"urgent\" :null }"), Severity::Urgent);
  EXPECT_EQ(read_ticket_status_json("\"waiting_on_user\""), TicketStatus::WaitingOnUser);
  // The accepted forms are a quoted name, or an object with that name as its single member and
  // null as its value. Names are compared without decoding: the escaped text here would decode to
  // billing and is still refused.
  for (std::string_view bad :
       {"\"Billing\"", "{\"billing\":0}", "{\"billing\":null,\"bug\":null}", "{\"billing\":null,}",
        "{}", "1", "[\"billing\"]", "true", "false", "null", "\"bill\\u0069ng\"", "\"billing",
        "{\"Billing\":null}", "{\"billing\":nul}", ""}) {
    EXPECT_FALSE(read_category_json(bad).has_value()) << bad;
  }
  // Inside an enclosing record, the reader stops after the value.
  std::string_view event = R"({"category":"bug","x":1})";
  // The search starts just after the colon, at 12, and pos must end at 17, the comma behind the
  // five characters of the quoted bug.
  std::size_t pos = event.find(':') + 1;
  EXPECT_EQ(read_category_json(event, pos), Category::Bug);
  EXPECT_EQ(event[pos], ',');
  // The loops cast plain numbers, so an enumerator added past 8, or past 3 for the two types
  // below, is not covered until the bound is raised.
  for (std::uint8_t i = 0; i <= 8; ++i) {
    const auto c = static_cast<Category>(i);
    EXPECT_EQ(read_category_json(write_category_json(c)), c);
  }
  for (std::uint8_t i = 0; i <= 3; ++i) {
    EXPECT_EQ(read_severity_json(write_severity_json(static_cast<Severity>(i))),
              static_cast<Severity>(i));
    EXPECT_EQ(read_ticket_status_json(write_ticket_status_json(static_cast<TicketStatus>(i))),
              static_cast<TicketStatus>(i));
  }
}

TEST(MonitorChoice, LargestOverlapAndLaterTie) {
  // The window covers x from -100 to 300 and y from 0 to 300. The touching monitor begins at (300,
  // 300), so they share a corner but no area.
  const MonitorRect window{-100, 0, 400, 300};
  const MonitorRect left{-1920, 0, 1920, 1080};  // overlap 100 x 300
  const MonitorRect right{0, 0, 1920, 1080};     // overlap 300 x 300
  const MonitorRect touching{300, 300, 100, 100};
  EXPECT_EQ(overlap_area(window, left), 30000);
  EXPECT_EQ(overlap_area(window, right), 90000);
  EXPECT_EQ(overlap_area(window, touching), 0);

  const MonitorChoice start{overlap_area(window, left), left};
  const std::array<MonitorRect, 2> rest = {touching, right};
  EXPECT_EQ(largest_overlap_monitor(rest, start, window), (MonitorChoice{90000, right}));
  EXPECT_EQ(largest_overlap_monitor({}, start, window), start);

  // Two monitors with the same overlap: the later one wins.
  const MonitorRect w2{-50, 0, 100, 100};
  const MonitorRect a{-1000, 0, 1000, 1000};
  const MonitorRect b{0, 0, 1000, 1000};
  const std::array<MonitorRect, 1> later = {b};
  EXPECT_EQ(largest_overlap_monitor(later, {overlap_area(w2, a), a}, w2).monitor, b);
  // A smaller later overlap does not replace the choice.
  const std::array<MonitorRect, 1> smaller = {left};
  EXPECT_EQ(largest_overlap_monitor(smaller, {90000, right}, window).monitor, right);
  // Extreme coordinates do not overflow: the edges are 64-bit, and an area past int64 saturates.
  const MonitorRect huge{INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX};
  EXPECT_EQ(overlap_area(huge, huge), INT64_MAX);
  // The right edge is 2147483647 + 4294967295 = 6442450942, which needs more than 32 bits, yet the
  // area of 8589934590 is exact and not saturated.
  const MonitorRect wide{INT32_MAX, 0, UINT32_MAX, 2};
  EXPECT_EQ(overlap_area(wide, wide), std::int64_t{UINT32_MAX} * 2);
}

TEST(PushTokens, TextAndBinaryRules) {
  EXPECT_TRUE(text_push_token(std::string(1000, 'a')));
  EXPECT_EQ(text_push_token(std::string(1001, 'a')).error(), PushTokenError::InvalidText);
  EXPECT_TRUE(text_push_token("Ab9-.:_"));
  for (std::string_view bad : {"", "a/b", "a b", "é"}) {
    EXPECT_EQ(text_push_token(bad).error(), PushTokenError::InvalidText) << bad;
  }
  EXPECT_EQ(binary_push_token(Bytes(15, 1), 2).error(), PushTokenError::InvalidBinary);
  EXPECT_TRUE(binary_push_token(Bytes(16, 1), 2));
  EXPECT_TRUE(binary_push_token(Bytes(100, 1), 2));
  EXPECT_EQ(binary_push_token(Bytes(101, 1), 2).error(), PushTokenError::InvalidBinary);

  auto text = push_registration_body(*text_push_token(std::string(1000, 'z')));
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), kPushRegistrationMax);
  EXPECT_EQ(decode_versioned<PushToken>(*text), *text_push_token(std::string(1000, 'z')));
  auto bin = push_registration_body(*binary_push_token(Bytes(16, 7), 3));
  ASSERT_TRUE(bin);
  // Expected layout, 20 bytes in all: 0, then 1, the length 16, sixteen bytes of 7, and last the 3
  // passed as second argument.
  EXPECT_EQ(*bin, ([] {
    Bytes b = {0, 1, 16};
    b.insert(b.end(), 16, 7);
    b.push_back(3);
    return b;
  })());
  // A token built past the checks is checked again.
  PushToken empty{PushTextToken{}};
  EXPECT_EQ(push_registration_body(empty).error(), PushTokenError::InvalidText);
  // The bounded copy limits only the length, so a slash gets into the token and must be caught
  // when the body is built.
  PushToken slash{PushTextToken{*BoundedString<kPushTextTokenMax>::copy("a/b")}};
  EXPECT_EQ(push_registration_body(slash).error(), PushTokenError::InvalidText);
  PushToken short_bin{PushBinaryToken{*BoundedBytes<kPushBinaryTokenMax>::copy(Bytes(15, 0)), 0}};
  EXPECT_EQ(push_registration_body(short_bin).error(), PushTokenError::InvalidBinary);
}

}  // namespace
}  // namespace vantrel::proto
