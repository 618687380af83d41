#pragma once
// Contact key entries, contact records, canonical addresses and cards bound to an organisation for
// the contact-book and send tests and the benchmark.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::mail::testing {

// The canonical address text of `handle` with a fingerprint made from `n`.
inline std::string address_of(const std::string& handle, std::uint32_t n = 0) {
  proto::UserAddress a;
  a.handle = handle;
  for (std::size_t i = 0; i < a.fingerprint.size(); ++i) {
    a.fingerprint[i] = proto::kFingerprintAlphabet[(n >> (i % 4 * 5) ^ i) % 32];
  }
  return proto::fmt_user_address(a);
}

inline proto::AddressText address_text(const std::string& text) {
  return *proto::AddressText::from(text);
}

inline proto::DeviceList device_list_of(std::uint8_t seed, std::size_t devices) {
  proto::DeviceList list;
  list.version = seed;
  list.issued_at = 1000 + seed;
  std::vector<proto::DeviceListEntry> entries(devices);
  for (std::size_t i = 0; i < devices; ++i) {
    entries[i].device_id[0] = seed;
    entries[i].device_id[1] = static_cast<std::uint8_t>(i + 1);
    entries[i].identity_key.bytes[0] = seed;
    entries[i].added_at = 500 + i;
  }
  list.devices = *proto::DeviceEntries::from(std::move(entries));
  return list;
}

// An entry with `devices` devices, each confirmed and with a pre-key bundle.
inline proto::ContactKeyEntry key_entry(const std::string& address, std::uint8_t seed,
                                        std::size_t devices = 2) {
  proto::ContactKeyEntry e;
  e.address = address_text(address);
  e.identity_key.bytes[0] = seed;
  e.user_digest[0] = seed;
  e.device_list = device_list_of(seed, devices);
  e.confirmed_device_list = e.device_list;
  for (const auto& d : e.device_list.devices.items()) {
    e.confirmed_devices.insert(d.device_id);
    proto::PreKeyBundle b;
    b.device_id = d.device_id;
    b.signed_prekey_id = seed;
    b.kem_prekey.bytes[0] = seed;
    b.created_at = 900;
    e.prekeys.emplace(d.device_id, b);
  }
  e.kt_confirmed_at = 1234;
  e.key_changes.push_back({proto::KeyChange::DeviceAdded{e.device_list.devices[0].device_id, 1}});
  e.key_changes.push_back({proto::KeyChange::IdentityChanged{2}});
  return e;
}

inline proto::ContactRecord contact_record(const std::string& address, std::uint8_t seed) {
  proto::ContactRecord r;
  r.card.address = address_text(address);
  r.card.identity_key.bytes[1] = seed;
  r.card.display_name = *decltype(r.card.display_name)::from("Contact " + std::to_string(seed));
  r.card.created_at = seed;
  r.fp_digest[0] = seed;
  r.verified = seed % 2 == 0;
  if (seed % 3 == 0) r.pair_secret = proto::WipedArray<32>(proto::Digest32{seed});
  return r;
}

// A book of `n` contacts, each in both maps, and a few book fields.
inline LoadedContactBook contact_book_of(std::size_t n, std::size_t devices = 2) {
  LoadedContactBook b;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string handle = "contact" + std::to_string(i);
    const std::string address = address_of(handle, static_cast<std::uint32_t>(i));
    const auto seed = static_cast<std::uint8_t>(i);
    b.keys.emplace(handle, key_entry(address, seed, devices));
    b.state.contacts.emplace(address, contact_record(address, seed));
  }
  b.state.book.blocked.insert(address_of("blocked"));
  b.state.book.invites.push_back({proto::WipedArray<16>(proto::Id16{7}), 99});
  b.state.book.deleted.emplace(address_of("gone"), 42);
  b.state.book.strangers.own.insert(proto::Id16{3});
  b.state.book.strangers.others.emplace(proto::Id16{4}, proto::StrangerValue{5, {}});
  return b;
}

// The organisation id of an organisation key: BLAKE3 of its public key.
inline std::array<std::uint8_t, 32> org_id_of(const crypto::IdentityKey& k) {
  auto h = crypto::blake3_hash(k.public_key().view());
  std::array<std::uint8_t, 32> out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// A card of `member` with one countersigned binding by `org` for `mail` (none when null), valid
// from `from` - 10 for a day.
inline proto::ContactCard card_of(const crypto::IdentityKey& member, const crypto::IdentityKey* org,
                                  const proto::MailAddress& mail = {"m", "example.org"},
                                  std::uint64_t from = 1'700'000'000) {
  proto::ContactCard card;
  card.identity_key = member.public_key();
  if (org == nullptr) return card;
  const proto::UserAddress user = crypto::user_fingerprint(member.public_key().view(), "member");
  auto b = crypto::sign_org_binding(*org, mail, user, from - 10, from + 86'400).value();
  b = crypto::countersign_org_binding(member, user, std::move(b)).value();
  auto bytes = proto::encode_versioned(b).value();
  card.bindings =
      proto::CardBindings::from({proto::CardBinding::from(std::move(bytes)).value()}).value();
  return card;
}

}  // namespace vantrel::mail::testing
