/*
 * Runs the directory client's registration, handle, lookup and account calls against an in-process
 * directory double and checks both ends: the result the caller gets and the requests the double
 * logged. A test builds a double first, then a client on its base URL, then in-memory accounts
 * whose start time comes from the double's clock. Client and double share that clock unless a test
 * passes another one, so signed timestamps and time buckets agree by default. The request log
 * grows over a test, so the expected counts include earlier calls unless the log was cleared in
 * between.
 */
#include "vantrel/net/registration.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "memory_account.hpp"
#include "net_fixture.hpp"
#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::net {
namespace {

using testing::DirectoryDouble;
using testing::TestReply;
using DirKind = DirectoryError::Kind;
using proto::ErrorKind;
using test::MemoryAccount;
using namespace std::chrono_literals;

using test::run;

// Builds a client for the double's base URL. A null clock selects the clock the double itself runs
// on; passing another one is how the tests put the client ahead of or behind the service. Options
// passed by a caller replace the default ones whole, so the caller must clear `deployment` itself,
// as the TLS test does.
DirectoryClient client_for(
    DirectoryDouble& d, std::shared_ptr<const proto::Clock> clock = nullptr,
    DirectoryClientOptions options = [] {
      DirectoryClientOptions o;
      o.deployment = nullptr;
      return o;
    }()) {
  auto c =
      directory_client_with(d.base_url(), clock ? clock : d.shared_clock(), std::move(options));
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Flattens the request log to "METHOD target" strings in order of arrival, so one comparison
// checks which requests were made, their order and that there were no others since the log was
// last cleared.
std::vector<std::string> targets(DirectoryDouble& d) {
  std::vector<std::string> out;
  for (const auto& r : d.server().requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Checks one successful registration from both sides: the account's own flags and stored pin, and
// the double's stored identity key, epoch and request log. The second call on the same account
// must then succeed without touching the network.
TEST(RegistrationE2e, RegistersAtDifficultyEightAndOnlyOnce) {
  DirectoryDouble::Options options;
  options.pow_difficulty = 8;
  DirectoryDouble d(options);
  const DirectoryClient client = client_for(d);
  auto account = std::make_shared<MemoryAccount>("alice", d.clock().now_unix_secs());

  auto done = run(register_account(account, client, Bytes{'h', 'i'}));
  ASSERT_TRUE(done) << proto::error_code(done.error()) << " / " << d.last_refusal();
  EXPECT_TRUE(account->registered);
  EXPECT_EQ(account->kt_calls, 1);
  auto stored = d.account(account->address_text());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->identity_key, account->identity_key().public_key());
  EXPECT_EQ(d.with_kt([](auto& kt) { return kt.epoch(); }),
            2u);  // the registration published an epoch

  // Only the registration is signed; before it the account took the (loopback) directory's
  // key-transparency key and pinned it.
  const auto log = d.server().requests();
  // An exact list, and an ASSERT, because the lines below index the log by position: 0 is the
  // configuration, 1 the key-transparency key, 2 the registration.
  ASSERT_EQ(targets(d),
            (std::vector<std::string>{"GET /v1/config", "GET /v1/kt/key", "POST /v1/register"}));
  EXPECT_FALSE(log[0].header("Authorization"));
  EXPECT_FALSE(log[1].header("Authorization"));
  EXPECT_TRUE(log[2].header("Authorization"));
  // The log only shows that an Authorization header was present; this count shows that the double
  // also verified its signature.
  EXPECT_EQ(d.verified_signatures(), 1u);
  const auto directory = account->account_directory(client);
  ASSERT_TRUE(directory->client->get().verifier());
  // Two layers are checked before the pin is read: loading may fail, and it may succeed with no
  // pin stored.
  auto pin = load_kt_pin(*directory->store);
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ((**pin).key().kt_key, d.with_kt([](auto& kt) { return kt.kt_key(); }));

  // A registered account sends nothing.
  ASSERT_TRUE(run(register_account(account, client, {})));
  // Still the three requests of the first call: the second one did not even ask for the
  // configuration.
  EXPECT_EQ(d.server().request_count(), 3u);
}

// First feeds the configuration parser fixed answers, then raises the difficulty one above the
// ceiling and checks that both proof-of-work callers, registration and reservation, give up after
// reading the configuration.
TEST(RegistrationE2e, ConfigurationAnswersAndTheDifficultyCeiling) {
  DirectoryDouble d;
  const DirectoryClient client = client_for(d);
  struct Row {
    Bytes body;
    std::optional<std::uint8_t> want;
  };
  // The body must have exactly the expected length: the bytes 0, 5 give 5, while an empty body and
  // the same two bytes with one more behind them are both BadAnswer.
  for (const Row& row : {Row{{0, 5}, 5}, Row{{}, std::nullopt}, Row{{0, 5, 0}, std::nullopt}}) {
    d.set_fault("/v1/config", TestReply::with_body(200, row.body));
    auto got = run(fetch_config(client));
    if (row.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, DirKind::BadAnswer);
    }
  }
  // The last faulty answer would otherwise still stand in for the configuration, and the
  // difficulty set next would never reach the client.
  d.clear_faults();

  // Above the search's ceiling nothing is searched: the call ends at once as server_rejected.
  d.set_pow_difficulty(crypto::kPowMaxDifficulty + 1);
  // Drops the three configuration requests made by the rows above, so that the list compared below
  // holds one request for each of the two refused calls.
  d.server().clear_log();
  auto account = std::make_shared<MemoryAccount>("bob", d.clock().now_unix_secs());
  const auto start = std::chrono::steady_clock::now();
  auto refused = run(register_account(account, client, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::ServerRejected);
  auto reservation =
      run(handle_reservation_call(client, "bob", account->identity_key().public_key()));
  ASSERT_FALSE(reservation);
  EXPECT_EQ(reservation.error(), ErrorKind::ServerRejected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(targets(d), (std::vector<std::string>{"GET /v1/config", "GET /v1/config"}));
  EXPECT_FALSE(account->registered);
}

// Aborts a registration in the middle of its proof-of-work search and checks that the search
// itself ends, not just the task that waits for it.
TEST(RegistrationE2e, AbandoningTheCallStopsItsSearch) {
  DirectoryDouble::Options options;
  options.pow_difficulty = crypto::kPowMaxDifficulty;  // a search of many seconds
  DirectoryDouble d(options);
  auto account = std::make_shared<MemoryAccount>("gina", d.clock().now_unix_secs());
  auto task = test::test_runtime().spawn("register", register_account(account, client_for(d), {}));
  // The abort has to land while the search is running; without this wait it could come before the
  // configuration answer and prove nothing about the search. The count is not tied to one client,
  // so the exact 1 and 0 expected here rely on no other search running at the same time.
  ASSERT_TRUE(test::eventually([] { return active_pow_searches() == 1; }));
  task.abort();
  // The two-second limit is well below the time a full search takes at this difficulty, so a
  // search that merely ran to its end would not pass.
  EXPECT_TRUE(test::eventually([] { return active_pow_searches() == 0; }, 2s));
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), rt::JoinError::Aborted);
  EXPECT_FALSE(account->registered);
  EXPECT_EQ(targets(d), (std::vector<std::string>{"GET /v1/config"}));
}

// Compares where each call notices a bad handle. The check call refuses it before any traffic,
// while reservation and registration have already fetched the configuration by then, which leaves
// two requests in the log.
TEST(RegistrationE2e, LongHandlesAreRefusedBeforeTheirOwnRequest) {
  DirectoryDouble d;
  const DirectoryClient client = client_for(d);
  const std::string long_handle(33, 'a');

  auto check = run(handle_check_call(client, long_handle));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), ErrorKind::InvalidHandle);
  EXPECT_EQ(d.server().request_count(), 0u);

