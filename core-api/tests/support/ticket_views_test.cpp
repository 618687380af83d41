// Tickets folded from support items built in memory, as the user and as the support account see
// them, and their deadlines from the default and from stored targets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/support/support_store.hpp"
#include "vantrel/api/support/ticket_views.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::support::ticket_views_test {
namespace {

using proto::Category;
using proto::Severity;
using proto::TicketStatus;

const std::string kSupport = "help.aaaa-bbbb-cccc";
const std::string kUser = "uma.dddd-eeee-ffff";
const std::string kStranger = "mallory.gggg-hhhh-jjjj";
// Every item time is an offset from this base in seconds. It is large enough that the negative
// offsets used for early items still give a positive time.
constexpr std::uint64_t kOpened = 1'800'000'000;

// The number goes into the last byte and the rest stay zero, so a smaller number also sorts first
// as an id. Message ids and ticket ids are both made here: message 1 and ticket 1 have equal bytes
// and differ only by the field that holds them.
proto::Id16 id_of(std::uint8_t n) {
  proto::Id16 id{};
  id[15] = n;
  return id;
}

// Items of ticket `ticket` (1 unless said), each with message id `n` at kOpened + `secs`.
struct Items {
  std::vector<SupportItem> list;
  // Returning the object lets a test write its items as one chain. On a temporary the chain ends
  // in an lvalue, which is why the case table wraps it in std::move to move the list instead of
  // copying it.
  Items& add(std::uint8_t n, std::int64_t secs, std::string from, bool outgoing,
             proto::TicketStep step, std::string text = "", bool read = true,
             std::uint8_t ticket = 1) {
    SupportItem item;
    item.from = std::move(from);
    // Any sender but the user gets the help desk's name, the stranger included, so a stranger's
    // item can be told apart by its address alone.
    item.from_name = item.from == kUser ? "Uma" : "Help desk";
    item.message_id = id_of(n);
    // The sum is done in signed arithmetic because secs may be negative: -301 gives 1,799,999,699,
    // which is then cast back to the unsigned time field.
    item.at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kOpened) + secs);
    item.part = proto::TicketPart{id_of(ticket), std::move(step)};
    item.text = std::move(text);
    item.outgoing = outgoing;
    item.read = read;
    list.push_back(std::move(item));
    return *this;
  }
};

proto::OpenStep opening(Severity severity = Severity::Normal) {
  return proto::OpenStep{"Sync stops", severity, Category::Delivery, std::nullopt};
}

