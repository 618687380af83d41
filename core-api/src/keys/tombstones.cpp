/*
 * Turns the directory's evidence that a contact's account is gone into a mark in the local contact
 * book, and signs the delete statement for the user's own account. fetch_tombstones needs the
 * stored identity key first, then asks for the account's own statement, and only when the
 * directory answers not-found turns to the log's removal record. Both paths end in note_removal,
 * which writes through record_contact_removal and reports the result in the caller's outcome.
 */
#include "vantrel/api/keys/tombstones.hpp"

#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/store/contact_book.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// The identity key the book holds for the contact, copied out under the book's lock.
rt::awaitable<std::optional<proto::HybridPublicKey>> stored_identity_key(
    const mail::EngineHandle& engine, const proto::UserAddress& contact) {
  if (!engine || !engine->contacts) co_return std::nullopt;
  auto keys = co_await engine->contacts->keys.read();
  const auto found = keys->find(contact.handle);
  if (found == keys->end()) co_return std::nullopt;
  co_return found->second.identity_key;
}

// An error counts as a failure and a new mark adds the address to `removed`; a false result, where
// nothing was marked, leaves the outcome untouched.
rt::awaitable<void> note_removal(const mail::EngineHandle& engine,
                                 const proto::UserAddress& contact, std::uint64_t value,
                                 KtAuditOutcome& outcome) {
  auto recorded = co_await record_contact_removal(engine, contact, value);
  if (!recorded) {
    mail::count_kt_failure(outcome);
  } else if (*recorded) {
    outcome.removed.push_back(proto::fmt_user_address(contact));
  }
}

}  // namespace

rt::awaitable<void> fetch_tombstones(mail::EngineHandle engine, net::DirectoryClient client,
                                     proto::UserAddress contact, KtAuditOutcome& outcome) {
  auto identity_key = co_await stored_identity_key(engine, contact);
  if (!identity_key) {
    mail::count_kt_failure(outcome);
    co_return;
  }
  const std::shared_ptr<net::KtVerifier> verifier = client.verifier();
  auto answer = co_await net::fetch_tombstones(client, contact);
  if (answer) {
    // With a verifier the statement is checked with the log's proof at its position; without
    // one on the statement's signature under the stored key alone.
    auto checked =
        verifier ? net::kt_verifier_check_tombstone(*verifier, contact, *identity_key, *answer)
                 : net::check_account_tombstone(contact, *identity_key, *answer, std::nullopt);
    // With a verifier, a statement that passes must also be reported as tombstoned. A failed check
    // ends here and does not fall through to the removal path below, which is kept for a not-found
    // answer.
    if (!checked || (verifier && !checked->tombstoned)) {
      mail::count_kt_failure(outcome);
      co_return;
    }
    co_await note_removal(engine, contact, checked->statement.issued_at, outcome);
    co_return;
  }
  if (!net::directory_not_found(answer.error()) || !verifier) {
    // A removal by the operator can only be taken on the log's word.
    mail::count_kt_failure(outcome);
    co_return;
  }
  auto removal = co_await net::fetch_checked_removal(client, contact);
  // Three cases count as one failure here: the fetch failed, it held no removal, or the removal
  // does not say tombstoned.
  if (!removal || !*removal || !(*removal)->tombstoned) {
    mail::count_kt_failure(outcome);
    co_return;
  }
  co_await note_removal(engine, contact, (*removal)->statement.stamp_a, outcome);
}

rt::awaitable<KindResult<bool>> record_contact_removal(mail::EngineHandle engine,
                                                       proto::UserAddress contact,
                                                       std::uint64_t value) {
  using Result = KindResult<bool>;
  if (!engine || !engine->contacts) co_return Result(std::unexpected(ErrorKind::NotInitialized));
  bool marked = false;
  {
    // The inner block ends the write guard's life before commit_contacts is awaited, so the book
    // is not kept locked by this call during the commit.
    auto state = co_await engine->contacts->state.write();
    marked = mail::mark_contact_deleted(*state, contact, value);
  }
  // When nothing was marked there is nothing to commit, and the call returns false, not an error.
  if (marked && !co_await mail::commit_contacts(engine)) {
    co_return Result(std::unexpected(ErrorKind::StorageFailed));
  }
  co_return Result(marked);
}

// A missing identity key and a failed signature both come back as CryptoFailed. The statement
// covers the current device list version and the caller's time.
KindResult<proto::AccountDeleteStatement> account_delete_proof(const Account& account,
                                                               std::uint64_t now_secs) {
  if (!account.identity_key) return std::unexpected(ErrorKind::CryptoFailed);
  auto signed_statement =
      crypto::sign_account_delete(*account.identity_key, account.user_address,
                                  account.own_device.device_list.version, now_secs);
  if (!signed_statement) return std::unexpected(ErrorKind::CryptoFailed);
  return std::move(*signed_statement);
}

}  // namespace vantrel::api