  auto account = std::make_shared<MemoryAccount>(long_handle, d.clock().now_unix_secs());
  auto reservation =
      run(handle_reservation_call(client, long_handle, account->identity_key().public_key()));
  ASSERT_FALSE(reservation);
  EXPECT_EQ(reservation.error(), ErrorKind::InvalidHandle);
  auto registration = run(register_account(account, client, {}));
  ASSERT_FALSE(registration);
  EXPECT_EQ(registration.error(), ErrorKind::InvalidHandle);
  // Each made its proof of work (the configuration) and stopped before its own request.
  EXPECT_EQ(targets(d), (std::vector<std::string>{"GET /v1/config", "GET /v1/config"}));

  // These are refused locally too: the request count after the loop is still the 2 left by the
  // reservation and the registration above. A handle that is malformed and one that is well formed
  // but not to be had give different errors.
  for (const auto& [handle, kind] :
       std::vector<std::pair<std::string, ErrorKind>>{{"ab", ErrorKind::InvalidHandle},
                                                      {"9lives", ErrorKind::InvalidHandle},
                                                      {"admin", ErrorKind::HandleUnavailable}}) {
    auto r = run(handle_check_call(client, handle));
    ASSERT_FALSE(r) << handle;
    EXPECT_EQ(r.error(), kind) << handle;
  }
  EXPECT_EQ(d.server().request_count(), 2u);
}

