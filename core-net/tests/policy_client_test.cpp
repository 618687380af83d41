/*
 * Runs the policy client over real HTTP against an in-process policy double and checks both ends:
 * what the client sent, from the double's request log, and what it made of the reply. Member calls
 * go out signed with a device credential, while administrator calls carry a statement in their
 * body and no device headers. Faults set for a path replace the double's normal reply, which is
 * how oversized, truncated and redirecting answers are produced. The organisation must be
 * registered before a member call can succeed, so the fixture does that first. The log grows
 * through a test, so request counts and the last request depend on call order.
 */
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net_fixture.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::net {
namespace {

using testing::HttpTestServer;
using testing::PolicyDouble;
using testing::TestReply;
using testing::TestRequest;
using namespace std::chrono_literals;
using PolicyKind = PolicyError::Kind;

// The receipt listing's layout without its bound, to write a list longer than the record holds.
struct UnboundedReceiptList {
  std::vector<proto::PolicyReceiptEntry> entries;
  VANTREL_FIELDS(entries)
};

// The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so they all differ and none wraps. A path that
// dropped, swapped or repeated a byte of the id would not match.
constexpr proto::Digest32 kOrg = [] {
  proto::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}();
// The same value is registered with the double and carried by the credential. A test that wants a
// refusal has to change one side, as the wrong-access test does by flipping a bit.
constexpr testing::PolicyAccess kAccess = [] {
  testing::PolicyAccess a{};
  a.fill(0x5a);
  return a;
}();

// Members are initialised in declaration order, so the double must stay above the client, whose
// initialiser asks it for its base URL. Destruction runs the other way, and the client is gone
// before the server it talks to.
struct PolicyClientE2e : ::testing::Test {
  PolicyDouble service;
  PolicyClient client = make_client(service.base_url());
  // Device id 01020304 followed by zeros, signing with fixed identity 3. The id shows up as hex in
  // the Authorization header and in the rekey path, so changing it here breaks the literals those
  // tests compare with.
  PolicyCredential credential{
      std::make_shared<const crypto::IdentityKey>(testing::fixed_identity(3)),
      proto::DeviceId{1, 2, 3, 4},
      kAccess,
  };

  void SetUp() override { service.add_org(kOrg, kAccess); }

  // Sets the deployment to null whatever the caller passed. A test about deployment rules
  // therefore has to call policy_client_with itself, as the sovereign test does. The client shares
  // the double's clock, so both sides read the same time.
  PolicyClient make_client(const std::string& base, PolicyClientOptions options = {}) {
    options.deployment = nullptr;
    auto c = policy_client_with(base, service.shared_clock(), std::move(options));
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // Fills in the statement and nothing else: no key is set and nothing is signed. The fixture's
  // double takes such statements, which lets these tests look at routing and encoding apart from
  // signature checks.
  proto::SignedAdminStatement authority(proto::PolicyAdminAction action) const {
    proto::SignedAdminStatement s;
    s.statement.org_id = kOrg;
    s.statement.signed_at = 1'700'000'000;
    s.statement.action = std::move(action);
    return s;
  }
  // The body is opaque text standing where a sealed record would be. It has to fit
  // kPublishedRecordMax, because the result of the bounded copy is dereferenced without a check.
  proto::PolicyPublication publication(proto::PolicyAdminAction action, std::string_view body) {
    proto::PolicyPublication p;
    p.authority = authority(std::move(action));
    p.published =
        *proto::BoundedBytes<proto::kPublishedRecordMax>::copy(Bytes(body.begin(), body.end()));
    return p;
  }
  // A GET through the request layer, for the answer classification.
  std::expected<Bytes, PolicyError> get(const std::string& path) {
    // Building the request and sending it are separate steps. Going through both here returns the
    // raw body, with no record decoding that could turn an accepted answer into an error of its
    // own.
    auto request = policy_request(client, "GET", path, ByteView{}, credential);
    EXPECT_TRUE(request);
    return test::run(policy_call(client, std::move(*request), 5s));
  }
};

TEST_F(PolicyClientE2e, SignedGetCarriesTheThreeHeadersAndPassesTheServiceCheck) {
  // Version 4 is newer than the 3 the client says it holds, so the double answers with the bundle
  // and not with the current position.
  service.publish_bundle(kOrg, 4, Bytes{0, 1, 2});
  auto reply = test::run(fetch_policy_bundle(client, kOrg, 3, 0, credential));
  ASSERT_TRUE(reply) << service.last_refusal();
  const auto* bundle = std::get_if<proto::PolicyFetchBundle>(&reply->value);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->token.bytes(), (Bytes{0, 1, 2}));
  EXPECT_EQ(service.verified_signatures(), 1u);

  // The log is kept in a local because r below refers into it.
  const auto logged = service.server().requests();
  ASSERT_EQ(logged.size(), 1u);
  const TestRequest& r = logged.front();
  EXPECT_EQ(r.method, "GET");
  // A wait of 0 leaves the wait parameter out of the query altogether.
  EXPECT_EQ(r.target, proto::policy_path(kOrg) + "?since=3");
  EXPECT_TRUE(r.header("Authorization")->starts_with("Vantrel device=01020304"));
  // Unpadded base64url of 1984 bytes: 661 groups of three give 2644 characters, and the one byte
  // left over gives 2 more.
  EXPECT_EQ(r.header("vantrel-device-key")->size(), 2646u);
  // The 32 access bytes encode to 43 characters without padding: ten groups of three give 40, and
  // the last two bytes give 3.
  EXPECT_EQ(r.header("vantrel-policy-access")->size(), 43u);
  EXPECT_EQ(*r.header("vantrel-policy-access"), proto::base64url_encode(kAccess));
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("User-Agent"), "vantrel-client");
}

TEST_F(PolicyClientE2e, ServiceRefusesForeignKeysAndWrongAccess) {
  service.publish_bundle(kOrg, 1, Bytes{9});
  // The device-key header names another key than the one that signed.
  auto request =
      policy_request(client, "GET", proto::policy_path(kOrg) + "?since=0", ByteView{}, credential);
  ASSERT_TRUE(request);
  // The header is swapped after policy_request has signed with identity 3, so the signature stays
  // as it was and just the announced key, that of identity 4, no longer belongs to it.
  for (auto& h : request->headers) {
    if (h.name == kDeviceKeyHeader) {
      h.value = proto::base64url_encode(
          crypto::hybrid_public_key_to_bytes(testing::fixed_identity(4).public_key()));
    }
  }
  auto foreign = test::run(policy_call(client, std::move(*request), 5s));
  EXPECT_EQ(foreign.error(), PolicyError::server(4));

  PolicyCredential wrong = credential;
  // One flipped bit in the access value, with key and device id unchanged. The refusal code is 6
  // here against 4 for the foreign key, so the two causes stay distinguishable.
  wrong.policy_access[0] ^= 1;
  auto denied = test::run(fetch_policy_bundle(client, kOrg, 0, 0, wrong));
  EXPECT_EQ(denied.error(), PolicyError::server(6));
  EXPECT_EQ(policy_service_error_code(denied.error()), proto::ErrorKind::ServerRejected);
}

TEST(PolicyBundleQuery, WaitIsCappedAndSetsTheLimit) {
  struct Case {
    std::uint64_t since;
    std::uint32_t wait;
    const char* query;
    Millis limit;
  };
  // The time limit is 20 s plus the capped wait, so the client outlasts the period the service may
  // hold the request. A wait of 45 is cut to 30 and gives 50 s; a wait of 1 gives 21 s.
  for (const Case& c : {Case{7, 0, "since=7", 20s}, Case{7, 45, "since=7&wait=30", 50s},
                        Case{0, 30, "since=0&wait=30", 50s}, Case{1, 1, "since=1&wait=1", 21s}}) {
    auto [query, limit] = policy_bundle_query(c.since, c.wait);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(limit, c.limit);
  }
}

TEST_F(PolicyClientE2e, LongPollReturnsWhenABundleIsPublished) {
  service.publish_bundle(kOrg, 5, Bytes{1});
  // The poll blocks its thread, so it runs on another one while this thread publishes. If an
  // assertion below leaves the test early, the future's destructor still waits for the poll to
  // finish.
  auto held = std::async(std::launch::async, [&] {
    return test::run(fetch_policy_bundle(client, kOrg, 5, 45, credential));
  });
  // Publishing before the request has arrived would let it be answered at once, and the test would
  // pass without a poll ever being held.
  ASSERT_TRUE(test::eventually([&] { return service.server().request_count() == 1; }));
  EXPECT_EQ(service.server().requests().front().target,
            proto::policy_path(kOrg) + "?since=5&wait=30");
  // Still pending after 200 ms: version 5 is published and the client asked for something newer
  // than 5, so the request is being held.
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  const auto started = std::chrono::steady_clock::now();
  service.publish_bundle(kOrg, 6, Bytes{2, 2});
  auto reply = held.get();
  // The wait sent was 30 s, so an answer within 5 s comes from the new bundle and not from the
  // wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<proto::PolicyFetchBundle>(reply->value).token.bytes(), (Bytes{2, 2}));

  // Nothing newer: the current version once the wait is over.
  auto current = test::run(fetch_policy_bundle(client, kOrg, 6, 1, credential));
  ASSERT_TRUE(current);
  // The client already holds 6 and nothing is published during the one second, so the answer is a
  // position without a token.
  EXPECT_EQ(std::get<proto::PolicyFetchCurrent>(current->value).position, 6u);
}

TEST_F(PolicyClientE2e, AnswerSizeLimit) {
  const std::string path = proto::policy_anchor_path(kOrg);
  // Parentheses matter here: this is kPolicyAnswerMax bytes of value 7, whereas braces would make
  // a list of two bytes. The limit is inclusive, so this size passes and one byte more does not.
  service.set_fault(path, TestReply::with_body(200, Bytes(kPolicyAnswerMax, 7)));
  auto at_cap = get(path);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kPolicyAnswerMax);

  service.set_fault(path, TestReply::with_body(200, Bytes(kPolicyAnswerMax + 1, 7)));
  EXPECT_EQ(get(path).error(), PolicyError::of(PolicyKind::BadAnswer));
  // Declared and never sent: refused on the head alone.
  service.set_fault(path, TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 590081\r\n\r\n",
                                               TestReply::After::Stall));
  // The stalled connection sends no body, so BadAnswer shows that the declared length decided it.
  // The kind is the same as for a body that really arrived too long.
  EXPECT_EQ(get(path).error(), PolicyError::of(PolicyKind::BadAnswer));
  // Chunked past the cap.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Ten chunks of hex 10000, which is 65,536 bytes, make 655,360 in all. No length is declared, so
  // the client has to count what it receives to notice the excess.
  for (int i = 0; i < 10; ++i) chunked += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  service.set_fault(path, TestReply::raw_bytes(chunked, TestReply::After::Close));
  EXPECT_EQ(get(path).error(), PolicyError::of(PolicyKind::BadAnswer));
}

