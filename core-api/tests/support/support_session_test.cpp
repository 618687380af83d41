// Support in two running sessions of two accounts over QUIC on 127.0.0.1 (Ada the user, Bob the
// deployment's support account, named by the directory double's support contact): the status
// table, the refusals of opening a ticket, and a ticket with a 2 MiB file and diagnostics that
// Bob receives as mail carrying the same part and the same bytes, both copies filed in Support.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "../session/two_sessions.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/api/support/diagnostics.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/api/support/support_mail.hpp"
#include "vantrel/api/support/support_tickets.hpp"
#include "vantrel/api/support/team_entries.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api::support {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
constexpr const char* kStranger = "help.abcd-efgh-jkmn";

class SupportSession : public TwoSessions<SupportSession> {
 public:
  static constexpr const char* kAdaAccount = "support-ada";
  static constexpr const char* kBobAccount = "support-bob";

 protected:
  void SetUp() override { support_contact_reset(); }
  void TearDown() override { support_contact_reset(); }

  // The directory names `user` as the support account; the cache is filled from it.
  void name_support(const std::string& user) {
    proto::SupportContactAnswer a;
    a.address = proto::BoundedString<proto::kUserAddressMaxLen>::copy(user).value();
    directory_.set_support_contact(a);
    support_contact_reset();
    shared_session_world().run(fetch_support_contact(directory_.base_url()));
    ASSERT_TRUE(support_contact_account());
  }
  static ipc::SupportStatusView status_of(const SessionHandle& s) {
    return shared_session_world().run(support_status_view(s));
  }
  static void set_progress(const std::string& address, std::optional<std::uint8_t> code) {
    std::lock_guard lock(ada_->contacts_state->request_mutex);
    if (code) {
      ada_->contacts_state->requests[address] = *code;
    } else {
      ada_->contacts_state->requests.erase(address);
    }
  }
  static ipc::NewTicket ticket(std::string subject) {
    ipc::NewTicket t;
    t.category = proto::Category::Delivery;
    t.severity = proto::Severity::High;
    t.subject = std::move(subject);
    t.description = "Mail to my sister stays in the outbox.\nSince Monday.";
    return t;
  }

  testing::DirectoryDouble directory_;
};

TEST_F(SupportSession, StatusTable) {
  const std::string ada = testing::session_address_text(*ada_);
  const std::string bob = testing::session_address_text(*bob_);
  {
    const auto v = status_of(ada_);
    EXPECT_FALSE(v.configured);
    EXPECT_FALSE(v.user_id);
    EXPECT_EQ(v.contact, "unconfigured");
    EXPECT_FALSE(v.is_support_account);
  }
  struct Case {
    std::string support;
    std::optional<std::uint8_t> progress;
    const char* contact;
  };
  const Case cases[] = {
      {kStranger, std::nullopt, "none"}, {kStranger, 0, "requested"}, {kStranger, 1, "requested"},
      {kStranger, 2, "requested"},       {kStranger, 3, "failed"},    {kStranger, 4, "failed"},
      {bob, std::nullopt, "ready"},      {bob, 3, "ready"},
  };
  for (const Case& c : cases) {
    name_support(c.support);
    set_progress(c.support, c.progress);
    const auto v = status_of(ada_);
    EXPECT_TRUE(v.configured);
    EXPECT_EQ(v.user_id, c.support);
    EXPECT_EQ(v.contact, c.contact) << c.support << " " << int(c.progress.value_or(255));
    EXPECT_FALSE(v.is_support_account);
    set_progress(c.support, std::nullopt);
  }
  // The support account itself sees that it is.
  name_support(bob);
  const auto own = status_of(bob_);
  EXPECT_TRUE(own.is_support_account);
  EXPECT_EQ(own.contact, "none");
  (void)ada;
}

