/*
 * Drives the contacts commands as JSON through a registry and compares the replies, with a
 * contacts book held in memory in place of a stored one. The fixture's handle asks for the current
 * service on each use, so a test moves from "no session" to a running one, or to another account,
 * by setting a single field. Tests fill the book directly, move the clock by changing a number and
 * count saves instead of writing them. QR codes are drawn and read back with ZXing, and the
 * exchange commands run on a real runtime. The last test checks the fingerprint text alone.
 */
#include "vantrel/shell/contacts/contacts_commands.hpp"

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell_fixture.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/contacts/email_invite.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using testing::FakeShellApp;
using testing::WarnLog;

constexpr std::string_view kBen = "ben.abcd-efgh-jkmn";

// Dereferences the result unchecked, so the text must be a valid address text.
proto::AddressText text_of(std::string_view t) { return *proto::AddressText::from(std::string(t)); }

// The commands over a contacts service on a book of its own, as the running session's.
class ContactsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_contacts_commands(registry_);
    // The lambda reads service_ at the time of the call. It is null until start_session, which is
    // how the commands come to answer not_initialized, and a test may replace it later to act as
    // another account.
    handle_ = std::make_shared<ContactsHandle>([this] { return service_; });
    app_->states().add(handle_);
    app_->states().add(pending_);
    // The clock is the field now_, so a test ages a link by adding seconds to it.
    handle_->set_clock([this] { return now_; });
    handle_->set_invite_base(std::nullopt);
  }
  // Puts a service over the fixture's book. Its saver only counts, so saves_ tells how often a
  // command stored the book.
  void start_session() {
    service_ = std::make_shared<api::ContactsService>(
        contacts_, own_address(), kOwnDigest, [this](const mail::ContactsState&) { ++saves_; });
  }
  // Writes Ben straight into the book, past the request flow. The contact is filed under the full
  // address but his keys under the bare name "ben", so both maps must be filled for the commands
  // to find him whole.
  void add_ben(bool key_change) {
    proto::ContactRecord r;
    // The safety number test builds its expected QR payload from these same digest bytes.
    r.fp_digest = proto::Digest32{9, 8, 7};
    r.card.address = text_of(kBen);
    r.card.display_name = *decltype(r.card.display_name)::from("Ben");
    contacts_->state.write_blocking()->contacts.emplace(std::string(kBen), r);
    proto::ContactKeyEntry e;
    e.address = text_of(kBen);
    e.identity_key.bytes[0] = 3;
    e.device_list.version = 1;
    // The waiting change has the same name with another fingerprint and a device list of version 2
    // over the pinned version 1. While it waits, Ben can't be verified and sending to him is
    // paused.
    if (key_change) {
      proto::PendingKeyChange p;
      p.address = text_of("ben.mnpq-rstv-wxyz");
      p.device_list.version = 2;
      e.pending_change = p;
    }
    contacts_->keys.write_blocking()->emplace("ben", std::move(e));
  }
  std::string call(std::string command, std::string body) {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  // The user text goes into the JSON unescaped, so it must hold no quotes or backslashes.
  std::string user_call(const char* command, std::string_view user) {
    return call(command, std::string(R"({"userId":")") + std::string(user) + "\"}");
  }

  // The account's address carries its digest's fingerprint, as an invite link checks.
  static proto::UserAddress own_address() {
    return {"ada", proto::fingerprint_from_prefix(std::span(kOwnDigest).first<8>())};
  }
  static std::string own_text() { return proto::fmt_user_address(own_address()); }
  static constexpr proto::Digest32 kOwnDigest{7, 1, 2, 3};

  // Stores a link already taken apart, without going through the link parser, so a test can hold
  // one that has expired. The digest's first bytes are what the invite screen shows as "abcd 0100
  // 0000". A later call takes the place of the link held before.
  void hold_invite(std::string_view inviter, std::uint64_t expires_at) {
    proto::InviteLink link;
    link.address = *proto::parse_user_address(inviter);
    link.fp_digest = proto::Digest32{0xab, 0xcd, 0x01};
    link.expires_at = expires_at;
    pending_->store(links::InviteLinkParts{std::move(link)});
  }

  CommandRegistry registry_;
  std::shared_ptr<links::PendingLink> pending_ = std::make_shared<links::PendingLink>();
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  std::shared_ptr<api::ContactsService> service_;
  std::shared_ptr<ContactsHandle> handle_;
  int saves_ = 0;
  std::uint64_t now_ = 1'800'000'000;
};

