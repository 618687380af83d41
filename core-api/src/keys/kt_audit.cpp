#include "vantrel/api/keys/kt_audit.hpp"

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/keys/tombstones.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/store/contact_book.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// A failed call of the audit itself: an answer that does not decode or check is a verification
// failure, the rest maps as every directory call does.
ErrorKind audit_call_kind(const net::DirectoryError& e) noexcept {
  if (e.kind == net::DirectoryError::Kind::BadAnswer) return ErrorKind::VerificationFailed;
  return net::directory_error_kind(e);
}

// The book's save held back until the batch of checks ends: each check notes that it needs
// one, and `flush` saves once for all of them.
struct HeldSave {
  std::shared_ptr<std::uint32_t> pending = std::make_shared<std::uint32_t>(0);
  mail::KtContactsCommit commit() const {
    return [pending = pending](mail::EngineHandle) -> rt::awaitable<bool> {
      ++*pending;
      co_return true;
    };
  }
  rt::awaitable<void> flush(const mail::EngineHandle& engine, KtAuditOutcome& outcome) const {
    if (*pending == 0) co_return;
    const std::uint32_t held = std::exchange(*pending, 0);
    if (co_await mail::commit_contacts(engine)) co_return;
    for (std::uint32_t i = 0; i < held; ++i) mail::count_kt_failure(outcome);
  }
};

rt::awaitable<void> check_each(const mail::EngineHandle& engine, const net::DirectoryClient& client,
                               const std::shared_ptr<net::KtVerifier>& verifier,
                               const std::vector<proto::UserAddress>& contacts,
                               KtAuditOutcome& outcome, const HeldSave& save) {
  for (const proto::UserAddress& contact : contacts) {
    co_await kt_check_contact(engine, client, verifier, contact, outcome, save.commit());
  }
}

}  // namespace

rt::awaitable<void> kt_check_contact(mail::EngineHandle engine, net::DirectoryClient client,
                                     std::shared_ptr<net::KtVerifier> verifier,
                                     proto::UserAddress contact, KtAuditOutcome& outcome,
                                     mail::KtContactsCommit commit) {
  net::DirectoryClient tombstone_client = client;
  if (verifier) tombstone_client = net::directory_client_set_verifier(tombstone_client, verifier);
  mail::KtTombstoneCheck tombstones = [engine, tombstone_client](
                                          const proto::UserAddress& address,
                                          KtAuditOutcome& out) -> rt::awaitable<void> {
    co_await fetch_tombstones(engine, tombstone_client, address, out);
  };
  co_await mail::kt_check_contact(std::move(engine), std::move(client), std::move(verifier),
                                  std::move(contact), outcome, std::move(tombstones),
                                  std::move(commit));
}

rt::awaitable<KindResult<void>> kt_audit(mail::EngineHandle engine, net::DirectoryClient client,
                                         std::shared_ptr<net::KtVerifier> verifier,
                                         std::vector<proto::UserAddress> contacts,
                                         std::optional<std::uint64_t>& position,
                                         KtAuditOutcome& outcome) {
  using Result = KindResult<void>;
  if (!verifier) co_return Result(std::unexpected(ErrorKind::VerificationFailed));
  client = net::directory_client_set_verifier(std::move(client), verifier);
  const HeldSave save;

  if (!position) {
    co_await check_each(engine, client, verifier, contacts, outcome, save);
    co_await save.flush(engine, outcome);
    if (!contacts.empty()) {
      // The verified lookups moved the verifier; with nothing verified the next audit starts
      // over.
      position = net::kt_verifier_position(*verifier);
      co_return Result{};
    }
    auto latest = co_await net::fetch_kt_latest(client);
    if (!latest) co_return Result(std::unexpected(audit_call_kind(latest.error())));
    if (!net::kt_verifier_advance(*verifier, latest->epoch)) {
      co_return Result(std::unexpected(ErrorKind::VerificationFailed));
    }
    position = net::kt_verifier_position(*verifier);
    co_return Result{};
  }

  const std::set<std::string> texts = [&] {
    std::set<std::string> out;
    for (const auto& c : contacts) out.insert(proto::fmt_user_address(c));
    return out;
  }();
  const std::vector<std::string> members(texts.begin(), texts.end());

  for (unsigned page = 0; page < kKtAuditMaxPages; ++page) {
    auto buckets = net::kt_changes_buckets(contacts);
    if (!buckets) co_return Result(std::unexpected(ErrorKind::CryptoFailed));
    const std::uint64_t since = *position;
    net::KtChangesRequest request{*buckets, since};
    auto changes = co_await net::kt_changes_future(client, request, verifier->key(),
                                                   net::kt_verifier_position(*verifier), members);
    if (!changes) co_return Result(std::unexpected(audit_call_kind(changes.error())));
    const std::uint64_t head = changes->epoch;
    const std::uint64_t next = changes->cursor;
    if (!net::kt_verifier_advance(*verifier, head)) {
      co_return Result(std::unexpected(ErrorKind::VerificationFailed));
    }
    for (const net::KtChangeHit& hit : changes->hits) {
      if (!texts.contains(hit.label)) continue;
      auto address = proto::parse_user_address(hit.label);
      if (!address) continue;
      if (std::holds_alternative<proto::KtTombstone>(hit.value)) {
        co_await fetch_tombstones(engine, client, *address, outcome);
      } else {
        co_await kt_check_contact(engine, client, verifier, *address, outcome, save.commit());
      }
    }
    std::uint64_t moved = since;
    if (next > since) {
      moved = next;
    } else if (since < head) {
      // The directory cannot page forward from here although the log moved on: every contact
      // once, and the position at the head.
      co_await check_each(engine, client, verifier, contacts, outcome, save);
      moved = head;
    }
    co_await save.flush(engine, outcome);
    position = moved;
    if (moved >= head) co_return Result{};
  }
  co_return Result{};
}

rt::awaitable<std::vector<proto::UserAddress>> audit_contact_list(mail::EngineHandle engine) {
  std::vector<proto::UserAddress> out;
  if (!engine || !engine->contacts) co_return out;
  auto keys = co_await engine->contacts->keys.read();
  auto state = co_await engine->contacts->state.read();
  for (const auto& [text, record] : state->contacts) {
    auto address = proto::parse_user_address(text);
    if (!address) continue;
    const auto found = keys->find(address->handle);
    if (found == keys->end() || found->second.address.view() != text) continue;
    if (state->book.deleted.contains(text)) continue;
    out.push_back(std::move(*address));
  }
  co_return out;
}

rt::awaitable<std::vector<proto::UserAddress>> audit_contact_list(Session& session) {
  if (!session.engine) co_return std::vector<proto::UserAddress>{};
  co_return co_await audit_contact_list(session.engine->engine());
}

}  // namespace vantrel::api
