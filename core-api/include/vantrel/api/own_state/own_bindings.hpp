#pragma once
// The organisation addresses the directory binds to the account's own user, and the own contact
// card that carries them. Only bindings that verify completely for the own identity key at the
// time asked and name the own user (handle and fingerprint) are kept; the account caches the
// last kept list for the times the directory cannot be reached.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/org_binding.hpp"

namespace vantrel::api::own_state {

// What the own card and the bindings request need of the account, copied under its lock.
struct OwnCardInputs {
  bool registered = false;
  std::shared_ptr<net::AccountDirectory> directory;
  proto::UserAddress address;
  proto::HybridPublicKey public_key;
  std::string display_name;  // empty: the card shows the handle
  std::optional<proto::Bytes> avatar;
  std::optional<std::vector<proto::OrgBinding>> cached_bindings;
};

inline constexpr std::size_t kMaxCardBindings = 8;

// The listed bindings, in order, that `verify_bound_address` accepts for `public_key` at `now`
// and that name `own` itself.
std::vector<proto::OrgBinding> keep_own_bindings(const std::vector<proto::OrgBinding>& listed,
                                                 const proto::UserAddress& own,
                                                 const proto::HybridPublicKey& public_key,
                                                 std::uint64_t now);

// Copies the account's card inputs (display name and avatar from its profile pair are left to
// the caller); not_initialized when the app session holds no account.
rt::awaitable<KindResult<OwnCardInputs>> own_card_inputs(AppSession& app);
// Replaces the account's cached bindings, when it still holds an account.
rt::awaitable<void> replace_cached_bindings(AppSession& app,
                                            std::vector<proto::OrgBinding> bindings);

// The own user looked up under the account's key-transparency verifier and its bindings kept as
// above. An unregistered account answers [] and sends nothing; a failed look-up answers its kind.
rt::awaitable<KindResult<std::vector<proto::OrgBinding>>> own_bindings_request(
    const OwnCardInputs& inputs, std::uint64_t now);
// The same for an account held by the caller: on success the account's cache is replaced
// (an unregistered account's cache is left as it is).
rt::awaitable<KindResult<std::vector<proto::OrgBinding>>> own_bindings_request(Account& account,
                                                                               std::uint64_t now);

// The signed own card: each binding verified again at `now` (failures left out, the first 8
// kept), the display name or else the handle, the avatar when set. invalid_contact_text for a
// name or address over the card's bounds; crypto_failed when signing fails; not_initialized
// without the account's identity key.
KindResult<proto::ContactCard> own_identity_card(const crypto::IdentityKey& identity,
                                                 const OwnCardInputs& inputs,
                                                 const std::vector<proto::OrgBinding>& bindings,
                                                 std::uint64_t now);

// The own card with fresh bindings: the own user looked up (the account's directory look-up with
// its user address, or, for `fetch_own_bindings_kt`, with the address derived from its identity
// key and handle), the bindings kept as above and cached on the account. A failed look-up is
// logged at debug level ("own bindings not fetched", with its code) and the cached bindings
// serve instead (none when nothing is cached); an unregistered account sends nothing and its
// card carries no bindings, its cache untouched. The display name and picture are the session's
// identity record's. Only the card's own failure is answered (see `own_identity_card`);
// not_initialized without an account or a running session. The account lock is held only to
// copy its fields and to replace the cache, never across the look-up.
rt::awaitable<KindResult<proto::ContactCard>> fetch_own_bindings(AppSession& app,
                                                                 std::uint64_t now);
rt::awaitable<KindResult<proto::ContactCard>> fetch_own_bindings_kt(AppSession& app,
                                                                    std::uint64_t now);

// The pin table as the session holds it (its stored bytes): an empty row is an empty table;
// storage_failed for bytes that do not decode.
KindResult<mail::OrgPins> decode_own_addresses(const proto::Bytes& row);

// A fetched binding that verified for the own key and user, with what the verification found.
struct OwnBoundAddress {
  crypto::BoundAddress bound;
  proto::OrgBinding binding;
};
// The domain check of the own organisation addresses: resolves each binding's domain through the
// organisation's discovery records and answers what it found, one observation per address that
// resolved (an address that does not resolve is left out; the check never fails). It runs with
// no lock held; the observations are then applied to the own-address table under its write lock.
using OwnDomainCheck = std::function<rt::awaitable<std::vector<mail::Observation>>(
    std::vector<OwnBoundAddress> kept, proto::Bytes own_key, std::uint64_t now)>;

// The organisation addresses of the own user, in address order: the bindings fetched as
// `own_bindings_request` does (its failure answered), each verified again at the session's time;
// when one verifies and a check is given, its observations are applied to the own-address table
// and the table is saved when it changed (a failed save answers its kind). Then every address of
// the table that names the own user with nothing pending for it or its domain. Without a check
// (no organisation to resolve against) the table is read as it is. not_initialized without an
// account; storage_failed for a table that does not decode.
rt::awaitable<KindResult<std::vector<std::string>>> own_org_addresses(
    std::shared_ptr<AppSession> app, OwnDomainCheck check);

}  // namespace vantrel::api::own_state