// Nine items go in and six come out as entries. The last three have later times than the rest, so
// if one were counted by mistake, the status, assignee, last activity or entry count below would
// change.
TEST(SupportViews, TheUsersTicketFollowsItsStepsInTimeOrder) {
  // On the user's device: the user's items are outgoing, the support account's received.
  Items items;
  items.add(1, 0, kUser, true, opening(), "It stopped.")
      .add(2, 600, kSupport, false, proto::MessageStep{}, "Which version?", false)
      .add(3, 700, kSupport, false, proto::StatusStep{TicketStatus::WaitingOnUser}, "", false)
      .add(4, 900, kUser, true, proto::MessageStep{}, "1.4.0")
      .add(5, 1200, kSupport, false, proto::StatusStep{TicketStatus::Resolved}, "Fixed.", true)
      .add(6, 1300, kUser, true, proto::RatingStep{4, "quick"}, "  ")
      // A stranger's status, a received team entry and an outgoing waiting status count for
      // nothing.
      .add(7, 1400, kStranger, false, proto::StatusStep{TicketStatus::Closed})
      .add(8, 1500, kSupport, false, proto::AssignStep{"kim"})
      .add(9, 1600, kUser, true, proto::StatusStep{TicketStatus::WaitingOnUser});
  // The second member picks the side: false folds the items as the user's device sees them, true
  // as the support account does.
  const auto views = build_ticket_views({kSupport, false}, items.list);
  ASSERT_EQ(views.size(), 1u);
  const auto& t = views[0];
  EXPECT_EQ(t.id, proto::id16_to_hex(id_of(1)));
  EXPECT_EQ(t.requester, kUser);
  EXPECT_EQ(t.requester_name, "Uma");
  EXPECT_EQ(t.subject, "Sync stops");
  // The rating at +1300 comes after the resolving status and leaves the ticket resolved.
  EXPECT_EQ(t.status, TicketStatus::Resolved);
  EXPECT_FALSE(t.waiting_on_user);
  EXPECT_EQ(t.opened_at, kOpened);
  // The first support item is the message at +600, so that is the response time; the later support
  // statuses do not move it.
  EXPECT_EQ(t.first_response_at, kOpened + 600);
  EXPECT_EQ(t.resolved_at, kOpened + 1200);
  // The rating at +1300 is the last item that counts. The ignored ones at +1400 to +1600 do not
  // push the activity forward.
  EXPECT_EQ(t.last_activity, kOpened + 1300);
  EXPECT_EQ(t.rating, 4);
  EXPECT_EQ(t.assignee, "");
  // Items 2 and 3 were added with read = false. The second is a bare status without text, so
  // unread status changes count as well as messages.
  EXPECT_EQ(t.unread, 2u);
  EXPECT_EQ(t.latest_message, proto::id16_to_hex(id_of(6)));
  struct Shown {
    std::uint8_t id;
    const char* author;
    const char* kind;
    const char* text;
    bool unread;
  };
  const Shown shown[] = {
      {1, "user", "open", "It stopped.", false}, {2, "support", "message", "Which version?", true},
      {3, "support", "status", "", true},        {4, "user", "message", "1.4.0", false},
      {5, "support", "status", "Fixed.", false}, {6, "user", "rating", "quick", false}};
  // A fatal check, because the loop below indexes entries by the length of shown and would read
  // past the end of a shorter list.
  ASSERT_EQ(t.entries.size(), std::size(shown));
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    EXPECT_EQ(t.entries[i].message_id, proto::id16_to_hex(id_of(shown[i].id))) << i;
    EXPECT_EQ(t.entries[i].author, shown[i].author) << i;
    EXPECT_EQ(t.entries[i].kind, shown[i].kind) << i;
    // The rating's mail text was two spaces, yet its entry shows "quick", the comment carried
    // inside the rating step.
    EXPECT_EQ(t.entries[i].text, shown[i].text) << i;
    EXPECT_EQ(t.entries[i].unread, shown[i].unread) << i;
  }
  EXPECT_EQ(t.entries[2].status, TicketStatus::WaitingOnUser);
  EXPECT_EQ(t.entries[5].score, 4);
}

