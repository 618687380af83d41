// Publishing an approved rotation to 400 devices (25 users of 16 devices each) against the
// directory and policy doubles on loopback, beside the same run's bare work: the 25 lookups and
// 400 slot seals (KEM encapsulation and sealing) of the same proposal and key. Target: at most
// 1.3 times. The publication also sends its two chunks and the policy again, which the bare work
// does not.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "business/org_parties.hpp"
#include "policy_double_client.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using namespace vantrel;
namespace parties = api::business::parties;

constexpr std::size_t kUsers = 25;
constexpr std::size_t kDevicesEach = 16;

vantrel::testing::PolicyAccess access_of(crypto::KeyView shared, const proto::OrgId& org) {
  const auto access = crypto::policy_access_key(shared, org);
  vantrel::testing::PolicyAccess out{};
  std::copy(access.view().begin(), access.view().end(), out.begin());
  return out;
}

// Ann founds Acme and makes Ben its second owner; 25 members of 16 devices each hold seats and
// are at the directory; Ann's rotation completes on Ben's device with his approval.
struct Rotation {
  rt::Runtime runtime{rt::workers(1)};
  parties::Party ann{0x71, "ann"};
  parties::Party ben{0x72, "ben"};
  std::vector<mail::testing::KeyAccount> users;
  vantrel::testing::DirectoryDouble directory;
  std::unique_ptr<vantrel::testing::PolicyDouble> policy;

  Rotation() {
    parties::found_acme(ann);
    parties::make_admin(ann, ben, proto::AdminRole::Owner);
    std::vector<std::size_t> all(kDevicesEach);
    for (std::size_t i = 0; i < kDevicesEach; ++i) all[i] = i;
    for (std::size_t u = 0; u < kUsers; ++u) {
      users.push_back(
          mail::testing::KeyAccount::make("member" + std::string(1, char('a' + u)), kDevicesEach));
      const auto& who = users.back();
      std::vector<proto::PreKeyBundle> bundles;
      for (std::size_t i : all) bundles.push_back(who.bundle(i));
      directory.add_account(
          who.text, {who.root->public_key(), who.handle, who.list(1, all), std::move(bundles), {}});
      proto::OrgMember m;
      m.invite_id.fill(static_cast<std::uint8_t>(u + 10));
      m.address = proto::MailAddressText::copy(who.handle + "@acme.test").value();
      m.user_id = proto::AddressText::copy(who.text).value();
      m.invited_at = parties::kOrgNow;
      m.expires_at = parties::kOrgNow + 1'209'600;
      (void)ann.record().members.push(std::move(m));
    }
    vantrel::testing::PolicyDouble::Options options;
    options.check_statements = true;
    policy = std::make_unique<vantrel::testing::PolicyDouble>(std::move(options));
    auto ann_keys = platform::admin_device_keys(ann.state, *ann.chip).value();
    const proto::OrgId org = ann.record().org_id;
    policy->add_org(org, access_of(ann_keys.org.shared_key.view(), org));
    parties::sync_copy(ann, ben);
    (void)api::business::propose_rotation(ann.state, *ann.chip, parties::kOrgNow);
    parties::sync_copy(ann, ben);
    (void)api::business::approve_change(ben.state, *ben.chip, parties::only_pending_id(ben),
                                        parties::kOrgNow);
    auto ben_keys = platform::admin_device_keys(ben.state, *ben.chip).value();
    policy->add_rotated_access(org, access_of(ben_keys.org.shared_key.view(), org));
    policy->set_admin_keys(org, {ann_keys.own.public_key(), ben_keys.own.public_key()});
  }
  net::DirectoryClient directory_client() {
    net::DirectoryClientOptions options;
    options.deployment = nullptr;
    return net::directory_client_with(directory.base_url(), directory.shared_clock(), options)
        .value();
  }
};

Rotation& world() {
  static Rotation r;
  return r;
}

void BM_PublishRotation(benchmark::State& state) {
  Rotation& r = world();
  for (auto _ : state) {
    auto published = rt::block_on(r.runtime.handle(),
                                  api::business::publish_approved_rotation(
                                      r.ben.state, *r.ben.chip, r.directory_client(),
                                      api::policy_client_of(*r.policy).value(), parties::kOrgNow));
    if (!published || published->devices != kUsers * kDevicesEach) {
      state.SkipWithError("the publication failed");
      return;
    }
  }
  state.counters["devices"] = static_cast<double>(kUsers * kDevicesEach);
}
BENCHMARK(BM_PublishRotation)->Unit(benchmark::kMillisecond);

// The same users looked up and their 400 devices sealed to, nothing sent.
void BM_LookupsAndBareSeals(benchmark::State& state) {
  Rotation& r = world();
  const auto& progress = *r.ben.record().rotation.progress;
  const proto::RekeyProposal proposal = api::business::rotation_proposal(progress.rotation);
  auto keys = platform::admin_device_keys(r.ben.state, *r.ben.chip).value();
  for (auto _ : state) {
    // One client for the run, as the publication is given one.
    const net::DirectoryClient client = r.directory_client();
    api::business::RotationDevices devices;
    for (const auto& who : r.users) {
      auto found = rt::block_on(r.runtime.handle(),
                                net::lookup_user(client, who.address, std::nullopt, std::nullopt));
      if (!found) {
        state.SkipWithError("a lookup failed");
        return;
      }
      api::business::add_rotation_devices(devices, found->answer, {});
    }
    for (const auto& to : devices.devices) {
      auto slot = crypto::seal_rekey_slot(proposal, to, keys.org.shared_key.view());
      benchmark::DoNotOptimize(slot);
    }
  }
}
BENCHMARK(BM_LookupsAndBareSeals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