// Makes registration fail at one stage after another. In each case the account must stay
// unregistered, and the request count shows how far the call got.
TEST(RegistrationE2e, RefusedOrFailedStepsLeaveTheAccountUnregistered) {
  DirectoryDouble d;
  const DirectoryClient client = client_for(d);
  const std::uint64_t now = d.clock().now_unix_secs();

  struct Row {
    std::string name;
    std::function<void(MemoryAccount&)> arrange;
    Bytes extra;
    ErrorKind want;
    unsigned requests;  // the configuration, the key-transparency key, the registration
  };
  // Read `requests` as the stage reached: 1 means the call stopped after the configuration, 2 that
  // it had the key-transparency key but could not store the pin, 3 that the registration was sent
  // and its answer was an error or was not accepted.
  const std::vector<Row> rows = {
      {"another address",
       [&](MemoryAccount&) { d.set_register_address("someone.aaaa-bbbb-cccc"); },
       {},
       ErrorKind::VerificationFailed,
       3},
      {"empty answer",
       [&](MemoryAccount&) { d.set_fault("/v1/register", TestReply::with_body(200, {})); },
       {},
       ErrorKind::VerificationFailed,
       3},
      {"rate limited",
       [&](MemoryAccount&) {
         d.set_fault("/v1/register",
                     TestReply::with_body(429, *proto::encode_versioned(
                                                   proto::DirectoryErrorBody{10, std::nullopt})));
       },
       {},
       ErrorKind::RateLimited,
       3},
      {"no bundle", [](MemoryAccount& a) { a.fail_bundle = true; }, {}, ErrorKind::CryptoFailed, 1},
      {"pin not stored",
       [](MemoryAccount& a) { a.no_store = true; },
       {},
       ErrorKind::NotInitialized,
       2},
      {"extra over 1,024 bytes", [](MemoryAccount&) {}, Bytes(1025, 'x'), ErrorKind::Internal, 1},
      {"extra not UTF-8", [](MemoryAccount&) {}, Bytes{0xff, 0xfe}, ErrorKind::Internal, 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    d.clear_faults();
    d.server().clear_log();
    // A new handle for each row, so that a handle used by an earlier row cannot change the outcome
    // of a later one.
    auto account = std::make_shared<MemoryAccount>("carol" + std::to_string(n++), now);
    row.arrange(*account);
    auto r = run(register_account(account, client, row.extra));
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.want) << row.name << ": " << proto::error_code(r.error());
    EXPECT_FALSE(account->registered) << row.name;
    EXPECT_EQ(d.server().request_count(), row.requests) << row.name;
  }
  d.clear_faults();
  auto fine = std::make_shared<MemoryAccount>("carol_ok", now);
  // The other side of the limit: 1,024 bytes are accepted where the row above with 1,025 was
  // refused. It also shows that the double still registers accounts once the faults are cleared.
  EXPECT_TRUE(run(register_account(fine, client, Bytes(1024, 'x'))));
}

