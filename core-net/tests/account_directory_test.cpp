/*
 * Checks how an account pins a directory's KT key and verifies lookups with it, first on a bare
 * store and then against a directory double. load_kt_pin reads the stored row, choose_kt_verifier
 * weighs it against a deployment anchor and apply_kt_pin writes it back, while account_kt_verifier
 * and account_lookup_user run the whole path for an AccountDirectory. Verifiers are shared by
 * pointer, so a position raised by one lookup is seen by other holders. Many checks compare counts
 * of requests, changed rows or warnings before and after a step, to show that something did not
 * happen.
 */
#include "vantrel/net/account_directory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "kt_fixture.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::net {
namespace {

using proto::ErrorKind;
using test::KtWorld;
using test::run;
using test::TempStore;
namespace log = rt::log;

KtKey key_of(const testing::KtProver& p) { return KtKey{p.kt_key(), p.vrf_key()}; }

// SQLite counts inserted, updated and deleted rows over the life of the connection, and an update
// to identical values counts too. Only differences between two readings mean anything, and an
// equal pair proves that no row was written.
int total_changes(store::Store& s) { return sqlite3_total_changes(s.connection.handle()); }

// Reads the position back from the stored row, not from a verifier in memory. A missing row and a
// pin without a position both give nullopt, so the two expectations fail the test in the first
// case.
std::optional<std::uint64_t> pinned_position(store::Store& s) {
  auto pin = load_kt_pin(s);
  EXPECT_TRUE(pin);
  EXPECT_TRUE(pin && *pin);
  return pin && *pin ? kt_verifier_position(**pin) : std::nullopt;
}

// Captures the events of one test.
class CapturedLog {
 public:
  CapturedLog() : layer_(std::make_shared<log::CaptureLayer>()) {
    // The logger is replaced for the whole process, so the object must exist before the code under
    // test emits its warning. Counts are only meaningful for events that pass the Warn filter.
    log::replace(log::Filter::level(log::Level::Warn), {layer_});
  }
  // Uninstalling names no particular layer, so two captures must not overlap: the first to end
  // would also silence the other.
  ~CapturedLog() { log::uninstall(); }
  std::size_t count(std::string_view event) const { return layer_->named(event).size(); }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

TEST(KtPin, EncodingAndStoredRow) {
  const testing::KtProver prover;
  const proto::KtPin pin{1, prover.key_answer(), std::nullopt};
  auto bare = proto::encode_kt_pin(pin);
  ASSERT_TRUE(bare);
  // One format byte, 1984 bytes of KT key, 32 bytes of VRF key and one tag byte for the absent
  // position: 2018 bytes.
  EXPECT_EQ(bare->size(), 1u + 1984 + 32 + 1);
  EXPECT_EQ(bare->front(), 1);
  EXPECT_EQ(bare->back(), 0);
  auto with_position = proto::encode_kt_pin(proto::KtPin{1, prover.key_answer(), 300});
  ASSERT_TRUE(with_position);
  // A present position keeps the tag byte and adds a variable-length integer. At seven bits per
  // byte, 300 needs two bytes, where 127 would fit in one.
  EXPECT_EQ(with_position->size(), 1u + 1984 + 32 + 1 + 2);
  EXPECT_EQ(proto::decode_kt_pin(*with_position)->position, 300u);
  // The decoder must use up its whole input, so one surplus byte makes an otherwise good pin
  // unreadable.
  with_position->push_back(0);
  EXPECT_FALSE(proto::decode_kt_pin(*with_position));
}

TEST(KtPin, LoadChooseAndApply) {
  const testing::KtProver prover;
  const testing::KtProver other(2);
  const KtKey anchor = key_of(prover);
  TempStore s;
  CapturedLog captured;

  // No row and no anchor: nothing is verified, and nothing is written for it.
  auto none = load_kt_pin(s.get());
  ASSERT_TRUE(none);
  // Success holding a null pointer means that there is no row, which callers can tell apart from a
  // store that failed.
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(choose_kt_verifier(std::nullopt, nullptr), nullptr);
  auto fresh = choose_kt_verifier(anchor, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(kt_verifier_position(*fresh), std::nullopt);

  // A pin equal to the anchor keeps its position; applying it unchanged writes nothing.
  ASSERT_TRUE(apply_kt_pin(s.get(), *kt_verifier_new(anchor, 5)));
  auto pinned = load_kt_pin(s.get());
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(kt_verifier_position(**pinned), 5u);
  // Comparing the shared pointers shows that the very same verifier comes back, not an equal copy.
  // A copy would carry its own position and miss later advances.
  EXPECT_EQ(choose_kt_verifier(anchor, *pinned), *pinned);
  const int before = total_changes(s.get());
  ASSERT_TRUE(apply_kt_pin(s.get(), **pinned));
  EXPECT_EQ(total_changes(s.get()), before);
  // Only the verifier in memory moves from 5 to 9 here. The row still says 5 until the next
  // apply_kt_pin finds the difference and writes it.
  ASSERT_TRUE(kt_verifier_advance(**pinned, 9));
  ASSERT_TRUE(apply_kt_pin(s.get(), **pinned));
  EXPECT_GT(total_changes(s.get()), before);
  EXPECT_EQ(pinned_position(s.get()), 9u);
  EXPECT_EQ(captured.count("kt_pin_replaced_by_deployment_anchor"), 0u);

  // An anchor differing only in the VRF key replaces the pin, with the warning.
  const KtKey vrf_only{anchor.kt_key, other.vrf_key()};
  auto replaced = choose_kt_verifier(vrf_only, *pinned);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, *pinned);
  EXPECT_EQ(replaced->key(), vrf_only);
  // Position 9 was reached under the replaced key and is not carried over: the new verifier starts
  // with no position.
  EXPECT_EQ(kt_verifier_position(*replaced), std::nullopt);
  EXPECT_EQ(captured.count("kt_pin_replaced_by_deployment_anchor"), 1u);
  // Without an anchor the pin holds.
  EXPECT_EQ(choose_kt_verifier(std::nullopt, *pinned), *pinned);
}

TEST(KtPin, UnusableRowsAreStorageFailures) {
  const testing::KtProver prover;
  // Each call stores the given bytes in a new store, because the pin has one fixed row and a
  // second insert would meet the first.
  auto row_with = [&](proto::Bytes bytes) {
    TempStore s;
    auto put =
        store::store_transaction(s.get(), [&](store::StoreTxn& txn) -> store::StoreResult<void> {
          auto item = store::txn_create_item(txn);
          if (!item) return std::unexpected(item.error());
          return store::txn_insert_row(txn, kKtPinTable, kKtPinRow, *item, bytes);
        });
    // The insert itself has to succeed, so that an error returned by the lambda can only come from
    // loading the row.
    EXPECT_TRUE(put);
    return load_kt_pin(s.get());
  };
  proto::Bytes good = *proto::encode_kt_pin(proto::KtPin{1, prover.key_answer(), 4});
  ASSERT_TRUE(row_with(good));
  proto::Bytes format2 = good;
  format2[0] = 2;
  EXPECT_EQ(row_with(format2), std::unexpected(ErrorKind::StorageFailed));
  proto::Bytes bad_vrf = good;
  // Overwrites bytes 1985 to 2016, exactly the VRF key. Length, format and position stay intact,
  // so the refusal is due to the key's content and not to the layout.
  std::fill(bad_vrf.begin() + 1 + 1984, bad_vrf.begin() + 1 + 1984 + 32, 0);
  EXPECT_EQ(row_with(bad_vrf), std::unexpected(ErrorKind::StorageFailed));
  // Position 4 takes a single byte, the last one. Without it the tag still announces a position
  // that is no longer there.
  EXPECT_EQ(row_with(proto::Bytes(good.begin(), good.end() - 1)),
            std::unexpected(ErrorKind::StorageFailed));
}

// The target must match exactly, query included. The count covers the double's whole request list,
// so tests with earlier traffic compare it with a previous reading.
std::size_t count_requests(testing::DirectoryDouble& d, std::string_view target) {
  std::size_t n = 0;
  for (const auto& r : d.server().requests()) n += r.target == target ? 1 : 0;
  return n;
}

// The account keeps the raw store pointer, so the store must outlive every call made through the
// account. Passing null gives an account without a store.
std::shared_ptr<AccountDirectory> account_of(const DirectoryClient& client, store::Store* s,
                                             std::optional<KtKey> anchor) {
  auto account = std::make_shared<AccountDirectory>();
  account->client = std::make_shared<DirectoryClientSlot>(client);
  account->store = s;
  account->anchor = std::move(anchor);
  return account;
}

TEST(AccountDirectoryE2e, FirstLookupUnderTheAnchor) {
  KtWorld w;
  TempStore s;
  auto account = account_of(w.client, &s.get(), w.prover_key());
  auto lookup = run(account_lookup_user(account, w.alice->own_user_fingerprint()));
  ASSERT_TRUE(lookup) << static_cast<int>(lookup.error());
  // The anchor already supplies the key, so the directory is not asked for it.
  EXPECT_EQ(count_requests(w.d, "/v1/kt/key"), 0u);
  // The verifier is read from the account's slot, because the lookup installs it there. The client
  // held by the fixture stays without one.
  const auto verifier = account->client->get().verifier();
  ASSERT_TRUE(verifier);
  EXPECT_EQ(kt_verifier_position(*verifier), lookup->epoch);
  EXPECT_EQ(pinned_position(s.get()), lookup->epoch);

  // Again: the same epoch, nothing written.
  const int before = total_changes(s.get());
  ASSERT_TRUE(run(account_lookup_user(account, w.alice->own_user_fingerprint())));
  EXPECT_EQ(total_changes(s.get()), before);
  // Pointer equality again: the second lookup and this call reuse the installed verifier instead
  // of building another.
  EXPECT_EQ(run(account_kt_verifier(account)), verifier);

  // A directory answering from an older tree: refused, position and row unchanged.
  w.d.with_kt([](testing::KtProver& kt) { kt.faults().older_epoch = true; });
  EXPECT_EQ(run(account_lookup_user(account, w.alice->own_user_fingerprint())),
            std::unexpected(ErrorKind::VerificationFailed));
  EXPECT_EQ(kt_verifier_position(*verifier), lookup->epoch);
  EXPECT_EQ(pinned_position(s.get()), lookup->epoch);
  EXPECT_EQ(total_changes(s.get()), before);
}

TEST(AccountDirectoryE2e, WithoutAnchorOnlyALoopbackDirectoryIsTrusted) {
  KtWorld w;
  CapturedLog captured;
  {
    TempStore s;
    auto account = account_of(w.client, &s.get(), std::nullopt);
    auto verifier = run(account_kt_verifier(account));
    ASSERT_TRUE(verifier);
    // With neither anchor nor pin, the key is the one the loopback directory gave when asked.
    EXPECT_EQ((*verifier)->key(), w.prover_key());
    EXPECT_EQ(count_requests(w.d, "/v1/kt/key"), 1u);
    for (const auto& r : w.d.server().requests()) {
      if (r.target == "/v1/kt/key") {
        EXPECT_FALSE(r.header("Authorization"));
      }
    }
    auto pin = load_kt_pin(s.get());
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((**pin).key(), w.prover_key());
  }
  {
    // A key answer with a trailing byte is refused and nothing is pinned.
    TempStore s;
    // Starts from the double's real key answer, so the byte appended below is its only defect.
    auto body = *proto::encode_versioned(
        w.d.with_kt([](testing::KtProver& kt) { return kt.key_answer(); }));
    body.push_back(0);
    w.d.set_fault("/v1/kt/key", testing::TestReply::with_body(200, body));
    auto account = account_of(w.client, &s.get(), std::nullopt);
    EXPECT_EQ(run(account_kt_verifier(account)), std::unexpected(ErrorKind::VerificationFailed));
    EXPECT_FALSE(account->client->get().verifier());
    EXPECT_EQ(*load_kt_pin(s.get()), nullptr);
    w.d.clear_faults();
  }
  {
    // The same directory under a name: no key is fetched, nothing pinned.
    TempStore s;
    auto options = test::no_deployment();
    // The name resolves to the double's own address, so a connection would succeed. What makes
    // this client not loopback is the host written in the URL, not the address behind it.
    options.fixed_resolution = {{"dir.quenvale.test", "127.0.0.1"}};
    const std::string url = "http://dir.quenvale.test:" + std::to_string(w.d.server().port());
    auto named = directory_client_with(url, w.d.shared_clock(), options);
    ASSERT_TRUE(named);
    EXPECT_FALSE(directory_is_loopback(*named));
    // The blocks above already fetched the key from this double, hence a baseline instead of an
    // expected zero.
    const std::size_t key_requests = count_requests(w.d, "/v1/kt/key");
    auto account = account_of(*named, &s.get(), std::nullopt);
    EXPECT_EQ(run(account_kt_verifier(account)), std::unexpected(ErrorKind::VerificationFailed));
    EXPECT_EQ(run(account_lookup_user(account, w.alice->own_user_fingerprint())),
              std::unexpected(ErrorKind::VerificationFailed));
    EXPECT_EQ(count_requests(w.d, "/v1/kt/key"), key_requests);
    EXPECT_EQ(*load_kt_pin(s.get()), nullptr);
    // One warning for account_kt_verifier and one for account_lookup_user. The log has been
    // captured since the start of the test, so this also shows that the loopback blocks raised
    // none.
    EXPECT_EQ(captured.count("kt_anchor_missing"), 2u);
    // An existing pin still serves there.
    const auto pinned = kt_verifier_new(w.prover_key(), std::nullopt);
    // Here the pin is a verifier already installed in the client, as the store is still empty. It
    // is returned without an anchor and without a request for the key.
    account->client->set(directory_client_set_verifier(*named, pinned));
    EXPECT_EQ(run(account_kt_verifier(account)), pinned);
  }
}

TEST(AccountDirectoryE2e, AFailingStoreLeavesNoVerifierAndTheNextCallRetries) {
  KtWorld w;
  auto account = account_of(w.client, nullptr, w.prover_key());
  EXPECT_EQ(run(account_kt_verifier(account)), std::unexpected(ErrorKind::NotInitialized));
  // A verifier left in the slot after the store failed would be used by the next call with no pin
  // behind it. An empty slot makes that call go through the store again.
  EXPECT_FALSE(account->client->get().verifier());
  EXPECT_EQ(run(account_lookup_user(account, w.alice->own_user_fingerprint())),
            std::unexpected(ErrorKind::NotInitialized));
  TempStore s;
  std::mutex store_mutex;
  // The same account is given a store, so the success below shows that the earlier failure was not
  // remembered.
  account->store = &s.get();
  account->store_mutex = &store_mutex;
  auto verifier = run(account_kt_verifier(account));
  ASSERT_TRUE(verifier);
  EXPECT_EQ(account->client->get().verifier(), *verifier);
  EXPECT_TRUE(run(save_kt_pin(account)));
}

TEST(AccountDirectoryE2e, SignedAndUnsignedLookupsShareThePath) {
  KtWorld w;
  TempStore s;
  auto account = account_of(w.client, &s.get(), w.prover_key());
  ASSERT_TRUE(run(account_lookup_user(account, w.alice->own_user_fingerprint())));
  const auto unsigned_request = w.d.server().requests().back();
  EXPECT_FALSE(unsigned_request.header("Authorization"));

  account->signer.emplace(w.bob->signer());
  account->sign_lookups = true;
  // The header alone would not show that the signature is good, so the test also watches the
  // number of signatures the double has verified.
  const auto verified = w.d.verified_signatures();
  ASSERT_TRUE(run(account_lookup_user(account, w.alice->own_user_fingerprint())));
  const auto signed_request = w.d.server().requests().back();
  EXPECT_TRUE(signed_request.header("Authorization"));
  EXPECT_EQ(signed_request.target, unsigned_request.target);
  EXPECT_EQ(w.d.verified_signatures(), verified + 1);
}

TEST(AccountDirectoryE2e, LookupForSlot) {
  KtWorld w;
  const auto alice = w.alice->own_user_fingerprint();
  const auto alice_key = w.alice->identity_key().public_key();
  // The result must be the same with and without a verifier, both for the held key and for a
  // different one.
  for (const bool with_verifier : {false, true}) {
    SCOPED_TRACE(with_verifier);
    const DirectoryClient client =
        with_verifier
            ? directory_client_set_verifier(w.client, kt_verifier_new(w.prover_key(), std::nullopt))
            : w.client;
    auto bundles = run(lookup_for_slot(client, alice, alice_key));
    ASSERT_TRUE(bundles);
    ASSERT_EQ(bundles->size(), 1u);
    EXPECT_EQ(bundles->front(), w.d.account(w.alice->address_text())->prekeys.front());
    // Every check passes, but the key is not the one held.
    EXPECT_EQ(run(lookup_for_slot(client, alice, w.bob->identity_key().public_key())),
              std::unexpected(ErrorKind::VerificationFailed));
  }
  auto answer = w.answer_of(*w.alice);
  answer.prekey_bundles = {};
  w.d.set_fault("/v1/lookup/" + w.alice->address_text(),
                testing::TestReply::with_body(200, *proto::encode_versioned(answer)));
  auto empty = run(lookup_for_slot(w.client, alice, alice_key));
  ASSERT_TRUE(empty);
  // A user without prekey bundles is a successful lookup with an empty list, not an error.
  EXPECT_TRUE(empty->empty());
}

TEST(AccountDirectoryE2e, DeletionIsConfirmedOnlyByAReceiptThatChecks) {
  struct Case {
    const char* name;
    int receipt;  // 0 the double's own, 1 of another statement, 2 signed by another key
    bool confirmed;
  };
  for (const Case c : {Case{"good receipt", 0, true}, Case{"another statement", 1, false},
                       Case{"another key", 2, false}}) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps the deletion and the scripted receipt of one from reaching
    // the next.
    KtWorld w;
    TempStore s;
    auto account = account_of(w.client, &s.get(), w.prover_key());
    account->signer.emplace(w.alice->signer());
    const auto address = w.alice->own_user_fingerprint();
    const auto statement =
        *crypto::sign_account_delete(w.alice->keys().identity, address, 1, w.now);
    if (c.receipt != 0) {
      // Same identity, address and time, with only the third argument changed from 1 to 2. The
      // receipt for it is signed by the right key but covers a different statement.
      const auto other = *crypto::sign_account_delete(w.alice->keys().identity, address, 2, w.now);
      // The opposite case: the right statement, with a receipt from a prover whose keys are not
      // the anchor's.
      const testing::KtProver foreign(2);
      const auto receipt =
          c.receipt == 1 ? w.d.with_kt([&](testing::KtProver& kt) { return kt.receipt(other); })
                         : foreign.receipt(statement);
      w.d.set_fault("/v1/account/delete",
                    testing::TestReply::with_body(200, *proto::encode_versioned(receipt)));
    }
    auto receipt = run(account_delete_confirmed(account, statement));
    EXPECT_EQ(receipt.has_value(), c.confirmed);
    if (!receipt) {
      EXPECT_EQ(receipt.error(), ErrorKind::VerificationFailed);
    }
  }
}

TEST(AccountDirectoryE2e, ConcurrentLookupsOnOneVerifier) {
  KtWorld w;
  auto verifier = kt_verifier_new(w.prover_key(), std::nullopt);
  auto options = test::no_deployment();
  // The stalled lookup ends by this timeout. It must be long enough for the other user's lookup to
  // finish first, or the check that the stalled task is still running fails.
  options.timeout = Millis{1500};
  const DirectoryClient client = directory_client_set_verifier(
      *directory_client_with(w.d.base_url(), w.d.shared_clock(), options), verifier);
  const auto alice = w.alice->own_user_fingerprint();

  // A lookup stalled in the network holds no lock: the position is read and raised meanwhile.
  w.d.set_fault("/v1/lookup/" + w.bob->address_text(),
                testing::TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n",
                                              testing::TestReply::After::Stall));
  auto stalled = test::test_runtime().spawn(
      "stalled", lookup_user(client, w.bob->own_user_fingerprint(), std::nullopt, std::nullopt));
  // Waits until the request has reached the server, so that the stalled lookup is known to be in
  // progress during the next steps.
  ASSERT_TRUE(test::eventually(
      [&] { return count_requests(w.d, "/v1/lookup/" + w.bob->address_text()) == 1; }));
  ASSERT_TRUE(run(lookup_user(client, alice, std::nullopt, std::nullopt)));
  // Advancing to the current position is accepted, since only a lower one would be a step back.
  // The lookup just before has set the position, so there is a value to read.
  EXPECT_TRUE(kt_verifier_advance(*verifier, *kt_verifier_position(*verifier)));
  EXPECT_FALSE(stalled.is_finished());