TEST_F(SupportSession, OpeningRefusesBeforeAnythingIsQueued) {
  int drawn = 0;
  const TicketIdSource counting = [&]() -> KindResult<proto::TicketId> {
    ++drawn;
    return proto::TicketId{9};
  };
  auto open = [&](ipc::NewTicket t, TicketIdSource ids) {
    return shared_session_world().run(open_support_ticket(ada_, std::move(t), std::move(ids)));
  };
  // No support account: nothing drawn.
  auto none = open(ticket("Hello"), counting);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrorKind::SupportUnavailable);
  EXPECT_EQ(drawn, 0);

  name_support(testing::session_address_text(*bob_));
  auto broken = open(ticket("Hello"), [] {
    return KindResult<proto::TicketId>(std::unexpected(ErrorKind::CryptoFailed));
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ErrorKind::CryptoFailed);

  struct Case {
    const char* name;
    ipc::NewTicket ticket;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  {
    auto t = ticket("Files");
    t.files.assign(11, ipc::FileInput{"a", "text/plain", "YQ=="});
    cases.push_back({"eleven files", std::move(t), ErrorKind::InvalidDraft});
  }
  {
    auto t = ticket("Files");
    t.files.push_back({"a", "text/plain", "%%%"});
    cases.push_back({"bad base64", std::move(t), ErrorKind::InvalidDraft});
  }
  {
    auto t = ticket("Files");
    const std::string big(26'214'401, 'z');
    t.files.push_back(
        {"a", "application/octet-stream", proto::base64_encode(proto::as_bytes(big))});
    cases.push_back({"25 MiB and one", std::move(t), ErrorKind::AttachmentTooLarge});
  }
  cases.push_back({"blank subject", ticket("   "), ErrorKind::InvalidDraft});
  {
    auto t = ticket("Blank");
    t.description = " \n ";
    cases.push_back({"blank description", std::move(t), ErrorKind::InvalidDraft});
  }
  for (auto& c : cases) {
    auto r = open(std::move(c.ticket), counting);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.kind) << c.name;
  }
  // Nothing of these reached the drafts.
  auto guard_count = shared_session_world().run([]() -> rt::awaitable<std::size_t> {
    auto guard = co_await ada_->loaded_state.lock();
    co_return guard->drafts.size();
  }());
  EXPECT_EQ(guard_count, 0u);
  // A stranger as the support account is no contact: not_found from the recipient check.
  name_support(kStranger);
  auto stranger = open(ticket("Hello"), counting);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), ErrorKind::NotFound);
}

TEST_F(SupportSession, ContactRequestsLogOneOutcomeEachAndRefuseTheAccountItself) {
  auto none = shared_session_world().run(request_support_contact(ada_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrorKind::SupportUnavailable);
  auto no_text = shared_session_world().run(make_support_contact_text(ada_));
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error(), ErrorKind::SupportUnavailable);

  // Ada as her own support account: the network request is refused, and so is the text.
  name_support(testing::session_address_text(*ada_));
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture});
  auto own = shared_session_world().run(request_support_contact(ada_));
  rt::log::uninstall();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), ErrorKind::InvalidUserId);
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& r : capture->records()) {
    if (r.target != kSupportLogTarget) continue;
    events.emplace_back(r.event, r.fields.empty() ? "" : r.fields[0].second);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"support_contact_network_failed", "invalid_user_id"},
      {"support_contact_text_failed", "invalid_user_id"}};
  EXPECT_EQ(events, want);
}

