#pragma once
// Accounts with real device keys, each device with its own real store in a temporary directory,
// for the tests of sessions, key packets and the receive transaction. The devices come from the
// ratchet test parties.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/key_packets.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/ratchet_parties.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail::testing {

// One device of an account: its keys and its store.
struct Device {
  std::string address;
  std::shared_ptr<vantrel::testing::Party> party;
  std::filesystem::path dir;
  std::optional<store::Store> store;
  OwnDeviceKeys own;

  store::Store& st() { return *store; }

  // What another device knows of this one: its list entry and current pre-key bundle.
  PeerDeviceKeys as_peer() const {
    const crypto::PqxdhPeer p = party->as_peer();
    PeerDeviceKeys peer;
    peer.device_id = p.device_id;
    peer.user_fingerprint = p.fingerprint_digest;
    peer.identity_dh_key = p.identity_dh_key;
    peer.signed_prekey = p.signed_prekey;
    peer.signed_prekey_id = p.signed_prekey_id;
    peer.kem_prekey = p.kem_prekey;
    peer.kem_prekey_id = p.kem_prekey_id;
    peer.prekeys_fingerprint = p.fingerprint_digest;
    peer.identity_key = party->keys.identity.public_key();
    return peer;
  }
  const crypto::IdentityKey& identity() const { return party->keys.identity; }
  const proto::DeviceId& id() const { return own.device_id; }
};

class PeerStores : public ::testing::Test {
 protected:
  void TearDown() override {
    devices_.clear();
    std::error_code ec;
    for (const auto& d : dirs_) std::filesystem::remove_all(d, ec);
  }

  // A device of `address` with fresh keys and a new store.
  Device& device(const std::string& address) {
    auto d = std::make_unique<Device>();
    d->address = address;
    d->party = std::make_shared<vantrel::testing::Party>(vantrel::testing::Party::make(address));
    d->dir = store::testing::make_temp_dir();
    dirs_.push_back(d->dir);
    auto s = store::open_store(d->dir, master_.view());
    if (!s) store::testing::fail_current_test("open_store failed");
    d->store.emplace(std::move(*s));
    d->own = make_own_device_keys(
        std::shared_ptr<const crypto::DeviceKeySet>(d->party, &d->party->keys), d->party->digest);
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::filesystem::path> dirs_;
  crypto::Key32 master_ = store::testing::key_of(0x42);
};

inline proto::MailParty mail_party(const std::string& user) {
  proto::MailParty p;
  p.user_id = proto::BoundedString<47>::copy(user).value();
  return p;
}

// A message of `from` to `to`, sealed by the device.
inline crypto::SealedContent seal_text(const Device& from, const std::vector<std::string>& to,
                                       const std::string& body, const proto::Id16& id,
                                       std::vector<proto::AttachmentRef> attachments = {}) {
  crypto::OutgoingMessage m;
  m.content.from = mail_party(from.address);
  std::vector<proto::MailParty> parties;
  for (const auto& t : to) parties.push_back(mail_party(t));
  m.content.to = proto::MailPartyList::from(std::move(parties)).value();
  m.content.text_body = proto::MailBody::copy(body).value();
  m.content.time = vantrel::testing::kT0;
  m.content.attachments = proto::AttachmentRefList::from(std::move(attachments)).value();
  return crypto::seal_message_content(std::move(m), from.identity(), from.id(), id).value();
}

// The delivery of a sealed message from one device to another: a key packet made on the sender
// (its session advanced and stored), and the envelope.
inline DeliveredMessage deliver(Device& from, const Device& to, const crypto::SealedContent& sealed,
                                bool flag = false, std::uint64_t now = vantrel::testing::kT0) {
  auto packet = make_key_packet(from.st(), from.own, to.as_peer(), flag, std::nullopt, sealed, now);
  if (!packet) store::testing::fail_current_test("make_key_packet failed");
  return DeliveredMessage{sealed.envelope, proto::ratchet_message_from_wire(*packet)};
}

// An organisation's archive node: its keys, the settings a member holds, and the node's side of
// opening a copy.
struct ArchiveNode {
  crypto::IdentityKey identity = vantrel::testing::fixed_identity(40);
  crypto::Key32 x25519_secret = store::testing::key_of(41);
  crypto::KemKeyPair kem = [] {
    std::array<std::uint8_t, crypto::kKemSeedLen> seed{};
    seed.fill(42);
    return crypto::kem_keypair_from_seed(seed);
  }();

  ArchiveSettings settings() const {
    ArchiveSettings s;
    s.org_id.fill(43);
    s.org_name = "Example Org";
    s.keep_days = 90;
    s.node.org_id = s.org_id;
    s.node.node.identity_key = identity.public_key();
    s.node.x25519_key.bytes = crypto::x25519_public_key(x25519_secret.view());
    s.node.kem_key = kem.public_key();
    return s;
  }

  // Checks the copy's signature under the member's key and opens it.
  std::optional<proto::ArchivedMessage> open(const proto::ArchiveCopy& header,
                                             const std::vector<std::uint8_t>& sealed,
                                             const proto::HybridPublicKey& member) const {
    auto signed_bytes = proto::archive_copy_signing_bytes(header);
    if (!signed_bytes ||
        !crypto::verify_hybrid_signature(member, *signed_bytes, header.signature)) {
      return std::nullopt;
    }
    crypto::HybridSealedBox box{header.ephemeral_key, header.kem_ciphertext, header.nonce, sealed};
    auto plain = crypto::hybrid_open(crypto::SealKind::Archive, x25519_secret.view(), kem,
                                     proto::archive_copy_associated_data(header), box);
    if (!plain) return std::nullopt;
    auto m = proto::decode_versioned<proto::ArchivedMessage>(proto::ByteView(*plain));
    if (!m) return std::nullopt;
    return *m;
  }
};

}  // namespace vantrel::mail::testing