TEST(SupportViews, StatusChangesReopeningAndTheEarlyWindow) {
  // In the first case the user's message turns a waiting ticket back to open. Closing sets
  // resolved_at just as resolving does, here to +60. A refused step leaves no entry either: the
  // user's own Resolved gives 1 entry rather than 2, and the status at -301 is dropped while the
  // one at -300 stays, which gives 2 rather than 3.
  const struct Case {
    const char* name;
    Items items;
    TicketStatus status;
    bool waiting;
    std::optional<std::uint64_t> resolved_at;
    // Zero means that no ticket at all is expected; the other expected values of such a case are
    // not compared.
    std::size_t entries;
  } cases[] = {
      {"waiting, then the user answers: open again",
       std::move(Items{}
                     .add(1, 0, kUser, true, opening())
                     .add(2, 60, kSupport, false, proto::StatusStep{TicketStatus::WaitingOnUser})
                     .add(3, 120, kUser, true, proto::MessageStep{})),
       TicketStatus::Open, false, std::nullopt, 3},
      {"the user closes it",
       std::move(Items{}
                     .add(1, 0, kUser, true, opening())
                     .add(2, 60, kUser, true, proto::StatusStep{TicketStatus::Closed})),
       TicketStatus::Closed, false, kOpened + 60, 2},
      {"the user may not resolve it",
       std::move(Items{}
                     .add(1, 0, kUser, true, opening())
                     .add(2, 60, kUser, true, proto::StatusStep{TicketStatus::Resolved})),
       TicketStatus::Open, false, std::nullopt, 1},
      {"300 s before the opening counts, 301 s does not",
       std::move(
           Items{}
               .add(1, 0, kUser, true, opening())
               .add(2, -301, kSupport, false, proto::StatusStep{TicketStatus::Closed})
               .add(3, -300, kSupport, false, proto::StatusStep{TicketStatus::WaitingOnUser})),
       TicketStatus::WaitingOnUser, true, std::nullopt, 2},
      {"a reply to a ticket never opened here",
       std::move(Items{}.add(2, 60, kSupport, false, proto::MessageStep{}, "", true, 9)),
       TicketStatus::Open, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto views = build_ticket_views({kSupport, false}, c.items.list);
    if (c.entries == 0) {
      EXPECT_TRUE(views.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(views.size(), 1u) << c.name;
    EXPECT_EQ(views[0].status, c.status) << c.name;
    EXPECT_EQ(views[0].waiting_on_user, c.waiting) << c.name;
    EXPECT_EQ(views[0].resolved_at, c.resolved_at) << c.name;
    EXPECT_EQ(views[0].entries.size(), c.entries) << c.name;
  }
}

// Ticket 1 keeps items 1, 3, 4, 5 and 9, and ticket 2 holds items 2 and 6. Item 6 belongs to
// ticket 2 and names ticket 1 as its target, so the merge shows on both tickets.
TEST(SupportViews, TheSupportAccountSeesItsTeamStepsAndMerges) {
  // On the support account: its own items are outgoing, the users' received.
  Items items;
  items.add(1, 0, kUser, false, opening(Severity::High), "It stopped.", false)
      .add(2, 10, kUser, false, opening(), "Again.", true, 2)
      .add(3, 100, kSupport, true, proto::AssignStep{"kim"}, "mine")
      .add(4, 110, kSupport, true, proto::TagsStep{{"sync", "urgent"}})
      .add(5, 120, kSupport, true, proto::NoteStep{}, "asked the sync team")
      .add(6, 130, kSupport, true, proto::MergeStep{id_of(1)}, "", true, 2)
      // Someone else's message on Uma's ticket, and Uma's own assign, count for nothing.
      .add(7, 140, kStranger, false, proto::MessageStep{}, "me too", false)
      .add(8, 150, kUser, false, proto::AssignStep{"uma"}, "", false)
      .add(9, 160, kUser, false, proto::MessageStep{}, "any news?", false);
  const auto views = build_ticket_views({kSupport, true}, items.list);
  ASSERT_EQ(views.size(), 2u);
  // Latest activity first.
  const auto& one = views[0];
  const auto& two = views[1];
  EXPECT_EQ(one.id, proto::id16_to_hex(id_of(1)));
  EXPECT_EQ(one.assignee, "kim");
  EXPECT_EQ(one.tags, (std::vector<std::string>{"sync", "urgent"}));
  // The target holds a count of the tickets merged into it, while the merged ticket holds the
  // target's id in hex.
  EXPECT_EQ(one.merged_from, 1u);
  // Items 1 and 9. Items 7 and 8 are unread too, but as they do not count for the ticket they must
  // not raise this number.
  EXPECT_EQ(one.unread, 2u);
  EXPECT_EQ(one.last_activity, kOpened + 160);
  // Team steps are no first response, and the latest message is the last mail.
  EXPECT_FALSE(one.first_response_at);
  EXPECT_EQ(one.latest_message, proto::id16_to_hex(id_of(9)));
  ASSERT_EQ(one.entries.size(), 5u);
  EXPECT_EQ(one.entries[1].author, "support");
  // Entry 1 is the assign step, entry 3 the note and entry 4 the user's last message; the tags
  // step sits between at index 2.
  EXPECT_EQ(one.entries[1].agent, "kim");
  EXPECT_EQ(one.entries[3].text, "asked the sync team");
  EXPECT_EQ(one.entries[4].author, "user");
  EXPECT_EQ(two.merged_into, one.id);
  EXPECT_EQ(two.entries.back().merged_into, one.id);
  // The merge at +130 is later but is a team step, so the opening at +10 remains the latest
  // message.
  EXPECT_EQ(two.latest_message, proto::id16_to_hex(id_of(2)));

  // The same items on the user's device: the team steps never count there.
  const auto user = build_ticket_views({kSupport, false}, items.list);
  // Both openings are marked as received, whereas on a user's device the user's own opening is
  // outgoing. Neither ticket is opened, so the whole list is empty, not merely free of team steps.
  EXPECT_TRUE(user.empty());
}

// Both tickets open at the same second, and ticket 7 is added before ticket 3, so the expected
// order cannot come from the order of the input.
TEST(SupportViews, EqualActivityIsListedByIdAndNoItemsNoTickets) {
  Items items;
  items.add(1, 0, kUser, true, opening(), "", true, 7)
      .add(2, 0, kUser, true, opening(), "", true, 3);
  const auto views = build_ticket_views({kSupport, false}, items.list);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, proto::id16_to_hex(id_of(3)));
  EXPECT_EQ(views[1].id, proto::id16_to_hex(id_of(7)));
  EXPECT_TRUE(build_ticket_views({kSupport, false}, {}).empty());
}

// Targets are in minutes and due times in seconds. The default for normal severity is 480 and 4320
// minutes, hence 28,800 and 259,200 seconds after the opening.
TEST(SupportViews, DeadlinesFollowTheSeverityTargets) {
  proto::SupportSettings defaults;
  proto::SupportSettings stored;
  stored.targets[1] = {10, 20};  // normal: 10 minutes, 20 minutes
  // The severity is fixed to normal, so every case reads targets[1], the entry changed in the
  // stored settings above.
  const auto ticket = [](std::optional<std::uint64_t> response, TicketStatus status,
                         std::optional<std::uint64_t> resolved) {
    ipc::TicketSummary t;
    t.severity = Severity::Normal;
    t.opened_at = kOpened;
    t.first_response_at = response;
    t.status = status;
    t.resolved_at = resolved;
    return t;
  };
  const struct Case {
    const char* name;
    ipc::TicketSummary ticket;
    const proto::SupportSettings* settings;
    std::uint64_t now;
    // In order: when the response is due, when the resolution is due, and whether a target was
    // missed. A due time is empty once that step is done, but a miss stays: an answer at +28,801
    // still gives true after the ticket is resolved in time.
    ipc::SlaView sla;
  } cases[] = {
      {"no response yet",
       ticket(std::nullopt, TicketStatus::Open, std::nullopt),
       &defaults,
       kOpened + 60,
       {kOpened + 28'800, kOpened + 259'200, false}},
      {"answered exactly on time",
       ticket(kOpened + 28'800, TicketStatus::Open, std::nullopt),
       &defaults,
       kOpened + 30'000,
       {std::nullopt, kOpened + 259'200, false}},
      {"answered a second late",
       ticket(kOpened + 28'801, TicketStatus::Open, std::nullopt),
       &defaults,
       kOpened + 30'000,
       {std::nullopt, kOpened + 259'200, true}},
      {"unanswered past the due time",
       ticket(std::nullopt, TicketStatus::WaitingOnUser, std::nullopt),
       &defaults,
       kOpened + 28'801,
       {kOpened + 28'800, kOpened + 259'200, true}},
      {"resolved in time after a late answer",
       ticket(kOpened + 28'801, TicketStatus::Resolved, kOpened + 30'000),
       &defaults,
       kOpened + 900'000,
       {std::nullopt, std::nullopt, true}},
      {"closed late",
       ticket(kOpened + 60, TicketStatus::Closed, kOpened + 259'201),
       &defaults,
       kOpened + 900'000,
       {std::nullopt, std::nullopt, true}},
      {"stored targets",
       ticket(std::nullopt, TicketStatus::Open, std::nullopt),
       &stored,
       kOpened + 600,
       {kOpened + 600, kOpened + 1'200, false}},
      {"stored targets, a minute after",
       ticket(std::nullopt, TicketStatus::Open, std::nullopt),
       &stored,
       kOpened + 660,
       {kOpened + 600, kOpened + 1'200, true}},
  };
  // Being exactly on the due time is not late: with a 10-minute target, now = +600 gives false and
  // +660 gives true. Waiting on the user does not stop the clock, as the unanswered case in that
  // status shows.
  for (const auto& c : cases) EXPECT_EQ(ticket_sla(c.ticket, *c.settings, c.now), c.sla) << c.name;
}

class SupportSettingsRow : public store::testing::StoreTest {
 protected:
  // A failed assertion in here returns from put alone; the calling test goes on and fails again at
  // its own checks.
  void put(proto::ByteView payload) {
    store::RowId row;
    // The settings live in a single row whose id is one byte repeated. The loader looks under this
    // same id, so a row stored under another would not be found.
    row.fill(proto::kSupportSettingsRowByte);
    ASSERT_TRUE(
        store::store_insert_row(*store_, proto::kSupportSettingsTable, row, new_item(), payload));
  }
};

TEST_F(SupportSettingsRow, DefaultsWithoutARowAndTheStoredRowChecked) {
  open();
  // A missing row is no error: the load succeeds and yields the default settings.
  auto defaults = load_support_settings(*store_);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, proto::SupportSettings{});
  EXPECT_EQ(defaults->targets_for(proto::SupportSeverity::Normal),
            (proto::SupportTargets{480, 4320}));
  proto::SupportSettings zero;
  // Encoding accepts a zero target, and it is the load that refuses it, so a bad value is caught
  // even when it is already in the store.
  zero.targets[2].first_response = 0;
  put(*proto::encode_support_settings(zero));
  EXPECT_EQ(load_support_settings(*store_).error(), proto::ErrorKind::InvalidDraft);
}

// Ninety days are 90 * 24 * 60 = 129,600 minutes, and the limit itself is still allowed. A row
// that decodes to a value out of range and a row that does not decode give different errors.
TEST_F(SupportSettingsRow, ATargetPastNinetyDaysAndARowThatDoesNotDecode) {
  const struct Case {
    const char* name;
    proto::Bytes row;
    // Empty means that the load must succeed.
    std::optional<proto::ErrorKind> error;
  } cases[] = {
      {"129,600 minutes",
       [] {
         proto::SupportSettings s;
         s.targets[3].resolution = 129'600;
         return *proto::encode_support_settings(s);
       }(),
       std::nullopt},
      {"129,601 minutes",
       [] {
         proto::SupportSettings s;
         s.targets[3].resolution = 129'601;
         return *proto::encode_support_settings(s);
       }(),
       proto::ErrorKind::InvalidDraft},
      {"not a record", proto::Bytes{0x07, 0xFF}, proto::ErrorKind::StorageFailed},
  };
  open();
  store::RowId row;
  row.fill(proto::kSupportSettingsRowByte);
  for (const auto& c : cases) {
    put(c.row);
    auto loaded = load_support_settings(*store_);
    if (c.error) {
      EXPECT_EQ(loaded.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(loaded) << c.name;
    }
    // Every case stores under the same row id, so the row is removed before the next insert.
    ASSERT_TRUE(store::store_delete_row(*store_, proto::kSupportSettingsTable, row));
  }
}

}  // namespace
}  // namespace vantrel::api::support::ticket_views_test