// The receipt listing holds an entry per reporting device: 300 of them are far past the other
// answers' bound, and the listing is bounded by its 20,000 entries instead.
TEST_F(PolicyClientE2e, ReceiptListingIsBoundedByItsEntries) {
  // The device number is written big-endian into the first two id bytes, giving 300 distinct ids.
  // One byte would wrap at 256 and the later receipts would reuse earlier ids. The last device,
  // 299, becomes 1 and 43.
  for (std::uint16_t device = 0; device < 300; ++device) {
    PolicyCredential member = credential;
    member.device_id[0] = static_cast<std::uint8_t>(device >> 8);
    member.device_id[1] = static_cast<std::uint8_t>(device);
    proto::PolicyReceiptUpload receipt;
    receipt.version = 3;
    ASSERT_TRUE(test::run(send_policy_receipt(client, kOrg, receipt, member)))
        << device << " " << service.last_refusal();
  }
  const auto read = authority(proto::ComplianceRead{});
  auto listed = test::run(list_policy_receipts(client, read));
  ASSERT_TRUE(listed) << service.last_refusal();
  EXPECT_EQ(listed->entries.size(), 300u);
  EXPECT_EQ(listed->entries.items().back().device_id[1], 299 % 256);
  // Shows that the listing just accepted is larger than the other answers may be. Without this
  // check, a listing that happened to fit the smaller bound would prove nothing.
  EXPECT_GT(proto::encode_versioned(*listed)->size(), kPolicyAnswerMax);

  // 20,000 entries of the longest form fill the bound exactly. A longer list is refused, by its
  // count when its entries are short enough to fit and by the bound when they are not.
  const std::string path = proto::policy_path(kOrg) + "/receipts/list";
  proto::PolicyReceiptEntry longest = listed->entries.items().front();
  // The largest values give the integers their longest encoding, so repeating this entry yields
  // the largest list the record can hold.
  longest.version = longest.stamp = UINT64_MAX;
  proto::PolicyReceiptList full;
  full.entries = decltype(full.entries)::from(std::vector(kReceiptListEntries, longest)).value();
  auto at_bound = proto::encode_versioned(full);
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->size(), kReceiptListAnswerMax);
  service.set_fault(path, TestReply::with_body(200, std::move(*at_bound)));
  auto read_full = test::run(list_policy_receipts(client, read));
  ASSERT_TRUE(read_full);
  EXPECT_EQ(read_full->entries.size(), kReceiptListEntries);

  // One entry over the limit, built from the short entry with version 3. PolicyReceiptList could
  // not hold it, hence the unbounded struct.
  const UnboundedReceiptList over{
      std::vector(kReceiptListEntries + 1, listed->entries.items().front())};
  // The first body is refused by its entry count and the second, one byte over the bound, by its
  // size. Both end as the same error.
  for (Bytes body : {*proto::encode_versioned(over), Bytes(kReceiptListAnswerMax + 1, 0)}) {
    service.set_fault(path, TestReply::with_body(200, std::move(body)));
    auto refused = test::run(list_policy_receipts(client, read));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PolicyError::of(PolicyKind::BadAnswer));
  }
  // An error answer is read as the service's record only within the other answers' bound.
  Bytes long_refusal = testing::policy_error_reply(500, 1).body;
  // The body starts with a valid error record and is padded past the smaller bound. The result is
  // BadAnswer, neither server(1) nor http_status(500), although the size would be fine for a
  // successful listing.
  long_refusal.resize(kPolicyAnswerMax + 1);
  service.set_fault(path, TestReply::with_body(500, std::move(long_refusal)));
  auto refused = test::run(list_policy_receipts(client, read));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PolicyError::of(PolicyKind::BadAnswer));
}

