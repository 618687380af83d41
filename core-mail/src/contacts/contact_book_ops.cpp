/*
 * Edits and reads the account's contact book: contacts, pending requests, block, disable and
 * delete marks, invites, the personal code and the counts of strangers. The functions work
 * directly on the ContactsState they are given and keep nothing of their own. Addresses are turned
 * into the text of fmt_user_address before they serve as keys, so local edits and synced keys meet
 * on the same entry. Cards are verified before a contact is built from them. Changes from other
 * devices come in through apply_synced_contact_key, which follows the same rules as the local
 * edits.
 */
#include "vantrel/mail/contacts/contact_book_ops.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {

namespace {

std::string book_text(const proto::UserAddress& address) {
  return proto::fmt_user_address(address);
}

proto::ByteView book_bytes(std::string_view t) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// Fills only the card and the digest. As callers replace the whole record, adding a contact again
// puts its verified mark and pair secret back to their defaults.
proto::ContactRecord book_contact_of(const proto::ContactCard& card, const VerifiedCard& v) {
  proto::ContactRecord record;
  record.card = card;
  record.fp_digest = v.fp_digest;
  return record;
}

// The address after a sync key's prefix, canonical; none when it does not parse.
std::optional<std::string> synced_address(std::string_view rest) {
  auto address = proto::parse_user_address(rest);
  if (!address) return std::nullopt;
  return proto::fmt_user_address(*address);
}

}  // namespace

// Looks the text up as given, without parsing it, so callers must pass the canonical form; the
// same holds for the two lookups below.
bool contact_is_blocked(const ContactsState& state, std::string_view address_text) {
  return state.book.blocked.find(std::string(address_text)) != state.book.blocked.end();
}

bool contact_is_disabled(const ContactsState& state, std::string_view address_text) {
  return state.book.disabled.find(std::string(address_text)) != state.book.disabled.end();
}

std::optional<std::uint64_t> contact_deleted_at(const ContactsState& state,
                                                std::string_view address_text) {
  const auto it = state.book.deleted.find(std::string(address_text));
  if (it == state.book.deleted.end()) return std::nullopt;
  return it->second;
}

// Also drops the address's waiting request, so it cannot be accepted afterwards. An existing
// contact record stays.
void block_contact(ContactsState& state, const proto::UserAddress& address) {
  std::string text = book_text(address);
  state.book.pending.erase(text);
  state.book.blocked.insert(std::move(text));
}

void unblock_contact(ContactsState& state, const proto::UserAddress& address) {
  state.book.blocked.erase(book_text(address));
}

void enable_contact(ContactsState& state, const proto::UserAddress& address) {
  state.book.disabled.erase(book_text(address));
}

// Clears the disabled mark as well, so a contact added again later does not start out disabled.
// Block and deletion marks stay; the result tells whether there was a contact.
bool remove_contact(ContactsState& state, const proto::UserAddress& address) {
  const std::string text = book_text(address);
  state.book.disabled.erase(text);
  return state.contacts.erase(text) > 0;
}

// The first deletion time stays: a second call changes nothing and returns false.
bool mark_contact_deleted(ContactsState& state, const proto::UserAddress& address,
                          std::uint64_t time) {
  return state.book.deleted.emplace(book_text(address), time).second;
}

std::expected<void, ContactError> mark_contact_verified(ContactsState& state,
                                                        const proto::UserAddress& address) {
  const auto it = state.contacts.find(book_text(address));
  if (it == state.contacts.end()) return std::unexpected(ContactError::NotFound);
  it->second.verified = true;
  return {};
}

std::expected<void, ContactError> clear_contact_verified(ContactsState& state,
                                                         const proto::UserAddress& address) {
  const auto it = state.contacts.find(book_text(address));
  if (it == state.contacts.end()) return std::unexpected(ContactError::NotFound);
  it->second.verified = false;
  return {};
}

std::expected<proto::ContactRecord, ContactError> accept_pending_request(
    ContactsState& state, const proto::UserAddress& address) {
  const std::string text = book_text(address);
  // The extracted node owns the request from here on, and `card` below refers into it, so the node
  // must live until the record is built.
  auto node = state.book.pending.extract(text);
  if (node.empty()) return std::unexpected(ContactError::NotFound);
  const proto::ContactCard& card = node.mapped().card;
  auto verified = verify_signed_card(card);
  if (!verified) return std::unexpected(verified.error());
  proto::ContactRecord record = book_contact_of(card, *verified);
  // The key is the address proven by the card, not the one the caller passed.
  state.contacts.insert_or_assign(book_text(verified->address), record);
  return record;
}

