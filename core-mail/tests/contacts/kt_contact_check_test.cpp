// One contact's keys checked against the directory double and its key-transparency prover: the
// deleted account handed to the tombstone check, every failure counted once, an older answer
// than the stored list, the full check at equal positions, and a different key held for the user.

#include <gtest/gtest.h>

#include <memory>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/contacts/kt_contact_check.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using testing::KeyAccount;

// Runs kt_check_contact for one account, Bob, against a directory double whose prover also
// supplies the verifier's keys. SetUp registers Bob with the directory, know_bob() writes what the
// key book holds of him, and check() runs one pass and returns its tally. The book is shared
// between the test and the engine, so a test compares the tally, the entry and the callback
// counters after each pass. The counters add up over a whole test, whereas a tally starts empty
// unless one is passed in.
class KtContactCheckE2e : public testing::MailStoreTest {
 protected:
  // The order matters: the base class comes first because the engine is built on its store, and
  // the client must exist before register_bob() sends through it. Log capture starts last, so the
  // events a test counts come after the registration.
  void SetUp() override {
    MailStoreTest::SetUp();
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    client_.emplace(net::directory_client_with(dir_.base_url(), dir_.shared_clock(), o).value());
    auto key = dir_.with_kt([](vantrel::testing::KtProver& kt) {
      return net::KtKey{kt.kt_key(), kt.vrf_key()};
    });
    verifier_ = net::kt_verifier_new(std::move(key), std::nullopt);
    EngineInputs in = testing::engine_inputs(store_, dir_.shared_clock());
    // The engine gets the same object the fixture keeps, so an entry written by know_bob() is the
    // one the check reads, and its changes show in entry().
    in.contacts = contacts_;
    engine_ = *make_delivery_engine(std::move(in));
    register_bob();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override {
    rt::log::uninstall();
    MailStoreTest::TearDown();
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    // Blocks the test thread until the awaitable has finished, so the counters and the book can be
    // read right after the call.
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  net::SigningIdentity signer(std::size_t device) const {
    return net::SigningIdentity{bob_.devices[device].identity, bob_.id(device)};
  }
  // Reads bob_ at the time of the call: after rekey() a second call registers the new root key
  // under the same handle. A failed ASSERT leaves only this helper; in SetUp that also keeps the
  // test body from running, but in a test the body goes on.
  void register_bob() {
    proto::RegisterRequest request;
    request.handle = *proto::HandleText::from(bob_.handle);
    request.identity_key = bob_.root->public_key();
    request.device_list = bob_.list(1, {0});
    request.prekeys = bob_.bundle(0);
    ASSERT_TRUE(run(net::send_registration(*client_, request, signer(0)))) << dir_.last_refusal();
  }
  // Bob as the key book knows him: his key and address, the list at `version` when given.
  void know_bob(std::optional<std::uint64_t> version = std::nullopt) {
    proto::ContactKeyEntry known;
    known.address = *proto::AddressText::from(bob_.text);
    known.identity_key = bob_.root->public_key();
    known.user_digest = bob_.digest;
    // Without a version the list stays as default-constructed, so the registered list, version 1,
    // counts as new to the book.
    if (version) known.device_list = bob_.list(*version, {0});
    contacts_->keys.write_blocking()->insert_or_assign(bob_.handle, std::move(known));
  }
  // The tally is taken by value, filled through a reference and returned, so the caller's own
  // object does not change.
  KtAuditOutcome check(KtAuditOutcome tally = {}) {
    run(kt_check_contact(
        engine_, *client_, verifier_, bob_.address, tally,
        [this](const proto::UserAddress&, KtAuditOutcome& t) -> rt::awaitable<void> {
          ++tombstone_checks_;
          // The marker shows that the callback got the tally which check() returns.
          t.removed.push_back("tombstone");
          co_return;
        },
        [this](EngineHandle e) -> rt::awaitable<bool> {
          ++commits_;
          // Counts and then really commits, so a test can load the book back from the store.
          co_return co_await commit_contacts(std::move(e));
        }));
    return tally;
  }
  // at() throws when the book has no entry for Bob, so know_bob() or an earlier check must have
  // put one there.
  const proto::ContactKeyEntry& entry() { return contacts_->keys.read_blocking()->at(bob_.handle); }
  std::size_t newer_in_log_events() const {
    return capture_->named("contact_keys_newer_in_log").size();
  }

  vantrel::testing::DirectoryDouble dir_;
  KeyAccount bob_ = KeyAccount::make("bob", 2);
  std::optional<net::DirectoryClient> client_;
  std::shared_ptr<net::KtVerifier> verifier_;
  std::shared_ptr<SharedContacts> contacts_ = std::make_shared<SharedContacts>();
  EngineHandle engine_;
  std::shared_ptr<rt::log::CaptureLayer> capture_ = std::make_shared<rt::log::CaptureLayer>();
  int tombstone_checks_ = 0;
  int commits_ = 0;
  // Declared last and so destroyed first, while the engine, client and book that its tasks use
  // still exist.
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(KtContactCheckE2e, AMatchingKeyIsCheckedAndItsNewListTaken) {
  know_bob();
  const KtAuditOutcome tally = check();
  EXPECT_EQ(tally.failures, 0u);
  EXPECT_EQ(tally.checked, std::vector<std::string>{bob_.text});
  EXPECT_EQ(tally.changed, std::vector<std::string>{bob_.text});
  EXPECT_TRUE(tally.replaced.empty());
  EXPECT_EQ(entry().device_list.version, 1u);
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(newer_in_log_events(), 0u);
  // The book was committed: it loads with the taken list.
  auto loaded = run([](EngineHandle e) -> rt::awaitable<MailResult<LoadedContactBook>> {
    // The engine comes in as a parameter because a coroutine copies its parameters into its own
    // frame, while captures would stay behind in the lambda object.
    auto store = co_await e->store->lock();
    co_return load_contact_book(*store);
  }(engine_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->keys.at(bob_.handle).device_list.version, 1u);
  // Equal positions: the full check runs again and finds nothing new.
  const KtAuditOutcome again = check();
  EXPECT_EQ(again.failures, 0u);
  // An empty checked list is therefore no sign of trouble by itself; failures has to be read with
  // it.
  EXPECT_TRUE(again.checked.empty());
  EXPECT_TRUE(again.changed.empty());
}

TEST_F(KtContactCheckE2e, FailuresAreCountedOnce) {
  // The faults are bound to Bob's lookup path alone.
  const std::string path = "/v1/lookup/" + bob_.text;
  // A deleted account goes to the tombstone check alone.
  know_bob();
  dir_.set_fault(path, vantrel::testing::TestReply::with_body(
                           410, *proto::encode_versioned(proto::DirectoryErrorBody{13, {}})));
  KtAuditOutcome tally = check();
  EXPECT_EQ(tombstone_checks_, 1);
  EXPECT_EQ(tally.failures, 0u);
  EXPECT_EQ(tally.removed, std::vector<std::string>{"tombstone"});
  EXPECT_EQ(commits_, 0);
  // Another code and a status without a record: one failure each, no tombstone check.
  dir_.set_fault(path, vantrel::testing::TestReply::with_body(
                           404, *proto::encode_versioned(proto::DirectoryErrorBody{9, {}})));
  EXPECT_EQ(check().failures, 1u);
  dir_.set_fault(path, vantrel::testing::TestReply::with_body(503, {}));
  EXPECT_EQ(check().failures, 1u);
  // Still the one call from the deleted account: neither the 404 nor the 503 added to it.
  EXPECT_EQ(tombstone_checks_, 1);
  // With the 503 still in place the lookup would fail before any proof could be verified.
  dir_.clear_faults();
  // A failed verification leaves the book untouched.
  const auto before = encode_contact_key_record(bob_.handle, entry()).value();
  dir_.with_kt([](vantrel::testing::KtProver& kt) { kt.faults().wrong_value = true; });
  ASSERT_TRUE(run(net::publish_device_list(*client_, bob_.list(2, {0, 1}), signer(0))));
  EXPECT_EQ(check().failures, 1u);
  EXPECT_EQ(encode_contact_key_record(bob_.handle, entry()).value(), before);
  EXPECT_EQ(commits_, 0);
  // The count saturates.
  KtAuditOutcome full;
  full.failures = UINT32_MAX;
  // The prover's fault is still set, so this pass fails as well, and the count stays at its
  // maximum instead of wrapping to 0.
  EXPECT_EQ(check(full).failures, UINT32_MAX);
}

TEST_F(KtContactCheckE2e, AMissingEntryOrAnOlderAnswerIsAFailure) {
  KtAuditOutcome tally = check();
  EXPECT_EQ(tally.failures, 1u);
  // Unlike a failed lookup or verification, this failure still reaches the commit, and so does the
  // older answer below.
  EXPECT_EQ(commits_, 1);
  know_bob(5);  // the book holds a later list than the directory answers
  tally = check();
  EXPECT_EQ(tally.failures, 1u);
  EXPECT_TRUE(tally.checked.empty());
  // The directory answers with version 1, which is lower than 5, so the stored list is kept.
  EXPECT_EQ(entry().device_list.version, 5u);
  EXPECT_EQ(commits_, 2);
}

TEST_F(KtContactCheckE2e, ADifferentKeyWaitsForTheUser) {
  know_bob();
  ASSERT_EQ(check().checked.size(), 1u);
  // The book keeps the key from the first check while the directory now answers with another one.
  // That is reported in replaced, not as a failure.
  bob_.rekey();
  register_bob();
  const KtAuditOutcome tally = check();
  EXPECT_EQ(tally.replaced.size(), 1u);
  EXPECT_TRUE(tally.checked.empty());
  EXPECT_EQ(tally.failures, 0u);
  EXPECT_TRUE(has_pending_key_change(entry()));
  EXPECT_EQ(newer_in_log_events(), 0u);
}

}  // namespace
}  // namespace vantrel::mail