// Whether `s` holds a message of that subject in `folder`; its id when it does.
std::optional<proto::Id16> find_in(const SessionHandle& s, const std::string& folder,
                                   const std::string& subject) {
  auto body = [folder, subject](mail::MailState& state, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<std::optional<proto::Id16>, mail::DeliveryError> {
    auto l = list_folder(state.mailbox, &st, folder, 0, 50,
                         ipc::ListOptions{ipc::ListSort::Newest, false});
    if (!l) return std::nullopt;
    for (const auto& item : l->items) {
      if (item.subject != subject) continue;
      auto id = parse_id_text(item.id);
      if (id) return *id;
    }
    return std::nullopt;
  };
  auto r = shared_session_world().run(mail::engine_job(session_engine(*s), std::move(body)));
  return r ? *r : std::nullopt;
}

struct Received {
  std::string text;
  std::string file;
};
std::optional<Received> read_received(const SessionHandle& s, const proto::Id16& id) {
  auto body = [id](mail::MailState& state, store::Store& st, const mail::StoreJobEnv& env)
      -> std::expected<std::optional<Received>, mail::DeliveryError> {
    auto record = mail::load_message_record(state.mailbox, st, id);
    if (!record || !*record) return std::nullopt;
    MailRead r{state, &st, env.now};
    auto file =
        read_released_attachment(r, proto::id16_to_hex(id), 0, AttachmentPurpose::Save, true);
    if (!file) return std::nullopt;
    return Received{std::string((*record)->content.text_body.view()),
                    std::string(file->content.begin(), file->content.end())};
  };
  auto r = shared_session_world().run(mail::engine_job(session_engine(*s), std::move(body)));
  return r ? *r : std::nullopt;
}

TEST_F(SupportSession, ATicketReachesTheSupportAccountAsMailWithTheSamePartAndFile) {
  name_support(testing::session_address_text(*bob_));
  std::string bytes(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  ipc::NewTicket t = ticket("  Outbox stuck  ");
  t.files.push_back(
      {"trace.bin", "application/octet-stream", proto::base64_encode(proto::as_bytes(bytes))});
  std::map<std::string, std::string> settings{{"theme", "dark"}};
  t.diagnostics = collect_diagnostics("en-GB", "", settings, {"1 send_failed code=not_found"});

  auto id = shared_session_world().run(open_support_ticket(ada_, t));
  ASSERT_TRUE(id) << proto::error_code(id.error());
  EXPECT_EQ(proto::id16_to_hex(*id).size(), 32u);

  // The support account files the ticket's mail in its own Support folder as it arrives.
  std::optional<proto::Id16> at_bob;
  ASSERT_TRUE(testing::eventually(
      [&] { return (at_bob = find_in(bob_, "support", "Outbox stuck")).has_value(); }, 60s));
  EXPECT_FALSE(find_in(bob_, "inbox", "Outbox stuck"));
  std::optional<Received> got;
  ASSERT_TRUE(
      testing::eventually([&] { return (got = read_received(bob_, *at_bob)).has_value(); }, 60s));
  auto outcome = proto::parse_support_armour(got->text);
  const auto* found = std::get_if<proto::ArmourFound>(&outcome);
  ASSERT_NE(found, nullptr) << got->text;
  ASSERT_TRUE(found->part);
  proto::OpenStep open;
  open.subject = "Outbox stuck";
  open.category = proto::Category::Delivery;
  open.severity = proto::Severity::High;
  open.diagnostics = part_diagnostics(*t.diagnostics);
  EXPECT_EQ(*found->part, (proto::TicketPart{*id, open}));
  EXPECT_NE(found->text.find("Since Monday."), std::string::npos);
  EXPECT_TRUE(got->file == bytes);
  // Ada's copy is filed in Support once it is sent.
  EXPECT_TRUE(testing::eventually(
      [&] { return find_in(ada_, "support", "Outbox stuck").has_value(); }, 60s));
  EXPECT_FALSE(find_in(ada_, "sent", "Outbox stuck"));
}

// The ticket as each side lists it, found by its id.
std::optional<ipc::TicketItemView> listed_ticket(const SessionHandle& s, const std::string& id) {
  auto list = shared_session_world().run(load_ticket_list(s));
  if (!list) return std::nullopt;
  for (auto& t : *list)
    if (t.summary.id == id) return std::move(t);
  return std::nullopt;
}

TEST_F(SupportSession, BothSidesListTheTicketAndOpeningItMarksTheAnswerRead) {
  name_support(testing::session_address_text(*bob_));
  const std::string ada_id = testing::session_address_text(*ada_);
  auto opened = shared_session_world().run(open_support_ticket(ada_, ticket("Printer offline")));
  ASSERT_TRUE(opened) << proto::error_code(opened.error());
  const std::string id = proto::id16_to_hex(*opened);

  // The support account sees it unread, with the high severity's deadlines still running.
  std::optional<ipc::TicketItemView> at_bob;
  ASSERT_TRUE(
      testing::eventually([&] { return (at_bob = listed_ticket(bob_, id)).has_value(); }, 60s));
  EXPECT_EQ(at_bob->summary.requester, ada_id);
  EXPECT_EQ(at_bob->summary.subject, "Printer offline");
  EXPECT_EQ(at_bob->summary.unread, 1u);
  ASSERT_TRUE(at_bob->sla);
  EXPECT_EQ(at_bob->sla->first_response_due, at_bob->summary.opened_at + 240 * 60);
  EXPECT_EQ(at_bob->sla->resolution_due, at_bob->summary.opened_at + 1440 * 60);
  EXPECT_FALSE(at_bob->sla->breached);
  // The user sees the same ticket, without deadlines.
  auto at_ada = listed_ticket(ada_, id);
  ASSERT_TRUE(at_ada);
  EXPECT_FALSE(at_ada->sla);
  EXPECT_EQ(at_ada->summary.unread, 0u);

  // The support account answers and asks for more: the user's ticket waits on the user, with one
  // unread answer and two unread entries... until the ticket is opened.
  SupportMessageRequest answer;
  answer.recipient = ada_id;
  answer.subject = "Re: Printer offline";
  answer.text = "Which printer?";
  answer.part = proto::TicketPart{*opened, proto::MessageStep{}};
  ASSERT_TRUE(shared_session_world().run(send_support_message(bob_, answer)));
  advance(1s);  // items of one second are taken in the order of their ids
  answer.text = "We wait for your answer.";
  answer.part = proto::TicketPart{*opened, proto::StatusStep{proto::TicketStatus::WaitingOnUser}};
  ASSERT_TRUE(shared_session_world().run(send_support_message(bob_, answer)));
  ASSERT_TRUE(testing::eventually(
      [&] {
        at_ada = listed_ticket(ada_, id);
        return at_ada && at_ada->summary.unread == 2;
      },
      60s));
  EXPECT_EQ(at_ada->summary.status, proto::TicketStatus::WaitingOnUser);
  EXPECT_TRUE(at_ada->summary.first_response_at);
  ASSERT_EQ(at_ada->summary.entries.size(), 3u);
  EXPECT_EQ(at_ada->summary.entries[1].author, "support");
  EXPECT_EQ(at_ada->summary.entries[1].text, "Which printer?");

  auto shown = shared_session_world().run(open_ticket(ada_, id));
  ASSERT_TRUE(shown) << proto::error_code(shown.error());
  EXPECT_EQ(shown->ticket.summary.unread, 0u);
  for (const auto& e : shown->ticket.summary.entries) EXPECT_FALSE(e.unread) << e.message_id;
  EXPECT_FALSE(shown->diagnostics);
  EXPECT_EQ(listed_ticket(ada_, id)->summary.unread, 0u);
  // On the support side the answer was the first response; the opening is read once opened.
  at_bob = listed_ticket(bob_, id);
  ASSERT_TRUE(at_bob && at_bob->sla);
  EXPECT_FALSE(at_bob->sla->first_response_due);
  auto at_desk = shared_session_world().run(open_ticket(bob_, id));
  ASSERT_TRUE(at_desk);
  EXPECT_EQ(at_desk->ticket.summary.unread, 0u);

  // What each side may do: the user neither rates an unresolved ticket, nor resolves it, nor
  // takes the team's steps, nor sends an empty reply; nothing of these is sent.
  const auto act = [&](const SessionHandle& s, ipc::TicketAction a) {
    return shared_session_world().run(act_on_ticket(s, id, std::move(a)));
  };
  for (const ipc::TicketAction& refused :
       {ipc::TicketAction{ipc::ticket::Rate{4, "thanks"}},
        ipc::TicketAction{ipc::ticket::Status{proto::TicketStatus::Resolved, "", {}}},
        ipc::TicketAction{ipc::ticket::Assign{"kim"}},
        ipc::TicketAction{ipc::ticket::Reply{"   ", {}}}}) {
    auto r = act(ada_, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::InvalidDraft) << refused.index();
  }
  advance(1s);
  ASSERT_TRUE(act(ada_, ipc::ticket::Reply{"The one on the second floor.", {}}));
  ASSERT_TRUE(testing::eventually(
      [&] {
        at_bob = listed_ticket(bob_, id);
        return at_bob && at_bob->summary.entries.size() == 4;
      },
      60s));
  EXPECT_EQ(at_bob->summary.entries.back().text, "The one on the second floor.");
  EXPECT_EQ(at_bob->summary.status, proto::TicketStatus::Open);
  // The support account resolves it; the user then rates it, the comment cut to 2,000 characters.
  advance(1s);
  ASSERT_TRUE(
      act(bob_, ipc::ticket::Status{proto::TicketStatus::Resolved, "Replaced the cable.", {}}));
  ASSERT_TRUE(testing::eventually(
      [&] {
        at_ada = listed_ticket(ada_, id);
        return at_ada && at_ada->summary.status == proto::TicketStatus::Resolved;
      },
      60s));
  advance(1s);
  ASSERT_TRUE(act(ada_, ipc::ticket::Rate{5, std::string(2500, 'g')}));
  ASSERT_TRUE(testing::eventually(
      [&] {
        at_bob = listed_ticket(bob_, id);
        return at_bob && at_bob->summary.rating == 5;
      },
      60s));
  EXPECT_EQ(at_bob->summary.entries.back().text, std::string(2000, 'g'));
  EXPECT_EQ(at_bob->summary.status, proto::TicketStatus::Resolved);
  EXPECT_TRUE(find_in(bob_, "support", "Re: Printer offline"));

  // Ids the lookup refuses: capitals, 31 digits, an unknown ticket.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, id.substr(1), std::string(32, '0')}) {
    if (bad == id) continue;
    auto refused = shared_session_world().run(open_ticket(ada_, bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), ErrorKind::NotFound) << bad;
  }
  // Without a known support account there is nothing to list.
  support_contact_reset();
  EXPECT_EQ(shared_session_world().run(load_ticket_list(ada_)).error(),
            ErrorKind::SupportUnavailable);
}

// The stored row of this device's team list of `ticket` and the synced value under `key`.
std::pair<std::optional<proto::Bytes>, std::optional<proto::Bytes>> team_bytes(
    const SessionHandle& s, const proto::TicketId& ticket, const std::string& key) {
  auto body = [&](mail::MailState& state, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<std::pair<std::optional<proto::Bytes>, std::optional<proto::Bytes>>,
                       mail::DeliveryError> {
    std::pair<std::optional<proto::Bytes>, std::optional<proto::Bytes>> out;
    auto row = store::store_get_row(st, proto::kTeamEntriesTable, ticket);
    if (row && *row) out.first = proto::Bytes((*row)->payload.begin(), (*row)->payload.end());
    if (state.sync) {
      if (auto v = mail::path_value(*state.sync, key))
        out.second = proto::Bytes(v->begin(), v->end());
    }
    return out;
  };
  auto r = shared_session_world().run(mail::engine_job(session_engine(*s), std::move(body)));
  return r ? *r : std::pair<std::optional<proto::Bytes>, std::optional<proto::Bytes>>{};
}

TEST_F(SupportSession, TheTeamsStepsAreKeptPerDeviceSharedAndShownOnlyToTheSupportAccount) {
  name_support(testing::session_address_text(*bob_));
  // The sync log as the engine opens it for an account of several devices: the team lists are
  // published there for the support account's other devices.
  {
    auto keys = std::make_shared<const crypto::DeviceKeySet>(bob_->identity->device_secrets);
    std::vector<proto::DeviceListEntry> devices(
        bob_account_->own_device.device_list.devices.begin(),
        bob_account_->own_device.device_list.devices.end());
    ASSERT_TRUE(shared_session_world().run(mail::engine_job(
        session_engine(*bob_),
        mail::install_device_list_job(keys, std::move(devices), bob_->contact_records, nullptr))));
  }
  auto first = shared_session_world().run(open_support_ticket(ada_, ticket("Calendar empty")));
  auto second = shared_session_world().run(open_support_ticket(ada_, ticket("Calendar again")));
  ASSERT_TRUE(first && second);
  const std::string id = proto::id16_to_hex(*first);
  const std::string other = proto::id16_to_hex(*second);
  ASSERT_TRUE(testing::eventually(
      [&] { return listed_ticket(bob_, id).has_value() && listed_ticket(bob_, other).has_value(); },
      60s));
  const auto act = [&](const SessionHandle& s, const std::string& on, ipc::TicketAction a) {
    return shared_session_world().run(act_on_ticket(s, on, std::move(a)));
  };
  // The user takes none of the team's steps; the support account refuses a merge into the
  // ticket itself and into one it does not know.
  EXPECT_EQ(act(ada_, id, ipc::ticket::Assign{"kim"}).error(), ErrorKind::InvalidDraft);
  EXPECT_EQ(act(bob_, id, ipc::ticket::Merge{id}).error(), ErrorKind::InvalidDraft);
  EXPECT_EQ(act(bob_, id, ipc::ticket::Merge{std::string(32, 'e')}).error(), ErrorKind::NotFound);
  ASSERT_TRUE(act(bob_, id, ipc::ticket::Assign{"kim"}));
  advance(1s);
  ASSERT_TRUE(act(bob_, id, ipc::ticket::Note{"asked the calendar team"}));
  advance(1s);
  ASSERT_TRUE(act(bob_, id, ipc::ticket::Tags{{" calendar ", "Calendar", "sync", ""}}));
  advance(1s);
  ASSERT_TRUE(act(bob_, other, ipc::ticket::Merge{id}));

  auto at_bob = listed_ticket(bob_, id);
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(at_bob->summary.assignee, "kim");
  EXPECT_EQ(at_bob->summary.tags, (std::vector<std::string>{"calendar", "sync"}));
  EXPECT_EQ(at_bob->summary.merged_from, 1u);
  ASSERT_EQ(at_bob->summary.entries.size(), 4u);
  EXPECT_EQ(at_bob->summary.entries[2].kind, "note");
  EXPECT_EQ(at_bob->summary.entries[2].text, "asked the calendar team");
  EXPECT_EQ(listed_ticket(bob_, other)->summary.merged_into, id);
  // The user's view knows nothing of them.
  auto at_ada = listed_ticket(ada_, id);
  ASSERT_TRUE(at_ada);
  EXPECT_EQ(at_ada->summary.assignee, "");
  EXPECT_EQ(at_ada->summary.entries.size(), 1u);

  // The stored list and the published one are the same bytes, under this device's key.
  const auto own = account_devices(*bob_).own;
  const auto [row, synced] = team_bytes(bob_, *first, team_entries_key(*first, own));
  ASSERT_TRUE(row && synced);
  EXPECT_EQ(*row, *synced);
  ASSERT_TRUE(read_team_entry_list(*row));
  EXPECT_EQ(read_team_entry_list(*row)->size(), 3u);

  // Other devices' lists: one that reads adds its entries, one that does not is left out.
  proto::DeviceId phone{};
  phone.fill(0xA1);
  proto::DeviceId tablet{};
  tablet.fill(0xA2);
  proto::TeamEntry theirs;
  theirs.id.fill(0x33);
  theirs.at = at_bob->summary.opened_at + 5;
  theirs.author = proto::BoundedString<64>::copy("Lee").value();
  theirs.record = proto::BoundedString<4096>::copy(
                      *proto::support_part_json({*first, proto::AssignStep{"lee"}}))
                      .value();
  const std::vector<proto::TeamEntry> phone_list{theirs};
  ASSERT_TRUE(shared_session_world().run(write_synced_record(
      *bob_, team_entries_key(*first, phone), *proto::encode_team_entry_list(phone_list))));
  ASSERT_TRUE(shared_session_world().run(
      write_synced_record(*bob_, team_entries_key(*first, tablet), proto::Bytes{0x00, 0x05})));
  auto gathered = shared_session_world().run(
      mail::engine_job(session_engine(*bob_),
                       [&](mail::MailState& state, store::Store& st, const mail::StoreJobEnv&)
                           -> std::expected<std::expected<std::vector<SupportItem>, ErrorKind>,
                                            mail::DeliveryError> {
                         const std::vector<proto::DeviceId> others{tablet, phone};
                         return gather_team_entries(state, st, *first, others, "help.x");
                       }));
  ASSERT_TRUE(gathered && *gathered);
  ASSERT_EQ((*gathered)->size(), 4u);
  EXPECT_EQ((*gathered)->back().from_name, "Lee");
  EXPECT_EQ((*gathered)->back().message_id, theirs.id);

  // A customer step is no team entry; past 200 entries a list takes no more.
  EXPECT_EQ(shared_session_world()
                .run(record_team_event(bob_, {*second, proto::MessageStep{}}, "hi"))
                .error(),
            ErrorKind::InvalidDraft);
  EXPECT_EQ(shared_session_world()
                .run(record_team_event(bob_, {*second, proto::NoteStep{}},
                                       std::string(kTeamTextMax + 1, 'n')))
                .error(),
            ErrorKind::InvalidDraft);
  for (std::size_t n = 1; n < proto::kTeamEntriesMax; ++n)
    ASSERT_TRUE(shared_session_world().run(
        record_team_event(bob_, {*second, proto::NoteStep{}}, std::to_string(n))))
        << n;
  EXPECT_EQ(shared_session_world()
                .run(record_team_event(bob_, {*second, proto::NoteStep{}}, "201"))
                .error(),
            ErrorKind::ContentTooLarge);

  // An own list that does not read is refused and left as it is.
  proto::TicketId broken{};
  broken.fill(0x44);
  const proto::Bytes garbage{0x00, 0x09, 0x01};
  ASSERT_TRUE(shared_session_world().run(mail::engine_job(
      session_engine(*bob_),
      [&](mail::MailState&, store::Store& st,
          const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        auto item = store::store_create_item_txn(st);
        return item &&
               store::store_insert_row(st, proto::kTeamEntriesTable, broken, *item, garbage);
      })));
  EXPECT_EQ(
      shared_session_world().run(record_team_event(bob_, {broken, proto::NoteStep{}}, "x")).error(),
      ErrorKind::StorageFailed);
  EXPECT_EQ(team_bytes(bob_, broken, "").first, garbage);
}

}  // namespace
}  // namespace vantrel::api::support