std::expected<proto::ContactRecord, ContactError> add_contact_from_card(
    ContactsState& state, const proto::ContactCard& card) {
  auto verified = verify_signed_card(card);
  if (!verified) return std::unexpected(verified.error());
  std::string text = book_text(verified->address);
  // The contact takes the place of a waiting request from the same address. This comes after
  // verification, so a bad card leaves the request where it was.
  state.book.pending.erase(text);
  proto::ContactRecord record = book_contact_of(card, *verified);
  state.contacts.insert_or_assign(std::move(text), record);
  return record;
}

// Derives the secret shared with a contact from input_key and both fingerprint digests. A failed
// derivation leaves the stored secret as it was.
std::expected<void, ContactError> pair_secret_for(ContactsState& state,
                                                  const proto::UserAddress& address,
                                                  const proto::Digest32& own_digest,
                                                  std::span<const std::uint8_t, 32> input_key) {
  const auto it = state.contacts.find(book_text(address));
  if (it == state.contacts.end()) return std::unexpected(ContactError::NotFound);
  const proto::Digest32& theirs = it->second.fp_digest;
  // Sorting the digests lets both sides derive the same secret. If ours begins with 0x10 and
  // theirs with 0x2f, ours is first here, and the other side, seeing the roles swapped, also puts
  // 0x10 first.
  const bool own_first = std::lexicographical_compare(own_digest.begin(), own_digest.end(),
                                                      theirs.begin(), theirs.end());
  const proto::Digest32& smaller = own_first ? own_digest : theirs;
  const proto::Digest32& larger = own_first ? theirs : own_digest;
  crypto::SecretArray<32> out;
  if (!crypto::hkdf_sha256_parts_into(
          proto::ByteView(), proto::ByteView(input_key),
          {book_bytes(kPairSecretLabel), proto::ByteView(smaller), proto::ByteView(larger)},
          out.writable())) {
    return std::unexpected(ContactError::Crypto);
  }
  it->second.pair_secret = proto::WipedArray<32>(out.view());
  return {};
}

// A validity of 0 is raised to kInviteMinValidity, and a sum past the range sticks at UINT64_MAX
// instead of wrapping into the past.
std::uint64_t invite_expiry(std::uint64_t now, std::uint64_t validity) noexcept {
  const std::uint64_t v = std::clamp(validity, kInviteMinValidity, kInviteMaxValidity);
  return now > UINT64_MAX - v ? UINT64_MAX : now + v;
}

// Stores the invite and returns a link with the same key, which the other side needs for its
// proof. expires_at is taken as given; invite_expiry is what applies the limits.
std::expected<proto::InviteLink, ContactError> create_invite(ContactsState& state,
                                                             std::uint64_t expires_at,
                                                             const proto::UserAddress& own_address,
                                                             const proto::Digest32& own_digest) {
  proto::BookInvite invite;
  invite.expires_at = expires_at;
  // Nothing is stored before this succeeds, so a failed random source leaves no invite with an
  // unset key.
  if (!crypto::random_fill(invite.key.bytes)) return std::unexpected(ContactError::Crypto);
  // The link must be built before the invite is moved into the book.
  proto::InviteLink link{own_address, own_digest, invite.key, expires_at};
  state.book.invites.push_back(std::move(invite));
  return link;
}

// A hash of the key names the invite, so a listing can show the id without giving the key away.
// revoke_invite computes it anew for each invite to find the match.
std::string invite_id(const proto::BookInvite& invite) {
  return proto::key32_to_hex(crypto::blake3_hash(proto::ByteView(invite.key.bytes)));
}

std::expected<void, ContactError> revoke_invite(ContactsState& state, std::string_view id) {
  auto& invites = state.book.invites;
  const auto gone = std::remove_if(invites.begin(), invites.end(),
                                   [&](const proto::BookInvite& i) { return invite_id(i) == id; });
  if (gone == invites.end()) return std::unexpected(ContactError::NotFound);
  for (auto it = gone; it != invites.end(); ++it) proto::wipe_bytes(it->key.bytes);
  invites.erase(gone, invites.end());
  return {};
}

// Leaves out invites that expire at or before now, though the book may still hold them until
// discard_old_invites runs.
std::vector<InviteListing> list_invites(const ContactsState& state, std::uint64_t now) {
  std::vector<InviteListing> out;
  for (const auto& invite : state.book.invites) {
    if (invite.expires_at > now) out.push_back({invite_id(invite), invite.expires_at});
  }
  std::stable_sort(out.begin(), out.end(), [](const InviteListing& a, const InviteListing& b) {
    return a.expires_at < b.expires_at;
  });
  return out;
}

