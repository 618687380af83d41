#pragma once
// Two devices that agree ratchet sessions with each other, for the agreement, ratchet,
// stored-session and contact-request tests, the ratchet benchmark and its fuzz target. Failures
// of the calls made here throw (std::bad_expected_access): they cannot happen with real keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::testing {

inline constexpr std::uint64_t kT0 = 1'700'000'000;

struct Party {
  crypto::DeviceKeySet keys;
  crypto::Digest32 digest{};
  proto::DeviceId device_id{};
  proto::X25519PublicKey dh_identity;  // as its verified device list gives it

  static Party make(std::string_view handle, std::uint64_t now = kT0) {
    Party p{crypto::generate_device_key_set(now).value(), {}, {}, {}};
    p.digest = crypto::user_fp_digest(p.keys.identity.public_key(), handle);
    p.device_id = crypto::device_id(p.keys);
    p.dh_identity.bytes = crypto::x25519_public_key(p.keys.identity_dh_secret.view());
    return p;
  }

  // What an initiator takes from this device's list entry and current pre-key bundle.
  crypto::PqxdhPeer as_peer() const {
    crypto::PqxdhPeer peer;
    peer.kem_prekey = keys.kem_prekey.key_pair.public_key();
    peer.fingerprint_digest = digest;
    peer.device_id = device_id;
    peer.identity_dh_key = dh_identity;
    peer.signed_prekey.bytes = crypto::x25519_public_key(keys.signed_prekey.secret.view());
    peer.signed_prekey_id = keys.signed_prekey.id;
    peer.kem_prekey_id = keys.kem_prekey.id;
    return peer;
  }

  crypto::KeySetPrekeyLookup lookup() const { return crypto::KeySetPrekeyLookup(keys); }
};

// Alice and Bob, made once per process.
inline const Party& alice() {
  static const Party p = Party::make("alice");
  return p;
}
inline const Party& bob() {
  static const Party p = Party::make("bob");
  return p;
}

// `a` starts a session with `b` at `now`; `b` takes it in. The initiator's session carries the
// initial message; the responder's knows the initiator's KEM pre-key.
struct SessionPair {
  crypto::RatchetSession a;
  crypto::RatchetSession b;
};

inline SessionPair agree(const Party& a, const Party& b, std::uint64_t now = kT0) {
  const crypto::PqxdhPeer peer = b.as_peer();
  auto init =
      crypto::pqxdh_initiate(a.keys.identity_dh_secret.view(), a.device_id, a.digest, peer, now)
          .value();
  auto sa = crypto::ratchet_session_start(init.shared_secret, init.associated_data,
                                          init.initial_message, peer.signed_prekey.bytes,
                                          peer.kem_prekey_id, peer.kem_prekey.bytes, now)
                .value();
  auto acc = crypto::pqxdh_accept(b.keys, b.digest, a.digest, a.device_id, a.dh_identity,
                                  init.initial_message, now)
                 .value();
  crypto::RatchetSession sb = crypto::ratchet_session_new(acc.shared_secret, acc.associated_data,
                                                          acc.signed_prekey_secret, now);
  crypto::ratchet_set_peer_kem_key(sb, a.keys.kem_prekey.id,
                                   a.keys.kem_prekey.key_pair.public_key().bytes);
  return {std::move(sa), std::move(sb)};
}

inline proto::Bytes text(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

inline std::string as_text(const crypto::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// The stored bytes of a session, to compare two states byte for byte.
inline std::vector<std::uint8_t> stored(const crypto::RatchetSession& s) {
  const auto e = crypto::encode_ratchet_session(s).value();
  return std::vector<std::uint8_t>(e.begin(), e.end());
}

}  // namespace vantrel::testing
