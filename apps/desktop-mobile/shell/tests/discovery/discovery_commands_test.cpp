/*
 * Runs the discovery commands by name with JSON bodies against a contact book held in memory, and
 * compares the reply text. The network side is replaced by callbacks set on the contacts service:
 * one takes the requests to send, others answer for the state of earlier requests, the directory's
 * look-up and the organisation's policy. What these callbacks record shows whether a command
 * stopped before or after a given step. Most tests set the service themselves, because a missing
 * service is one of the cases.
 */
#include "vantrel/shell/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_fixture.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"

namespace vantrel::shell {
namespace {

// Holds the registry, the fake app and the contact book. Tests change the book directly through
// contacts_ and reach the same data again through the commands.
class DiscoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_discovery_commands(registry_);
    // The handle gets a closure instead of the service, so a test can call a command while
    // service_ is still null and set the service later in the same test.
    app_->states().add(std::make_shared<ContactsHandle>([this] { return service_; }));
  }
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  // An invite of the book expiring at `expires_at`, and its id.
  std::string add_invite(std::uint64_t expires_at) {
    proto::BookInvite invite;
    // A different first key byte for each invite keeps their ids apart; the count starts at 1 and
    // fits the byte up to 255 invites.
    invite.key.bytes[0] = static_cast<std::uint8_t>(++keys_);
    invite.expires_at = expires_at;
    // Taken before the invite is moved into the book, after which its contents could no longer be
    // relied on.
    std::string id = mail::invite_id(invite);
    contacts_->state.write_blocking()->book.invites.push_back(std::move(invite));
    return id;
  }

  // The commands that wait on the network run as tasks of this runtime.
  rt::Runtime runtime_{rt::workers(2)};
  // Members are destroyed in reverse order, so declaring the guard right after the runtime makes
  // it leave the runtime before that one ends, and the app and the service go before both.
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  CommandRegistry registry_;
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
  // Shared with the service that a test builds, so an invite or a blocked address written here is
  // seen by the commands at once.
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  // Null until a test sets it; until then the commands that need it answer not_initialized.
  std::shared_ptr<api::ContactsService> service_;
  int keys_ = 0;
};

TEST_F(DiscoveryCommands, OwnInvitesWithoutAServiceAreNotInitialized) {
  EXPECT_EQ(
      call("discovery_own_invites"),
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})");
}

TEST_F(DiscoveryCommands, OwnInvitesListTheOpenOnesSoonestFirst) {
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [](const mail::ContactsState&) {});
  // The offsets are thousands of seconds, so the time the test itself takes cannot turn an open
  // invite into an expired one. The later invite is added first, so the expected order has to come
  // from sorting.
  const std::uint64_t now = proto::SystemClock().now_unix_secs();
  const std::string late = add_invite(now + 9000);
  add_invite(now - 1);  // run out
  const std::string soon = add_invite(now + 3000);
  EXPECT_EQ(call("discovery_own_invites"),
            "ok:[{\"id\":\"" + soon + "\",\"expires_at\":" + std::to_string(now + 3000) +
                "},{\"id\":\"" + late + "\",\"expires_at\":" + std::to_string(now + 9000) + "}]");
}

