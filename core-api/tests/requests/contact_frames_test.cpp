// Two running sessions of two accounts of their own: one makes an invite, the other sends its
// request through it; the request frame the sender queued is handed to the inviter's frame
// handling as the engine raises it, and the acceptance the inviter queued back to the sender's.
// Directory answers come from each session's own device keys and bundles.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../business/sponsor_parties.hpp"
#include "../session/shared_world.hpp"
#include "vantrel/api/contacts/contact_exchange.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_saved.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/requests/contact_texts.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/requests/introductions.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/contacts/introductions.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/delivery/contact_intake.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_text.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api::requests {
namespace {

testing::SessionWorld& frames_world() { return shared_session_world(); }

std::string text_of(const Session& s) { return proto::fmt_user_address(s.identity->own_address); }

const crypto::DeviceKeySet& keys_of(const Session& s) { return s.identity->device_secrets; }

mail::NodeKey node_of(const Session& s) {
  return mail::node_key_of(keys_of(s).identity.public_key());
}

// The directory's checked answer for a session's account: its one device and its bundle.
net::VerifiedLookup lookup_of(const Session& s, std::uint64_t now) {
  net::VerifiedLookup v;
  v.address = s.identity->own_address;
  v.user_digest = s.identity->user_fp_digest;
  v.identity_key = s.identity->account_identity->public_key();
  proto::DeviceListEntry e;
  e.device_id = crypto::device_id(keys_of(s));
  e.identity_key = keys_of(s).identity.public_key();
  e.dh_identity.bytes = crypto::x25519_public_key(keys_of(s).identity_dh_secret.view());
  (void)v.answer.device_list.devices.push(std::move(e));
  (void)v.answer.prekey_bundles.push(
      crypto::sign_prekey_bundle(keys_of(s), s.identity->user_fp_digest, now).value());
  return v;
}

template <class Row>
std::vector<Row> queued_rows(const SessionHandle& s) {
  auto body = [](mail::MailState&, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<std::vector<Row>, mail::DeliveryError> {
    auto rows = [&] {
      if constexpr (std::is_same_v<Row, proto::PendingAcceptance>) {
        return mail::load_pending_acceptances(store);
      } else {
        return mail::load_pending_contact_frames(store);
      }
    }();
    if (!rows) return std::unexpected(mail::DeliveryError::mail(std::move(rows.error())));
    std::vector<Row> out;
    for (auto& [id, row] : *rows) out.push_back(std::move(row));
    return out;
  };
  auto r = frames_world().run(mail::engine_job(session_engine(*s), std::move(body)));
  EXPECT_TRUE(r);
  return r ? std::move(*r) : std::vector<Row>{};
}

class ContactFrameTask : public ::testing::Test {
 protected:
  // Two accounts of their own for each test and each repetition of it (--gtest_repeat), so no
  // test finds contacts another run made.
  void SetUp() override {
    static int runs = 0;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             std::string("-") + std::to_string(++runs);
    frames_world().install_own("ada-" + test, "ada");
    frames_world().install_own("ben-" + test, "ben");
    ada_account_.emplace(frames_world().unlock("ada-" + test));
    ben_account_.emplace(frames_world().unlock("ben-" + test));
    auto a = frames_world().start(*ada_account_);
    ASSERT_TRUE(a) << proto::error_code(a.error());
    ada_ = *a;
    auto b = frames_world().start(*ben_account_);
    ASSERT_TRUE(b) << proto::error_code(b.error());
    ben_ = *b;
    ada_changes_.emplace(ada_->contacts_state->changes.subscribe());
    ben_changes_.emplace(ben_->contacts_state->changes.subscribe());
    const std::uint64_t now = session_now_secs(*ada_);
    lookups_[text_of(*ada_)] = lookup_of(*ada_, now);
    lookups_[text_of(*ben_)] = lookup_of(*ben_, now);
  }
  void TearDown() override {
    if (ada_) frames_world().stop(ada_);
    if (ben_) frames_world().stop(ben_);
  }

  PeerLookup lookup() const {
    auto answers = lookups_;
    return [answers](std::shared_ptr<Session>,
                     proto::UserAddress a) -> rt::awaitable<KindResult<net::VerifiedLookup>> {
      const auto it = answers.find(proto::fmt_user_address(a));
      if (it == answers.end()) co_return std::unexpected(proto::ErrorKind::NotFound);
      co_return it->second;
    };
  }
  // Ben's request through a fresh invite of Ada's; the frame it queued.
  proto::PendingContactFrame ben_requests_through_invite() {
    auto invite =
        session_contacts_service(ada_)->contact_create_invite(86'400, session_now_secs(*ada_));
    EXPECT_TRUE(invite);
    auto sent = frames_world().run(send_contact_request(ben_, invite_request_target(*invite),
                                                        proto::Bytes{'h', 'i'}, lookup()));
    EXPECT_TRUE(sent) << (sent ? "" : proto::error_code(sent.error()));
    auto frames = queued_rows<proto::PendingContactFrame>(ben_);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? proto::PendingContactFrame{} : frames.front();
  }
  // `from`'s request through a fresh invite of `to`'s; the frame it queued to `to`'s device.
  proto::PendingContactFrame request_through_invite(const SessionHandle& from,
                                                    const SessionHandle& to) {
    auto invite =
        session_contacts_service(to)->contact_create_invite(86'400, session_now_secs(*to));
    EXPECT_TRUE(invite);
    auto sent = frames_world().run(send_contact_request(from, invite_request_target(*invite),
                                                        proto::Bytes{'h', 'i'}, lookup()));
    EXPECT_TRUE(sent) << (sent ? "" : proto::error_code(sent.error()));
    auto frames = queued_rows<proto::PendingContactFrame>(from);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? proto::PendingContactFrame{} : frames.front();
  }
  mail::ContactFrameEvent request_from(const SessionHandle& sender,
                                       const proto::PendingContactFrame& frame) const {
    return {0,
            node_of(*sender),
            proto::Bytes(frame.payload.view().begin(), frame.payload.view().end()),
            {},
            session_now_secs(*sender)};
  }
  mail::ContactFrameEvent acceptance_from(const SessionHandle& sender,
                                          const proto::PendingAcceptance& a) const {
    const std::string pending = text_of(*sender);
    return {1, node_of(*sender), proto::encode_versioned(a.card).value(),
            proto::Bytes(pending.begin(), pending.end()), session_now_secs(*sender)};
  }
  // `from`'s request by `to`'s id alone (a proof of work); the frame it queued.
  proto::PendingContactFrame request_by_id(const SessionHandle& from, const SessionHandle& to) {
    auto sent = frames_world().run(send_contact_request(
        from, id_request_target(to->identity->own_address), proto::Bytes{'y', 'o'}, lookup()));
    EXPECT_TRUE(sent) << (sent ? "" : proto::error_code(sent.error()));
    auto frames = queued_rows<proto::PendingContactFrame>(from);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? proto::PendingContactFrame{} : frames.front();
  }
  // Both accounts ask each other at once (through each other's invites, or by id, where no
  // invite accepts the request on the user's behalf); `first` takes the other's request in first.
  void cross(bool ada_first, bool by_id) {
    const SessionHandle& first = ada_first ? ada_ : ben_;
    const SessionHandle& second = ada_first ? ben_ : ada_;
    const auto to_second =
        by_id ? request_by_id(first, second) : request_through_invite(first, second);
    const auto to_first =
        by_id ? request_by_id(second, first) : request_through_invite(second, first);
    const bool first_higher =
        crypto::device_id(keys_of(*second)) < crypto::device_id(keys_of(*first));
    (void)drain(*ada_changes_);
    (void)drain(*ben_changes_);

    ASSERT_TRUE(deliver(first, request_from(second, to_first)));
    ASSERT_TRUE(contact(first, text_of(*second)));
    // The first side's own request stays queued: the second side completes from it.
    EXPECT_EQ(queued_rows<proto::PendingContactFrame>(first).size(), 1u);
    EXPECT_EQ(queued_rows<proto::PendingAcceptance>(first).size(), first_higher ? 1u : 0u);

    ASSERT_TRUE(deliver(second, request_from(first, to_second)));
    const auto at_first = contact(first, text_of(*second));
    const auto at_second = contact(second, text_of(*first));
    ASSERT_TRUE(at_first && at_second);
    ASSERT_TRUE(at_first->pair_secret && at_second->pair_secret);
    EXPECT_EQ(*at_first->pair_secret, *at_second->pair_secret);
    // Exactly one acceptance, from the device with the greater id.
    const auto first_acceptances = queued_rows<proto::PendingAcceptance>(first);
    const auto second_acceptances = queued_rows<proto::PendingAcceptance>(second);
    EXPECT_EQ(first_acceptances.size() + second_acceptances.size(), 1u);
    EXPECT_EQ(first_acceptances.size(), first_higher ? 1u : 0u);
    EXPECT_FALSE(contacts_ops_of(*first).request_state_of(text_of(*second)));
    EXPECT_FALSE(contacts_ops_of(*second).request_state_of(text_of(*first)));
    EXPECT_EQ(
        drain(*ada_changes_),
        (std::vector<ContactChange>{{kChangeContactAdded, text_of(*ben_), std::nullopt, "ben"}}));
    EXPECT_EQ(
        drain(*ben_changes_),
        (std::vector<ContactChange>{{kChangeContactAdded, text_of(*ada_), std::nullopt, "ada"}}));

    // The acceptance reaches a side that already completed: refused, nothing changes.
    const SessionHandle& higher = first_higher ? first : second;
    const SessionHandle& lower = first_higher ? second : first;
    const auto acceptance = (first_higher ? first_acceptances : second_acceptances).front();
    EXPECT_EQ(deliver(lower, acceptance_from(higher, acceptance)).error(),
              proto::ErrorKind::NotFound);
    EXPECT_EQ(contact(lower, text_of(*higher))->pair_secret, at_first->pair_secret);
    EXPECT_TRUE(drain(lower == ada_ ? *ada_changes_ : *ben_changes_).empty());
  }
  KindResult<void> deliver(const SessionHandle& to, mail::ContactFrameEvent event) {
    return frames_world().run(handle_contact_frame_event(to, std::move(event), lookup()));
  }
  mail::ContactFrameEvent request_event(const proto::PendingContactFrame& frame) const {
    return {0,
            node_of(*ben_),
            proto::Bytes(frame.payload.view().begin(), frame.payload.view().end()),
            {},
            session_now_secs(*ada_)};
  }
  mail::ContactFrameEvent acceptance_event(const proto::PendingAcceptance& a) const {
    const std::string pending = text_of(*ada_);
    return {1, node_of(*ada_), proto::encode_versioned(a.card).value(),
            proto::Bytes(pending.begin(), pending.end()), session_now_secs(*ben_)};
  }
  static std::vector<ContactChange> drain(rt::BroadcastReceiver<ContactChange>& r) {
    std::vector<ContactChange> out;
    while (auto c = r.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  static std::optional<proto::ContactRecord> contact(const SessionHandle& s,
                                                     const std::string& user) {
    auto state = s->contact_records->state.read_blocking();
    const auto it = state->contacts.find(user);
    if (it == state->contacts.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Account> ada_account_, ben_account_;
  SessionHandle ada_, ben_;
  std::optional<rt::BroadcastReceiver<ContactChange>> ada_changes_, ben_changes_;
  std::map<std::string, net::VerifiedLookup> lookups_;
};

TEST_F(ContactFrameTask, AnInviteRequestIsCompletedAtOnceAndItsAcceptanceCompletesTheSender) {
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  const auto frame = ben_requests_through_invite();
  // Ben's engine lets Ada's device in as a pending peer for the acceptance.
  EXPECT_EQ(mail::pending_peer_address(*session_engine(*ben_)->peer_tables, node_of(*ada_)), ada);
  (void)drain(*ben_changes_);

  ASSERT_TRUE(deliver(ada_, request_event(frame)));
  const auto at_ada = contact(ada_, ben);
  ASSERT_TRUE(at_ada);
  ASSERT_TRUE(at_ada->pair_secret.has_value());
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ben, std::nullopt, "ben"}}));
  const auto acceptances = queued_rows<proto::PendingAcceptance>(ada_);
  ASSERT_EQ(acceptances.size(), 1u);
  EXPECT_EQ(std::string(acceptances[0].user_id.view()), ben);
  EXPECT_EQ(acceptances[0].peer_key, node_of(*ben_));
  EXPECT_EQ(acceptances[0].exchange_id, contact_accept_id(ben, crypto::device_id(keys_of(*ben_))));

  ASSERT_TRUE(deliver(ben_, acceptance_event(acceptances[0])));
  const auto at_ben = contact(ben_, ada);
  ASSERT_TRUE(at_ben);
  ASSERT_TRUE(at_ben->pair_secret.has_value());
  // Both sides derived the one pair secret from the request's agreement.
  EXPECT_EQ(*at_ben->pair_secret, *at_ada->pair_secret);
  // Ben asked through Ada's invite, which named the account the directory answers: verified.
  // Ada checked no invite of Ben's.
  EXPECT_TRUE(at_ben->verified);
  EXPECT_FALSE(contact(ada_, ben)->verified);
  EXPECT_EQ(drain(*ben_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ada, std::nullopt, "ada"}}));
  EXPECT_TRUE(queued_rows<proto::PendingContactFrame>(ben_).empty());
  EXPECT_FALSE(contacts_ops_of(*ben_).request_state_of(ada).has_value());
  EXPECT_FALSE(mail::pending_peer_address(*session_engine(*ben_)->peer_tables, node_of(*ada_)));

  // The persistence runs put each side's device into the other's peer tables.
  EXPECT_TRUE(testing::eventually([&] {
    return mail::identify_peer(*session_engine(*ada_), node_of(*ben_)).kind ==
               mail::PeerIdentity::Kind::Contact &&
           mail::identify_peer(*session_engine(*ben_), node_of(*ada_)).kind ==
               mail::PeerIdentity::Kind::Contact;
  }));
}

TEST_F(ContactFrameTask, RefusedFramesChangeNothing) {
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  const auto frame = ben_requests_through_invite();

  // Made for another device: Ben's own device is not Ada's.
  EXPECT_EQ(deliver(ben_, request_event(frame)).error(), proto::ErrorKind::VerificationFailed);
  // From a transport key the directory does not list for the sender.
  auto wrong_key = request_event(frame);
  wrong_key.key[0] ^= 1;
  EXPECT_EQ(deliver(ada_, wrong_key).error(), proto::ErrorKind::VerificationFailed);
  EXPECT_FALSE(contact(ada_, ben));
  // Not a request at all.
  auto junk = request_event(frame);
  junk.payload.resize(10);
  EXPECT_EQ(deliver(ada_, junk).error(), proto::ErrorKind::InvalidContactText);

  // A request refused once it was opened stays seen: the genuine copy is a replay now.
  EXPECT_EQ(deliver(ada_, request_event(frame)).error(), proto::ErrorKind::VerificationFailed);
  EXPECT_FALSE(contact(ada_, ben));

  const auto second = ben_requests_through_invite();
  ASSERT_TRUE(deliver(ada_, request_event(second)));
  // The same request again is a replay.
  EXPECT_EQ(deliver(ada_, request_event(second)).error(), proto::ErrorKind::VerificationFailed);

  const auto acceptances = queued_rows<proto::PendingAcceptance>(ada_);
  ASSERT_EQ(acceptances.size(), 1u);
  // An acceptance whose card is not the pending address's.
  auto other = acceptance_event(acceptances[0]);
  other.value = proto::Bytes{'x'};
  EXPECT_EQ(deliver(ben_, other).error(), proto::ErrorKind::VerificationFailed);
  // From a device that is not the card owner's.
  auto stray = acceptance_event(acceptances[0]);
  stray.key = node_of(*ben_);
  EXPECT_EQ(deliver(ben_, stray).error(), proto::ErrorKind::VerificationFailed);
  EXPECT_FALSE(contact(ben_, ada));
  // Not a card.
  auto broken = acceptance_event(acceptances[0]);
  broken.payload.resize(3);
  EXPECT_EQ(deliver(ben_, broken).error(), proto::ErrorKind::InvalidContactText);

  ASSERT_TRUE(deliver(ben_, acceptance_event(acceptances[0])));
  // Once completed there is no request left to accept.
  EXPECT_EQ(deliver(ben_, acceptance_event(acceptances[0])).error(), proto::ErrorKind::NotFound);
}

// The two orders of arrival, one with each way of asking.
TEST_F(ContactFrameTask, CrossingInviteRequestsEndAsOneContactEach) { cross(true, false); }
TEST_F(ContactFrameTask, CrossingRequestsByIdAreCompletedAtOnce) { cross(false, true); }

// A request by id waits for the user; the user's own request to the sender accepts it instead of
// sending one, and the acceptance completes the sender.
TEST_F(ContactFrameTask, ARequestToWhoAskedFirstAnswersThatRequest) {
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  const auto frame = request_by_id(ben_, ada_);
  ASSERT_TRUE(deliver(ada_, request_event(frame)));
  EXPECT_FALSE(contact(ada_, ben));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeRequestReceived, ben, std::nullopt, "ben"}}));

  ASSERT_TRUE(frames_world().run(send_contact_request(
      ada_, id_request_target(ben_->identity->own_address), proto::Bytes{}, lookup())));
  ASSERT_TRUE(contact(ada_, ben));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ben, std::nullopt, "ben"}}));
  EXPECT_TRUE(queued_rows<proto::PendingContactFrame>(ada_).empty());
  const auto acceptances = queued_rows<proto::PendingAcceptance>(ada_);
  ASSERT_EQ(acceptances.size(), 1u);
  ASSERT_TRUE(deliver(ben_, acceptance_event(acceptances[0])));
  ASSERT_TRUE(contact(ben_, ada));
  EXPECT_EQ(*contact(ben_, ada)->pair_secret, *contact(ada_, ben)->pair_secret);
  // No invite: nobody is marked verified.
  EXPECT_FALSE(contact(ben_, ada)->verified);
}