// Shifts only the client's clock and leaves the double's alone. The window includes its edges: 300
// seconds either way is accepted and 301 is refused.
TEST(RegistrationE2e, SignedHeaderWindowAndTimestampZero) {
  DirectoryDouble d;
  struct Row {
    std::int64_t skew;
    bool accepted;
  };
  int n = 0;
  for (const Row& row : {Row{300, true}, Row{-300, true}, Row{301, false}, Row{-301, false}}) {
    auto clock = std::make_shared<proto::ManualClock>();
    // The sum is made in signed arithmetic so that a negative skew moves the clock back, and is
    // cast to the unsigned type of the clock afterwards.
    clock->set_unix_secs(static_cast<std::uint64_t>(
        static_cast<std::int64_t>(d.clock().now_unix_secs()) + row.skew));
    auto account =
        std::make_shared<MemoryAccount>("dave" + std::to_string(n++), d.clock().now_unix_secs());
    auto r = run(register_account(account, client_for(d, clock), {}));
    EXPECT_EQ(r.has_value(), row.accepted) << row.skew << " " << d.last_refusal();
    if (!row.accepted) {
      EXPECT_EQ(r.error(), ErrorKind::ServerRejected);
      EXPECT_EQ(d.last_refusal(), "timestamp outside the window");
    }
  }
  // Time zero is a valid timestamp: it must be signed and sent as 0, not treated as a missing
  // value.
  DirectoryDouble::Options at_zero;
  at_zero.start_unix_secs = 0;
  DirectoryDouble zero(at_zero);
  auto account = std::make_shared<MemoryAccount>("erin", 0);
  ASSERT_TRUE(run(register_account(account, client_for(zero), {})));
  // The registration is the last request of the call, so the newest log entry is the signed one.
  EXPECT_NE(zero.server().requests().back().header("Authorization")->find(", ts=0, sig="),
            std::string::npos);
}

