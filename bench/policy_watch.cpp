// One round of a member device's organisation policy watch against the policy double on loopback:
// a bundle of about 64 KiB fetched, opened, checked, applied under the organisation slot, saved
// to the encrypted store, the policy pass run and the receipt posted (`policy_sync_step`), beside
// the same run's signed fetch of that bundle and post of a receipt alone plus
// `decode_policy_state` of the saved row: what the device adds to the round trips it cannot
// avoid. Target: the round at most 1.5 times the fetch, post and decode. The account's store lies
// on the temporary directory (TMPDIR=/dev/shm).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/watch.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

const testing::OrgWorld& org() {
  static const testing::OrgWorld w;
  return w;
}

// A document of about 56 KiB: 1,024 revoked and 1,024 wiped devices (none of them this one),
// the longest signature template and disclaimer.
proto::PolicyDocument large_document() {
  proto::PolicyDocument d;
  for (std::uint32_t i = 0; i < proto::kPolicyDeviceIdsMax; ++i) {
    proto::DeviceId id{};
    id.fill(0xEE);
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    check(d.devices.revoked.push(id).has_value());
    id[2] = 0x01;
    check(d.devices.wipe.push(id).has_value());
  }
  d.signature.html = proto::BoundedString<proto::kSignatureTemplateMax>::from(
                         std::string(proto::kSignatureTemplateMax, 's'))
                         .value();
  d.signature.disclaimer =
      proto::BoundedString<proto::kDisclaimerMax>::from(std::string(proto::kDisclaimerMax, 'd'))
          .value();
  d.sending.max_sends_per_minute = 30;
  return d;
}

// The member's session (loopback, presence and the directory off) and the organisation's service.
struct Member {
  testing::PolicyDouble service;
  std::optional<api::Account> account;
  api::SessionHandle session;
  std::optional<net::PolicyClient> client;
  proto::PolicyDocument document = large_document();
  std::uint64_t version = 0;

  Member() {
    account.emplace(world().unlock("policy-watch-bench"));
    auto config = world().config();
    config.clock = service.shared_clock();
    auto started = world().start(*account, std::move(config));
    check(started.has_value());
    session = *started;
    const auto device = crypto::device_id(session->identity->device_secrets);
    api::OrgPolicySlot(*session).set_org_state(org().member_state(device, now()));
    service.add_org(org().org_id(), org().access());
    net::PolicyClientOptions options;
    options.deployment = nullptr;
    auto c = net::policy_client_with(service.base_url(), service.shared_clock(), options);
    check(c.has_value());
    client.emplace(std::move(*c));
  }
  ~Member() {
    world().stop(session);
    session.reset();
  }
  std::uint64_t now() { return service.shared_clock()->now_unix_secs(); }
  // The next version published (signed and sealed here, outside the timed part).
  std::size_t publish_next() {
    ++version;
    auto bytes = org().bundle_bytes(version, now(), document);
    const auto size = bytes.size();
    service.publish_bundle(org().org_id(), version, std::move(bytes));
    return size;
  }
};

void BM_PolicyWatchRound(benchmark::State& state) {
  Member m;
  std::size_t bundle_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bundle_bytes = m.publish_next();
    state.ResumeTiming();
    auto r = world().run(
        api::policy_sync_step(m.session, *m.client, std::chrono::seconds(0), m.version - 1, false));
    check(r.has_value() && r->kind == api::SyncOutcome::Kind::Applied);
  }
  check(m.service.receipts(org().org_id()).size() == static_cast<std::size_t>(state.iterations()));
  state.counters["bundle_bytes"] = static_cast<double>(bundle_bytes);
}
BENCHMARK(BM_PolicyWatchRound)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// Where the round's time goes beside the round trips: the bundle opened, checked and applied to
// the held state with the receipt signed (core-crypto's apply), on a fresh copy of the state.
void BM_ApplyBundleAlone(benchmark::State& state) {
  Member m;
  m.publish_next();
  const auto bytes = org().bundle_bytes(1, m.now(), m.document);
  const auto held = api::OrgPolicySlot(*m.session).state_copy().value();
  const auto& key = m.session->identity->device_secrets.identity;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = held;
    state.ResumeTiming();
    auto receipt = crypto::apply_bundle_entry(copy, bytes, key, m.now());
    check(receipt.has_value());
    benchmark::DoNotOptimize(receipt);
  }
}
BENCHMARK(BM_ApplyBundleAlone)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// The round trips and the decode alone: the same fetch and a receipt post, signed as the device
// signs them, and the decode of the row the round saves.
void BM_FetchPostAndDecodeAlone(benchmark::State& state) {
  Member m;
  m.publish_next();
  auto applied =
      world().run(api::policy_sync_step(m.session, *m.client, std::chrono::seconds(0), 0, false));
  check(applied.has_value() && applied->kind == api::SyncOutcome::Kind::Applied);
  api::OrgPolicySlot slot(*m.session);
  auto row = slot.org_state_bytes();
  check(row.has_value() && row->has_value());
  auto receipt = slot.org_receipt(m.session->identity->device_secrets.identity);
  check(receipt.has_value() && receipt->has_value());
  const auto access = slot.policy_fetch_context()->access_key;
  const auto credential = api::policy_credential(*m.session, access);
  for (auto _ : state) {
    auto fetched =
        world().run(net::fetch_policy_bundle(*m.client, org().org_id(), 0, 0, credential));
    check(fetched.has_value());
    proto::PolicyReceiptUpload upload;
    upload.version = (*receipt)->version;
    upload.signature = (*receipt)->signature;
    auto sent = world().run(
        net::send_policy_receipt(*m.client, org().org_id(), std::move(upload), credential));
    check(sent.has_value());
    auto decoded = crypto::decode_policy_state(proto::ByteView(**row), crypto::validate_policy);
    check(decoded.has_value());
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_FetchPostAndDecodeAlone)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