TEST_F(PolicyClientE2e, ErrorAnswersAndTheirKinds) {
  const std::string path = proto::org_directory_path(kOrg);
  struct Case {
    TestReply reply;
    PolicyError error;
  };
  // The first two bytes alone would be read as service error 2. The extra byte stops the body from
  // being a whole record, so the client falls back to the HTTP status.
  Bytes record_plus_byte{0, 2, 0};
  const Case cases[] = {
      {testing::policy_error_reply(404, 2), PolicyError::server(2)},
      {testing::policy_error_reply(409, 3), PolicyError::server(3)},
      {testing::policy_error_reply(429, 5), PolicyError::server(5)},
      {testing::policy_error_reply(400, 0), PolicyError::server(0)},
      {testing::policy_error_reply(400, 6), PolicyError::server(6)},
      {TestReply::with_body(404, {}), PolicyError::http_status(404)},
      {TestReply::with_body(404, record_plus_byte), PolicyError::http_status(404)},
      {TestReply::with_body(500, Bytes{0, 7}), PolicyError::http_status(500)},
      {TestReply::with_body(200, {}), PolicyError::of(PolicyKind::BadAnswer)},
      {TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab",
                            TestReply::After::Close),
       PolicyError::of(PolicyKind::Transport)},
  };
  // Setting a fault again for the same path replaces the one before it, so one fixture serves the
  // whole table. A non-200 answer counts as a service error when its body is a known record, and
  // otherwise keeps its HTTP status. A body cut short is Transport, since the answer never fully
  // arrived.
  for (const Case& c : cases) {
    service.set_fault(path, c.reply);
    auto r = test::run(fetch_org_directory(client, kOrg, credential));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << policy_error_name(c.error.kind) << " " << c.error.status;
  }

  struct KindCase {
    PolicyError error;
    proto::ErrorKind service, directory;
    // The low byte is the kind and the high byte the service's code. Service error 5 gives 5 * 256
    // + 1 = 0x0501. An HTTP status is not carried in it: 404 gives plain 0x0002.
    std::uint16_t code16;
  };
  using proto::ErrorKind;
  // The two mappings part on service error 3 alone among these rows: the directory reports
  // SyncStale where the policy service reports ServerRejected.
  for (const KindCase& c : {
           KindCase{PolicyError::of(PolicyKind::Transport), ErrorKind::ServerUnreachable,
                    ErrorKind::ServerUnreachable, 0x0000},
           KindCase{PolicyError::server(2), ErrorKind::NotFound, ErrorKind::NotFound, 0x0201},
           KindCase{PolicyError::server(3), ErrorKind::ServerRejected, ErrorKind::SyncStale,
                    0x0301},
           KindCase{PolicyError::server(5), ErrorKind::RateLimited, ErrorKind::RateLimited, 0x0501},
           KindCase{PolicyError::server(6), ErrorKind::ServerRejected, ErrorKind::ServerRejected,
                    0x0601},
           KindCase{PolicyError::http_status(404), ErrorKind::ServerRejected,
                    ErrorKind::ServerRejected, 0x0002},
           KindCase{PolicyError::of(PolicyKind::BadAnswer), ErrorKind::ServerRejected,
                    ErrorKind::ServerRejected, 0x0003},
           KindCase{PolicyError::of(PolicyKind::Encode), ErrorKind::Internal, ErrorKind::Internal,
                    0x0004},
       }) {
    EXPECT_EQ(policy_service_error_code(c.error), c.service);
    EXPECT_EQ(org_directory_error_code(c.error), c.directory);
    EXPECT_EQ(c.error.code16(), c.code16);
  }
}