TEST_F(DiscoveryCommands, ARequestByIdGoesOnlyToANewAddress) {
  EXPECT_EQ(
      call("discovery_send_id_request", R"({"userId":"ben.abcd-efgh-jkmn","note":""})"),
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})");
  const std::string own = "ada.2222-3333-4444";
  service_ =
      std::make_shared<api::ContactsService>(contacts_, *proto::parse_user_address(own),
                                             proto::Digest32{7}, [](const mail::ContactsState&) {});
  // Stands in for the session's record of requests by address. The submitter below writes 0, an
  // open request, and the test later writes 3, a failed one; an address without an entry has had
  // none.
  std::map<std::string, std::uint8_t> requests;
  service_->set_request_states([&requests](const std::string& a) -> std::optional<std::uint8_t> {
    const auto it = requests.find(a);
    if (it == requests.end()) return std::nullopt;
    return it->second;
  });
  const std::string carol = "carol.0123-4567-89ab";
  const std::string dave = "dave.0123-4567-89ab";
  const auto send = [&](const std::string& user, const std::string& note) {
    return call("discovery_send_id_request",
                R"({"userId":")" + user + R"(","note":")" + note + R"("})");
  };
  // Without the session's request sending: unavailable, nothing recorded.
  const std::string unavailable = R"(err:{"code":"contact_requests_unavailable")";
  EXPECT_EQ(send(carol, "").substr(0, unavailable.size()), unavailable);

  std::vector<api::ContactRequestTarget> sent;
  std::vector<std::string> notes;
  std::optional<proto::ErrorKind> fail;
  service_->set_request_submitter(
      [&](api::ContactRequestTarget target, proto::Bytes text) -> api::KindResult<void> {
        // A refusal returns before anything is recorded, so the entry of a failed request stays as
        // it was and the address can be tried again.
        if (fail) return std::unexpected(*fail);
        // The address has to be read before the next line moves the target away.
        requests[proto::fmt_user_address(target.address)] = 0;
        sent.push_back(std::move(target));
        notes.emplace_back(text.begin(), text.end());
        return {};
      });
  contacts_->state.write_blocking()->book.blocked.insert(dave);
  std::string two_byte_140;
  // é takes two bytes in UTF-8, so 140 of them make exactly the 280 bytes allowed.
  for (int i = 0; i < 140; ++i) two_byte_140 += "\u00e9";
  struct Case {
    std::string user;
    std::string note;
    std::string reply;
  };
  const std::string invalid_setting = R"(err:{"code":"invalid_setting")";
  const std::string invalid_user = R"(err:{"code":"invalid_user_id")";
  const std::string internal = R"(err:{"code":"internal")";
  std::string four_byte_280;
  for (int i = 0; i < 280; ++i) four_byte_280 += "\U0001F600";
  // Two limits apply to the note. More than 280 characters gives internal: 281 letters, or 280
  // emoji and one letter. Within that, more than 280 bytes gives invalid_setting: 141 × 2 = 282,
  // or 280 × 4 = 1120. Both come ahead of the address, as the rows with an unreadable one show.
  // The tab is a JSON escape here and becomes a control character once parsed. An own or blocked
  // address is not an error but a plain answer.
  const Case refused[] = {
      // The note is counted in characters before the address is even read.
      {"not an address", std::string(281, 'x'), internal},
      {"not an address", four_byte_280 + "x", internal},
      // 141 characters of two bytes, or 280 of four: over the 280 bytes a request carries.
      {"not an address", two_byte_140 + "\u00e9", invalid_setting},
      {carol, four_byte_280, invalid_setting},
      {carol, R"(tab\there)", invalid_setting},
      {"ben", "", invalid_user},
      {own, "", R"(ok:"own")"},
      {dave, "", R"(ok:"blocked")"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(send(c.user, c.note).substr(0, c.reply.size()), c.reply);
  }
  // Checked once after all rows: none of them, the two ok answers included, may have reached the
  // submitter.
  EXPECT_TRUE(sent.empty());

  // 280 bytes go; the request is by id (form 1) to the parsed address.
  EXPECT_EQ(send(" Carol.0123-4567-89AB ", two_byte_140), R"(ok:"request_sent")");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].form, 1);
  EXPECT_EQ(proto::fmt_user_address(sent[0].address), carol);
  EXPECT_TRUE(sent[0].fields.empty());
  EXPECT_EQ(notes[0].size(), 280u);
  // A second request while the first is open sends nothing.
  EXPECT_EQ(send(carol, "again"), R"(ok:"request_sent")");
  EXPECT_EQ(sent.size(), 1u);
  // A failed one may go again; the sender's refusal is the answer.
  requests[carol] = 3;
  fail = proto::ErrorKind::ServerUnreachable;
  const std::string unreachable = R"(err:{"code":"server_unreachable")";
  EXPECT_EQ(send(carol, "").substr(0, unreachable.size()), unreachable);
  fail.reset();
  EXPECT_EQ(send(carol, ""), R"(ok:"request_sent")");
  // One from the first send and one from this last; the refused attempt in between did not count.
  EXPECT_EQ(sent.size(), 2u);
}

