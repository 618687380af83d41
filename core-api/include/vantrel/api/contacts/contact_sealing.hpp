#pragma once
// First-contact requests made and answered with this device's keys. A request is sealed only to
// a verified lookup (`net::VerifiedLookup`, which `net::account_lookup_user` gives after checking
// the answer's fingerprint, device list, pre-key bundles and, under key transparency, its log
// proof), one copy per device of the peer: a PQXDH agreement with the device's pre-keys, then the
// text sealed as the first message of the session, carried in a contact-request envelope. The
// answering side checks the request against the sender's verified devices and this device's id
// before any agreement. Nothing here touches the store or waits.

#include <cstdint>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"

namespace vantrel::api {

// One sealed copy: the envelope for the device and what the sender keeps of it (the device's id,
// the copy's request secret and answer tag, both derived from the agreement's shared secret).
struct SealedDeviceRequest {
  proto::ContactRequestEnvelope record;
  proto::RequestDevice device;
};

// The lookup's pre-key bundle of `device`, or none.
const proto::PreKeyBundle* peer_bundle_of(const proto::LookupAnswer& answer,
                                          const proto::DeviceId& device);

// The copy for one device of `peer` (its list entry and its bundle), sealed with the sending
// device's keys, id and account digest. Any failure of the agreement, the seal or the envelope
// (a KEM ciphertext or a text over its bound) is crypto_failed; no secret is left behind.
KindResult<SealedDeviceRequest> seal_to_device(const crypto::DeviceKeySet& keys,
                                               const proto::DeviceId& own_device,
                                               const proto::Digest32& own_digest,
                                               const net::VerifiedLookup& peer,
                                               const proto::DeviceListEntry& entry,
                                               const proto::PreKeyBundle& bundle,
                                               proto::ByteView text, std::uint64_t now);

// One copy per device of the lookup's list that has a bundle of the same device id, in list
// order; a device whose identity key or KEM pre-key does not parse, or whose agreement or seal
// fails, is passed over. With `first_only` the first copy made ends it. not_found when no copy
// was made; internal for an account without its identity key.
KindResult<std::vector<SealedDeviceRequest>> seal_contact_request(const Account& account,
                                                                  const net::VerifiedLookup& peer,
                                                                  proto::ByteView text,
                                                                  std::uint64_t now,
                                                                  bool first_only);

// The request to the support contact (its first device that takes one), read back as a contact
// frame: not_found when no device takes it, internal when the envelope does not read back.
KindResult<proto::ContactRequestEnvelope> support_contact_card(const Account& account,
                                                               const net::VerifiedLookup& support,
                                                               proto::ByteView text,
                                                               std::uint64_t now);

// The 32-byte secret agreed by a received request's key-agreement part. verification_failed,
// before any agreement, unless the sender's verified list has the request's sending device with
// the request's identity value, and the request was made for this device; crypto_failed when the
// agreement fails (a request older than 2,592,000 s or more than 86,400 s ahead, a pre-key id
// this device does not hold, a KEM ciphertext that is not 1,088 bytes).
KindResult<crypto::SharedSecret32> accept_contact_handshake(const Account& account,
                                                            const proto::PqxdhHeader& request,
                                                            const net::VerifiedLookup& sender,
                                                            std::uint64_t now);

}  // namespace vantrel::api