std::vector<std::pair<std::string, proto::BookRequest>> list_pending(const ContactsState& state) {
  std::vector<std::pair<std::string, proto::BookRequest>> out(state.book.pending.begin(),
                                                              state.book.pending.end());
  // Oldest first; requests received at the same time keep the order of the pending container.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.received_at < b.second.received_at;
  });
  return out;
}

// The old code goes first in every case, so kPersonalCodeNone simply leaves the account without
// one.
void set_personal_code(ContactsState& state, std::span<const std::uint8_t, 16> key,
                       std::uint8_t mode) {
  state.personal_code.reset();
  if (mode == kPersonalCodeNone) return;
  state.personal_code = PersonalCode{proto::WipedArray<16>(key), mode};
}

void set_daily_limit(ContactsState& state, bool custom, std::uint32_t limit) {
  state.custom_limit = custom;
  // A custom limit can only raise the default: 0 ends up as kDefaultDailyLimit, not as a ban on
  // new senders.
  state.daily_limit = std::max(limit, kDefaultDailyLimit);
}

std::uint8_t pow_current(const ContactsState& state) noexcept {
  return state.book.pow.current == 0 ? std::uint8_t{20} : state.book.pow.current;
}

// What this device shares with the others: its own senders and the day they belong to, as a day
// number and not in seconds. Ids beyond kStrangerMaxIds are left out.
proto::StrangerValue own_stranger_value(const ContactsState& state) {
  proto::StrangerValue value;
  value.time = state.book.strangers.day;
  for (const auto& key : state.book.strangers.own) {
    if (value.ids.size() == proto::kStrangerMaxIds) break;
    (void)value.ids.push(key);
  }
  return value;
}

void put_stranger_value(ContactsState& state, const proto::Id16& device,
                        const proto::StrangerValue& value) {
  auto& others = state.book.strangers.others;
  const auto it = others.find(device);
  // A value from an earlier day cannot replace a later one. The same day does replace, since a
  // device's set grows during the day.
  if (it != others.end() && it->second.time > value.time) return;
  others.insert_or_assign(device, value);
}

// Applies one key of the sync log; no value means the key was deleted there. False means the key
// was ignored: an unknown prefix, an address or device id that does not parse, or an unusable
// value. True does not promise that the state changed.
bool apply_synced_contact_key(ContactsState& state, std::string_view key,
                              std::optional<proto::ByteView> value, const proto::Id16& own_device) {
  constexpr std::string_view kBlocked = "contacts/blocked/";
  constexpr std::string_view kDeleted = "contacts/deleted/";
  constexpr std::string_view kDisabled = "contacts/disabled/";
  constexpr std::string_view kStrangers = "contacts/strangers/";
  if (key.starts_with(kBlocked)) {
    auto text = synced_address(key.substr(kBlocked.size()));
    if (!text) return false;
    // Only the presence of a value counts, not its content. As in block_contact, blocking drops
    // the waiting request.
    if (value) {
      state.book.pending.erase(*text);
      state.book.blocked.insert(std::move(*text));
    } else {
      state.book.blocked.erase(*text);
    }
    return true;
  }
  if (key.starts_with(kDeleted)) {
    auto text = synced_address(key.substr(kDeleted.size()));
    // Deletion marks are never taken back, so a key without a value is ignored here.
    if (!text || !value || value->size() != 8) return false;
    std::uint64_t time = 0;
    // Reads the eight bytes with the highest first: six zeros, then 01 and 02, give 1 * 256 + 2 =
    // 258. A time already stored stays.
    for (const std::uint8_t b : *value) time = (time << 8) | b;
    state.book.deleted.emplace(std::move(*text), time);
    return true;
  }
  if (key.starts_with(kDisabled)) {
    auto text = synced_address(key.substr(kDisabled.size()));
    if (!text) return false;
    if (value) {
      state.book.disabled.insert(std::move(*text));
    } else {
      state.book.disabled.erase(*text);
    }
    return true;
  }
  if (key.starts_with(kStrangers)) {
    const auto device = proto::id16_from_hex(key.substr(kStrangers.size()));
    // This device's own entry is skipped: its senders are in strangers.own already, and that set
    // is the current one.
    if (!device || *device == own_device || !value) return false;
    auto decoded = proto::decode_versioned<proto::StrangerValue>(*value);
    if (!decoded) return false;
    put_stranger_value(state, *device, *decoded);
    return true;
  }
  return false;
}

}  // namespace vantrel::mail