TEST_F(PolicyClientE2e, EmptySuccessIsEnoughForCallsThatReadNothing) {
  proto::PolicyReceiptUpload receipt;
  receipt.version = 9;
  auto posted = test::run(send_policy_receipt(client, kOrg, receipt, credential));
  ASSERT_TRUE(posted) << service.last_refusal();
  ASSERT_EQ(service.receipts(kOrg).size(), 1u);
  EXPECT_EQ(service.receipts(kOrg)[0].device_id, credential.device_id);
  EXPECT_EQ(service.receipts(kOrg)[0].version, 9u);
  // Taken as a copy, so it stays usable whatever is added to the log later.
  const TestRequest post = service.server().requests().back();
  EXPECT_EQ(post.header("Content-Type"), "application/x-vantrel+postcard");
  EXPECT_EQ(post.target, proto::policy_path(kOrg) + "/receipts");

  // The same empty success is a failure for these two calls, because their callers expect a record
  // and an empty body does not decode to one.
  for (const std::string& path : {proto::policy_anchor_path(kOrg), proto::org_directory_path(kOrg)})
    service.set_fault(path, TestReply::with_body(204, {}));
  EXPECT_EQ(test::run(fetch_policy_anchor(client, kOrg, credential)).error(),
            PolicyError::of(PolicyKind::BadAnswer));
  EXPECT_EQ(test::run(fetch_org_directory(client, kOrg, credential)).error(),
            PolicyError::of(PolicyKind::BadAnswer));
}

