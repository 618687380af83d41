#pragma once
// Accounts with real keys for the key-book and peer-table tests and benchmark: a root identity
// key, its address and user digest, and a pool of device key sets from which signed device lists
// and pre-key bundles are made. Failures of the calls made here throw
// (std::bad_expected_access): they cannot happen with real keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::mail::testing {

inline constexpr std::uint64_t kKeyT0 = 1'700'000'000;

struct KeyAccount {
  std::string handle;
  std::optional<crypto::IdentityKey> root;
  proto::UserAddress address;
  std::string text;  // the address's display text
  proto::Digest32 digest{};
  std::vector<crypto::DeviceKeySet> devices;

  // An account of `handle` with `devices` device key sets (more can be added with add_device).
  static KeyAccount make(const std::string& handle, std::size_t devices) {
    KeyAccount a;
    a.handle = handle;
    a.rekey();
    for (std::size_t i = 0; i < devices; ++i) a.add_device();
    return a;
  }

  // A new root key: same handle, new address and digest; the devices stay.
  void rekey() {
    root.emplace(crypto::generate_identity_key().value());
    address = crypto::user_fingerprint(root->public_key().view(), handle);
    text = proto::fmt_user_address(address);
    digest = crypto::user_fp_digest(root->public_key(), handle);
  }

  std::size_t add_device() {
    devices.push_back(crypto::generate_device_key_set(kKeyT0).value());
    return devices.size() - 1;
  }

  proto::DeviceId id(std::size_t i) const { return crypto::device_id(devices[i]); }

  proto::DeviceListEntry entry(std::size_t i) const {
    proto::X25519PublicKey dh;
    dh.bytes = crypto::x25519_public_key(devices[i].identity_dh_secret.view());
    return crypto::device_list_entry(devices[i].identity.public_key(), dh,
                                     proto::DeviceKind::Desktop, proto::Platform::Linux, kKeyT0 + i,
                                     std::nullopt);
  }

  // The list of the given devices, in that order, signed by the current root key.
  proto::DeviceList list(std::uint64_t version, const std::vector<std::size_t>& which,
                         std::uint64_t issued_at = kKeyT0) const {
    std::vector<proto::DeviceListEntry> entries;
    for (auto i : which) entries.push_back(entry(i));
    return crypto::sign_device_list(*root, digest, version, issued_at,
                                    *proto::DeviceEntries::from(std::move(entries)))
        .value();
  }

  proto::PreKeyBundle bundle(std::size_t i, std::uint64_t created_at = kKeyT0) const {
    return crypto::sign_prekey_bundle(devices[i], digest, created_at).value();
  }

  proto::PreKeyBundleList bundles(const std::vector<std::size_t>& which,
                                  std::uint64_t created_at = kKeyT0) const {
    std::vector<proto::PreKeyBundle> out;
    for (auto i : which) out.push_back(bundle(i, created_at));
    return *proto::PreKeyBundleList::from(std::move(out));
  }

  // A book entry holding `list`, all of its devices confirmed, each with a bundle.
  proto::ContactKeyEntry key_entry(const proto::DeviceList& list,
                                   const std::vector<std::size_t>& which) const {
    proto::ContactKeyEntry e;
    e.address = *proto::AddressText::from(text);
    e.identity_key = root->public_key();
    e.user_digest = digest;
    e.device_list = list;
    e.confirmed_device_list = list;
    for (auto i : which) {
      e.confirmed_devices.insert(id(i));
      e.prekeys.emplace(id(i), bundle(i));
    }
    return e;
  }
};

// Saves `book` and `state` into `store` and loads them back as the engine's contacts.
inline std::shared_ptr<SharedContacts> saved_contacts(store::Store& store,
                                                      const ContactKeyBook& book,
                                                      const ContactsState& state) {
  if (!save_contact_book(store, book, state)) store::testing::fail_current_test("save");
  auto contacts = load_contact_view(store);
  if (!contacts) store::testing::fail_current_test("load_contact_view");
  return std::move(*contacts);
}

// Saves a contact book naming `contact` (its devices 0 and 1, or those given, listed and
// confirmed) into `store` and loads it back as the engine's contacts.
inline std::shared_ptr<SharedContacts> contacts_naming(store::Store& store,
                                                       const KeyAccount& contact,
                                                       const std::vector<std::size_t>& which = {
                                                           0, 1}) {
  ContactKeyBook book;
  book.emplace(contact.handle, contact.key_entry(contact.list(1, which), which));
  ContactsState state;
  state.contacts.emplace(contact.text, proto::ContactRecord{});
  return saved_contacts(store, book, state);
}

// The same naming each of `contacts` (handles differ) with every one of its devices.
inline std::shared_ptr<SharedContacts> contacts_naming_all(
    store::Store& store, const std::vector<const KeyAccount*>& contacts) {
  ContactKeyBook book;
  ContactsState state;
  for (const KeyAccount* contact : contacts) {
    std::vector<std::size_t> which(contact->devices.size());
    for (std::size_t i = 0; i < which.size(); ++i) which[i] = i;
    book.emplace(contact->handle, contact->key_entry(contact->list(1, which), which));
    state.contacts.emplace(contact->text, proto::ContactRecord{});
  }
  return saved_contacts(store, book, state);
}

// An engine over `store` (moved into it) whose contact book names `contact`, its devices 0 and 1
// listed and confirmed, or those given (with the given options and endpoint).
inline EngineHandle engine_with_contact(std::optional<store::Store>& store,
                                        std::shared_ptr<const proto::Clock> clock,
                                        const KeyAccount& contact,
                                        EngineConfig config = engine_config_default(),
                                        std::shared_ptr<const net::Endpoint> endpoint = nullptr,
                                        const std::vector<std::size_t>& which = {0, 1}) {
  auto contacts = contacts_naming(*store, contact, which);
  EngineInputs in = engine_inputs(store, std::move(clock));
  in.contacts = std::move(contacts);
  in.config = config;
  in.endpoint = std::move(endpoint);
  return make_delivery_engine(std::move(in)).value();
}

}  // namespace vantrel::mail::testing