  // 64 lookups while the directory publishes: each passes or is refused as older than the
  // position; the position never decreases.
  std::atomic<bool> done{false};
  std::atomic<bool> decreased{false};
  // Samples the position without pause while lookups raise it; a single reading lower than the one
  // before marks the test as failed.
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const std::uint64_t now = kt_verifier_position(*verifier).value_or(0);
      if (now < last) decreased = true;
      last = now;
    }
  });
  std::thread publisher([&] {
    for (int i = 0; i < 20; ++i) w.d.with_kt([](testing::KtProver& kt) { kt.publish(); });
  });
  std::vector<rt::TaskHandle<DirectoryResult<VerifiedLookup>>> tasks;
  for (int i = 0; i < 64; ++i)
    tasks.push_back(test::test_runtime().spawn(
        "lookup", lookup_user(client, alice, std::nullopt, std::nullopt)));
  std::uint64_t highest = 0;
  int passed = 0;
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    ASSERT_TRUE(r);
    // The outer result belongs to the task and must be good; the inner one belongs to the lookup
    // and may be a refusal.
    if (*r) {
      ++passed;
      highest = std::max(highest, *(*r)->epoch);
    } else {
      EXPECT_EQ(r->error().kind, DirectoryError::Kind::Verification);
    }
  }
  // The watcher is told to stop only after the lookups and the publisher have ended, so it covers
  // the whole span in which the position can move.
  publisher.join();
  done = true;
  watcher.join();
  EXPECT_FALSE(decreased.load());
  EXPECT_GT(passed, 0);
  // The final position is exactly the highest epoch a lookup accepted. The earlier single lookup
  // needs no separate account, because an answer older than its epoch would have been refused.
  EXPECT_EQ(kt_verifier_position(*verifier), highest);

  auto stalled_result = stalled.join_blocking();
  ASSERT_TRUE(stalled_result);
  ASSERT_FALSE(*stalled_result);
  // Running out of time is a Transport error, distinct from the Verification error of a refused
  // answer.
  EXPECT_EQ(stalled_result->error().kind, DirectoryError::Kind::Transport);
}

}  // namespace
}  // namespace vantrel::net