// The directory is asked before a request by id goes: an address it does not know is the
// lookup's answer, nothing is handed over; a known one goes. The relation comes first, so an own
// or blocked address is answered without a lookup.
TEST_F(DiscoveryCommands, ARequestByIdGoesOnlyToAnAddressTheDirectoryKnows) {
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [](const mail::ContactsState&) {});
  std::vector<std::string> submitted;
  service_->set_request_submitter(
      [&](api::ContactRequestTarget target, proto::Bytes) -> api::KindResult<void> {
        submitted.push_back(proto::fmt_user_address(target.address));
        return {};
      });
  const std::string known = "ben.abcd-efgh-jkmn";
  std::vector<std::string> looked_up;
  // Notes each address before judging it, so looked_up holds the refused ones too. An address with
  // the handle "ben" but another code fails verification, and any other handle is unknown.
  service_->set_peer_check([&](const proto::UserAddress& a) -> api::KindResult<void> {
    looked_up.push_back(proto::fmt_user_address(a));
    if (looked_up.back() == known) return {};
    if (a.handle == "ben") return std::unexpected(proto::ErrorKind::VerificationFailed);
    return std::unexpected(proto::ErrorKind::NotFound);
  });
  contacts_->state.write_blocking()->book.blocked.insert("dave.0123-4567-89ab");
  const auto send = [&](const std::string& user) {
    return call("discovery_send_id_request", R"({"userId":")" + user + R"(","note":""})");
  };
  // The first address differs from the known one only in its last letter. It has to be refused as
  // a failed check and not as an unknown user, so the two errors are told apart.
  const struct {
    std::string user;
    std::string reply;
  } cases[] = {
      {"ben.abcd-efgh-jkmp", R"(err:{"code":"verification_failed")"},
      {"nobody.abcd-efgh-jkmn", R"(err:{"code":"not_found","message":"Not found."})"},
      {"ada.2222-3333-4444", R"(ok:"own")"},
      {"dave.0123-4567-89ab", R"(ok:"blocked")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(send(c.user).substr(0, c.reply.size()), c.reply);
  }
  EXPECT_TRUE(submitted.empty());
  // Two entries for four calls: the own and the blocked address are missing because they were
  // answered before the look-up.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"ben.abcd-efgh-jkmp", "nobody.abcd-efgh-jkmn"}));
  EXPECT_EQ(send(known), R"(ok:"request_sent")");
  EXPECT_EQ(submitted, std::vector<std::string>{known});
}

// An organisation policy that turns handle lookups off refuses a request by id before anything
// is read or sent; the other methods it turns off do not matter here.
TEST_F(DiscoveryCommands, APolicyWithoutHandleLookupsRefusesRequestsById) {
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [](const mail::ContactsState&) {});
  int submitted = 0;
  service_->set_request_submitter(
      [&](api::ContactRequestTarget, proto::Bytes) -> api::KindResult<void> {
        ++submitted;
        return {};
      });
  proto::PolicyDocument policy;
  // The reader captures the document by reference and returns a copy at each call, so a later
  // change of `policy` applies to the next command without setting the reader again.
  service_->set_policy_reader([&policy] { return policy; });
  // The first method turned off is an unrelated one, and the request still goes.
  ASSERT_TRUE(policy.contacts.discovery_off.push(proto::DiscoveryMethod::Nearby));
  const std::string body = R"({"userId":"ben.abcd-efgh-jkmn","note":"hi"})";
  EXPECT_EQ(call("discovery_send_id_request", body), R"(ok:"request_sent")");
  ASSERT_TRUE(policy.contacts.discovery_off.push(proto::DiscoveryMethod::HandleLookup));
  // The note has 300 characters and would be refused as internal if it were looked at. Getting
  // policy_restricted instead shows that the policy is asked first.
  EXPECT_EQ(
      call("discovery_send_id_request",
           R"({"userId":"carol.0123-4567-89ab","note":")" + std::string(300, 'x') + "\"}"),
      R"(err:{"code":"policy_restricted","message":"Your organization's policy does not allow this."})");
  // The one request is the call made while only Nearby was off.
  EXPECT_EQ(submitted, 1);
}

TEST_F(DiscoveryCommands, ARevokedInviteLeavesTheListAndIsSaved) {
  EXPECT_EQ(
      call("discovery_revoke_invite", R"({"id":"00"})"),
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})");
  int saves = 0;
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [&saves](const mail::ContactsState&) { ++saves; });
  const std::uint64_t now = proto::SystemClock().now_unix_secs();
  const std::string kept = add_invite(now + 9000);
  const std::string gone = add_invite(now + 3000);
  EXPECT_EQ(call("discovery_revoke_invite", R"({"id":")" + gone + "\"}"), "ok:null");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(call("discovery_own_invites"),
            "ok:[{\"id\":\"" + kept + "\",\"expires_at\":" + std::to_string(now + 9000) + "}]");
  // Gone already, or in other letter case: nothing is removed and nothing saved.
  std::string upper = kept;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {gone, upper}) {
    EXPECT_EQ(call("discovery_revoke_invite", R"({"id":")" + id + "\"}"),
              R"(err:{"code":"not_found","message":"Not found."})")
        << id;
  }
  EXPECT_EQ(saves, 1);
  // Looks at the book itself, where the invite that was not revoked must still be present.
  EXPECT_EQ(contacts_->state.read_blocking()->book.invites.size(), 1u);
}