// Follows the bucket number, the client's Unix seconds divided by 600, across a boundary, then
// checks late requests and the effect of a reservation on availability.
TEST(RegistrationE2e, HandleChecksUseTheTenMinuteBucket) {
  DirectoryDouble::Options options;
  options.pow_difficulty = 4;
  // Second 599,999 is the last of bucket 999, since 599,999 / 600 rounds down to 999; one second
  // later bucket 1000 begins.
  options.start_unix_secs = 600 * 1000 - 1;
  DirectoryDouble d(options);
  const DirectoryClient client = client_for(d);
  // Reads the bucket from the body actually sent last. A body that does not decode gives
  // UINT64_MAX, which matches none of the expected buckets and so fails the comparison.
  auto bucket_of_last = [&] {
    auto req =
        proto::decode_directory_body<proto::HandleCheckRequest>(d.server().requests().back().body);
    return req ? req->bucket : UINT64_MAX;
  };

  auto first = run(handle_check_call(client, "Frank"));
  ASSERT_TRUE(first) << d.last_refusal();
  // The answer carries the handle in lower case although "Frank" was asked for.
  EXPECT_EQ(*first, (HandleAvailability{"frank", true}));
  EXPECT_EQ(bucket_of_last(), 999u);
  d.clock().advance_millis(0);
  ASSERT_TRUE(run(handle_check_call(client, "frank")));
  EXPECT_EQ(bucket_of_last(), 999u);
  d.clock().advance_millis(1000);  // second 600,000: the next bucket
  ASSERT_TRUE(run(handle_check_call(client, "frank")));
  EXPECT_EQ(bucket_of_last(), 1000u);
  // The challenge depends on the bucket, so work done for bucket 999 does not answer the challenge
  // of bucket 1000.
  EXPECT_NE(crypto::handle_check_pow_challenge(crypto::handle_bytes("frank"), 999),
            crypto::handle_check_pow_challenge(crypto::handle_bytes("frank"), 1000));
  // A check made in a bucket's last second reaches the service in the next one and is answered;
  // one from two buckets back is refused as stale.
  const struct {
    std::uint64_t client_secs;
    bool answered;
  } late[] = {{600 * 1000 - 1, true}, {600 * 999 - 1, false}};
  // The double now stands at second 600,000, bucket 1000. The first client is at 599,999, bucket
  // 999, one behind; the second is at 599,399, bucket 998, two behind.
  for (const auto& c : late) {
    SCOPED_TRACE(c.client_secs);
    // The clock is constructed from milliseconds, hence the factor of 1000.
    auto behind = std::make_shared<proto::ManualClock>(c.client_secs * 1000);
    auto r = run(handle_check_call(client_for(d, behind), "frank"));
    EXPECT_EQ(r.has_value(), c.answered) << d.last_refusal();
    EXPECT_EQ(bucket_of_last(), c.client_secs / 600);
  }

  auto account = std::make_shared<MemoryAccount>("frank", d.clock().now_unix_secs());
  auto reserved =
      run(handle_reservation_call(client, "frank", account->identity_key().public_key()));
  ASSERT_TRUE(reserved) << d.last_refusal();
  // The call returns the moment the reservation ends, 3,600 seconds after the double's current
  // time, and not a duration.
  EXPECT_EQ(*reserved, d.clock().now_unix_secs() + 3600);
  auto taken = run(handle_check_call(client, "frank"));
  ASSERT_TRUE(taken);
  // A reservation alone makes the handle unavailable to a check; nobody has registered it here.
  EXPECT_FALSE(taken->available);
  for (const auto& r : d.server().requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
}

// The parameter chooses the transport: false for plain HTTP, true for HTTPS.
class EveryOperationE2e : public ::testing::TestWithParam<bool> {};

// Takes two accounts through the client's calls on a single client and double. The order matters:
// lookups need the registrations, the repeated and the older device list need the newer one
// published first, and alice's deletion follows the steps that sign as her or look her up.
TEST_P(EveryOperationE2e, AgainstTheDouble) {
  const bool tls = GetParam();
  testing::TestCa ca;
  DirectoryDouble::Options options;
  DirectoryClientOptions client_options;
  client_options.deployment = nullptr;
  if (tls) {
    const auto leaf = ca.issue({}, {"127.0.0.1"});
    options.tls = testing::TestTls{leaf.cert_pem, leaf.key_pem};
    client_options.trust = TlsTrust::with_test_ca(ca.root_pem());
  }
  DirectoryDouble d(options);
  const DirectoryClient client = client_for(d, nullptr, client_options);
  const std::uint64_t now = d.clock().now_unix_secs();
  auto alice = std::make_shared<MemoryAccount>("alice", now);
  auto bob = std::make_shared<MemoryAccount>("bob", now);
  ASSERT_TRUE(run(register_account(alice, client, {})));
  ASSERT_TRUE(run(register_account(bob, client, {})));
  const auto address = alice->own_user_fingerprint();

  // Lookups, unsigned and signed over exactly their path; the proof verifies against the epoch.
  for (const auto& signer : {std::optional<SigningIdentity>{}, std::optional(bob->signer())}) {
    auto lookup = run(fetch_lookup_answer(client, address, signer));
    ASSERT_TRUE(lookup) << d.last_refusal();
    EXPECT_EQ(lookup->address.str(), alice->address_text());
    // The keys come straight from the double and not from the lookup, so the proof is checked
    // against something the answer itself did not supply.
    const auto keys = d.with_kt([](auto& kt) { return kt.verifier_keys(); });
    auto value = crypto::verify_kt_lookup_live(keys, lookup->epoch, alice->address_text(),
                                               lookup->kt_proof.view());
    ASSERT_TRUE(value);
    // The proof covers a value, not the answer as a whole; this ties that value to the identity
    // key and device list the lookup returned.
    EXPECT_TRUE(
        crypto::check_kt_value(*value, lookup->identity_key.view(), lookup->device_list, {}));
  }
  EXPECT_EQ(d.server().requests().back().target, "/v1/lookup/" + alice->address_text());
  auto unknown = run(fetch_lookup_answer(
      client, *proto::parse_user_address("nobody.aaaa-bbbb-cccc"), std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(directory_not_found(unknown.error()));

  // The account's own records.
  auto bundle = alice->sign_prekey_bundle(alice->own_user_fp_digest(), now);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(run(upload_prekeys(client, *bundle, alice->signer()))) << d.last_refusal();
  auto next_list = crypto::sign_device_list(alice->keys().identity, alice->own_user_fp_digest(), 2,
                                            now, alice->device_list().devices);
  ASSERT_TRUE(next_list);
  EXPECT_TRUE(run(publish_device_list(client, *next_list, alice->signer()))) << d.last_refusal();
  // The same list again (a retry after a lost answer) changes nothing and is accepted; an older
  // one is refused.
  EXPECT_TRUE(run(publish_device_list(client, *next_list, alice->signer()))) << d.last_refusal();
  auto stale = run(publish_device_list(client, alice->device_list(), alice->signer()));
  ASSERT_FALSE(stale);
  // The refusal comes from the service; compare the organisation name below, which fails as
  // Encode.
  EXPECT_EQ(stale.error().kind, DirKind::Server);

  // Key transparency.
  auto key = run(fetch_kt_key(client));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kt_key, d.with_kt([](auto& kt) { return kt.kt_key(); }));
  // The latest epoch is checked under a verifier of that key.
  ASSERT_FALSE(run(fetch_kt_latest(client)));
  auto latest = run(
      fetch_kt_latest(directory_client_set_verifier(client, kt_verifier_new(*key, std::nullopt))));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->epoch, d.with_kt([](auto& kt) { return kt.epoch(); }));
  auto changes = run(fetch_kt_changes(client, KtChangesRequest{proto::BucketSet{}, 1}));
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->changes.size(), 2u);
  auto environment = run(fetch_environment(client));
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->kt_enabled, 1);

  // Organisation and sponsorship records pass through.
  d.set_domain("acme", "acme.example");
  auto domain = run(verify_org_domain(client, "acme", alice->identity_key().public_key()));
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->domain.str(), "acme.example");
  proto::OrgBinding offer;
  offer.mail_address = *proto::BoundedString<proto::kMailAddressMaxLen>::from("alice@acme.example");
  offer.user_address =
      *proto::BoundedString<proto::kUserAddressMaxLen>::from(alice->address_text());
  EXPECT_TRUE(run(offer_org_binding(client, "acme", offer)));
  // The offer was made without a signer; reading it back is signed by alice, whose address the
  // offer names.
  auto offers = run(fetch_binding_offers(client, alice->signer()));
  ASSERT_TRUE(offers) << d.last_refusal();
  ASSERT_EQ(offers->offers.size(), 1u);
  EXPECT_EQ(offers->offers[0], offer);
  EXPECT_TRUE(run(publish_org_binding(
      client, "acme", proto::BindingPublishRequest{offer, alice->identity_key().public_key()})));
  EXPECT_TRUE(run(revoke_org_binding(client, "acme", proto::OrgBindingRevoke{})));
  // As a path segment ".." would point the request at another target, so the name is refused as an
  // encoding error.
  auto bad_org = run(offer_org_binding(client, "..", offer));
  ASSERT_FALSE(bad_org);
  EXPECT_EQ(bad_org.error().kind, DirKind::Encode);

  proto::SponsorshipPublishRequest sponsorship;
  sponsorship.grant.user_address = offer.user_address;
  EXPECT_TRUE(run(publish_sponsorship(client, sponsorship)));
  auto sponsored = run(directory_sponsorships_call(client, address, std::nullopt));
  ASSERT_TRUE(sponsored);
  EXPECT_TRUE(sponsored->present);
  EXPECT_TRUE(run(upgrade_sponsorship(client, proto::SponsorUpgrade{})));

  // Deletion, its tombstone, and an operator removal.
  auto statement = crypto::sign_account_delete(alice->keys().identity, address, 2, now);
  ASSERT_TRUE(statement);
  auto receipt = run(send_account_deletion(client, *statement, alice->signer()));
  ASSERT_TRUE(receipt) << d.last_refusal();
  EXPECT_TRUE(crypto::verify_account_delete_receipt(key->kt_key, *receipt));
  auto tombstone = run(fetch_tombstones(client, address));
  ASSERT_TRUE(tombstone);
  // The tombstone must hold the very statement alice signed, not merely report that the account is
  // gone.
  EXPECT_EQ(tombstone->statement, *statement);
  d.publish_removal(bob->address_text());
  auto removal = run(fetch_operator_removal(client, bob->own_user_fingerprint()));
  ASSERT_TRUE(removal);
  // A successful answer may also say that there is no removal, so the inner optional is checked
  // before it is read.
  ASSERT_TRUE(removal->has_value());
  EXPECT_EQ((*removal)->removal.address.str(), bob->address_text());
  EXPECT_TRUE(crypto::verify_operator_removal(key->kt_key, (*removal)->removal));

  // One pooled connection carried every call.
  EXPECT_EQ(d.server().connections(), 1u);
}

// Names the two runs Http and Https in the test output instead of by index.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, EveryOperationE2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace vantrel::net