TEST_F(PolicyClientE2e, PublicationsAreUnsignedAndAddressedByTheirRecord) {
  // The bundle is published under the access the members hold, so a rotation published after it
  // still leaves it readable to them.
  auto bundle = publication(
      proto::PublishBundle{
          8, {}, crypto::blake3_hash(ByteView(kAccess.data(), kAccess.size())), {}},
      "sealed bundle");
  ASSERT_TRUE(test::run(publish_policy_bundle(client, bundle)));
  auto anchor = publication(proto::PublishAnchor{1, {}, {}}, "sealed anchor");
  ASSERT_TRUE(test::run(publish_policy_anchor(client, anchor)));
  auto directory = publication(proto::PublishDirectory{2, {}, {}}, "sealed directory");
  ASSERT_TRUE(test::run(publish_org_directory(client, directory)));
  // A rotation is a record of its own, with one slot per device beside the rotation bytes, so the
  // publication helper above cannot build it.
  proto::RotationPublication rekey;
  rekey.authority = authority(proto::PublishRotation{3, {}, {}, {}});
  rekey.rotation = *proto::BoundedBytes<proto::kRekeyRecordMax>::copy(Bytes{4, 4});
  proto::DeviceSlot slot;
  slot.device_id = credential.device_id;
  slot.slot = *proto::BoundedBytes<proto::kDeviceSlotMax>::copy(Bytes{5});
  rekey.slots = *decltype(rekey.slots)::from({slot});
  ASSERT_TRUE(test::run(publish_rekey(client, rekey)));

  // This loop has to come before the member fetches below. Those are signed GET requests and would
  // fail each of these checks once they are in the log.
  for (const TestRequest& r : service.server().requests()) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_FALSE(r.header("Authorization")) << r.target;
    EXPECT_FALSE(r.header("vantrel-device-key")) << r.target;
    EXPECT_EQ(r.header("Content-Type"), "application/x-vantrel+postcard");
  }
  EXPECT_EQ(service.publication(proto::policy_path(kOrg)), bundle);
  EXPECT_EQ(service.publication(proto::policy_anchor_path(kOrg)), anchor);
  EXPECT_EQ(service.publication(proto::org_directory_path(kOrg)), directory);
  EXPECT_EQ(service.rotation(kOrg), rekey);

  // What members read back.
  auto fetched = test::run(fetch_policy_bundle(client, kOrg, 0, 0, credential));
  ASSERT_TRUE(fetched);
  // The length of the text "sealed bundle". The anchor text is also 13 characters long and the
  // directory text 16.
  EXPECT_EQ(std::get<proto::PolicyFetchBundle>(fetched->value).token.view().size(), 13u);
  auto read_anchor = test::run(fetch_policy_anchor(client, kOrg, credential));
  ASSERT_TRUE(read_anchor);
  EXPECT_EQ(read_anchor->sealed.view().size(), 13u);
  auto read_directory = test::run(fetch_org_directory(client, kOrg, credential));
  ASSERT_TRUE(read_directory);
  EXPECT_EQ(read_directory->sealed.view().size(), 16u);
  auto read_rekey = test::run(fetch_rekey(client, kOrg, credential.device_id, credential));
  ASSERT_TRUE(read_rekey) << service.last_refusal();
  // The member gets back the slot published for its own device id, which is the last path segment:
  // 16 bytes as 32 hex digits. An id without a slot, as below, is answered with service error 2.
  EXPECT_EQ(read_rekey->slot.bytes(), Bytes{5});
  EXPECT_EQ(service.server().requests().back().target,
            proto::policy_rekey_path(kOrg) + "/01020304000000000000000000000000");
  auto missing = test::run(fetch_rekey(client, kOrg, proto::Id16{9}, credential));
  EXPECT_EQ(missing.error(), PolicyError::server(2));

  // The receipt listing: unsigned, with the compliance statement.
  proto::PolicyReceiptUpload receipt;
  receipt.version = 8;
  ASSERT_TRUE(test::run(send_policy_receipt(client, kOrg, receipt, credential)));
  auto listed = test::run(list_policy_receipts(client, authority(proto::ComplianceRead{})));
  ASSERT_TRUE(listed) << service.last_refusal();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].version, 8u);
  EXPECT_EQ(service.server().requests().back().target, proto::policy_path(kOrg) + "/receipts/list");
}