// What a reader makes of a code view: its bytes and its error-correction level.
struct ReadCode {
  std::vector<std::uint8_t> bytes;
  std::string level;
};
// Draws the modules as a grey image, four pixels to a module with a white border of four modules,
// and hands it to ZXing. A view of 21 modules gives a picture (21 + 8) * 4 = 116 pixels wide.
ReadCode read_code(const ipc::QrCodeView& qr) {
  constexpr int kScale = 4;
  constexpr int kQuiet = 4;
  const int n = static_cast<int>(qr.size);
  const int w = (n + 2 * kQuiet) * kScale;
  // Starts all white (255), so only the dark modules need painting and the border is there
  // already.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(w) * static_cast<std::size_t>(w), 255);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Modules are stored row by row as characters, with '1' for dark.
      if (qr.modules[static_cast<std::size_t>(y * n + x)] != '1') continue;
      for (int dy = 0; dy < kScale; ++dy) {
        for (int dx = 0; dx < kScale; ++dx) {
          // The border is added in modules before scaling: module (0, 0) starts at pixel (16, 16).
          image[static_cast<std::size_t>(((y + kQuiet) * kScale + dy) * w + (x + kQuiet) * kScale +
                                         dx)] = 0;
        }
      }
    }
  }
  // Lum means one brightness byte per pixel, which fits a buffer of w * w bytes.
  const auto r = ZXing::ReadBarcode({image.data(), w, w, ZXing::ImageFormat::Lum});
  if (!r.isValid()) return {};
  return {std::vector<std::uint8_t>(r.bytes().begin(), r.bytes().end()), r.ecLevel()};
}

// The reply's JSON members of interest, read back through the interface's own record.
template <class T>
T reply_record(const std::string& reply) {
  EXPECT_EQ(reply.substr(0, 3), "ok:") << reply;
  auto parsed = ipc::from_json_text<T>(reply.substr(3));
  EXPECT_TRUE(parsed.has_value()) << reply;
  return parsed ? *parsed : T{};
}

const std::string kNotInitialized =
    R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";

TEST_F(ContactsCommands, WithoutASessionEveryCommandIsNotInitialized) {
  for (const char* command :
       {"contacts_block", "contacts_unblock", "contacts_enable", "contacts_disable",
        "contacts_mark_verified", "contacts_unverify", "contacts_accept_key_change",
        "contacts_reject_key_change", "contacts_decline_request", "contacts_detail"}) {
    EXPECT_EQ(user_call(command, kBen), kNotInitialized) << command;
  }
  EXPECT_EQ(call("contacts_send_check", R"({"recipients":[]})"), kNotInitialized);
}