// The Discovery switches screen requests by their kind: a request through an invite needs
// "inviteLinks"; one by id (a proof of work) passes with every switch off.
TEST_F(ContactFrameTask, DiscoverySwitchesScreenRequestsByTheirKind) {
  const std::string ben = text_of(*ben_);
  const auto with = [](auto change) {
    proto::AppSettings a = proto::default_app_settings();
    change(a.sections.discovery);
    return std::make_shared<SettingsService>(std::move(a));
  };
  const auto links_off = with([](proto::Discovery& d) { d.invite_links = false; });
  const auto all_off = with([](proto::Discovery& d) { d = proto::Discovery{}; });
  const auto defaults = with([](proto::Discovery&) {});
  const auto screened = [&](const proto::PendingContactFrame& frame,
                            std::shared_ptr<SettingsService> settings) {
    return frames_world().run(
        handle_contact_frame_event(ada_, request_event(frame), lookup(), std::move(settings)));
  };

  EXPECT_EQ(screened(request_through_invite(ben_, ada_), links_off).error(),
            proto::ErrorKind::DiscoveryOff);
  EXPECT_EQ(screened(request_through_invite(ben_, ada_), all_off).error(),
            proto::ErrorKind::DiscoveryOff);
  EXPECT_TRUE(drain(*ada_changes_).empty());
  EXPECT_FALSE(contact(ada_, ben));

  ASSERT_TRUE(screened(request_by_id(ben_, ada_), all_off));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeRequestReceived, ben, std::nullopt, "ben"}}));
  // Declined, the request no longer answers Ada's own: hers goes out.
  ASSERT_TRUE(session_contacts_service(ada_)->contact_decline_request(ben));
  EXPECT_EQ(request_by_id(ada_, ben_).peer_key, node_of(*ben_));
  (void)drain(*ada_changes_);
  ASSERT_TRUE(screened(request_through_invite(ben_, ada_), defaults));
  EXPECT_TRUE(contact(ada_, ben));
}