// The state DirectoryShown holds the addresses that the directory has shown, and the command
// accepts no others. The test goes through a refusal with an empty list, one over letter case, a
// request that is sent and one that fails on the way, with the log checked in three of them.
TEST_F(DiscoveryCommands, TheDirectoryRequestGoesOnlyToAnAddressTheDirectoryShowed) {
  auto shown = std::make_shared<DirectoryShown>();
  app_->states().add(shown);
  const std::string ben = "ben.abcd-efgh-jkmn";
  const std::string body = R"({"userId":")" + ben + R"(","note":"hello"})";
  const std::string not_found = R"(err:{"code":"not_found","message":"Not found."})";
  {
    // Lives only for this block, so the events checked in it cannot come from an earlier step.
    testing::InfoLog log;
    // Not shown: refused before the contacts are even reached.
    EXPECT_EQ(call("org_directory_request", body), not_found);
    EXPECT_TRUE(log.layer->records().empty());
  }
  // Set only now: the call above got not_found while there was no service, instead of
  // not_initialized, which proves the order of the two checks.
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [](const mail::ContactsState&) {});
  std::vector<std::string> sent;
  std::optional<proto::ErrorKind> fail;
  service_->set_request_submitter(
      [&](api::ContactRequestTarget target, proto::Bytes) -> api::KindResult<void> {
        if (fail) return std::unexpected(*fail);
        sent.push_back(proto::fmt_user_address(target.address));
        return {};
      });
  // The directory's policy check is its own: handle lookups turned off do not matter here.
  proto::PolicyDocument policy;
  ASSERT_TRUE(policy.contacts.discovery_off.push(proto::DiscoveryMethod::HandleLookup));
  service_->set_policy_reader([&policy] { return policy; });
  {
    // The list is guarded by the state's own mutex, and the block releases it before the next
    // command runs.
    std::lock_guard lock(shown->mutex);
    shown->user_ids = {"carol.0123-4567-89ab", ben};
  }
  // The look-up compares the text exactly.
  EXPECT_EQ(call("org_directory_request", R"({"userId":"Ben.abcd-efgh-jkmn","note":""})"),
            not_found);
  EXPECT_TRUE(sent.empty());
  {
    testing::InfoLog log;
    EXPECT_EQ(call("org_directory_request", body), R"(ok:"request_sent")");
    EXPECT_EQ(sent, std::vector<std::string>{ben});
    const auto events = log.layer->named("org_directory_request_sent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Info);
  }
  {
    testing::InfoLog log;
    // carol is on the list, so the command gets as far as the submitter and it is the sending that
    // fails.
    fail = proto::ErrorKind::ServerUnreachable;
    const std::string carol = R"({"userId":"carol.0123-4567-89ab","note":""})";
    EXPECT_EQ(call("org_directory_request", carol).rfind(R"(err:{"code":"server_unreachable")", 0),
              0u);
    const auto events = log.layer->named("org_directory_request_sent");
    ASSERT_EQ(events.size(), 1u);
    // A failed sending is logged under the same event name as a successful one; the level and the
    // code field tell them apart.
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"code", "server_unreachable"}}));
  }
}

TEST_F(DiscoveryCommands, IntroductionsTurnedOffByPolicyRefuseTheThreeCommands) {
  service_ = std::make_shared<api::ContactsService>(
      contacts_, *proto::parse_user_address("ada.2222-3333-4444"), proto::Digest32{7},
      [](const mail::ContactsState&) {});
  proto::PolicyDocument policy;
  service_->set_policy_reader([&policy] { return policy; });
  // None of the bodies has to be usable. The second carries just the prefix of an introduction and
  // still ends at the missing session, not at an error about its text.
  const std::pair<const char*, const char*> commands[] = {
      {"discovery_introduce", R"({"userId":"ben.abcd-efgh-jkmn","to":"ben.abcd-efgh-jkmn"})"},
      {"discovery_receive_introduction", R"({"text":"vantrel-intro:"})"},
      {"discovery_send_introduced_request", R"({"userId":"ben.abcd-efgh-jkmn","note":""})"},
  };
  // Allowed by the policy, each reaches the session, which this book has none of.
  for (const auto& [command, body] : commands) {
    EXPECT_EQ(call(command, body).rfind(R"(err:{"code":"not_initialized")", 0), 0u) << command;
  }
  // The same calls with the same bodies now give another error, so the policy is checked before
  // the session.
  ASSERT_TRUE(policy.contacts.discovery_off.push(proto::DiscoveryMethod::Introductions));
  for (const auto& [command, body] : commands) {
    EXPECT_EQ(
        call(command, body),
        R"(err:{"code":"policy_restricted","message":"Your organization's policy does not allow this."})")
        << command;
  }
}
}  // namespace
}  // namespace vantrel::shell
