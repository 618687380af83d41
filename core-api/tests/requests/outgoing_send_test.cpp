// Sending a network contact request from an invite on a running session of the shared session
// world: the peer's directory answer comes from a lookup of the test's own (two devices of a
// second account with their pre-key bundles), so the frames the session queues are opened here
// with that account's device keys.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/requests/outgoing_requests.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::api::requests {
namespace {

using testing::Party;

testing::SessionWorld& send_world() { return shared_session_world(); }

// Parsing and formatting again gives the text in the form the session uses, which matters because
// it is compared with the state index, the change events, the queued frames and the input of the
// proof.
std::string peer_text() {
  return proto::fmt_user_address(proto::parse_user_address("gwen.abcd-efgh-jkmn").value());
}

// A second account of two devices, both with bundles.
struct PeerAccount {
  Party first = Party::make("gwen");
  Party second = Party::make("gwen");
  // Two separately made parties become devices of one account by sharing a digest. Both bundles
  // are signed under that digest, and the invite names it.
  PeerAccount() { second.digest = first.digest; }

  // Builds the answer of a directory that knows both devices: a list entry and a signed bundle for
  // each, added in the same loop so that the two lists cover the same devices in the same order.
  net::VerifiedLookup lookup() const {
    net::VerifiedLookup v;
    v.address = proto::parse_user_address(peer_text()).value();
    v.user_digest = first.digest;
    for (const Party* p : {&first, &second}) {
      proto::DeviceListEntry e;
      e.device_id = p->device_id;
      e.identity_key = p->keys.identity.public_key();
      e.dh_identity = p->dh_identity;
      (void)v.answer.device_list.devices.push(std::move(e));
      (void)v.answer.prekey_bundles.push(
          crypto::sign_prekey_bundle(p->keys, first.digest, testing::kT0).value());
    }
    return v;
  }
};

// Built once and kept, so the public keys handed out by lookup() belong to the same devices whose
// secret keys open the frames later.
const PeerAccount& gwen() {
  static const PeerAccount p;
  return p;
}

// Form 3's fields: digest ‖ key ‖ expiry, big-endian.
proto::WipedBytes invite_fields(const proto::Digest32& digest, std::uint8_t key_byte,
                                std::uint64_t expires_at) {
  // A 32-byte digest, 16 key bytes and 8 expiry bytes make 56 in all; a request with another
  // length is refused, as the table of refusals shows.
  proto::WipedBytes f(digest.begin(), digest.end());
  for (int i = 0; i < 16; ++i) f.push_back(key_byte);
  // The shift falls from 56 bits to 0, so the highest byte goes first: an expiry of 0x0102 is
  // written as six zero bytes, then 0x01 and 0x02.
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(expires_at >> (8 * i)));
  return f;
}

class OutgoingRequestsSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world is shared between tests, so the account takes its name from the running test.
    // Requests and frames left by one test then do not show up in another.
    account_.emplace(send_world().unlock(
        std::string("send-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    auto session = send_world().start(*account_);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    session_ = *session;
    // Subscribed before anything is sent, so the receiver holds the changes a test causes until it
    // drains them.
    changes_.emplace(session_->contacts_state->changes.subscribe());
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, in which case there is no
    // session to stop.
    if (session_) send_world().stop(session_);
  }

  ContactRequestTarget target(std::uint8_t form, proto::WipedBytes fields) const {
    ContactRequestTarget t;
    t.form = form;
    t.address = proto::parse_user_address(peer_text()).value();
    t.fields = std::move(fields);
    return t;
  }
  // Stands in for the directory with a fixed answer or error. The coroutine reads answer through
  // the closure, so the PeerLookup has to stay alive until the awaitable it returned has finished.
  static PeerLookup answering(KindResult<net::VerifiedLookup> answer) {
    return [answer](std::shared_ptr<Session>,
                    proto::UserAddress) -> rt::awaitable<KindResult<net::VerifiedLookup>> {
      co_return answer;
    };
  }
  // Waits for the whole send, so the state, the changes and the queue can be checked straight
  // after. The note goes over as raw bytes, with no check of its text on the way.
  KindResult<void> send(ContactRequestTarget t, std::string note, PeerLookup lookup) {
    return send_world().run(send_contact_request(
        session_, std::move(t), proto::Bytes(note.begin(), note.end()), std::move(lookup)));
  }
  // Reads the queue by running a job on the session's own engine, so the test sees the store the
  // session is using. Row ids are dropped, as the tests look at the frames alone.
  std::vector<proto::PendingContactFrame> queued() {
    auto body = [](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
        -> std::expected<std::vector<proto::PendingContactFrame>, mail::DeliveryError> {
      auto rows = mail::load_pending_contact_frames(store);
      // The job has to fail with a DeliveryError, so the loader's error is wrapped in one.
      if (!rows) return std::unexpected(mail::DeliveryError::mail(std::move(rows.error())));
      std::vector<proto::PendingContactFrame> out;
      for (auto& [id, frame] : *rows) out.push_back(std::move(frame));
      return out;
    };
    auto r = send_world().run(mail::engine_job(session_engine(*session_), std::move(body)));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::vector<proto::PendingContactFrame>{};
  }
  // Empty when no request to this user is on record, which is how the refusals show that nothing
  // was stored.
  std::optional<std::uint8_t> state_of(const std::string& user) const {
    return contacts_ops_of(*session_).request_state_of(user);
  }
  std::uint64_t now() const { return session_now_secs(*session_); }

  std::optional<Account> account_;
  SessionHandle session_;
  std::optional<rt::BroadcastReceiver<ContactChange>> changes_;
};

TEST_F(OutgoingRequestsSend, AnInviteRequestIsSealedToEveryDeviceRecordedAndQueued) {
  // Counted from the session's clock rather than the system's, since the two need not agree.
  const std::uint64_t expiry = now() + 86'400;
  ASSERT_TRUE(send(target(3, invite_fields(gwen().first.digest, 0x5A, expiry)), "hi",
                   answering(gwen().lookup())));
  EXPECT_EQ(state_of(peer_text()), 1);  // waiting
  // Draining the receiver shows that the request makes one change in all, not one for each device.
  std::vector<ContactChange> changes;
  while (auto c = changes_->try_recv()) changes.push_back(std::move(*c));
  EXPECT_EQ(changes, (std::vector<ContactChange>{{1, peer_text(), 1, std::nullopt}}));

  const auto frames = queued();
  ASSERT_EQ(frames.size(), 2u);
  const IdentityCell& own = *session_->identity;
  const std::string own_text = proto::fmt_user_address(own.own_address);
  // The key is rebuilt from the 0x5A byte that filled the invite, so the expected proof does not
  // depend on what the session kept. The proof covers both addresses and both digests but no
  // device, so one value serves both frames.
  const crypto::InviteKey key = [] {
    crypto::InviteKey k;
    for (auto& b : k.writable()) b = 0x5A;
    return k;
  }();
  const auto expected_proof =
      crypto::invite_accept_tag(key.view(), peer_text(), gwen().first.digest, own_text,
                                own.user_fp_digest)
          .value();
  std::size_t tags = 0;
  for (const auto& frame : frames) {
    EXPECT_EQ(std::string(frame.user_id.view()), peer_text());
    const auto envelope = proto::decode_contact_frame(frame.payload.view()).value();
    // A device id that is not the first falls through to the second, so the assertion after this
    // is what catches a frame for an unknown device.
    const Party& device =
        envelope.header.recipient_device == gwen().first.device_id ? gwen().first : gwen().second;
    ASSERT_EQ(envelope.header.recipient_device, device.device_id);
    proto::X25519PublicKey sender_dh;
    sender_dh.bytes = crypto::x25519_public_key(own.device_secrets.identity_dh_secret.view());
    // Opens the frame as the peer would, with the secret keys of the receiving device and our
    // public values. Success shows that the copy was sealed to this device and from ours.
    auto opened = crypto::contact_request_open(device.keys, device.digest, own.user_fp_digest,
                                               crypto::device_id(own.device_secrets), sender_dh,
                                               proto::contact_envelope_to_sealed(envelope), now());
    ASSERT_TRUE(opened.has_value());
    const auto request = proto::decode_versioned<proto::ContactRequest>(
                             proto::ByteView(opened->body.data(), opened->body.size()))
                             .value();
    EXPECT_EQ(std::string(request.note.view()), "hi");
    EXPECT_EQ(std::string(request.card.address.view()), own_text);
    const auto* proof = std::get_if<proto::ContactProof::InviteAccept>(&request.proof.value);
    ASSERT_NE(proof, nullptr);
    EXPECT_EQ(proof->code, expected_proof);
    // The record keeps the copy's answer tag, which the opened agreement gives the peer too.
    std::lock_guard lock(session_->contacts_state->answer_tag_mutex);
    const auto& table = session_->contacts_state->answer_tags;
    // The tag is worked out from the secret the receiving side arrived at. Finding it in our table
    // under the peer's address shows that both ends derive the same tag, and the count reaches 2
    // when that holds for both copies.
    const auto hit = table.find(request_answer_tag(opened->shared_secret.view()));
    if (hit != table.end() && hit->second == peer_text()) ++tags;
  }
  EXPECT_EQ(tags, 2u);

  // A second request withdraws the frames of the first: one frame per device stays.
  ASSERT_TRUE(send(target(3, invite_fields(gwen().first.digest, 0x5A, expiry)), "again",
                   answering(gwen().lookup())));
  // Without the withdrawal there would be four frames, two from each request.
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(OutgoingRequestsSend, RefusalsSendAndRecordNothing) {
  const std::uint64_t t = now();
  proto::Digest32 other = gwen().first.digest;
  // One flipped bit is enough: the invite then names a different account from the one that
  // answers.
  other[0] ^= 1;
  struct Case {
    const char* what;
    std::uint8_t form;
    proto::WipedBytes fields;
    std::string note;
    // Holds either an answer or an error, so a row can make the directory fail. That error must
    // reach the caller unchanged, as NotFound does.
    KindResult<net::VerifiedLookup> lookup;
    proto::ErrorKind kind;
  };
  // The two long notes are 281 and 282 bytes against a limit of 280. The expired invite is one
  // second past, and the fields of another length are 40 bytes where the invite layout has 56.
  const Case cases[] = {
      {"a note over 280 bytes", 3, invite_fields(gwen().first.digest, 1, t + 3'600),
       std::string(281, 'n'), gwen().lookup(), proto::ErrorKind::InvalidContactText},
      {"two-byte characters over 280 bytes", 3, invite_fields(gwen().first.digest, 1, t + 3'600),
       std::string(141 * 2, '\xC3'), gwen().lookup(), proto::ErrorKind::InvalidContactText},
      {"an expired invite", 3, invite_fields(gwen().first.digest, 1, t - 1), "hi", gwen().lookup(),
       proto::ErrorKind::InviteExpired},
      {"fields of another length", 3, proto::WipedBytes(40, 1), "hi", gwen().lookup(),
       proto::ErrorKind::InvalidContactText},
      {"another account answers", 3, invite_fields(other, 1, t + 3'600), "hi", gwen().lookup(),
       proto::ErrorKind::VerificationFailed},
      {"the lookup fails", 3, invite_fields(gwen().first.digest, 1, t + 3'600), "hi",
       std::unexpected(proto::ErrorKind::NotFound), proto::ErrorKind::NotFound},
      {"an introduction that does not read", 2, proto::WipedBytes(3, 1), "hi", gwen().lookup(),
       proto::ErrorKind::InvalidContactText},
      {"a form without a sender",
       4,
       {},
       "hi",
       gwen().lookup(),
       proto::ErrorKind::ContactRequestsUnavailable},
  };
  // The rows share one session, so the state and the queue are checked after each of them;
  // anything a refused request left behind is then pinned on the row that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = send(target(c.form, c.fields), c.note, answering(c.lookup));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind);
    EXPECT_EQ(state_of(peer_text()), std::nullopt);
    EXPECT_TRUE(queued().empty());
  }
  // One look at the end covers the whole table, because a change sent by any row would still be
  // waiting in the receiver.
  EXPECT_FALSE(changes_->try_recv());
}

}  // namespace
}  // namespace vantrel::api::requests