// The support account's requests a day reach the intake only for that account: another handle
// with its fingerprint, or another fingerprint with its handle, is a stranger like any other.
TEST(RequestIntake, OnlyTheDeploymentsSupportAccountHasAnAllowance) {
  const auto support = proto::parse_user_address("help.abcd-efgh-jkmn").value();
  config::Deployment with_support;
  with_support.support = config::SupportAccount{support, 500};
  const config::Deployment without_support;
  struct Case {
    const config::Deployment* deployment;
    const char* sender;
    std::optional<std::uint32_t> allowance;
  };
  const Case cases[] = {
      {&with_support, "help.abcd-efgh-jkmn", 500},
      {&with_support, "halp.abcd-efgh-jkmn", std::nullopt},
      {&with_support, "help.abcd-efgh-jkmp", std::nullopt},
      {&without_support, "help.abcd-efgh-jkmn", std::nullopt},
      {nullptr, "help.abcd-efgh-jkmn", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support_allowance(c.deployment, proto::parse_user_address(c.sender).value()),
              c.allowance)
        << c.sender;
  }
}

// A kind 0 frame that is no request: a reach notice names its card's owner to the user only when
// that owner is a stranger whose directory entry lists the sending device; the frame is refused
// whatever the notice held.
TEST_F(ContactFrameTask, AReachNoticeNamesAStrangerWhoseDeviceSentItsCard) {
  const std::string ben = text_of(*ben_);
  const std::uint64_t now = session_now_secs(*ada_);
  const proto::ContactCard ben_card = own_contact_card(*ben_, now).value();
  const proto::ContactCard ada_card = own_contact_card(*ada_, now).value();
  const auto notice = [](proto::ReachNotice n) { return proto::encode_reach_notice(n).value(); };
  const auto with_discovery = [](proto::Discovery d) {
    proto::AppSettings a = proto::default_app_settings();
    a.sections.discovery = d;
    return std::make_shared<SettingsService>(std::move(a));
  };
  const std::vector<ContactChange> named = {{kChangeOutdatedRequest, ben, std::nullopt, "ben"}};
  struct Case {
    const char* what;
    proto::Bytes payload;
    mail::NodeKey from;
    std::shared_ptr<SettingsService> settings;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"the card of the sending device's account", notice({proto::ReachCard{ben_card}}),
       node_of(*ben_), nullptr, true},
      {"with the request it stood for",
       notice({proto::ReachCardRequest{ben_card, proto::PqxdhHeader{}}}), node_of(*ben_),
       with_discovery(proto::default_app_settings().sections.discovery), true},
      {"a card sent from a device its account does not list", notice({proto::ReachCard{ben_card}}),
       node_of(*ada_), nullptr, false},
      {"this account's own card", notice({proto::ReachCard{ada_card}}), node_of(*ada_), nullptr,
       false},
      {"no card", notice({proto::ReachEnvelope{}}), node_of(*ben_), nullptr, false},
      {"every Discovery switch off", notice({proto::ReachCard{ben_card}}), node_of(*ben_),
       with_discovery(proto::Discovery{}), false},
      {"no notice", proto::Bytes{1, 2, 3}, node_of(*ben_), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frames_world()
                  .run(handle_contact_frame_event(ada_, {0, c.from, c.payload, {}, now}, lookup(),
                                                  c.settings))
                  .error(),
              proto::ErrorKind::InvalidContactText);
    EXPECT_EQ(drain(*ada_changes_), c.shown ? named : std::vector<ContactChange>{});
  }

  // A card whose identity key is not the one the directory holds for its owner.
  const auto real = lookups_.at(ben);
  lookups_[ben].identity_key = ada_->identity->account_identity->public_key();
  EXPECT_FALSE(deliver(ada_, {0, node_of(*ben_), notice({proto::ReachCard{ben_card}}), {}, now}));
  EXPECT_TRUE(drain(*ada_changes_).empty());
  lookups_[ben] = real;

  // Blocked, or a contact already: nobody to ask again.
  ASSERT_TRUE(session_contacts_service(ada_)->contact_block(ben));
  (void)drain(*ada_changes_);
  EXPECT_FALSE(deliver(ada_, {0, node_of(*ben_), notice({proto::ReachCard{ben_card}}), {}, now}));
  EXPECT_TRUE(drain(*ada_changes_).empty());
  ASSERT_TRUE(session_contacts_service(ada_)->contact_unblock(ben));
  ASSERT_TRUE(deliver(ada_, request_from(ben_, request_through_invite(ben_, ada_))));
  (void)drain(*ada_changes_);
  EXPECT_FALSE(deliver(ada_, {0, node_of(*ben_), notice({proto::ReachCard{ben_card}}), {}, now}));
  EXPECT_TRUE(drain(*ada_changes_).empty());
}

