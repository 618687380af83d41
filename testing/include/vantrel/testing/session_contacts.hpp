#pragma once
// Two running sessions of distinct accounts made contacts of each other the way an accepted
// contact request leaves them: each book names the other with its signed device list, every
// listed device confirmed with a fresh pre-key bundle of the other's device keys, a contact
// record with the other's signed card; then the persistence run rebuilds the engine's peer
// tables and saves the book, and the other's bound endpoint is noted as its announced reach
// (presence is off in the session tests).

#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::testing {

inline std::string session_address_text(const api::Session& s) {
  return proto::fmt_user_address(s.own_address);
}

// What a contact's book holds of `other`: its key entry and its contact record.
inline std::optional<std::pair<proto::ContactKeyEntry, proto::ContactRecord>> contact_entry_of(
    const api::Session& other) {
  const std::uint64_t now = api::session_now_secs(other);
  const std::string text = session_address_text(other);
  const api::IdentityCell& id = *other.identity;
  proto::ContactKeyEntry entry;
  auto address = proto::AddressText::from(text);
  auto key = crypto::hybrid_public_key_from_bytes(other.identity_key);
  if (!address || !key) return std::nullopt;
  entry.address = *address;
  entry.identity_key = *key;
  entry.user_digest = id.user_fp_digest;
  {
    auto& s = const_cast<api::Session&>(other);
    std::lock_guard lock(s.device_list_mutex);
    entry.device_list = s.device_list;
  }
  entry.confirmed_device_list = entry.device_list;
  const proto::DeviceId own_device = crypto::device_id(id.device_secrets);
  auto bundle = crypto::sign_prekey_bundle(id.device_secrets, id.user_fp_digest, now);
  if (!bundle) return std::nullopt;
  for (const auto& d : entry.device_list.devices.items()) {
    entry.confirmed_devices.insert(d.device_id);
  }
  entry.prekeys.emplace(own_device, std::move(*bundle));
  proto::ContactRecord record;
  auto card = crypto::sign_contact_card(id.device_secrets.identity, text, id.own_address.handle,
                                        std::nullopt, {}, now);
  if (!card) return std::nullopt;
  record.card = std::move(*card);
  record.fp_digest = id.user_fp_digest;
  return std::pair{std::move(entry), std::move(record)};
}

// `at` learns `other` as a contact: the book entry, the persistence run, the reach.
inline rt::awaitable<bool> learn_contact(api::SessionHandle at, api::SessionHandle other) {
  auto made = contact_entry_of(*other);
  if (!made) co_return false;
  const std::string text = session_address_text(*other);
  {
    auto keys = co_await at->contact_records->keys.write();
    auto state = co_await at->contact_records->state.write();
    (*keys)[other->own_address.handle] = std::move(made->first);
    state->contacts.insert_or_assign(text, std::move(made->second));
  }
  api::ContactsState& contacts = *at->contacts_state;
  const std::uint64_t run = contacts.runs.fetch_add(1) + 1;
  co_await api::contacts_persist_task(at->contacts_state, run);
  const mail::EngineHandle& engine = api::session_engine(*at);
  const mail::EngineHandle& theirs = api::session_engine(*other);
  if (!engine || !theirs || !theirs->endpoint) co_return false;
  mail::note_announced_reach(*engine, text,
                             mail::reach_record_of(net::endpoint_own_addr(*theirs->endpoint)));
  co_return mail::device_of_peer(
      *engine->peer_tables, text,
      mail::node_key_of(other->identity->device_secrets.identity.public_key())) != nullptr;
}

// Both sessions know each other.
inline rt::awaitable<bool> make_contacts(api::SessionHandle a, api::SessionHandle b) {
  const bool one = co_await learn_contact(a, b);
  const bool two = co_await learn_contact(b, a);
  co_return one&& two;
}

}  // namespace vantrel::testing
