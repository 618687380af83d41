/*
 * Gives an account's directory client a KtVerifier before account-level lookups and deletions run,
 * and keeps that verifier's key and position in one store row. Those calls first go through
 * account_kt_verifier, which reuses the client's verifier or builds one from the anchor or, on
 * loopback, from the directory's own key. It writes the pin first and only then installs the
 * verifier in account->client. A successful account lookup writes the pin again. Store and
 * directory errors leave here as ErrorKind values.
 */
#include "vantrel/net/account_directory.hpp"

#include <algorithm>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::net {
namespace {

using proto::ErrorKind;
namespace log = rt::log;

constexpr const char* kLogTarget = "vantrel::net::kt";

std::unexpected<ErrorKind> fail(ErrorKind kind) { return std::unexpected(kind); }

// Runs `f(store)` with the account's store, under its mutex when it has one.
template <class F>
KindResult<void> with_store(AccountDirectory& account, F&& f) {
  // A null store becomes NotInitialized instead of a dereference. With a store but no mutex, f
  // runs without a lock, so exclusion is then up to whoever set up the account.
  if (account.store == nullptr) return fail(ErrorKind::NotInitialized);
  if (account.store_mutex == nullptr) return f(*account.store);
  std::lock_guard lock(*account.store_mutex);
  return f(*account.store);
}

// The same, through the running session's store jobs when the account hands those in.
Task<KindResult<void>> with_store_async(std::shared_ptr<AccountDirectory> account, StoreStep step) {
  // When store_job is set it takes over the whole step, so neither the null check nor the mutex in
  // with_store applies on that path. Otherwise the step runs synchronously inside this coroutine,
  // with the mutex held until it returns.
  if (account->store_job) co_return co_await account->store_job(std::move(step));
  co_return with_store(*account, step);
}

// The four-iterator form of std::equal also compares lengths, so a value that is merely a prefix
// of the other does not match.
bool bytes_equal(proto::ByteView a, proto::ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Three kinds keep their own meaning for callers; every other store error collapses into
// StorageFailed.
ErrorKind store_error_kind(const store::StoreError& error) noexcept {
  using K = store::StoreError::Kind;
  switch (error.kind) {
    case K::WrongMasterKey:
      return ErrorKind::UnlockFailed;
    case K::SchemaTooNew:
      return ErrorKind::StoreTooNew;
    case K::InUse:
      return ErrorKind::AccountInUse;
    default:
      return ErrorKind::StorageFailed;
  }
}

// Has three outcomes: an error, a verifier, or success holding a null pointer when no pin row
// exists yet. A row that is present but undecodable, of another format or with an unusable key is
// StorageFailed, so a damaged pin is not mistaken for a first start.
KindResult<std::shared_ptr<KtVerifier>> load_kt_pin(store::Store& store) {
  auto row = store::store_get_row(store, kKtPinTable, kKtPinRow);
  if (!row) return fail(store_error_kind(row.error()));
  if (!*row) return std::shared_ptr<KtVerifier>{};
  // The payload is wiped when the row goes out of scope.
  auto pin = proto::decode_kt_pin(proto::ByteView((*row)->payload));
  if (!pin || pin->format != proto::kKtPinFormat) return fail(ErrorKind::StorageFailed);
  auto key = crypto::kt_key_from_wire(pin->key);
  if (!key) return fail(ErrorKind::StorageFailed);
  return kt_verifier_new(std::move(*key), pin->position);
}

// The anchor outranks the pin, and the pinned position survives only if both hold the same key.
// Anchor A with a pin for A returns the pinned verifier as it is; anchor B with a pin for A
// returns a new verifier for B without a position. With neither anchor nor pin the result is null.
std::shared_ptr<KtVerifier> choose_kt_verifier(const std::optional<KtKey>& anchor,
                                               std::shared_ptr<KtVerifier> pinned) {
  if (!anchor) return pinned;
  if (pinned && pinned->key() == *anchor) return pinned;
  if (pinned) VANTREL_EVENT(log::Level::Warn, kLogTarget, "kt_pin_replaced_by_deployment_anchor");
  return kt_verifier_new(*anchor, std::nullopt);
}

// Encoding happens before the transaction, so an encoding failure touches no store state. The read
// and the write share one transaction, which keeps the choice between insert and update valid
// until the write.
KindResult<void> apply_kt_pin(store::Store& store, const KtVerifier& verifier) {
  const proto::KtPin pin{proto::kKtPinFormat, crypto::kt_key_to_wire(verifier.key()),
                         kt_verifier_position(verifier)};
  auto encoded = proto::encode_kt_pin(pin);
  if (!encoded) return fail(ErrorKind::Internal);
  auto written =
      store::store_transaction(store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
        auto row = store::txn_get_row(txn, kKtPinTable, kKtPinRow);
        if (!row) return std::unexpected(row.error());
        if (!*row) {
          auto item = store::txn_create_item(txn);
          if (!item) return std::unexpected(item.error());
          return store::txn_insert_row(txn, kKtPinTable, kKtPinRow, *item, *encoded);
        }
        // An unchanged pin is left alone, so repeated saves at the same position cost a read but
        // no row update.
        if (bytes_equal(proto::ByteView((*row)->payload), *encoded)) return {};
        return store::txn_update_row(txn, kKtPinTable, kKtPinRow, *encoded);
      });
  if (!written) return fail(store_error_kind(written.error()));
  return {};
}

bool directory_is_loopback(const DirectoryClient& client) {
  auto url = proto::Url::parse(client.base());
  if (!url) return false;
  const std::string_view host = url->host_text();
  if (host == "localhost" || host == "::1") return true;
  return url->host_kind() == proto::UrlHostKind::Ipv4 && host.starts_with("127.");
}

Task<KindResult<std::shared_ptr<KtVerifier>>> account_kt_verifier(
    std::shared_ptr<AccountDirectory> account) {
  using Result = KindResult<std::shared_ptr<KtVerifier>>;
  DirectoryClient client = account->client->get();
  if (client.verifier()) co_return Result(client.verifier());

  std::optional<KtKey> key = account->anchor;
  if (!key) {
    // Without an anchor the directory's own key is trusted only in development, when the
    // directory runs on this machine: anywhere else it would vouch for itself.
    if (!directory_is_loopback(client)) {
      VANTREL_EVENT(log::Level::Warn, kLogTarget, "kt_anchor_missing");
      co_return Result(fail(ErrorKind::VerificationFailed));
    }
    auto task = fetch_kt_key(client);
    auto fetched = co_await std::move(task);
    if (!fetched) co_return Result(fail(directory_error_kind(fetched.error())));
    key = std::move(*fetched);
  }

  std::shared_ptr<KtVerifier> verifier = kt_verifier_new(std::move(*key), std::nullopt);
  auto pin_task =
      with_store_async(account, [verifier](store::Store& s) { return apply_kt_pin(s, *verifier); });
  if (auto pinned = co_await std::move(pin_task); !pinned) co_return Result(fail(pinned.error()));
  // Installed only after the pin was stored: if storing fails, account->client stays without this
  // verifier and the next call starts over. Once set, later calls return early at the top.
  account->client->set(directory_client_set_verifier(std::move(client), verifier));
  co_return Result(std::move(verifier));
}

Task<KindResult<void>> save_kt_pin(std::shared_ptr<AccountDirectory> account) {
  const std::shared_ptr<KtVerifier> verifier = account->client->get().verifier();
  // Without a verifier there is nothing to save, which counts as success.
  if (!verifier) co_return KindResult<void>{};
  auto task =
      with_store_async(account, [verifier](store::Store& s) { return apply_kt_pin(s, *verifier); });
  co_return co_await std::move(task);
}

// The verifier returned by the first step is only checked for an error. What matters is that
// account->client holds it by then, so the client must be fetched after that step and not before.
Task<KindResult<VerifiedLookup>> account_lookup_user(std::shared_ptr<AccountDirectory> account,
                                                     proto::UserAddress address) {
  using Result = KindResult<VerifiedLookup>;
  auto verifier_task = account_kt_verifier(account);
  auto verifier = co_await std::move(verifier_task);
  if (!verifier) co_return Result(fail(verifier.error()));

  std::optional<SigningIdentity> signer;
  if (account->sign_lookups) {
    // A missing signer is an error here; the lookup does not fall back to an unsigned request.
    if (!account->signer) co_return Result(fail(ErrorKind::Internal));
    signer.emplace(*account->signer);
  }
  auto lookup_task = lookup_user(account->client->get(), std::move(address), std::nullopt, signer);
  auto lookup = co_await std::move(lookup_task);
  if (!lookup) co_return Result(fail(directory_error_kind(lookup.error())));
  auto save_task = save_kt_pin(account);
  // The answer is withheld when the pin cannot be saved, so a caller never sees a lookup whose pin
  // write failed.
  if (auto saved = co_await std::move(save_task); !saved) co_return Result(fail(saved.error()));
  co_return Result(std::move(*lookup));
}

Task<KindResult<proto::AccountDeleteReceipt>> account_delete_confirmed(
    std::shared_ptr<AccountDirectory> account, proto::AccountDeleteStatement statement) {
  using Result = KindResult<proto::AccountDeleteReceipt>;
  // Checked before anything is awaited, so an account without a signer causes no network or store
  // work.
  if (!account->signer) co_return Result(fail(ErrorKind::Internal));
  auto verifier_task = account_kt_verifier(account);
  auto verifier = co_await std::move(verifier_task);
  if (!verifier) co_return Result(fail(verifier.error()));
  auto task =
      confirm_account_deletion(account->client->get(), std::move(statement), *account->signer);
  auto receipt = co_await std::move(task);
  if (!receipt) co_return Result(fail(directory_error_kind(receipt.error())));
  co_return Result(std::move(*receipt));
}

// Works on the client it is handed, without an account, so it neither installs a verifier nor
// saves a pin.
Task<KindResult<std::vector<proto::PreKeyBundle>>> lookup_for_slot(
    DirectoryClient client, proto::UserAddress address,
    proto::HybridPublicKey expected_identity_key) {
  using Result = KindResult<std::vector<proto::PreKeyBundle>>;
  auto task = lookup_user(std::move(client), std::move(address), std::nullopt, std::nullopt);
  auto lookup = co_await std::move(task);
  if (!lookup) co_return Result(fail(directory_error_kind(lookup.error())));
  // Bundles are handed out only for the identity key the caller expects. If the directory answers
  // with another key, the result is VerificationFailed and no bundles.
  if (!bytes_equal(lookup->identity_key.view(), expected_identity_key.view())) {
    co_return Result(fail(ErrorKind::VerificationFailed));
  }
  const auto& bundles = lookup->answer.prekey_bundles;
  co_return Result(std::vector<proto::PreKeyBundle>(bundles.begin(), bundles.end()));
}

}  // namespace vantrel::net
