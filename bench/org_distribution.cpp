// An administrator's distribution against the policy double on loopback, beside the same run's
// bare work:
// - distribute_policy (opening the keys, building, signing and sealing the anchor and the bundle,
//   two PUTs) beside the two PUTs of the same publications alone, for the default policy and for
//   one of about 450 KiB. Target: at most 1.5 times for the large one. Beside them, the
//   publications built with no network, and the bundle's signature alone. The calls over the
//   network measure real time: their work runs on the runtime's thread, so CPU time would run
//   thousands of iterations and the double keeps every request's body.
// - rekey_device_slots for 1,000 devices beside 1,000 bare slot seals of the same proposal and
//   key. Target: at most 1.3 times.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "business/software_store.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using namespace vantrel;

constexpr std::uint64_t kNow = 1'800'000'000;

// A policy near the bundle's bound: a company logo, four signature images and 600 members'
// details, about 450 KiB written.
proto::PolicyDocument large_policy() {
  proto::PolicyDocument d;
  d.appearance.company_logo =
      proto::BoundedBytes<proto::kCompanyLogoMax>::from(proto::Bytes(proto::kCompanyLogoMax, 0x4C))
          .value();
  for (std::size_t i = 0; i < proto::kSignatureImagesMax; ++i) {
    proto::TemplateImage image;
    image.cid = decltype(image.cid)::copy("img" + std::to_string(i)).value();
    image.data = decltype(image.data)::from(proto::Bytes(proto::kSignatureImageMax, 0x49)).value();
    (void)d.signature.images.push(std::move(image));
  }
  const std::string field(proto::kMemberDetailMaxLen, 'm');
  for (std::size_t i = 0; i < 600; ++i) {
    proto::MemberDetails m;
    m.name = m.title = m.department = m.phone = m.mobile = decltype(m.name)::copy(field).value();
    (void)d.signature.members.push(std::move(m));
  }
  return d;
}

// A founder's organisation with a policy of version 1 that its administrator approved.
struct Distribution {
  rt::Runtime runtime{rt::workers(1)};
  testing::PolicyDouble service;
  api::business::SoftwareStore store;
  proto::BusinessState state;
  std::optional<net::PolicyClient> client;

  explicit Distribution(bool large) {
    (void)api::business::create_org(state, store, "Example Ltd", "example.com",
                                    proto::parse_user_address(testing::kOwnerUser).value(), kNow);
    auto keys = platform::admin_device_keys(state, store).value();
    auto& record = std::get<proto::AdminState>(state.org.value()).org;
    record.policy.version = 1;
    record.policy.issued_at = kNow;
    if (large) record.policy.document = large_policy();
    auto approval =
        crypto::sign_policy_approval(keys.own, record.org_id, 1, record.policy.document).value();
    (void)record.policy.approvals.push(
        proto::Approval{*approval.admin_key, 1, *approval.signature});
    net::PolicyClientOptions options;
    options.deployment = nullptr;
    client.emplace(
        net::policy_client_with(service.base_url(), service.shared_clock(), options).value());
  }
};

Distribution& distribution(bool large) {
  static Distribution small_policy(false);
  static Distribution large_one(true);
  return large ? large_one : small_policy;
}

// Argument 0: the default policy; 1: the large one.
void BM_DistributePolicy(benchmark::State& st) {
  auto& d = distribution(st.range(0) == 1);
  for (auto _ : st) {
    auto r = rt::block_on(d.runtime.handle(),
                          api::business::distribute_policy(d.state, d.store, *d.client, kNow));
    if (!r) st.SkipWithError("distribution failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DistributePolicy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoPutsAlone(benchmark::State& st) {
  auto& d = distribution(st.range(0) == 1);
  const auto built = api::business::distribution_publications(d.state, d.store, kNow);
  if (!built || !built->bundle) {
    st.SkipWithError("the publications cannot be built");
    return;
  }
  for (auto _ : st) {
    auto r = rt::block_on(d.runtime.handle(), [&]() -> rt::awaitable<bool> {
      auto anchor = co_await net::publish_policy_anchor(*d.client, built->anchor);
      auto bundle = co_await net::publish_policy_bundle(*d.client, *built->bundle);
      co_return anchor&& bundle;
    }());
    if (!r) st.SkipWithError("a PUT failed");
  }
}
BENCHMARK(BM_TwoPutsAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What distribute_policy does before its PUTs, with no network: the keys opened, the anchor and
// the bundle built, signed, sealed and their publications signed.
void BM_PublicationsAlone(benchmark::State& st) {
  auto& d = distribution(st.range(0) == 1);
  for (auto _ : st) {
    auto built = api::business::distribution_publications(d.state, d.store, kNow);
    if (!built) st.SkipWithError("the publications cannot be built");
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_PublicationsAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The bundle's signature alone: its body written for signing, then the hybrid signature over
// it (Ed25519 and ML-DSA-65, each hashing the whole document).
void BM_BundleSignatureAlone(benchmark::State& st) {
  auto& d = distribution(st.range(0) == 1);
  const auto keys = platform::admin_signing_key(d.state, d.store).value();
  const auto& record = std::get<proto::AdminState>(d.state.org.value()).org;
  proto::PolicyBundleBody body;
  body.org_id = record.org_id;
  body.version = record.policy.version;
  body.issued_at = record.policy.issued_at;
  body.document = record.policy.document;
  for (auto _ : st) {
    auto message = crypto::policy_bundle_signing_bytes(body);
    if (!message) st.SkipWithError("the body cannot be written");
    auto signature = crypto::sign_hybrid(keys.signing_key, *message);
    if (!signature) st.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_BundleSignatureAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct Slots {
  crypto::DeviceKeySet device = crypto::generate_device_key_set(kNow).value();
  std::vector<crypto::RekeyRecipient> recipients;
  proto::RekeyProposal proposal;
  crypto::Key32 previous = crypto::random_key32().value();
  crypto::Key32 next = crypto::random_key32().value();

  Slots() {
    crypto::RekeyRecipient to;
    to.x25519_key =
        proto::X25519PublicKey::from(crypto::x25519_public_key(device.identity_dh_secret.view()));
    to.kem_key_id = device.kem_prekey.id;
    to.kem_key = device.kem_prekey.key_pair.public_key();
    for (std::size_t i = 0; i < 1000; ++i) {
      to.device_id[0] = static_cast<std::uint8_t>(i);
      to.device_id[1] = static_cast<std::uint8_t>(i >> 8);
      recipients.push_back(to);
    }
    proposal.org_id.fill(0x0D);
    proposal.epoch = 1;
    proposal.shared_key_commit = crypto::shared_key_commit(proposal.org_id, 1, next.view());
  }
};

Slots& slots() {
  static Slots s;
  return s;
}

void BM_RekeyDeviceSlots1000(benchmark::State& st) {
  auto& s = slots();
  for (auto _ : st) {
    auto r = api::business::rekey_device_slots(s.proposal, s.recipients, s.previous.view(),
                                               s.next.view());
    if (!r) st.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RekeyDeviceSlots1000)->Unit(benchmark::kMillisecond);

void BM_BareSlotSeals1000(benchmark::State& st) {
  auto& s = slots();
  for (auto _ : st) {
    for (const auto& to : s.recipients) {
      auto r = crypto::seal_rekey_slot(s.proposal, to, s.next.view());
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_BareSlotSeals1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
