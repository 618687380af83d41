/*
 * Checks the commands and view functions that read mail: listings, folder overview, conversations,
 * locating a message and naming other devices. Most tests put a fixed mailbox into the mail world,
 * invoke a command with JSON arguments, and parse the reply back into the view type or compare its
 * exact text. One test also builds the same views directly over that mailbox and requires the
 * command to return identical JSON. The last tests call the view functions without any command.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "mail/mail_fixture.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::mail_id;
using testing::mail_item;
using testing::MailWorld;

// The common start of argument errors. A test adds the argument's name and a closing backtick,
// then compares the beginning of the reply.
const std::string kArgs = "invalid args `";

// Cuts off the "ok:" and parses the rest. On a parse failure it records the error and returns an
// empty listing, so the calling test goes on and fails on its own checks.
ipc::FolderListing listing_of(const std::string& reply) {
  EXPECT_EQ(reply.substr(0, 3), "ok:") << reply;
  auto r = ipc::from_json_text<ipc::FolderListing>(reply.substr(3));
  EXPECT_TRUE(r.has_value()) << reply;
  return r ? *r : ipc::FolderListing{};
}

// Without a session, system folders read as empty, while locating a message reports that there is
// no account.
TEST(MailFrame, EmptyStoreAndArgumentTexts) {
  MailWorld w;
  EXPECT_EQ(w.invoke("mail_list", R"({"folder":"inbox","offset":0,"limit":50})"),
            R"(ok:{"folder":"inbox","total":0,"offset":0,"nextCursor":null,"items":[]})");
  EXPECT_EQ(
      w.invoke("mail_locate", R"({"id":"00000000000000000000000000000000"})"),
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})");
  EXPECT_EQ(w.invoke("mail_list", R"({"folder":"inbox","offset":0})"),
            "err:\"invalid args `limit` for command `mail_list`: command mail_list missing "
            "required key limit\"");
  // Of two missing arguments only the first in reading order is named.
  EXPECT_EQ(w.invoke("mail_list", R"({"folder":"inbox"})").rfind("err:\"" + kArgs + "offset`", 0),
            0u);
  // A negative number, a fraction and a quoted number: none of them is taken as an unsigned
  // offset, and the error names the argument.
  for (const char* bad : {"-1", "1.5", "\"3\""}) {
    const auto r =
        w.invoke("mail_list", std::string(R"({"folder":"inbox","limit":5,"offset":)") + bad + "}");
    EXPECT_EQ(r.rfind("err:\"" + kArgs + "offset` for command `mail_list`: ", 0), 0u) << bad;
  }
  // The largest 32-bit offset is accepted and comes back unchanged, although the folder is empty.
  EXPECT_EQ(listing_of(w.invoke("mail_list", R"({"folder":"inbox","offset":4294967295,"limit":5})"))
                .offset,
            4294967295u);
  // Without a session: no user folders, no conversations.
  for (const char* folder : {"folder:1", "label:1", "Inbox"}) {
    EXPECT_EQ(w.invoke("mail_list",
                       std::string(R"({"folder":")") + folder + R"(","offset":0,"limit":5})"),
              R"(err:{"code":"not_found","message":"Not found."})")
        << folder;
  }
  EXPECT_EQ(w.invoke("mail_conversation", R"({"id":"00000000000000000000000000000001"})"),
            R"(err:{"code":"not_found","message":"Not found."})");
}

// The folder list has a fixed order and is complete even with no mail; user labels are absent
// because there is no mailbox to take them from.
TEST(MailReading, FoldersWithoutSession) {
  MailWorld w;
  const auto r = w.invoke("mail_folders", "{}");
  ASSERT_EQ(r.substr(0, 3), "ok:") << r;
  auto v = ipc::from_json_text<ipc::FoldersView>(r.substr(3));
  ASSERT_TRUE(v) << r;
  std::vector<std::string> ids;
  for (const auto& f : v->folders) {
    ids.push_back(f.id);
    EXPECT_EQ(f.total, 0u);
    EXPECT_EQ(f.kind, ipc::FolderItemKind::System);
  }
  // The support folder is listed only once it holds mail.
  EXPECT_EQ(ids, (std::vector<std::string>{"inbox", "outbox", "drafts", "sent", "archive", "spam",
                                           "trash"}));
  ids.clear();
  for (const auto& f : v->views) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"starred", "unread", "snoozed", "scheduled"}));
  EXPECT_TRUE(v->labels.empty());
}

// 120 one-message conversations in the inbox, conversation i dated 10,000 + i; conversation 0
// is pinned; one three-message conversation in user folder 12.
class MailReadingWorld : public ::testing::Test {
 protected:
  // Odd conversations are unread, which makes 60 of 120. The messages in folder 12 keep the read
  // state that mail_item gives them, and the later counts show all three as unread.
  void SetUp() override {
    std::vector<proto::MailItem> items;
    for (std::uint32_t i = 0; i < 120; ++i) {
      auto it = mail_item(mail_id(i), mail_id(i), 10'000 + i);
      it.read = i % 2 == 0;
      it.pinned = i == 0;
      items.push_back(it);
    }
    // The first message shares its id with the conversation; the other two get mail_id(11, 0xB0)
    // and mail_id(12, 0xB0). Dates 500 to 502 make them older than the whole inbox.
    const auto t = mail_id(1, 0xB0);
    for (std::uint32_t k = 0; k < 3; ++k) {
      items.push_back(
          mail_item(k == 0 ? t : mail_id(10 + k, 0xB0), t, 500 + k, FolderRef::user(12)));
    }
    proto::MailboxMeta meta;
    // Selectors resolve against these entries: folder 12 and label 3 exist, while 13 and 4 are
    // used as unknown ones.
    meta.folders[12] = proto::FolderEntry{"Work", std::nullopt, std::nullopt};
    meta.labels[3] = proto::LabelEntry{"Red", std::string("#ff0000"), std::nullopt};
    items[5].labels = {3};
    // Replaces the source that is read while no session runs, so the commands serve this mailbox
    // without an engine.
    w.mail->empty = std::make_shared<testing::FixedMailSource>(
        mail::new_mailbox(std::move(meta), std::move(items)));
  }

  // Calls mail_list when no options are given and mail_list_with otherwise, so one helper covers
  // both commands. The body stays open until the last part is known.
  ipc::FolderListing list(const std::string& folder, std::uint32_t offset, std::uint32_t limit,
                          const std::string& options = "") {
    std::string body = R"({"folder":")" + folder + R"(","offset":)" + std::to_string(offset) +
                       R"(,"limit":)" + std::to_string(limit);
    if (options.empty()) return listing_of(w.invoke("mail_list", body + "}"));
    return listing_of(w.invoke("mail_list_with", body + R"(,"options":)" + options + "}"));
  }

  MailWorld w;
};

TEST_F(MailReadingWorld, PagesAndCursors) {
  // 50 of 120 leaves more to read, so a cursor must come with the page.
  auto page = list("inbox", 0, 50);
  ASSERT_EQ(page.items.size(), 50u);
  EXPECT_EQ(page.total, 120u);
  EXPECT_EQ(page.offset, 0u);
  ASSERT_TRUE(page.next_cursor);
  // This 50 is the length of the cursor itself, not the page limit. The cursor is made from the
  // last item on the page.
  EXPECT_EQ(page.next_cursor->size(), 50u);
  EXPECT_EQ(*page.next_cursor, ipc::listing_cursor(page.items[49]));
  // The pinned old conversation first, then newest first.
  EXPECT_EQ(page.items[0].id, api::id_text(mail_id(0)));
  EXPECT_EQ(page.items[1].id, api::id_text(mail_id(119)));

  // A limit above the total returns all 120 and no cursor, since nothing follows.
  page = list("inbox", 0, 500);
  EXPECT_EQ(page.items.size(), 120u);
  EXPECT_FALSE(page.next_cursor);
  EXPECT_TRUE(list("inbox", 0, 0).items.empty());

  // Past the end, the plain inbox listing reports the offset as asked, 1000. The oldest-first
  // listing and the unread view report their total instead, 120 and 61. The page is empty in the
  // inbox cases either way.
  page = list("inbox", 1000, 50);
  EXPECT_EQ(page.offset, 1000u);
  EXPECT_TRUE(page.items.empty());
  page = list("inbox", 1000, 50, R"({"sort":"oldest"})");
  EXPECT_EQ(page.offset, 120u);
  EXPECT_TRUE(page.items.empty());
  page = list("unread", 1000, 50);
  // 60 unread inbox conversations and the unread one of folder 12.
  EXPECT_EQ(page.offset, 61u);
  EXPECT_EQ(page.total, 61u);
  // Spelling out newest and threaded must give the same listing as sending no options.
  EXPECT_EQ(list("inbox", 0, 200, R"({"sort":"newest","threaded":true})"), list("inbox", 0, 200));
}

// Conversation 0 is both the oldest and read, so newest and unread_first would put it last. Its
// first place in those orders comes from the pin alone.
TEST_F(MailReadingWorld, OrdersKeepThePinnedFirst) {
  for (const char* sort : {"newest", "oldest", "unread_first"}) {
    auto page = list("inbox", 0, 3, std::string(R"({"sort":")") + sort + "\"}");
    ASSERT_EQ(page.items.size(), 3u) << sort;
    EXPECT_EQ(page.items[0].id, api::id_text(mail_id(0))) << sort;
  }
  // After the pinned one, oldest-first continues with conversation 1, dated 10'001.
  EXPECT_EQ(list("inbox", 0, 2, R"({"sort":"oldest"})").items[1].id, api::id_text(mail_id(1)));
  // Unread (odd) conversations first, newest first.
  auto unread_first = list("inbox", 0, 3, R"({"sort":"unread_first"})");
  EXPECT_EQ(unread_first.items[1].id, api::id_text(mail_id(119)));
  EXPECT_EQ(unread_first.items[2].id, api::id_text(mail_id(117)));
  // Sort names are case-sensitive and an unknown key is an error, not ignored.
  for (const char* bad : {R"({"sort":"Newest"})", R"({"order":"newest"})"}) {
    const auto r =
        w.invoke("mail_list_with",
                 std::string(R"({"folder":"inbox","offset":0,"limit":5,"options":)") + bad + "}");
    EXPECT_EQ(r.rfind("err:\"invalid args `options` for command `mail_list_with`: ", 0), 0u) << r;
  }
}

// With equal dates the id decides, ascending in every sort: 7, 3, 5 go in and 3, 5, 7 come out,
// under newest as well as oldest.
TEST_F(MailReadingWorld, EqualTimesByAscendingId) {
  std::vector<proto::MailItem> items;
  for (std::uint32_t i : {7u, 3u, 5u}) items.push_back(mail_item(mail_id(i), mail_id(i), 42));
  // Takes the place of the mailbox from SetUp for this test.
  w.mail->empty = std::make_shared<testing::FixedMailSource>(mail::new_mailbox({}, items));
  for (const char* sort : {"newest", "oldest", "unread_first"}) {
    auto page = list("inbox", 0, 10, std::string(R"({"sort":")") + sort + "\"}");
    ASSERT_EQ(page.items.size(), 3u);
    EXPECT_EQ(page.items[0].id, api::id_text(mail_id(3))) << sort;
    EXPECT_EQ(page.items[2].id, api::id_text(mail_id(7))) << sort;
  }
  EXPECT_EQ(list("inbox", 0, 10).items[0].id, api::id_text(mail_id(3)));
}

TEST_F(MailReadingWorld, FoldersLabelsAndSingleMessages) {
  // A plus sign before the number is accepted and means the same folder; the minus sign below is
  // refused.
  auto page = list("folder:+12", 0, 10);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].message_count, 3u);
  // Without threading the same conversation becomes three rows of one message each.
  page = list("folder:12", 0, 10, R"({"threaded":false})");
  ASSERT_EQ(page.items.size(), 3u);
  for (const auto& it : page.items) EXPECT_EQ(it.message_count, 1u);
  // A negative number, a missing number, a wrong case, and two numbers without an entry all give
  // the same not_found.
  for (const char* bad : {"folder:-12", "folder:", "Inbox", "folder:13", "label:4"}) {
    EXPECT_EQ(
        w.invoke("mail_list", std::string(R"({"folder":")") + bad + R"(","offset":0,"limit":5})"),
        R"(err:{"code":"not_found","message":"Not found."})")
        << bad;
  }
  page = list("label:3", 0, 10);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].labels, std::vector<std::string>{"label:3"});

  const auto r = w.invoke("mail_folders", "{}");
  auto v = ipc::from_json_text<ipc::FoldersView>(r.substr(3));
  ASSERT_TRUE(v) << r;
  // Seven system folders and then the user folder, which is why folder 12 sits at index 7.
  ASSERT_EQ(v->folders.size(), 8u);
  EXPECT_EQ(v->folders[0].total, 120u);
  EXPECT_EQ(v->folders[0].unread, 60u);
  EXPECT_EQ(v->folders[7].id, "folder:12");
  EXPECT_EQ(v->folders[7].path, "Work");
  EXPECT_EQ(v->folders[7].unread_tree, 3u);
  ASSERT_EQ(v->labels.size(), 1u);
  EXPECT_EQ(v->labels[0].color, "#ff0000");
  // This counts messages, 60 in the inbox and 3 in folder 12. The listing of the unread view
  // counts conversations and therefore has a total of 61.
  EXPECT_EQ(v->views[1].total, 63u);  // unread
}

TEST_F(MailReadingWorld, ConversationByUpperCaseId) {
  std::string upper = api::id_text(mail_id(1, 0xB0));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto r = w.invoke("mail_conversation", R"({"id":")" + upper + "\"}");
  ASSERT_EQ(r.substr(0, 3), "ok:") << r;
  auto v = ipc::from_json_text<ipc::ConversationView>(r.substr(3));
  ASSERT_TRUE(v) << r;
  // The reply gives the id in its usual form, not as the caller spelled it.
  EXPECT_EQ(v->id, api::id_text(mail_id(1, 0xB0)));
  // The id names both the conversation and its first message; three messages show that the
  // conversation takes precedence.
  ASSERT_EQ(v->messages.size(), 3u);
  EXPECT_EQ(v->messages[0].folder, "folder:12");
  // A message id names that one message.
  const auto single =
      w.invoke("mail_conversation", R"({"id":")" + api::id_text(mail_id(11, 0xB0)) + "\"}");
  auto s = ipc::from_json_text<ipc::ConversationView>(single.substr(3));
  ASSERT_TRUE(s) << single;
  EXPECT_EQ(s->messages.size(), 1u);
  // Too short, not hexadecimal and empty: a malformed id reads as not found, not as an argument
  // error.
  for (const char* bad : {"0", "zz000000000000000000000000000000", ""}) {
    EXPECT_EQ(w.invoke("mail_conversation", std::string(R"({"id":")") + bad + "\"}"),
              R"(err:{"code":"not_found","message":"Not found."})");
  }
}

// The reply's bytes are the view's own JSON as the job builds it over the same mailbox, for a
// page, a whole folder, a single-message listing and a conversation with awaited devices.
TEST_F(MailReadingWorld, RepliesAreTheViewsOwnJson) {
  // The same object that the command reads, so the awaited devices set here show up in the reply
  // as well.
  auto& source = static_cast<testing::FixedMailSource&>(*w.mail->empty);
  source.awaited = {{std::string(32, 'c'), "laptop", "linux"}};
  const auto page_json = [&](std::string_view folder, std::uint32_t offset, std::uint32_t limit,
                             const ipc::ListOptions& options) {
    // The mailbox is read under the source's mutex. The lock ends with the lambda.
    std::lock_guard lock(source.mutex);
    auto listing = api::list_folder(source.state.mailbox, nullptr, folder, offset, limit, options);
    EXPECT_TRUE(listing.has_value()) << folder;
    if (!listing) return std::string();
    // Delivery data is filled in by a separate step after listing; without it the text would not
    // be what the command returns.
    api::fill_listing_delivery(*listing, source.state.mailbox, source.state.outbox);
    return ipc::to_json(*listing);
  };
  EXPECT_EQ(w.invoke("mail_list", R"({"folder":"inbox","offset":0,"limit":200})"),
            "ok:" + page_json("inbox", 0, 200, {}));
  EXPECT_EQ(w.invoke("mail_list", R"({"folder":"inbox","offset":37,"limit":50})"),
            "ok:" + page_json("inbox", 37, 50, {}));
  EXPECT_EQ(
      w.invoke("mail_list_with",
               R"({"folder":"folder:12","offset":0,"limit":10,"options":{"threaded":false}})"),
      "ok:" + page_json("folder:12", 0, 10, {ipc::ListSort::Newest, false}));

  const std::string id = api::id_text(mail_id(1, 0xB0));
  std::string view_json;
  {
    // The inner block releases the lock before the command below reads the same source.
    std::lock_guard lock(source.mutex);
    auto view =
        api::build_conversation_view(source.state.mailbox, nullptr, id, nullptr, source.awaited);
    ASSERT_TRUE(view.has_value());
    api::fill_conversation_delivery(*view, source.state.outbox);
    view_json = ipc::to_json(*view);
  }
  // Makes sure that the awaited device is part of the text, so the comparison below really covers
  // it.
  EXPECT_NE(view_json.find("laptop"), std::string::npos);
  EXPECT_EQ(w.invoke("mail_conversation", R"({"id":")" + id + "\"}"), "ok:" + view_json);
}

// A message whose content is not on this device: its sender from the index entry, empty lists,
// and the devices its content is awaited from (null while none is named).
TEST_F(MailReadingWorld, ContentNotHereNamesTheAwaitedDevices) {
  const std::string body = R"({"id":")" + api::id_text(mail_id(11, 0xB0)) + "\"}";
  // Invokes the command anew on each call and returns the first message, so the second call sees
  // the devices set in between.
  auto view = [&] {
    const auto r = w.invoke("mail_conversation", body);
    auto v = ipc::from_json_text<ipc::ConversationView>(r.substr(3));
    EXPECT_TRUE(v) << r;
    return v ? v->messages.at(0) : ipc::ConversationMessageView{};
  };
  auto m = view();
  EXPECT_EQ(m.from.user_id, "peer.example");
  EXPECT_TRUE(m.html.empty() && m.text.empty() && m.links.empty() && m.attachments.empty());
  EXPECT_FALSE(m.not_available);
  EXPECT_NE(w.invoke("mail_conversation", body).find(R"("notAvailable":null)"), std::string::npos);

  const std::vector<ipc::AwaitedDeviceView> devices = {{std::string(32, 'a'), "desktop", "linux"},
                                                       {std::string(32, 'b'), "phone", "android"}};
  // Changing the source is enough; the next reply names both devices in the order given.
  static_cast<testing::FixedMailSource&>(*w.mail->empty).awaited = devices;
  m = view();
  EXPECT_EQ(m.not_available, devices);
}

// The account's other devices as the views name them: the own device left out, list order kept.
TEST(MailViews, OtherDevicesLeaveTheOwnOneOut) {
  proto::DeviceList list;
  // The own device, tag 0x01, stands in the middle, so leaving it out must close the gap and keep
  // 0x03 before 0x02.
  const struct {
    std::uint8_t tag;
    proto::DeviceKind kind;
    proto::Platform platform;
  } rows[] = {{0x03, proto::DeviceKind::Phone, proto::Platform::Android},
              {0x01, proto::DeviceKind::Desktop, proto::Platform::Linux},
              {0x02, proto::DeviceKind::Desktop, proto::Platform::Windows}};
  for (const auto& r : rows) {
    proto::DeviceListEntry e;
    e.device_id = mail_id(r.tag, r.tag);
    e.kind = r.kind;
    e.platform = r.platform;
    ASSERT_TRUE(list.devices.push(std::move(e)));
  }
  const auto out = other_devices(list, mail_id(0x01, 0x01));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].device_id, api::id_text(mail_id(0x03, 0x03)));
  EXPECT_EQ(out[0].kind, api::kind_view_text(proto::DeviceKind::Phone));
  EXPECT_EQ(out[0].platform, api::platform_view_text(proto::Platform::Android));
  EXPECT_EQ(out[1].device_id, api::id_text(mail_id(0x02, 0x02)));
  EXPECT_EQ(out[1].platform, api::platform_view_text(proto::Platform::Windows));
  EXPECT_TRUE(other_devices(proto::DeviceList{}, mail_id(1)).empty());
}

TEST(MailViews, LocateAndSelectors) {
  // Two messages of one conversation lie in different folders, so locating must report the
  // message's own folder while both share the conversation id.
  std::vector<proto::MailItem> items = {
      mail_item(mail_id(1), mail_id(1), 10, FolderRef::user(12)),
      mail_item(mail_id(2), mail_id(1), 20, FolderRef::of(FolderRef::kTrash)),
  };
  proto::MailboxMeta meta;
  meta.folders[12] = proto::FolderEntry{"Work", std::nullopt, std::nullopt};
  auto mb = mail::new_mailbox(meta, items);
  auto a = api::locate_message(mb, api::id_text(mail_id(1)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->folder, "folder:12");
  auto b = api::locate_message(mb, api::id_text(mail_id(2)));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->folder, "trash");
  EXPECT_EQ(b->conversation_id, a->conversation_id);
  EXPECT_FALSE(api::locate_message(mb, api::id_text(mail_id(3))));
  EXPECT_TRUE(api::resolve_folder_selector(mb, "folder:+12"));
  // 4294967296 is 2^32, one more than a 32-bit folder number can hold, so it is refused instead of
  // wrapping to 0.
  EXPECT_FALSE(api::resolve_folder_selector(mb, "folder:4294967296"));
  // Exactly 32 hexadecimal digits are required: 31 and 33 fail on length alone, and upper case is
  // accepted.
  EXPECT_FALSE(api::parse_id_text(std::string(31, 'a')));
  EXPECT_FALSE(api::parse_id_text(std::string(33, 'a')));
  EXPECT_TRUE(api::parse_id_text(std::string(32, 'A')));
}

}  // namespace
}  // namespace vantrel::shell