TEST_F(PolicyClientE2e, RedirectsAreFollowedTenTimesAndNeverCarryCredentialsAway) {
  service.publish_bundle(kOrg, 1, Bytes{1});
  const std::string path = proto::policy_path(kOrg);
  // Ten hops is the last count that still reaches the service; with eleven the client gives up and
  // reports Transport.
  service.set_redirects(path, 10);
  auto followed = test::run(fetch_policy_bundle(client, kOrg, 0, 0, credential));
  EXPECT_TRUE(followed) << service.last_refusal();
  service.set_redirects(path, 11);
  auto returned = test::run(fetch_policy_bundle(client, kOrg, 0, 0, credential));
  EXPECT_EQ(returned.error(), PolicyError::of(PolicyKind::Transport));  // the service unreached

  // A signed request is not sent on to another origin.
  HttpTestServer elsewhere([](const TestRequest&) { return TestReply::with_body(200, {}); });
  service.clear_faults();
  service.set_fault(path, TestReply::redirect(307, elsewhere.base_url() + path));
  auto hop = test::run(fetch_policy_bundle(client, kOrg, 0, 0, credential));
  EXPECT_EQ(hop.error(), PolicyError::of(PolicyKind::Transport));
  // The error alone could also come from a hop that was made and then failed. The other server's
  // count of zero shows that the signed headers did not leave the first origin.
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // Nor from https to plain http, even on the same host.
  testing::TestCa ca;
  // The certificate is issued for the loopback address because the base URL names an address and
  // not a host.
  const auto leaf = ca.issue({}, {"127.0.0.1"});
  PolicyDouble secure(PolicyDouble::Options{testing::TestTls{leaf.cert_pem, leaf.key_pem}});
  secure.add_org(kOrg, kAccess);
  PolicyClientOptions options;
  options.trust = TlsTrust::with_test_ca(ca.root_pem());
  PolicyClient tls_client = make_client(secure.base_url(), options);
  secure.set_fault(path, TestReply::redirect(302, service.base_url() + path));
  service.clear_faults();
  // The plain server has already answered requests in this test, so the check compares with this
  // count and not with zero.
  const auto before = service.server().request_count();
  auto downgrade = test::run(fetch_policy_bundle(tls_client, kOrg, 0, 0, credential));
  EXPECT_EQ(downgrade.error(), PolicyError::of(PolicyKind::Transport));
  EXPECT_EQ(service.server().request_count(), before);
  secure.clear_faults();
  secure.publish_bundle(kOrg, 1, Bytes{1});
  // The same TLS client succeeds once the redirect is gone, so the failure above was the refused
  // downgrade and not a certificate or setup problem.
  EXPECT_TRUE(test::run(fetch_policy_bundle(tls_client, kOrg, 0, 0, credential)));
}