TEST_F(ContactsCommands, StrangersContactsAndKeyChanges) {
  start_session();
  add_ben(/*key_change=*/true);
  const std::string stranger = "carol.0123-4567-89ab";
  const std::string not_found = R"(err:{"code":"not_found","message":)";
  struct Case {
    const char* command;
    std::string user;
    std::string reply_prefix;
  };
  // Undoing something for a stranger is fine, as nothing is there to undo, while disabling or
  // unverifying needs a contact. Ben's row must be refused without using up his key change, since
  // the steps after the loop answer it.
  const Case cases[] = {
      {"contacts_unblock", stranger, "ok:null"},
      {"contacts_enable", stranger, "ok:null"},
      {"contacts_disable", stranger, not_found},
      {"contacts_unverify", stranger, not_found},
      {"contacts_decline_request", stranger, not_found},
      {"contacts_mark_verified", std::string(kBen), R"(err:{"code":"key_change_pending")"},
      {"contacts_block", "not an address", R"(err:{"code":"invalid_user_id")"},
      {"contacts_detail", stranger, not_found},
  };
  // Just the start of each reply is compared, up to the length of the expected prefix, so the
  // message texts stay open.
  for (const auto& c : cases) {
    const auto got = user_call(c.command, c.user);
    EXPECT_EQ(got.substr(0, c.reply_prefix.size()), c.reply_prefix) << c.command << " " << got;
  }
  // Once the change is answered (rejected: the pinned keys stay) the contact can be verified.
  EXPECT_EQ(user_call("contacts_reject_key_change", kBen), "ok:null");
  // Rejecting used up the waiting change, so accepting now finds none. The 22 is the length of the
  // compared prefix, here and in the tests below.
  EXPECT_EQ(user_call("contacts_accept_key_change", kBen).substr(0, 22),
            R"(err:{"code":"not_found)");
  EXPECT_EQ(user_call("contacts_mark_verified", kBen), "ok:null");
  const auto detail = user_call("contacts_detail", kBen);
  EXPECT_NE(detail.find(R"("verified":true)"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("key_change":null)"), std::string::npos) << detail;
  EXPECT_GT(saves_, 0);
}

TEST_F(ContactsCommands, SendCheckListsEachRecipient) {
  start_session();
  add_ben(/*key_change=*/true);
  EXPECT_EQ(call("contacts_send_check", R"({"recipients":[]})"),
            R"(ok:{"ok":true,"paused":[],"not_contacts":[],"deleted":[],"disabled":[]})");
  // A text that is no address is listed as it was given.
  EXPECT_EQ(
      call("contacts_send_check", R"({"recipients":["Not An Address!","ben.abcd-efgh-jkmn"]})"),
      R"(ok:{"ok":false,"paused":[{"user_id":"ben.abcd-efgh-jkmn","display_name":"Ben"}],"not_contacts":["Not An Address!"],"deleted":[],"disabled":[]})");
}

TEST_F(ContactsCommands, EnableAndDisableLogTheirOutcome) {
  start_session();
  add_ben(false);
  WarnLog log;
  EXPECT_EQ(user_call("contacts_disable", "carol.0123-4567-89ab").substr(0, 22),
            R"(err:{"code":"not_found)");
  const auto warned = log.layer->named("contact_outcome");
  // Only the refusal is caught by the warning-level log, with the kind of failure as its code. The
  // count is checked again at the end, after two successes.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"event", "contact_disabled"}, {"code", "not_found"}}));
  EXPECT_EQ(user_call("contacts_disable", kBen), "ok:null");
  // A disabled contact has a list of its own and does not appear under not_contacts.
  EXPECT_EQ(
      call("contacts_send_check", R"({"recipients":["ben.abcd-efgh-jkmn"]})"),
      R"(ok:{"ok":false,"paused":[],"not_contacts":[],"deleted":[],"disabled":["ben.abcd-efgh-jkmn"]})");
  EXPECT_EQ(user_call("contacts_enable", kBen), "ok:null");
  EXPECT_EQ(log.layer->named("contact_outcome").size(), 1u);  // successes log at info
}

TEST_F(ContactsCommands, SafetyNumberShowsTwelveGroupsAndALevelMCode) {
  EXPECT_EQ(user_call("contacts_safety_number", kBen), kNotInitialized);
  start_session();
  add_ben(false);
  EXPECT_EQ(user_call("contacts_safety_number", "carol.0123-4567-89ab").substr(0, 22),
            R"(err:{"code":"not_found)");
  const auto view = reply_record<ipc::SafetyNumberView>(
      user_call("contacts_safety_number", "BEN.ABCD-EFGH-JKMN"));
  EXPECT_EQ(view.user_id, kBen);
  EXPECT_EQ(view.display_name, "Ben");
  ASSERT_EQ(view.groups.size(), 12u);
  for (const auto& g : view.groups) {
    EXPECT_EQ(g.size(), 5u) << g;
    EXPECT_EQ(g.find_first_not_of("0123456789"), std::string::npos) << g;
  }
  // The modules form a full square, which read_code relies on when it indexes them.
  EXPECT_EQ(view.qr.modules.size(), std::size_t{view.qr.size} * view.qr.size);
  const ReadCode code = read_code(view.qr);
  EXPECT_EQ(code.level, "M");
  // The payload puts the account's own digest first and Ben's second, and the code must carry
  // exactly these bytes.
  const auto payload = proto::safety_code_payload(kOwnDigest, proto::Digest32{9, 8, 7});
  EXPECT_EQ(code.bytes, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  EXPECT_FALSE(view.verified);
}

TEST_F(ContactsCommands, CreatedInvitesLastAnHourToThirtyDays) {
  EXPECT_EQ(call("contacts_create_invite", R"({"validSecs":86400})"), kNotInitialized);
  start_session();
  struct Case {
    std::uint64_t asked;
    std::uint64_t lasts;
  };
  // The asked time is held between one hour and 30 days: 0 is raised to 3,600 seconds, 86,400
  // stays, and 10,000,000 is cut to 30 * 86,400 = 2,592,000.
  for (const Case c : {Case{0, 3'600}, Case{86'400, 86'400}, Case{10'000'000, 2'592'000}}) {
    const auto view = reply_record<ipc::InviteCreatedView>(
        call("contacts_create_invite", R"({"validSecs":)" + std::to_string(c.asked) + "}"));
    EXPECT_EQ(view.expires_at, now_ + c.lasts) << c.asked;
    // A search with rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(view.app_url.rfind("vantrel://invite/" + own_text() + "#", 0), 0u) << view.app_url;
    // Without an invite base the web form is the app form.
    EXPECT_EQ(view.url, view.app_url);
    const ReadCode code = read_code(view.qr);
    EXPECT_EQ(std::string(code.bytes.begin(), code.bytes.end()), view.url);
    EXPECT_EQ(code.level, "M");
    // The link reads back as this account's invite, and the book holds its key.
    const auto link = proto::parse_invite_link(view.app_url, "vantrel", now_);
    ASSERT_TRUE(link.has_value()) << view.app_url;
    EXPECT_EQ(proto::fmt_user_address(link->address), own_text());
    EXPECT_EQ(link->fp_digest, kOwnDigest);
    EXPECT_EQ(link->expires_at, view.expires_at);
  }
  // Each of the three invites stays in the book and was saved once.
  EXPECT_EQ(mail::list_invites(*contacts_->state.read_blocking(), now_).size(), 3u);
  EXPECT_EQ(saves_, 3);

  handle_->set_invite_base("https://invite.example");
  const auto web =
      reply_record<ipc::InviteCreatedView>(call("contacts_create_invite", R"({"validSecs":3600})"));
  const auto hash = web.app_url.find('#');
  // The web form differs only in what stands before the '#'. The part from there on is the same in
  // both links, so either one reads back as the same invite.
  EXPECT_EQ(web.url, "https://invite.example/i/" + own_text() + web.app_url.substr(hash));
  EXPECT_TRUE(proto::parse_invite_link(web.url, "vantrel", now_).has_value()) << web.url;

  // A clock near the end of time: the expiry is held at the largest value.
  now_ = UINT64_MAX - 100;
  const auto last =
      reply_record<ipc::InviteCreatedView>(call("contacts_create_invite", R"({"validSecs":0})"));
  EXPECT_EQ(last.expires_at, UINT64_MAX);
}

TEST_F(ContactsCommands, EmailInviteOpensTheCheckedMailLink) {
  auto mail = std::make_shared<Mail>();
  auto opener = std::make_shared<testing::FakeOpener>();
  mail->opener = opener;
  // The command takes the opener from the Mail state, so that state must be registered before the
  // invite is sent.
  app_->states().add(mail);
  start_session();
  const auto view =
      reply_record<ipc::InviteCreatedView>(call("contacts_create_invite", R"({"validSecs":3600})"));
  const auto refused = [this](const std::string& b, const std::string& code) {
    return call("contacts_email_invite", b).rfind(R"(err:{"code":")" + code + "\"", 0) == 0;
  };
  // Unlike the fixture's helpers this one escapes its texts, since they hold line breaks and a
  // tab.
  const auto body = [](const std::string& url, const std::string& subject,
                       const std::string& text) {
    return R"({"url":)" + ipc::to_json(url) + R"(,"subject":)" + ipc::to_json(subject) +
           R"(,"body":)" + ipc::to_json(text) + "}";
  };
  EXPECT_EQ(call("contacts_email_invite", body(view.url, "Join me", "Hi\nthere")), "ok:null");
  ASSERT_EQ(opener->opened().size(), 1u);
  // Spaces become %20 and line breaks %0A. The link follows the typed text after an empty line,
  // which is the doubled %0A.
  EXPECT_NE(opener->opened()[0].find("mailto:?subject=Join%20me&body=Hi%0Athere%0A%0A" +
                                     invite_mailto_text(view.url) + "%0A"),
            std::string::npos)
      << opener->opened()[0];

  // Refused before anything opens: an expired link, a subject over 200 characters, a tab.
  now_ += 3'600;
  EXPECT_TRUE(refused(body(view.url, "s", "b"), "invalid_link"));
  // The clock goes back so that the next refusals come from the texts and not from the link.
  now_ -= 3'600;
  EXPECT_TRUE(refused(body(view.url, std::string(201, 's'), "b"), "invalid_setting"));
  EXPECT_TRUE(refused(body(view.url, "s", "a\tb"), "invalid_setting"));
  // Still one: none of the three refused calls reached the opener.
  EXPECT_EQ(opener->opened().size(), 1u);
  // The mail program cannot be started: internal.
  opener->start_error = "no mail program";
  EXPECT_TRUE(refused(body(view.url, "s", "b"), "internal"));
}

TEST_F(ContactsCommands, InviteScreenTellsTheInvitersRelation) {
  EXPECT_EQ(call("contacts_invite_screen", "{}"), kNotInitialized);
  start_session();
  std::map<std::string, std::uint8_t> requests;
  // Looks up the state of a request already sent to an address, with nullopt for none. The map is
  // held by reference, so each case below sets what the service sees.
  service_->set_request_states([&requests](const std::string& a) -> std::optional<std::uint8_t> {
    const auto it = requests.find(a);
    if (it == requests.end()) return std::nullopt;
    return it->second;
  });
  add_ben(false);
  const std::string not_found = R"(err:{"code":"not_found")";
  // Nothing held, then a contact link: no invite.
  EXPECT_EQ(call("contacts_invite_screen", "{}").substr(0, not_found.size()), not_found);
  // A held link of another kind counts as no invite.
  pending_->store(links::ContactLink{*proto::parse_user_address("carol.0123-4567-89ab")});
  EXPECT_EQ(call("contacts_invite_screen", "{}").substr(0, not_found.size()), not_found);

  const std::string carol = "carol.0123-4567-89ab";
  const std::string dave = "dave.0123-4567-89ab";
  EXPECT_EQ(call("contacts_block", R"({"userId":"dave.0123-4567-89ab"})"), "ok:null");
  struct Case {
    std::string inviter;
    std::uint64_t expires_at;
    std::optional<std::uint8_t> request;
    std::string status;
  };
  // An expiry equal to the current time is already expired. Request states 1 and 2 read as sent,
  // while 3 gives "new" again.
  const Case cases[] = {
      {carol, now_ + 60, std::nullopt, "new"},
      {carol, now_, std::nullopt, "expired"},
      {std::string(kBen), now_ + 60, std::nullopt, "already_contact"},
      {dave, now_ + 60, std::nullopt, "blocked"},
      {own_text(), now_ + 60, std::nullopt, "own"},
      {carol, now_ + 60, std::uint8_t{1}, "request_sent"},
      {carol, now_ + 60, std::uint8_t{2}, "request_sent"},
      {carol, now_ + 60, std::uint8_t{3}, "new"},  // a failed request may go again
  };
  for (const auto& c : cases) {
    // Cleared for each case, because Carol appears in several and a state left over would change
    // the next status.
    requests.clear();
    if (c.request) requests[c.inviter] = *c.request;
    hold_invite(c.inviter, c.expires_at);
    const std::string expected = R"(ok:{"user_id":")" + c.inviter + R"(","expires_at":)" +
                                 std::to_string(c.expires_at) + R"(,"status":")" + c.status +
                                 R"(","fingerprint":"abcd 0100 0000)";
    const auto got = call("contacts_invite_screen", "{}");
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
  }
  // The request completes while the screen is made (its contact added, then the request gone):
  // the inviter is a contact, never someone new.
  service_->set_request_states([this, &carol](const std::string& a) -> std::optional<std::uint8_t> {
    if (a == carol) {
      proto::ContactRecord r;
      r.card.address = text_of(carol);
      contacts_->state.write_blocking()->contacts.emplace(carol, r);
    }
    return std::nullopt;
  });
  hold_invite(carol, now_ + 60);
  const auto completed = call("contacts_invite_screen", "{}");
  EXPECT_NE(completed.find(R"("status":"already_contact")"), std::string::npos) << completed;
  // Closing drops the held link, and closing again with nothing held is still ok.
  EXPECT_EQ(call("contacts_close_invite", "{}"), "ok:null");
  EXPECT_EQ(call("contacts_invite_screen", "{}").substr(0, not_found.size()), not_found);
  EXPECT_EQ(call("contacts_close_invite", "{}"), "ok:null");
}

TEST_F(ContactsCommands, AnInviteMadeHereOpensAsNewOnTheInviteesScreen) {
  start_session();
  const auto made = reply_record<ipc::InviteCreatedView>(
      call("contacts_create_invite", R"({"validSecs":86400})"));
  // The invitee's program takes the link as a deep link would.
  auto parsed = links::parse_link(made.app_url, now_, std::nullopt);
  ASSERT_TRUE(parsed.has_value()) << made.app_url;
  pending_->store(std::move(*parsed));
  // The invitee's own session: another account with a book of its own.
  auto ben_book = std::make_shared<mail::SharedContacts>();
  // Swapping service_ is enough to become Ben, since the handle asks for it on each call. His book
  // starts empty, so the inviter is unknown to him.
  service_ = std::make_shared<api::ContactsService>(ben_book, *proto::parse_user_address(kBen),
                                                    proto::Digest32{9, 8, 7},
                                                    [](const mail::ContactsState&) {});
  const std::string screen = R"(ok:{"user_id":")" + own_text() + R"(","expires_at":)" +
                             std::to_string(now_ + 86'400) + R"(,"status":")";
  const std::string tail = R"(","fingerprint":")" + fingerprint_groups(kOwnDigest) + R"("})";
  // The reply is compared whole. The fingerprint must be that of the inviter's full digest,
  // carried over by the link.
  EXPECT_EQ(call("contacts_invite_screen", "{}"), screen + "new" + tail);
  proto::ContactRecord ada;
  ada.card.address = text_of(own_text());
  ben_book->state.write_blocking()->contacts.emplace(own_text(), ada);
  EXPECT_EQ(call("contacts_invite_screen", "{}"), screen + "already_contact" + tail);
}

TEST_F(ContactsCommands, AnInviteRequestIsCheckedThenHandedToTheSession) {
  // The note is pasted in as JSON text, so \t in the raw string of a case below arrives as a real
  // tab.
  const auto send = [this](std::string note) {
    return call("contacts_send_invite_request", R"({"note":")" + note + "\"}");
  };
  EXPECT_EQ(send("hi"), kNotInitialized);
  start_session();
  add_ben(false);
  const std::string not_found = R"(err:{"code":"not_found")";
  EXPECT_EQ(send("hi").substr(0, not_found.size()), not_found);

  std::vector<api::ContactRequestTarget> sent;
  std::vector<std::string> notes;
  std::map<std::string, std::uint8_t> requests;
  service_->set_request_states([&requests](const std::string& a) -> std::optional<std::uint8_t> {
    const auto it = requests.find(a);
    if (it == requests.end()) return std::nullopt;
    return it->second;
  });
  const std::string carol = "carol.0123-4567-89ab";
  hold_invite(carol, now_ + 60);
  // Without the session's request sending: unavailable, and nothing recorded.
  const std::string unavailable = R"(err:{"code":"contact_requests_unavailable")";
  // The missing submitter is reported before anything is stored, so Carol's later send still
  // starts fresh.
  EXPECT_EQ(send("hi").substr(0, unavailable.size()), unavailable);
  // Acts as the session: it keeps what it was handed and marks the address with state 0. The
  // status lookup reads the same map, which is how the second send learns that a request is on its
  // way.
  service_->set_request_submitter(
      [&](api::ContactRequestTarget target, proto::Bytes text) -> api::KindResult<void> {
        requests[proto::fmt_user_address(target.address)] = 0;
        sent.push_back(std::move(target));
        notes.emplace_back(text.begin(), text.end());
        return {};
      });
  struct Case {
    std::string inviter;
    std::uint64_t expires_at;
    std::string note;
    std::string reply_prefix;
  };
  const std::string too_long(281, 'x');
  // A note may have 280 characters, so 281 is refused, and so is a tab. Sending to someone who is
  // already a contact is no error: the reply is the screen's view, and no request goes out.
  const Case refused[] = {
      {carol, now_ + 60, too_long, R"(err:{"code":"invalid_setting")"},
      {carol, now_ + 60, R"(tab\there)", R"(err:{"code":"invalid_setting")"},
      {carol, now_, "hi", R"(err:{"code":"invite_expired")"},
      {std::string(kBen), now_ + 60, "hi", R"(ok:{"user_id":"ben.abcd-efgh-jkmn")"},
  };
  for (const auto& c : refused) {
    hold_invite(c.inviter, c.expires_at);
    const auto got = send(c.note);
    EXPECT_EQ(got.substr(0, c.reply_prefix.size()), c.reply_prefix) << got;
  }
  // Ben's invite from the last case is still held, so this send reads his status.
  EXPECT_NE(send("hi").find(R"("status":"already_contact")"), std::string::npos);
  EXPECT_TRUE(sent.empty());  // nothing went for any of them

  hold_invite(carol, now_ + 60);
  const std::string note280(280, 'n');
  const auto got = send(note280);
  EXPECT_NE(got.find(R"("status":"request_sent")"), std::string::npos) << got;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].form, 3);
  EXPECT_EQ(proto::fmt_user_address(sent[0].address), carol);
  // The fields are packed one after the other: 32 bytes of digest, then 16, then 8, which makes
  // 56. hold_invite's digest begins with 0xab.
  ASSERT_EQ(sent[0].fields.size(), 32u + 16u + 8u);
  EXPECT_EQ(sent[0].fields[0], 0xab);  // the invite's digest first
  EXPECT_EQ(notes, (std::vector<std::string>{note280}));
  // A second send finds the request on its way and sends nothing more.
  EXPECT_NE(send("hi").find(R"("status":"request_sent")"), std::string::npos);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ContactsCommands, OverviewListsContactsRequestsAndBlockedPeople) {
  EXPECT_EQ(call("contacts_overview", "{}"), kNotInitialized);
  start_session();
  EXPECT_EQ(
      call("contacts_overview", "{}"),
      R"(ok:{"own_user_id":")" + own_text() +
          R"(","contacts":[],"requests":[],"outgoing":[],"blocked":[],"blocked_people":[],"introductions":[]})");
  add_ben(/*key_change=*/true);
  {
    auto state = contacts_->state.write_blocking();
    proto::BookRequest r;
    r.card.address = text_of("carol.0123-4567-89ab");
    r.card.display_name = *decltype(r.card.display_name)::from("Carol");
    r.note = "hi";
    r.received_at = 50;
    r.invited = true;
    // The request stores only the introducer's address. The name "Ben" in the reply is looked up
    // among the contacts.
    r.introduced_by = std::string(kBen);
    state->book.pending.emplace("carol.0123-4567-89ab", r);
  }
  service_->set_outgoing_requests([] {
    return std::vector<ipc::OutgoingRequestView>{
        {"dave.0123-4567-89ab", 70, ipc::OutgoingStatus::Waiting}};
  });
  // Blocking Ben leaves him a contact, so he shows in both places. Erin is no contact: she is
  // listed without a name and with "contact" false.
  EXPECT_EQ(user_call("contacts_block", kBen), "ok:null");
  EXPECT_EQ(user_call("contacts_block", "erin.0123-4567-89ab"), "ok:null");
  EXPECT_EQ(
      call("contacts_overview", "{}"),
      R"(ok:{"own_user_id":")" + own_text() +
          R"(","contacts":[{"user_id":"ben.abcd-efgh-jkmn","display_name":"Ben","verified":false,"key_changed":true,"deleted":false,"blocked":true,"disabled":false}],)"
          R"("requests":[{"user_id":"carol.0123-4567-89ab","display_name":"Carol","note":"hi","received_at":50,"via_invite":true,"introduced_by":"ben.abcd-efgh-jkmn","introduced_by_name":"Ben"}],)"
          R"("outgoing":[{"user_id":"dave.0123-4567-89ab","sent_at":70,"status":"waiting"}],)"
          R"("blocked":["ben.abcd-efgh-jkmn","erin.0123-4567-89ab"],)"
          R"("blocked_people":[{"user_id":"ben.abcd-efgh-jkmn","display_name":"Ben","contact":true},{"user_id":"erin.0123-4567-89ab","display_name":"","contact":false}],"introductions":[]})");
}

