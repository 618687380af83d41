/*
 * Checks one contact's keys against the directory's current answer and adds the result to a tally
 * the caller owns. The answer is turned into a key offer, the offer is checked against the contact
 * key book under write access, the book is saved through the commit callback, and only then is the
 * outcome entered in the tally. The coroutine returns nothing, so a failed lookup, check or save
 * shows up only as a counted failure.
 */
#include "vantrel/mail/contacts/kt_contact_check.hpp"

#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::mail {

namespace {

enum class KtOutcome : std::uint8_t { Unchecked, Failed, KeyReplaced, Unchanged, Merged };

}  // namespace

rt::awaitable<bool> commit_contacts(EngineHandle engine) {
  if (!engine->contacts) co_return false;
  auto saved = co_await save_contacts_from_key_book(std::move(engine));
  co_return saved.outcome.has_value();
}

// The tally is held by reference across several awaits, so it must outlive the coroutine.
rt::awaitable<void> kt_check_contact(EngineHandle engine, net::DirectoryClient client,
                                     std::shared_ptr<net::KtVerifier> verifier,
                                     proto::UserAddress address, KtAuditOutcome& tally,
                                     KtTombstoneCheck tombstone_check, KtContactsCommit commit) {
  if (verifier) client = net::directory_client_set_verifier(std::move(client), verifier);
  auto looked_up =
      co_await net::lookup_user(std::move(client), address, std::nullopt, std::nullopt);
  if (!looked_up) {
    const net::DirectoryError& e = looked_up.error();
    // A deleted account is not counted as a failure. It goes to the tombstone callback, and
    // without one the tally stays as it was.
    if (e.kind == net::DirectoryError::Kind::Server && e.server.code == kAccountDeletedCode) {
      if (tombstone_check) co_await tombstone_check(address, tally);
      co_return;
    }
    count_kt_failure(tally);
    co_return;
  }
  if (!engine->contacts) {
    count_kt_failure(tally);
    co_return;
  }
  const ContactKeyOffer offer = contact_key_offer(*looked_up, engine_now(*engine));
  const std::string text = proto::fmt_user_address(address);

  KtOutcome outcome = KtOutcome::Unchecked;
  bool changed = false;
  std::optional<KtVerdict> position;
  {
    auto keys = co_await engine->contacts->keys.write();
    ContactKeyBook& book = *keys;
    const auto found = book.find(address.handle);
    // The book is looked up by handle alone, so versions are compared only when the full address
    // matches too. With version 7 stored, an answer carrying 5 is older and is not merged, while 7
    // or 8 goes on to the check. An older answer, like a handle missing from the book, leaves the
    // outcome Unchecked, which counts as a failure.
    const bool older_answer = found != book.end() && found->second.address.view() == text &&
                              found->second.device_list.version > offer.device_list.version;
    if (found != book.end() && !older_answer) {
      const std::uint64_t before = found->second.device_list.version;
      auto checked = kt_check_contact_key(book, address, offer.identity_key.view(),
                                          offer.device_list, offer.bundles);
      if (!checked) {
        outcome = KtOutcome::Failed;
      } else if (checked->kind == KeyCheckOutcome::Kind::KeyChangePending) {
        outcome = KtOutcome::KeyReplaced;
      } else {
        outcome = checked->kind == KeyCheckOutcome::Kind::Updated ? KtOutcome::Merged
                                                                  : KtOutcome::Unchanged;
        if (offer.observation) {
          auto verdict = kt_verify_contact_record(book, address, *offer.observation);
          if (verdict) {
            position = *verdict;
          } else {
            outcome = KtOutcome::Failed;
          }
        }
      }
      // Looked up afresh because the check takes the book by reference and may have altered it, so
      // the earlier iterator is not relied on. A version going from 7 to 9, or an entry that is
      // gone, counts as changed.
      const auto again = book.find(address.handle);
      changed = again == book.end() || again->second.device_list.version != before;
    }
  }
  // The save takes the key book's read access itself, so it runs right after the write access
  // ends; nothing else of this check touches the book in between.
  if (!co_await commit(engine)) outcome = KtOutcome::Failed;

  switch (outcome) {
    case KtOutcome::Unchecked:
    case KtOutcome::Failed:
      count_kt_failure(tally);
      break;
    case KtOutcome::KeyReplaced:
      tally.replaced.push_back(text);
      break;
    case KtOutcome::Unchanged:
      break;
    case KtOutcome::Merged:
      if (changed) tally.changed.push_back(text);
      tally.checked.push_back(text);
      if (position == KtVerdict::LogNewer) {
        VANTREL_EVENT(rt::log::Level::Info, kKtCheckLogTarget, "contact_keys_newer_in_log");
      }
      break;
  }
}

}  // namespace vantrel::mail