TEST_F(PolicyClientE2e, SovereignDeploymentRefusesBaseAndHops) {
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  const std::string port = std::to_string(service.server().port());
  sovereign.endpoints.policy = "http://policy.quenvale.test:" + port;
  PolicyClientOptions options;
  options.deployment = &sovereign;
  // Refused when the client is built: the host is not the one the sovereign deployment names for
  // policy.
  EXPECT_FALSE(policy_client_with("http://other.test:" + port, service.shared_clock(), options));

  // Both names resolve to loopback and both URLs use the double's port, so a hop to the other host
  // would really arrive there and be counted.
  options.fixed_resolution = {{"policy.quenvale.test", "127.0.0.1"}, {"other.test", "127.0.0.1"}};
  // The base matches the endpoint after its trailing slashes are removed, so the extra ones do not
  // count as a different address.
  auto c = policy_client_with(*sovereign.endpoints.policy + "//", service.shared_clock(), options);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base(), *sovereign.endpoints.policy);
  service.set_fault(proto::policy_anchor_path(kOrg),
                    TestReply::redirect(302, "http://other.test:" + port + "/x"));
  auto refused = test::run(fetch_policy_anchor(*c, kOrg, credential));
  EXPECT_EQ(refused.error(), PolicyError::of(PolicyKind::Transport));
  // One request is the original fetch. A second would mean that the redirect had been followed.
  EXPECT_EQ(service.server().request_count(), 1u);
}

TEST(PolicyClientConstruction, BaseLosesItsTrailingSlashes) {
  // A base made up of slashes alone ends up empty and still builds a client. Construction reports
  // no error for it.
  for (auto [in, out] :
       {std::pair{"http://127.0.0.1:1/", "http://127.0.0.1:1"},
        std::pair{"http://127.0.0.1:1///", "http://127.0.0.1:1"}, std::pair{"///", ""}}) {
    auto c = policy_client_new(in);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base(), out);
  }
  // A base that does not parse builds a client whose calls fail as Transport.
  auto broken = policy_client_new("not a url");
  ASSERT_TRUE(broken);
  PolicyCredential credential{
      std::make_shared<const crypto::IdentityKey>(testing::fixed_identity(3)), {}, {}};
  auto r = test::run(fetch_policy_anchor(*broken, kOrg, credential));
  EXPECT_EQ(r.error(), PolicyError::of(PolicyKind::Transport));
}

}  // namespace
}  // namespace vantrel::net