TEST_F(ContactsCommands, AskFirstIsSavedWithTheSettings) {
  // No session slot, or a slot without a running session: not_initialized.
  app_->states().add(std::make_shared<Slot>());
  EXPECT_EQ(call("personal_code_set_ask_first", R"({"askFirst":true})"), kNotInitialized);

  api::SettingsService settings{proto::AppSettings{}};
  std::vector<bool> saved;
  // A default result means success. The saver returns it by reference, so assigning an error
  // further down makes the next save fail.
  api::KindResult<void> answer;
  settings.set_saver([&](const proto::AppSettings& s) -> api::KindResult<void> {
    saved.push_back(s.sections.personal_code.ask_first);
    return answer;
  });
  ASSERT_TRUE(personal_code_ask_first_set(settings, true));
  EXPECT_TRUE(settings.current().sections.personal_code.ask_first);
  // A failed save is the answer, and the settings in memory stay.
  answer = std::unexpected(proto::ErrorKind::StorageFailed);
  const auto failed = personal_code_ask_first_set(settings, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), proto::ErrorKind::StorageFailed);
  EXPECT_TRUE(settings.current().sections.personal_code.ask_first);
  // The saver was asked to store false the second time, yet the settings still say true: memory
  // changes only after a save succeeds.
  EXPECT_EQ(saved, (std::vector<bool>{true, false}));
}

