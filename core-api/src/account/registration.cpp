/*
 * Registers an account with the directory service and records the result. register_account_once
 * chooses a client, wraps the account in an AccountRegistrant and hands both to
 * net::register_account. The registrant exposes the account's keys and address, builds the
 * directory layer and writes the registered mark. When account_directory locks a shared store, the
 * guard stays in the registrant until mark_registered has used it.
 */
#include "vantrel/api/account/registration.hpp"

#include <utility>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"

namespace vantrel::api {

bool AccountRegistrant::is_registered() const { return account_.registered; }
std::string AccountRegistrant::handle() const { return account_.user_address.handle; }
// Dereferences without a test, so the account must have an identity key; register_account_once
// checks this before it creates a registrant.
const crypto::IdentityKey& AccountRegistrant::identity_key() const {
  return *account_.identity_key;
}
proto::DeviceId AccountRegistrant::device_id() const {
  return crypto::device_id(account_.device_keys);
}
const crypto::IdentityKey& AccountRegistrant::signing_key() const {
  return account_.device_keys.identity;
}
proto::Digest32 AccountRegistrant::own_user_fp_digest() const {
  return crypto::user_fp_digest(account_.identity_key->public_key(), account_.user_address.handle);
}
proto::UserAddress AccountRegistrant::own_user_fingerprint() const { return account_.user_address; }
std::optional<proto::PreKeyBundle> AccountRegistrant::sign_prekey_bundle(
    const proto::Digest32& user_digest, std::uint64_t now) {
  auto bundle = crypto::sign_prekey_bundle(account_.device_keys, user_digest, now);
  if (!bundle) return std::nullopt;
  return std::move(*bundle);
}
std::optional<proto::DeviceList> AccountRegistrant::signed_device_list() const {
  return account_.own_device.device_list;
}

std::shared_ptr<net::AccountDirectory> AccountRegistrant::account_directory(
    const net::DirectoryClient& client) {
  // A layer supplied by the caller is used as it is, and no store lock is taken here.
  if (layer_) return layer_;
  // The account's own client slot, so the verifier established here stays with the account;
  // the store only while the account holds it itself (the key-transparency pin is written there).
  auto layer = std::make_shared<net::AccountDirectory>();
  if (account_.directory_layer && account_.directory_layer->client) {
    layer->client = account_.directory_layer->client;
    layer->anchor = account_.directory_layer->anchor;
  } else {
    layer->client = std::make_shared<net::DirectoryClientSlot>(client);
  }
  // A store still being opened is reached through a plain pointer, which does not keep it alive;
  // the account goes on owning it.
  if (auto* pending = std::get_if<std::unique_ptr<StoreOpening>>(&account_.store_slot)) {
    if (*pending) layer->store = &(*pending)->store;
  } else if (auto* shared = std::get_if<std::shared_ptr<mail::StoreLock>>(&account_.store_slot)) {
    // A running session's store: held until the registered mark is written (a short wait for
    // the store job that may hold it).
    if (*shared) {
      store_guard_.emplace((*shared)->lock_blocking());
      // This pointer leads into the guarded store, so it may be used only while store_guard_ is
      // held.
      layer->store = &**store_guard_;
    }
  }
  return layer;
}

// Sets the flag in the row first because that row is what gets written, and puts the old value
// back if the write fails. The account's own flag changes only after the write has succeeded, so
// memory does not run ahead of the store.
KindResult<void> AccountRegistrant::mark_registered() {
  crypto::AccountIdentityRow& row = account_.identity_row;
  const bool before = row.registered;
  row.registered = true;
  const auto write = [&]() -> KindResult<void> {
    // With the guard held, the write goes straight to the locked store. The guard is dropped on
    // success and failure alike, so a later call takes the other path.
    if (store_guard_) {
      auto out = write_own_device_row(**store_guard_, row, IdentityWrite::Replace);
      store_guard_.reset();
      return out;
    }
    return with_account_store(account_, [&](store::Store& s) {
      return write_own_device_row(s, row, IdentityWrite::Replace);
    });
  };
  const KindResult<void> written = write();
  if (!written.has_value()) {
    row.registered = before;
    return written;
  }
  account_.registered = true;
  return {};
}

// Returns success at once if the account is already registered. `account` is a reference held
// across the suspension, so it must outlive the coroutine; the token and layer are held by value.
rt::awaitable<KindResult<void>> register_account_once(
    Account& account, std::string token, std::shared_ptr<net::AccountDirectory> layer) {
  if (account.registered) co_return KindResult<void>();
  if (!account.identity_key)
    co_return KindResult<void>(std::unexpected(proto::ErrorKind::Internal));
  std::optional<net::DirectoryClient> client;
  // The caller's layer comes first, then the account's own client, and a new client is made only
  // when neither exists. This has to happen before `layer` is moved into the registrant.
  if (layer && layer->client) {
    client.emplace(layer->client->get());
  } else if (account.directory_layer && account.directory_layer->client) {
    client.emplace(account.directory_layer->client->get());
  } else {
    auto made = net::directory_client_new(account.server);
    if (!made) co_return KindResult<void>(std::unexpected(net::directory_error_kind(made.error())));
    client.emplace(std::move(*made));
  }
  auto registrant = std::make_shared<AccountRegistrant>(account, std::move(layer));
  co_return co_await net::register_account(std::move(registrant), std::move(*client),
                                           proto::Bytes(token.begin(), token.end()));
}

}  // namespace vantrel::api