// A request with a proof of work, not from an invite: it waits for Ada, who accepts it by the
// sender's address.
TEST_F(ContactFrameTask, ARequestWithoutAnInviteWaitsUntilItIsAccepted) {
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  const std::uint64_t now = session_now_secs(*ben_);
  auto card = own_contact_card(*ben_, now).value();
  const auto counter = crypto::solve_pow(card, "hello", ada_->identity->own_address, 20).value();
  proto::ContactProof proof;
  proof.value = proto::ContactProof::ProofOfWork{counter};
  const auto request = proto::make_contact_request(std::move(card), "hello", proof).value();
  const RequestSealer sealer{&keys_of(*ben_), crypto::device_id(keys_of(*ben_)),
                             ben_->identity->user_fp_digest};
  auto sealed = seal_request_frames(sealer, lookups_.at(ada), request, now, now + 3'600).value();
  ASSERT_EQ(sealed.frames.size(), 1u);

  EXPECT_EQ(frames_world().run(accept_contact_request(ada_, ben, lookup())).error(),
            proto::ErrorKind::NotFound);
  ASSERT_TRUE(deliver(ada_, request_event(sealed.frames[0])));
  EXPECT_FALSE(contact(ada_, ben));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeRequestReceived, ben, std::nullopt, "ben"}}));
  EXPECT_TRUE(queued_rows<proto::PendingAcceptance>(ada_).empty());

  EXPECT_EQ(frames_world().run(accept_contact_request(ada_, "ben", lookup())).error(),
            proto::ErrorKind::InvalidUserId);
  ASSERT_TRUE(frames_world().run(accept_contact_request(ada_, ben, lookup())));
  const auto at_ada = contact(ada_, ben);
  ASSERT_TRUE(at_ada);
  EXPECT_TRUE(at_ada->pair_secret.has_value());
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ben, std::nullopt, "ben"}}));
  const auto acceptances = queued_rows<proto::PendingAcceptance>(ada_);
  ASSERT_EQ(acceptances.size(), 1u);
  EXPECT_EQ(acceptances[0].peer_key, node_of(*ben_));
  // Accepted once: nothing waits any more.
  EXPECT_EQ(frames_world().run(accept_contact_request(ada_, ben, lookup())).error(),
            proto::ErrorKind::NotFound);
}

