/*
 * Seals one contact request for a peer with several devices and opens the resulting frames as
 * those devices would. lookup_of builds the peer's look-up answer from test parties, request_of
 * makes the signed request, and seal_request_frames turns both into frames plus a device record
 * for each frame. open_frame then takes the receiving side and checks that the secrets it derives
 * match that record. The sealer holds a pointer to the sender's keys, so the sending party has to
 * outlive it.
 */
#include "vantrel/api/requests/request_sealing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::api::requests {
namespace {

using testing::kT0;
using testing::Party;

constexpr std::string_view kPeerText = "ben.abcd-efgh-jkmn";

proto::DeviceListEntry entry_of(const Party& p) {
  proto::DeviceListEntry e;
  e.device_id = p.device_id;
  e.identity_key = p.keys.identity.public_key();
  e.dh_identity = p.dh_identity;
  e.added_at = kT0;
  return e;
}

// The peer's account with the given devices; only those flagged get a pre-key bundle.
net::VerifiedLookup lookup_of(const std::vector<const Party*>& devices,
                              const std::vector<bool>& with_bundle) {
  net::VerifiedLookup v;
  v.address = proto::parse_user_address(kPeerText).value();
  // The first device's digest stands for the whole account, so the list must not be empty, and
  // with_bundle needs a flag for each device.
  v.user_digest = devices.front()->digest;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Party& p = *devices[i];
    (void)v.answer.device_list.devices.push(entry_of(p));
    // Skipped devices leave no gap among the bundles: with the flags true, false, true the second
    // bundle belongs to the third device. A bundle therefore can't be paired with its device by
    // position.
    if (with_bundle[i]) {
      (void)v.answer.prekey_bundles.push(
          crypto::sign_prekey_bundle(p.keys, v.user_digest, kT0).value());
    }
  }
  return v;
}

proto::ContactRequest request_of(const Party& from) {
  auto card = crypto::sign_contact_card(from.keys.identity, "ada.ABCDEFGHJKMN", "Ada", std::nullopt,
                                        {}, kT0)
                  .value();
  proto::ContactProof proof;
  proof.value = proto::ProofInvite{proto::Digest32{0x42}};
  return proto::make_contact_request(std::move(card), "hi", std::move(proof)).value();
}

// What the addressed device reads of a frame: the request as it was sealed.
proto::ContactRequest open_frame(const Party& receiver, const Party& sender,
                                 const proto::PendingContactFrame& frame,
                                 const proto::RequestDevice& copy) {
  auto envelope = proto::decode_contact_frame(frame.payload.view()).value();
  EXPECT_EQ(envelope.header.recipient_device, receiver.device_id);
  EXPECT_EQ(envelope.sender_digest, sender.digest);
  // Opens five seconds after the sealing time, well before the frames expire.
  auto opened = crypto::contact_request_open(receiver.keys, receiver.digest, sender.digest,
                                             sender.device_id, sender.dh_identity,
                                             proto::contact_envelope_to_sealed(envelope), kT0 + 5);
  EXPECT_TRUE(opened.has_value());
  // The check above does not stop the function, so this return keeps the lines below from reading
  // an empty result. The caller's comparison with the sent request then fails as well.
  if (!opened) return {};
  // The addressed device derives the copy's secret and answer tag from the same agreement.
  EXPECT_EQ(request_answer_tag(opened->shared_secret.view()), copy.answer_tag);
  EXPECT_EQ(request_secret_of(opened->shared_secret.view()), copy.request_secret);
  const auto& body = opened->body;
  return proto::decode_versioned<proto::ContactRequest>(proto::ByteView(body.data(), body.size()))
      .value();
}

TEST(OutgoingRequestsSealing, OneFrameEachDeviceWithABundleThatOnlyThatDeviceOpens) {
  const Party& ada = testing::alice();
  const Party ben1 = Party::make("ben");
  Party ben2 = Party::make("ben");
  // Makes ben2 a second device of ben1's account. Bundles are signed for the first device's digest
  // while open_frame opens with the receiver's own, so the two must agree. ben3 can keep its
  // digest because nothing is sealed to it.
  ben2.digest = ben1.digest;
  const Party ben3 = Party::make("ben");
  // The device without a bundle sits in the middle, so leaving it out must not shift the pairing:
  // the second frame has to be ben2's, not ben3's.
  const auto peer = lookup_of({&ben1, &ben3, &ben2}, {true, false, true});
  const RequestSealer sealer{&ada.keys, ada.device_id, ada.digest};
  const auto request = request_of(ada);

  auto sealed = seal_request_frames(sealer, peer, request, kT0, kT0 + 86'400);
  ASSERT_TRUE(sealed.has_value());
  const auto* frames = &sealed->frames;
  ASSERT_EQ(frames->size(), 2u);  // the device without a bundle is left out
  ASSERT_EQ(sealed->devices.size(), 2u);
  const Party* order[] = {&ben1, &ben2};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = (*frames)[i];
    EXPECT_EQ(std::string(f.user_id.view()), kPeerText);
    EXPECT_EQ(f.exchange_id, contact_frame_id(kPeerText, order[i]->device_id));
    EXPECT_EQ(f.peer_key, mail::node_key_of(order[i]->keys.identity.public_key()));
    EXPECT_EQ(f.queued_at, kT0);
    EXPECT_EQ(f.expires_at, kT0 + 86'400);
    // Frames and device records run in parallel: entry i of both belongs to the same device, and
    // open_frame compares the secrets on that basis.
    EXPECT_EQ(open_frame(*order[i], ada, f, sealed->devices[i]), request);
    EXPECT_EQ(sealed->devices[i].device_id, order[i]->device_id);
  }
  EXPECT_NE(sealed->devices[0].answer_tag, sealed->devices[1].answer_tag);
  // A frame sealed to one device does not open on another of the account.
  auto envelope = proto::decode_contact_frame((*frames)[0].payload.view()).value();
  // ben2 has the same account digest as ben1, so a wrong account can't be what makes this fail;
  // the frame is bound to the device itself.
  EXPECT_FALSE(crypto::contact_request_open(ben2.keys, ben2.digest, ada.digest, ada.device_id,
                                            ada.dh_identity,
                                            proto::contact_envelope_to_sealed(envelope), kT0 + 5)
                   .has_value());
}

TEST(OutgoingRequestsSealing, NoDeviceWithABundleOrNoKeysSealsNothing) {
  const Party& ada = testing::alice();
  const Party ben = Party::make("ben");
  const auto request = request_of(ada);
  const RequestSealer sealer{&ada.keys, ada.device_id, ada.digest};
  EXPECT_EQ(seal_request_frames(sealer, lookup_of({&ben}, {false}), request, kT0, kT0 + 1).error(),
            proto::ErrorKind::NotFound);
  // The peer does have a bundle this time, so the error can only come from the missing keys.
  const RequestSealer none{nullptr, ada.device_id, ada.digest};
  EXPECT_EQ(seal_request_frames(none, lookup_of({&ben}, {true}), request, kT0, kT0 + 1).error(),
            proto::ErrorKind::NotInitialized);
}

}  // namespace
}  // namespace vantrel::api::requests
