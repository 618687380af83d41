// The signed request header against the bare hybrid signature of the same bytes, HTTPS round
// trips on loopback over one pooled connection against a new connection (and handshake) each,
// and the locked check of a full lookup answer against the sum of the checks it is made of.

#include <benchmark/benchmark.h>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/directory/signed_request.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/kt_prover.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace {

using namespace vantrel;

const proto::Bytes kBody(2048, 0x5a);  // about the size of a registration body's tail

// Uses the same key, method, path, time and body as the bare signature below, so the difference
// between the two figures is what the header adds.
void BM_SignRequestHeader(benchmark::State& state) {
  const auto key = testing::fixed_identity(9);
  const auto device = crypto::device_id_of_key(key.public_key());
  for (auto _ : state) {
    auto header =
        crypto::sign_request_header(key, device, "POST", "/v1/register", 1'700'000'000, kBody);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_SignRequestHeader);

void BM_SignHybridOfTheSameBytes(benchmark::State& state) {
  const auto key = testing::fixed_identity(9);
  // The body hash and the signing bytes are made once, before the loop, so this benchmark times
  // the signature alone.
  const auto bytes = proto::request_signing_bytes("POST", "/v1/register", 1'700'000'000,
                                                  crypto::blake3_hash(kBody));
  for (auto _ : state) {
    auto signature = crypto::sign_hybrid(key, *bytes);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignHybridOfTheSameBytes);

// Member order matters, as each is initialised from earlier ones: the authority issues the leaf,
// the server presents the leaf, and the client trusts the authority's root.
struct HttpsLoopback {
  testing::TestCa ca;
  testing::TestLeaf leaf = ca.issue({}, {"127.0.0.1"});
  testing::HttpTestServer server{
      [](const testing::TestRequest&) { return testing::TestReply::with_body(200, {0}); },
      testing::TestTls{leaf.cert_pem, leaf.key_pem}};
  rt::Runtime runtime{rt::workers(2)};
  // The lambda runs at once, which lets the settings be filled in within a member initialiser. It
  // reads `ca`, so it has to stay below it.
  net::HttpClient client = [this] {
    net::HttpSettings settings;
    settings.trust = net::TlsTrust::with_test_ca(ca.root_pem());
    return *net::HttpClient::create(settings);
  }();

  // A transport failure gives no answer and any status other than 200 also counts as failed, so
  // error replies are never timed as round trips.
  bool round_trip() {
    net::HttpRequest request;
    request.url = server.base_url() + "/v1/config";
    auto answer = rt::block_on(runtime.handle(), client.send(std::move(request)));
    return answer && answer->status == 200;
  }
};

void https_round_trips(benchmark::State& state, bool pooled) {
  HttpsLoopback loop;
  for (auto _ : state) {
    // Dropping the pooled connections before each request forces a new connection and TLS
    // handshake. The call itself is inside the timed loop.
    if (!pooled) loop.client.clear_pool();
    if (!loop.round_trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Shows whether the pool behaved as intended: about one connection for the whole run when
  // pooled, about one per iteration otherwise.
  state.counters["connections"] = static_cast<double>(loop.server.connections());
}

void BM_HttpsRoundTripPooled(benchmark::State& state) { https_round_trips(state, true); }
void BM_HttpsRoundTripNewConnection(benchmark::State& state) { https_round_trips(state, false); }
// Real time is needed because the request runs on the runtime's threads while the benchmark thread
// blocks.
BENCHMARK(BM_HttpsRoundTripPooled)->UseRealTime();
BENCHMARK(BM_HttpsRoundTripNewConnection)->UseRealTime();

// An answer of 16 devices, 16 pre-key bundles and 16 bindings, committed by the test directory.
struct FullLookup {
  // Comes before `key`, which is built from this prover's two public keys.
  testing::KtProver prover;
  net::KtKey key{prover.kt_key(), prover.vrf_key()};
  proto::UserAddress address;
  proto::LookupAnswer answer;

  FullLookup() {
    const std::uint64_t now = 1'700'000'000;
    std::vector<crypto::DeviceKeySet> devices;
    for (int i = 0; i < 16; ++i) devices.push_back(*crypto::generate_device_key_set(now));
    // The first device is the account's root: its key signs the device list, is the answer's
    // identity key and, with the handle, yields the address. This is a reference into `devices`,
    // so the vector must not grow after this point.
    const auto& root = devices[0].identity;
    address = crypto::user_fingerprint(root.public_key().view(), "alice");
    const auto digest = crypto::user_fp_digest(root.public_key(), "alice");
    proto::DeviceEntries entries;
    // Each entry takes its public keys from the same key set that later signs that device's
    // bundle, so every bundle has a matching entry in the list.
    for (const auto& d : devices) {
      const auto dh =
          proto::X25519PublicKey::from(crypto::x25519_public_key(d.identity_dh_secret.view()));
      (void)entries.push(crypto::device_list_entry(d.identity.public_key(), dh,
                                                   proto::DeviceKind::Desktop,
                                                   proto::Platform::Linux, now, std::nullopt));
    }
    // This one text is the answer's address, the key the value is stored under and the key the
    // proof is requested for. If they differed, the proof would not belong to this lookup.
    const std::string text = proto::fmt_user_address(address);
    answer.address = *decltype(answer.address)::from(text);
    answer.identity_key = root.public_key();
    answer.device_list = *crypto::sign_device_list(root, digest, 1, now, entries);
    for (const auto& d : devices)
      (void)answer.prekey_bundles.push(*crypto::sign_prekey_bundle(d, digest, now));
    // Numbering from 10 gives member10 to member25, so all sixteen addresses are distinct and
    // equally long.
    for (int i = 0; i < 16; ++i) {
      proto::OrgBinding b;
      b.mail_address =
          *decltype(b.mail_address)::from("member" + std::to_string(10 + i) + "@acme.example");
      b.user_address = answer.address;
      (void)answer.bindings.push(b);
    }
    const std::span<const proto::OrgBinding> bindings(answer.bindings.begin(),
                                                      answer.bindings.end());
    // The committed value covers the identity key, the device list and the bindings, so all three
    // must be final by now. The order then matters: set the value, publish the epoch, and take the
    // proof from that published state.
    prover.set_value(
        text, *crypto::kt_expected_value(answer.identity_key.view(), answer.device_list, bindings));
    answer.epoch = prover.publish();
    answer.kt_proof = *proto::KtProofBytes::from(*prover.lookup_proof(text));
  }
};

// Building the lookup, with its key generation and signatures, stays outside the loop. A single
// verifier serves all iterations, so anything it keeps carries over from one check to the next.
void BM_KtVerifierCheckLookup16(benchmark::State& state) {
  FullLookup f;
  auto verifier = net::kt_verifier_new(f.key, std::nullopt);
  for (auto _ : state) {
    auto verified = net::kt_verifier_check_lookup(*verifier, f.address, f.answer, std::nullopt);
    // Stopping here reports a refused lookup as an error instead of as a misleadingly quick check.
    if (!verified) {
      state.SkipWithError("lookup did not check");
      break;
    }
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_KtVerifierCheckLookup16)->Unit(benchmark::kMillisecond);

// The landed calls that check makes, one after another, without the copy of the answer.
void BM_LandedChecksOfTheSameLookup(benchmark::State& state) {
  FullLookup f;
  const auto& a = f.answer;
  const std::string text = proto::fmt_user_address(f.address);
  const std::span<const proto::OrgBinding> bindings(a.bindings.begin(), a.bindings.end());
  for (auto _ : state) {
    // The results are chained with `&&`, so the first failure skips the remaining checks. An
    // iteration has the full cost only if all of them pass, hence the stop when `ok` is false.
    bool ok = crypto::verify_user_fingerprint(f.address, a.identity_key.view());
    const auto identity = crypto::hybrid_public_key_from_bytes(a.identity_key.view());
    const auto digest = crypto::user_fp_digest(*identity, f.address.handle);
    ok = ok &&
         crypto::verify_device_list(a.device_list, *identity, digest, std::nullopt).has_value();
    // One verification per bundle, so sixteen in each iteration for this answer.
    for (const auto& bundle : a.prekey_bundles) {
      ok = ok && crypto::verify_prekey_bundle_in_list(bundle, a.device_list, digest).has_value();
    }
    ok = ok && crypto::verify_kt_epoch(f.key.kt_key, a.epoch, std::nullopt).has_value();
    // Yields the value the directory committed for this address. The next step compares it with
    // the identity key, device list and bindings in the answer, and tests `value` first because it
    // is empty when the proof fails.
    const auto value = crypto::verify_kt_lookup_live(f.key, a.epoch, text, a.kt_proof.view());
    ok = ok && value &&
         crypto::check_kt_value(*value, a.identity_key.view(), a.device_list, bindings).has_value();
    if (!ok) {
      state.SkipWithError("lookup did not check");
      break;
    }
  }
}
BENCHMARK(BM_LandedChecksOfTheSameLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