// Ben's requests through Ada's personal code: Ada's device takes one in only under the code of
// the generation her settings hold now; it then waits for her while she asks first, and makes
// them contacts at once when she does not.
TEST_F(ContactFrameTask, APersonalCodesRequestIsTakenInOnlyUnderTheCurrentCode) {
  const std::string ben = text_of(*ben_);
  const auto settings = [](std::uint32_t generation, bool ask_first) {
    proto::AppSettings a = proto::default_app_settings();
    a.sections.personal_code = proto::PersonalCodePrefs{generation, ask_first};
    return std::make_shared<SettingsService>(std::move(a));
  };
  const auto code = [&](std::uint32_t generation) {
    auto key =
        crypto::personal_code_digest(ada_->identity->account_identity->seeds().view(), generation);
    EXPECT_TRUE(key);
    return proto::invite_link_new(ada_->identity->own_address, ada_->identity->user_fp_digest,
                                  key->view());
  };
  // Ben's request through `link`, delivered to Ada under `held`.
  const auto delivered = [&](const proto::InviteLink& link, std::shared_ptr<SettingsService> held) {
    auto sent = frames_world().run(
        send_contact_request(ben_, invite_request_target(link), proto::Bytes{'h', 'i'}, lookup()));
    EXPECT_TRUE(sent) << (sent ? "" : proto::error_code(sent.error()));
    auto frames = queued_rows<proto::PendingContactFrame>(ben_);
    EXPECT_EQ(frames.size(), 1u);
    return frames_world().run(
        handle_contact_frame_event(ada_, request_event(frames.front()), lookup(), std::move(held)));
  };
  proto::InviteLink forged = code(3);
  forged.key.bytes[0] ^= 1;
  struct Refused {
    const char* what;
    proto::InviteLink link;
    std::shared_ptr<SettingsService> held;
  };
  const Refused refused[] = {
      {"a reset code", code(2), settings(3, true)},
      {"a later generation's code", code(4), settings(3, true)},
      {"a forged key", forged, settings(3, true)},
      {"no settings to hold a code", code(3), nullptr},
  };
  for (const auto& r : refused) {
    const auto answer = delivered(r.link, r.held);
    ASSERT_FALSE(answer) << r.what;
    EXPECT_EQ(answer.error(), proto::ErrorKind::VerificationFailed) << r.what;
    EXPECT_TRUE(drain(*ada_changes_).empty()) << r.what;
    EXPECT_FALSE(contact(ada_, ben)) << r.what;
    EXPECT_FALSE(ada_->contact_records->state.read_blocking()->book.pending.contains(ben))
        << r.what;
  }

  ASSERT_TRUE(delivered(code(3), settings(3, true)));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeRequestReceived, ben, std::nullopt, "ben"}}));
  EXPECT_FALSE(contact(ada_, ben));
  EXPECT_TRUE(queued_rows<proto::PendingAcceptance>(ada_).empty());

  ASSERT_TRUE(delivered(code(3), settings(3, false)));
  EXPECT_TRUE(contact(ada_, ben));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ben, std::nullopt, "ben"}}));
  EXPECT_EQ(queued_rows<proto::PendingAcceptance>(ada_).size(), 1u);
}

