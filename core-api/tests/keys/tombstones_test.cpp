// Deleted contacts against the directory double: the owner's deletion statement and the
// operator's removal, each checked, recorded once with its first value, and every refused or
// missing proof counted once. And one contact's check, which hands a deleted account over.

#include <gtest/gtest.h>

#include "keys_fixture.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"

namespace vantrel::api::keys_testing {
namespace {

class TombstonesTest : public KeysWorld {
 protected:
  KtAuditOutcome tombstones_of(const KeyAccount& a, const net::DirectoryClient& client) {
    KtAuditOutcome outcome;
    run(fetch_tombstones(engine_, client, a.address, outcome));
    return outcome;
  }
  std::optional<std::uint64_t> deleted_at(const KeyAccount& a) {
    const auto& deleted = contacts_->state.read_blocking()->book.deleted;
    const auto found = deleted.find(a.text);
    if (found == deleted.end()) return std::nullopt;
    return found->second;
  }
  // The deleted mark as the store holds it.
  std::optional<std::uint64_t> saved_deleted_at(const KeyAccount& a) {
    auto loaded =
        run([](mail::EngineHandle e) -> rt::awaitable<mail::MailResult<mail::LoadedContactBook>> {
          auto store = co_await e->store->lock();
          co_return mail::load_contact_book(*store);
        }(engine_));
    if (!loaded) return std::nullopt;
    const auto found = loaded->state.book.deleted.find(a.text);
    if (found == loaded->state.book.deleted.end()) return std::nullopt;
    return found->second;
  }
};

TEST_F(TombstonesTest, AVerifiedDeletionIsRecordedOnceWithItsTime) {
  auto& ann = add_contact("ann");
  delete_at_directory(ann, 1'700'000'123);
  for (bool with_verifier : {true, false}) {
    SCOPED_TRACE(with_verifier ? "under the log" : "on the signature alone");
    contacts_->state.write_blocking()->book.deleted.clear();
    const auto first = tombstones_of(ann, with_verifier ? client_ : make_client(false));
    EXPECT_EQ(first.failures, 0u);
    EXPECT_EQ(first.removed, std::vector<std::string>{ann.text});
    EXPECT_EQ(deleted_at(ann), 1'700'000'123u);
    EXPECT_EQ(saved_deleted_at(ann), 1'700'000'123u);
  }
  // Checked again later: the proof verifies again, the first value stays, nobody is listed.
  auto later = run(record_contact_removal(engine_, ann.address, 1'800'000'000));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  const auto again = tombstones_of(ann, client_);
  EXPECT_EQ(again.failures, 0u);
  EXPECT_TRUE(again.removed.empty());
  EXPECT_EQ(deleted_at(ann), 1'700'000'123u);
}

TEST_F(TombstonesTest, AnOperatorRemovalIsTakenOnlyUnderTheLog) {
  auto& ann = add_contact("ann");
  const std::uint64_t now = dir_.clock().now_unix_secs();
  dir_.publish_removal(ann.text);
  const auto unverified = tombstones_of(ann, make_client(false));
  EXPECT_EQ(unverified.failures, 1u);
  EXPECT_EQ(deleted_at(ann), std::nullopt);
  const auto verified = tombstones_of(ann, client_);
  EXPECT_EQ(verified.failures, 0u);
  EXPECT_EQ(verified.removed, std::vector<std::string>{ann.text});
  EXPECT_EQ(deleted_at(ann), now);
}

TEST_F(TombstonesTest, MissingOrRefusedProofsCountOneFailureAndRecordNothing) {
  auto& ann = add_contact("ann");
  auto& ben = add_contact("ben");
  auto other = KeyAccount::make("other", 1);
  auto& cid = add_contact("cid");
  delete_at_directory(ben, 1'700'000'200);
  know(ben, std::nullopt, &other);  // the book holds another key than the one that signed
  delete_at_directory(cid, 1'700'000'300);
  contacts_->keys.write_blocking()->erase(cid.handle);  // no key record to check against
  struct Case {
    const char* name;
    const KeyAccount* contact;
  };
  for (const Case c : {Case{"neither a deletion nor a removal", &ann},
                       Case{"signed by another key", &ben}, Case{"no key record", &cid}}) {
    SCOPED_TRACE(c.name);
    const auto outcome = tombstones_of(*c.contact, client_);
    EXPECT_EQ(outcome.failures, 1u);
    EXPECT_TRUE(outcome.removed.empty());
    EXPECT_EQ(deleted_at(*c.contact), std::nullopt);
  }
  // A tombstone answer that is not a record, and one from a failing server.
  delete_at_directory(ann, 1'700'000'400);
  for (unsigned status : {200u, 500u}) {
    dir_.set_fault(net::tombstone_path(ann.address),
                   vantrel::testing::TestReply::with_body(status, {0x07}));
    EXPECT_EQ(tombstones_of(ann, client_).failures, 1u);
  }
  EXPECT_EQ(deleted_at(ann), std::nullopt);
}

TEST_F(TombstonesTest, TheOwnDeletionStatementIsSignedWithTheIdentityKey) {
  auto ann = KeyAccount::make("ann", 1);
  Account account(crypto::DeviceKeySet(ann.devices[0]), new_event_channel());
  account.identity_key.emplace(*ann.root);
  account.user_address = ann.address;
  account.own_device.device_list = ann.list(3, {0});
  auto proof = account_delete_proof(account, 1'700'000'500);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->address.view(), ann.text);
  EXPECT_EQ(proof->device_list_version, 3u);
  EXPECT_EQ(proof->issued_at, 1'700'000'500u);
  EXPECT_TRUE(crypto::verify_account_delete(*proof, ann.root->public_key().view()));
  account.identity_key.reset();
  EXPECT_EQ(account_delete_proof(account, 1).error(), proto::ErrorKind::CryptoFailed);
}

class KtCheckContactTest : public KeysWorld {
 protected:
  KtAuditOutcome check(const KeyAccount& a) {
    KtAuditOutcome outcome;
    run(kt_check_contact(engine_, client_, verifier_, a.address, outcome));
    return outcome;
  }
};

TEST_F(KtCheckContactTest, OutcomesOfOneContact) {
  auto& ann = add_contact("ann");
  // Taken: the directory's list is merged into the book.
  const auto taken = check(ann);
  EXPECT_EQ(taken.checked, std::vector<std::string>{ann.text});
  EXPECT_EQ(taken.changed, std::vector<std::string>{ann.text});
  EXPECT_EQ(taken.failures, 0u);
  // The merge takes the log's list, so the stored record is not older than the log's after it.
  EXPECT_EQ(events("contact_keys_newer_in_log"), 0u);

  // No key record: one failure, no list.
  auto ben = KeyAccount::make("ben", 1);
  register_account(ben);
  const auto unknown = check(ben);
  EXPECT_EQ(unknown.failures, 1u);
  EXPECT_TRUE(unknown.checked.empty() && unknown.changed.empty() && unknown.replaced.empty());

  // The book holds a later list than the directory answers: a failure, the record untouched.
  know(ann, 5);
  const auto older = check(ann);
  EXPECT_EQ(older.failures, 1u);
  EXPECT_EQ(contacts_->keys.read_blocking()->at(ann.handle).device_list.version, 5u);
}

TEST_F(KtCheckContactTest, ANewIdentityKeyWaitsForTheUser) {
  auto& ann = add_contact("ann");
  ASSERT_EQ(check(ann).checked.size(), 1u);
  const auto before = contacts_->keys.read_blocking()->at(ann.handle);
  ann.rekey();
  register_account(ann);
  const auto replaced = check(ann);
  EXPECT_EQ(replaced.replaced, std::vector<std::string>{ann.text});
  EXPECT_TRUE(replaced.checked.empty());
  EXPECT_EQ(replaced.failures, 0u);
  const auto after = contacts_->keys.read_blocking()->at(ann.handle);
  EXPECT_TRUE(mail::has_pending_key_change(after));
  // What is sent to stays as it was until the user decides.
  EXPECT_EQ(after.identity_key, before.identity_key);
  EXPECT_EQ(after.confirmed_devices, before.confirmed_devices);
}

TEST_F(KtCheckContactTest, ADeletedAccountGoesToTheTombstoneCheck) {
  auto& ann = add_contact("ann");
  delete_at_directory(ann, 1'700'000'600);
  const auto outcome = check(ann);
  EXPECT_EQ(outcome.failures, 0u);
  EXPECT_EQ(outcome.removed, std::vector<std::string>{ann.text});
  EXPECT_EQ(requests_to(net::tombstone_path(ann.address)), 1u);
}

}  // namespace
}  // namespace vantrel::api::keys_testing