// The exchange commands need the running session; accepting a request without one reaches the
// book the contacts handle holds.
TEST_F(ContactsCommands, ExchangeCommandsWithoutARunningSession) {
  app_->states().add(std::make_shared<Slot>());
  // These run as tasks of the asynchronous runtime.
  rt::Runtime runtime{rt::workers(2)};
  // The guard makes the runtime current on this thread for the calls below. It is declared after
  // the runtime, so it is released first.
  rt::Handle::EnterGuard entered{runtime.handle().enter()};
  testing::Answers answers;
  // The reply comes from a runtime task, so the helper waits for it, where the fixture's plain
  // call does not.
  const auto async_call = [&](std::string command, std::string args) {
    Invocation inv =
        testing::json_invocation(answers, std::move(command), std::move(args), app_->registry());
    inv.set_app(app_);
    return testing::invoke_and_wait(registry_, answers, std::move(inv));
  };
  const auto async_user_call = [&](const char* command, std::string_view user) {
    return async_call(command, std::string(R"({"userId":")") + std::string(user) + "\"}");
  };
  EXPECT_EQ(async_call("contacts_exchange_receive", R"({"text":"vantrel-contact:AAAA"})"),
            kNotInitialized);
  EXPECT_EQ(async_user_call("contacts_exchange_accept", kBen), kNotInitialized);
  EXPECT_EQ(async_user_call("contacts_accept_request", kBen), kNotInitialized);
  // Still without a session, but the reply names the missing argument: arguments are read before
  // the session is looked for.
  EXPECT_NE(async_call("contacts_exchange_receive", "{}").find("text"), std::string::npos);

  start_session();
  // A real key is needed here: Carol's address is derived from it and her card is signed with it,
  // so card, address and key agree as in a genuine request.
  const auto key = crypto::generate_identity_key().value();
  const proto::UserAddress carol = crypto::user_fingerprint(key.public_key().view(), "carol");
  const std::string carol_text = proto::fmt_user_address(carol);
  {
    auto state = contacts_->state.write_blocking();
    proto::BookRequest r;
    r.card = crypto::sign_contact_card(key, carol_text, "Carol", std::nullopt, {}, 40).value();
    r.received_at = 50;
    state->book.pending.emplace(carol_text, r);
  }
  // A bare name has no fingerprint and is no address. Ben's text is one, but no request from him
  // is waiting.
  EXPECT_NE(async_user_call("contacts_accept_request", "carol").find(R"("code":"invalid_user_id")"),
            std::string::npos);
  EXPECT_NE(async_user_call("contacts_accept_request", kBen).find(R"("code":"not_found")"),
            std::string::npos);
  const int saves = saves_;
  EXPECT_EQ(async_user_call("contacts_accept_request", carol_text), "ok:null");
  // Accepting saves the book once, with the person moved from the waiting requests to the
  // contacts. A repeat therefore finds no request.
  EXPECT_EQ(saves_, saves + 1);
  {
    auto state = contacts_->state.read_blocking();
    EXPECT_TRUE(state->contacts.contains(carol_text));
    EXPECT_FALSE(state->book.pending.contains(carol_text));
  }
  EXPECT_NE(async_user_call("contacts_accept_request", carol_text).find(R"("code":"not_found")"),
            std::string::npos);
}

TEST(ContactsFingerprint, GroupsOfFourLowerCaseHex) {
  proto::Digest32 d{};
  // Byte i is 17 * i modulo 256, which gives 00, 11, 22 and so on up to ff at 15, then goes on
  // from 10.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 17);
  const std::string text = fingerprint_groups(d);
  // Thirty-two bytes give 64 digits in 16 groups, with 15 spaces between them and none at the end.
  EXPECT_EQ(text.size(), 64u + 15u);
  EXPECT_EQ(text.substr(0, 15), "0011 2233 4455 ");
  EXPECT_EQ(text.substr(text.size() - 9), "dced fe0f");  // 17 * 28 ... 17 * 31, modulo 256
}

}  // namespace
}  // namespace vantrel::shell