// A sponsored sender is taken in only with a checked grant of Ada's own organisation: the
// directory and billing doubles answer the sponsorship and the service key.
TEST_F(ContactFrameTask, ASponsoredSenderIsTakenInOnlyWithTheOrganisationsGrant) {
  const business::test::SponsorParties p;
  testing::DirectoryDouble directory;
  testing::BillingDouble billing;
  billing.set_sponsor_key(business::test::public_of(p.service));
  auto client = net::directory_client_new(directory.base_url());
  ASSERT_TRUE(client);
  const business::SponsorServices services{*client, billing.base_url(), std::nullopt};
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  ASSERT_TRUE(
      frames_world().run(records::save_business_state(session_engine(*ada_), p.member_state(ada))));
  auto screened_delivery = [&](const proto::PendingContactFrame& frame) {
    const auto event = request_from(ben_, frame);
    return frames_world().run(process_contact_request(ada_, event.payload, event.key, event.at,
                                                      lookup(), nullptr, services));
  };
  auto log = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  const std::uint64_t now = session_now_secs(*ada_);

  // Another organisation sponsors Ben: refused, logged, and nothing of the request kept.
  ASSERT_TRUE(frames_world().run(net::publish_sponsorship(
      *client,
      business::test::SponsorParties::published(
          p.other_org, business::test::SponsorParties::grant(
                           p.other_org, p.service, ben_->own_address, now - 60, now + 86'400)))));
  (void)drain(*ada_changes_);
  auto refused = screened_delivery(request_through_invite(ben_, ada_));
  const auto refusals = log->named("contact_request_refused_sponsored");
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), proto::ErrorKind::SponsoredOnly);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].target, business::kExchangeTarget);
  EXPECT_FALSE(contact(ada_, ben));
  EXPECT_TRUE(drain(*ada_changes_).empty());
  EXPECT_TRUE(queued_rows<proto::PendingAcceptance>(ada_).empty());

  // Ada's organisation sponsors Ben: the request through her invite completes, and the grant is
  // remembered for the engine's sponsor book.
  ASSERT_TRUE(frames_world().run(net::publish_sponsorship(
      *client, business::test::SponsorParties::published(
                   p.org, business::test::SponsorParties::grant(p.org, p.service, ben_->own_address,
                                                                now - 60, now + 86'400)))));
  auto admitted = screened_delivery(request_through_invite(ben_, ada_));
  ASSERT_TRUE(admitted) << proto::error_code(admitted.error());
  EXPECT_TRUE(contact(ada_, ben));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ben, std::nullopt, "ben"}}));
  auto sponsor = frames_world().run(records::load_sponsor_state(session_engine(*ada_)));
  ASSERT_TRUE(sponsor);
  ASSERT_EQ(sponsor->grants.size(), 1u);
  EXPECT_EQ(sponsor->grants[0].user_address.view(), ben);
  // The sponsor book is set once the sponsor record was saved.
  const auto book = session_engine(*ada_)->sponsor_book.get_blocking();
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->grants.contains(ben));
}

// Contact texts handed over by hand: the request text Ben makes through Ada's invite, the reply
// Ada's acceptance answers, both pasted on the other side.
class ContactExchangeTexts : public ContactFrameTask {
 protected:
  std::string text_request(const SessionHandle& from, const SessionHandle& to) {
    auto invite =
        session_contacts_service(to)->contact_create_invite(86'400, session_now_secs(*to));
    EXPECT_TRUE(invite);
    auto text = frames_world().run(
        make_contact_request_text(from, invite_request_target(*invite), "hi", lookup()));
    EXPECT_TRUE(text) << (text ? "" : proto::error_code(text.error()));
    return text ? *text : std::string{};
  }
  KindResult<ExchangeOutcome> paste(const SessionHandle& s, std::string text) {
    return frames_world().run(receive_contact_text(s, std::move(text), lookup()));
  }
  KindResult<ExchangeAcceptance> accept(const SessionHandle& s, const std::string& user) {
    return frames_world().run(accept_contact_request(s, user, lookup()));
  }
};

TEST_F(ContactExchangeTexts, ARequestTextAndItsReplyMakeBothSidesContacts) {
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  const std::string request = text_request(ben_, ada_);
  ASSERT_TRUE(request.starts_with("vantrel-contact:"));
  // Nothing went over the network.
  EXPECT_TRUE(queued_rows<proto::PendingContactFrame>(ben_).empty());

  // White space around the text is no part of it.
  auto taken = paste(ada_, " \n" + request + "\r\n\t");
  ASSERT_TRUE(taken) << proto::error_code(taken.error());
  EXPECT_EQ(*taken, (ExchangeOutcome{ExchangeResult::Pending, ben, ""}));
  EXPECT_FALSE(contact(ada_, ben));
  EXPECT_EQ(drain(*ada_changes_),
            (std::vector<ContactChange>{{kChangeRequestReceived, ben, std::nullopt, "ben"}}));
  // Its agreement was seen: the same text again is refused.
  EXPECT_EQ(paste(ada_, request).error(), proto::ErrorKind::InvalidContactText);

  auto accepted = accept(ada_, ben);
  ASSERT_TRUE(accepted) << proto::error_code(accepted.error());
  EXPECT_EQ(accepted->user_id, ben);
  EXPECT_FALSE(accepted->network);
  ASSERT_TRUE(accepted->safety_number);
  EXPECT_EQ(accepted->safety_number->size(), 71u);
  EXPECT_TRUE(accepted->text.starts_with("vantrel-contact:"));
  const auto at_ada = contact(ada_, ben);
  ASSERT_TRUE(at_ada && at_ada->pair_secret);
  // No acceptance frame: the reply goes back by hand.
  EXPECT_TRUE(queued_rows<proto::PendingAcceptance>(ada_).empty());
  EXPECT_EQ(accept(ada_, ben).error(), proto::ErrorKind::NotFound);

  (void)drain(*ben_changes_);
  auto completed = paste(ben_, accepted->text);
  ASSERT_TRUE(completed) << proto::error_code(completed.error());
  EXPECT_EQ(*completed,
            (ExchangeOutcome{ExchangeResult::ContactAdded, ada, *accepted->safety_number}));
  const auto at_ben = contact(ben_, ada);
  ASSERT_TRUE(at_ben && at_ben->pair_secret);
  EXPECT_EQ(*at_ben->pair_secret, *at_ada->pair_secret);
  EXPECT_EQ(drain(*ben_changes_),
            (std::vector<ContactChange>{{kChangeContactAdded, ada, std::nullopt, "ada"}}));
  // The exchange is over on both sides.
  EXPECT_EQ(paste(ben_, accepted->text).error(), proto::ErrorKind::NotFound);
  for (const auto* s : {&ada_, &ben_}) {
    auto kept = frames_world().run(load_contact_exchange(**s));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->pending_secrets.empty());
    EXPECT_TRUE(kept->pending_requests.empty());
  }
  // Pasting a request of a contact: nothing kept.
  EXPECT_EQ(paste(ada_, text_request(ben_, ada_)).value(),
            (ExchangeOutcome{ExchangeResult::AlreadyContact, ben, ""}));
}

TEST_F(ContactExchangeTexts, TextsThatAreNoContactTextAreRefusedBeforeAnythingIsRead) {
  const auto card = own_contact_card(*ben_, session_now_secs(*ben_)).value();
  proto::ContactText reply;
  reply.value = proto::ContactTextCard{card};
  const proto::Bytes record = proto::encode_contact_text(reply).value();
  const std::string valid = proto::contact_link_text(reply).value();
  proto::Bytes trailing = record;
  trailing.push_back(0);
  proto::ContactText earlier;
  earlier.value = proto::ContactTextRequest{card, {}, 0, {}};
  const std::string prefix = "vantrel-contact:";
  std::string padded = valid;
  while (padded.size() % 4 != 0) padded.push_back('=');
  if (padded == valid) padded += "====";
  struct Case {
    const char* name;
    std::string text;
    proto::ErrorKind kind;
  };
  const Case cases[] = {
      {"15 bytes", prefix.substr(0, 15), proto::ErrorKind::InvalidContactText},
      {"the prefix alone", prefix, proto::ErrorKind::InvalidContactText},
      {"262,145 bytes", prefix + std::string(262'145 - prefix.size(), 'A'),
       proto::ErrorKind::InvalidContactText},
      {"no prefix", valid.substr(prefix.size()), proto::ErrorKind::InvalidContactText},
      {"padding", padded, proto::ErrorKind::InvalidContactText},
      {"a trailing byte", prefix + proto::base64url_encode(trailing),
       proto::ErrorKind::InvalidContactText},
      {"the earlier request form", proto::contact_link_text(earlier).value(),
       proto::ErrorKind::ContactTextOutdated},
      // A reply with no exchange of Ben's kept: nothing changes.
      {"a reply nobody asked for", valid, proto::ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = paste(ada_, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind);
  }
  EXPECT_FALSE(contact(ada_, text_of(*ben_)));
  EXPECT_TRUE(drain(*ada_changes_).empty());
}

TEST_F(ContactExchangeTexts, RequestTextsForAnotherDeviceOrFromThisAccountAreRefused) {
  // Made for Ada's device, pasted on Ben's.
  const std::string to_ada = text_request(ben_, ada_);
  EXPECT_EQ(paste(ben_, to_ada).error(), proto::ErrorKind::ContactTextOtherDevice);
  // Ada's own request through her own invite.
  EXPECT_EQ(paste(ada_, text_request(ada_, ada_)).error(), proto::ErrorKind::InvalidUserId);
  // The Discovery switch of invite links off: refused, nothing kept.
  proto::AppSettings off = proto::default_app_settings();
  off.sections.discovery.invite_links = false;
  auto screened = frames_world().run(receive_contact_text(
      ada_, to_ada, lookup(), std::make_shared<SettingsService>(std::move(off))));
  EXPECT_EQ(screened.error(), proto::ErrorKind::DiscoveryOff);
  EXPECT_TRUE(frames_world().run(load_contact_exchange(*ada_))->pending_requests.empty());
  EXPECT_EQ(accept(ada_, text_of(*ben_)).error(), proto::ErrorKind::NotFound);
}

// A sponsored account screens a pasted request text and an acceptance as it screens a network
// request: an outsider is refused and nothing is taken in; a member of its organisation passes.
TEST_F(ContactExchangeTexts, PastedRequestSponsorshipRefusesOutsidersOnEveryPath) {
  const business::test::SponsorParties p;
  testing::DirectoryDouble directory;
  testing::BillingDouble billing;
  billing.set_sponsor_key(business::test::public_of(p.service));
  auto client = net::directory_client_new(directory.base_url());
  ASSERT_TRUE(client);
  const business::SponsorServices services{*client, billing.base_url(), std::nullopt};
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  ASSERT_TRUE(
      frames_world().run(records::save_business_state(session_engine(*ada_), p.member_state(ada))));
  const std::uint64_t now = session_now_secs(*ada_);
  const auto sponsor_ben = [&](const auto& org) {
    ASSERT_TRUE(frames_world().run(net::publish_sponsorship(
        *client, business::test::SponsorParties::published(
                     org, business::test::SponsorParties::grant(org, p.service, ben_->own_address,
                                                                now - 60, now + 86'400)))));
  };
  const auto check = [&](const std::string& who) {
    return frames_world().run(business::sponsored_contact_check(ada_, who, services));
  };

  // No session: the check passes; a text that is no user id is invalid_user_id.
  EXPECT_TRUE(frames_world().run(business::sponsored_contact_check(nullptr, ben, services)));
  EXPECT_EQ(check("ben").error(), proto::ErrorKind::InvalidUserId);

  // Another organisation sponsors Ben: his pasted request is refused and logged, nothing kept.
  sponsor_ben(p.other_org);
  const std::string request = text_request(ben_, ada_);
  (void)drain(*ada_changes_);
  auto log = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  auto refused =
      frames_world().run(receive_contact_text(ada_, request, lookup(), nullptr, services));
  const auto accepted_refused = check(" " + ben + "\n");
  const auto refusals = log->named("contact_request_refused_sponsored");
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), proto::ErrorKind::SponsoredOnly);
  ASSERT_FALSE(accepted_refused);
  EXPECT_EQ(accepted_refused.error(), proto::ErrorKind::SponsoredOnly);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].target, business::kExchangeTarget);
  EXPECT_TRUE(frames_world().run(load_contact_exchange(*ada_))->pending_requests.empty());
  EXPECT_TRUE(drain(*ada_changes_).empty());
  EXPECT_FALSE(contact(ada_, ben));

  // Ada's own organisation sponsors Ben: a fresh request text is taken in and the check passes.
  sponsor_ben(p.org);
  auto taken = frames_world().run(
      receive_contact_text(ada_, text_request(ben_, ada_), lookup(), nullptr, services));
  ASSERT_TRUE(taken) << proto::error_code(taken.error());
  EXPECT_EQ(taken->result, ExchangeResult::Pending);
  EXPECT_TRUE(check(ben));
}

// A requester whose directory key changed after the text was pasted: refused, the exchange kept.
TEST_F(ContactExchangeTexts, AcceptingAfterTheRequestersKeyChangedIsRefused) {
  const std::string ben = text_of(*ben_);
  ASSERT_TRUE(paste(ada_, text_request(ben_, ada_)));
  const auto real = lookups_.at(ben);
  lookups_[ben].identity_key = ada_->identity->account_identity->public_key();
  EXPECT_EQ(accept(ada_, ben).error(), proto::ErrorKind::VerificationFailed);
  EXPECT_FALSE(contact(ada_, ben));
  EXPECT_EQ(frames_world().run(load_contact_exchange(*ada_))->pending_requests.size(), 1u);
  lookups_[ben] = real;
  EXPECT_TRUE(accept(ada_, ben));
}

class RequestAccept : public ContactFrameTask {};

// Over the network the acceptance answers the same reply as by hand: this account's contact
// text and the safety number both sides show.
TEST_F(RequestAccept, ANetworkRequestIsAcceptedWithTheReplyAndTheSafetyNumber) {
  const std::string ada = text_of(*ada_);
  const std::string ben = text_of(*ben_);
  ASSERT_TRUE(deliver(ada_, request_from(ben_, request_by_id(ben_, ada_))));
  EXPECT_EQ(frames_world().run(accept_contact_request(ada_, "ben.1234", lookup())).error(),
            proto::ErrorKind::InvalidUserId);
  auto accepted = frames_world().run(accept_contact_request(ada_, ben, lookup()));
  ASSERT_TRUE(accepted) << proto::error_code(accepted.error());
  EXPECT_TRUE(accepted->network);
  EXPECT_EQ(accepted->user_id, ben);
  const auto parsed = proto::parse_contact_link(accepted->text);
  ASSERT_TRUE(parsed);
  const auto* card = std::get_if<proto::ContactTextCard>(&parsed->value);
  ASSERT_TRUE(card);
  EXPECT_EQ((*card->card).identity_key, ada_->identity->account_identity->public_key());
  auto number = session_contacts_service(ben_)->contact_safety_number_view(ada);
  ASSERT_FALSE(number);  // Ben has not seen the acceptance yet
  auto at_ada = session_contacts_service(ada_)->contact_safety_number_view(ben).value();
  std::string joined;
  for (const auto& g : at_ada.groups) joined += (joined.empty() ? "" : " ") + g;
  EXPECT_EQ(accepted->safety_number, joined);
  EXPECT_EQ(queued_rows<proto::PendingAcceptance>(ada_).size(), 1u);
}

// An acceptance whose contact book cannot be saved is no acceptance: it answers the save's kind
// and queues nothing back to the requester. Here a key entry whose address is no user address
// makes the book's rows refuse to encode.
TEST_F(RequestAccept, AnAcceptanceWhoseBookCannotBeSavedAnswersTheSavesFailure) {
  const std::string ben = text_of(*ben_);
  ASSERT_TRUE(deliver(ada_, request_from(ben_, request_by_id(ben_, ada_))));
  {
    auto keys = ada_->contact_records->keys.write_blocking();
    proto::ContactKeyEntry broken;
    broken.address = *proto::AddressText::from("no address");
    keys->insert_or_assign("broken", std::move(broken));
  }
  auto accepted = frames_world().run(accept_contact_request(ada_, ben, lookup()));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), proto::ErrorKind::StorageFailed);
  EXPECT_TRUE(queued_rows<proto::PendingAcceptance>(ada_).empty());
  for (const auto& change : drain(*ada_changes_)) EXPECT_NE(change.kind, kChangeContactAdded);
  // With the book whole again the next save goes through.
  ada_->contact_records->keys.write_blocking()->erase("broken");
  const std::uint64_t run =
      ContactsOps(ada_->contacts_state).save_hook(*ada_->contact_records->state.write_blocking());
  EXPECT_TRUE(frames_world().run(contacts_saved(ada_->contacts_state, run)));
}

// Ben, Ada's contact, introduces Cy (an account of a key of its own) to Ada.
class Introductions : public ContactFrameTask {
 protected:
  void SetUp() override {
    ContactFrameTask::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(deliver(ada_, request_from(ben_, request_through_invite(ben_, ada_))));
    ASSERT_TRUE(contact(ada_, text_of(*ben_)));
    (void)drain(*ada_changes_);
    auto key = crypto::generate_identity_key();
    ASSERT_TRUE(key);
    cy_key_ = std::move(*key);
    cy_ = crypto::user_fingerprint(cy_key_->public_key().view(), "cyrus");
    auto card = crypto::sign_contact_card(*cy_key_, proto::fmt_user_address(cy_), "Cyrus",
                                          std::nullopt, {}, session_now_secs(*ada_));
    ASSERT_TRUE(card) << (card ? 0 : static_cast<int>(card.error().kind));
    cy_card_ = std::move(*card);
  }
  proto::IntroducedCardBody introduce(const proto::UserAddress& to, std::uint64_t expires) {
    const std::uint64_t now = session_now_secs(*ben_);
    auto made = mail::make_introduction(*ben_->identity->account_identity,
                                        ben_->identity->own_address, cy_card_, to, expires, now);
    EXPECT_TRUE(made) << (made ? 0 : static_cast<int>(made.error()));
    return made ? std::move(*made) : proto::IntroducedCardBody{};
  }
  KindResult<IntroductionEntry> take(proto::IntroducedCardBody record, std::uint64_t at) {
    return frames_world().run(accept_introduction(ada_, std::move(record), at));
  }
  std::size_t kept() {
    auto stored = frames_world().run(load_introductions(*ada_));
    EXPECT_TRUE(stored) << (stored ? "" : proto::error_code(stored.error()));
    return stored ? stored->entries.size() : 0;
  }

  std::optional<crypto::IdentityKey> cy_key_;
  proto::UserAddress cy_;
  proto::ContactCard cy_card_;
};

TEST_F(Introductions, OnlyAnIntroductionForThisAccountFromAContactIsKept) {
  const std::uint64_t now = session_now_secs(*ada_);
  EXPECT_TRUE(session_contacts_service(ada_)->contacts_overview(now).introductions.empty());
  const std::string cy = proto::fmt_user_address(cy_);
  const auto dee_key = crypto::generate_identity_key().value();
  const auto dee = crypto::user_fingerprint(dee_key.public_key().view(), "dee");
  // Addressed to another user, or taken in at its expiry: refused, nothing kept or said.
  EXPECT_EQ(take(introduce(dee, now + 3'600), now).error(), proto::ErrorKind::InvalidIntroduction);
  EXPECT_EQ(take(introduce(ada_->identity->own_address, now + 3'600), now + 3'600).error(),
            proto::ErrorKind::InvalidIntroduction);
  // The frame of a device the engine names as another contact's.
  const auto record = introduce(ada_->identity->own_address, now + 3'600);
  const proto::Bytes payload = proto::encode_versioned(record).value();
  const std::string other = "cy.abcd-efgh-jkmn";
  EXPECT_EQ(
      deliver(ada_, {2, node_of(*ben_), payload, proto::Bytes(other.begin(), other.end()), now})
          .error(),
      proto::ErrorKind::InvalidIntroduction);
  // Ben's own, while Ada's "introductions" switch is off.
  const std::string ben = text_of(*ben_);
  proto::AppSettings off = proto::default_app_settings();
  off.sections.discovery.introductions = false;
  EXPECT_EQ(frames_world()
                .run(handle_contact_frame_event(
                    ada_, {2, node_of(*ben_), payload, proto::Bytes(ben.begin(), ben.end()), now},
                    lookup(), std::make_shared<SettingsService>(std::move(off))))
                .error(),
            proto::ErrorKind::DiscoveryOff);
  EXPECT_EQ(kept(), 0u);
  EXPECT_TRUE(drain(*ada_changes_).empty());

  // Over the network from Ben: kept under Cy's address, its receipt said without a name.
  ASSERT_TRUE(
      deliver(ada_, {2, node_of(*ben_), payload, proto::Bytes(ben.begin(), ben.end()), now}));
  EXPECT_EQ(
      drain(*ada_changes_),
      (std::vector<ContactChange>{{kChangeIntroductionReceived, cy, std::nullopt, std::nullopt}}));
  const auto stored = frames_world().run(load_introductions(*ada_)).value();
  ASSERT_EQ(stored.entries.size(), 1u);
  const auto& entry = stored.entries.at(cy);
  EXPECT_EQ(entry.record, record);
  EXPECT_EQ(entry.taken_at, now);
  EXPECT_EQ(entry.expires_at, now + 3'600);
  EXPECT_FALSE(entry.used);

  // The text form is the same introduction; the prefix alone is none.
  const std::string text = mail::format_introduction_text(record).value();
  auto pasted = frames_world().run(receive_introduction(ada_, "\n" + text + " ", now + 1));
  ASSERT_TRUE(pasted) << proto::error_code(pasted.error());
  EXPECT_EQ(pasted->user_id, cy);
  EXPECT_EQ(pasted->entry.taken_at, now + 1);
  EXPECT_EQ(frames_world().run(receive_introduction(ada_, "vantrel-intro:", now)).error(),
            proto::ErrorKind::InvalidIntroduction);
  EXPECT_EQ(kept(), 1u);

  // The contacts overview lists it with the introducer's name, expired from its expiry on.
  const auto listed = [&](std::uint64_t at) {
    return session_contacts_service(ada_)->contacts_overview(at).introductions;
  };
  ipc::IntroductionView view{cy, "Cyrus", ben, "ben", now + 3'600, ipc::ContactRelation::New};
  EXPECT_EQ(listed(now), std::vector{view});
  view.status = ipc::ContactRelation::Expired;
  EXPECT_EQ(listed(now + 3'600), std::vector{view});
}

TEST_F(Introductions, TheRequestAnIntroductionAllowsIsCheckedBeforeItGoes) {
  const std::uint64_t now = session_now_secs(*ada_);
  const std::string cy = proto::fmt_user_address(cy_);
  ASSERT_TRUE(take(introduce(ada_->identity->own_address, now + 3'600), now));
  const auto send = [&](std::string user, std::string note, std::uint64_t at) {
    return frames_world().run(
        send_introduced_request(ada_, std::move(user), std::move(note), at, lookup()));
  };
  std::string long_note;
  for (int i = 0; i < 281; ++i) long_note += "a";
  EXPECT_EQ(send(cy, long_note, now).error(), proto::ErrorKind::InvalidSetting);
  EXPECT_EQ(send(cy, "\xff", now).error(), proto::ErrorKind::InvalidSetting);
  EXPECT_EQ(send("cy", "hi", now).error(), proto::ErrorKind::InvalidUserId);
  EXPECT_EQ(send("dee.abcd-efgh-jkmn", "hi", now).error(), proto::ErrorKind::NotFound);
  // At its expiry second it no longer allows a request.
  EXPECT_EQ(send(cy, "hi", now + 3'600).error(), proto::ErrorKind::InviteExpired);
  auto stored = frames_world().run(load_introductions(*ada_)).value();
  stored.entries.at(cy).used = true;
  ASSERT_TRUE(frames_world().run(save_introductions(*ada_, stored)));
  EXPECT_EQ(send(cy, "hi", now).error(), proto::ErrorKind::AlreadySent);
  // Nothing went out.
  EXPECT_TRUE(queued_rows<proto::PendingContactFrame>(ada_).empty());
}

}  // namespace
}  // namespace vantrel::api::requests
