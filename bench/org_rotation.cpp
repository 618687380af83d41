// Two publications of an organisation's administrator against the doubles on loopback, each beside
// the same run's bare work:
// - an approved rotation to 400 devices (25 users of 16 devices each) against the
// directory and policy doubles on loopback, beside the same run's bare work: the 25 lookups and
// 400 slot seals (KEM encapsulation and sealing) of the same proposal and key. Target: at most
// 1.3 times. The publication also sends its two chunks and the policy again, which the bare work
// does not.
// - a directory listing of 1,024 members (org_directory_publish's work: the current directory
//   read, the listing matched to the roster, signed, sealed and PUT) beside signing, sealing and
//   PUT of the same directory alone. Target: at most 1.2 times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bench_org_members.hpp"
#include "business/org_parties.hpp"
#include "business/software_store.hpp"
#include "policy_double_client.hpp"
#include "session/shared_world.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/api/session/org_directory.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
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
    (void)bench::seat_listed_members(users, directory, ann.record(), kUsers, kDevicesEach,
                                     "acme.test", parties::kOrgNow, 10);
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

// A founder's organisation of 1,024 joined members, its policy service and a running session.
struct Directory {
  vantrel::testing::PolicyDouble policy;
  api::business::SoftwareStore store;
  proto::BusinessState state;
  std::optional<api::Account> account;
  api::SessionHandle session;
  std::vector<ipc::ListingInput> listing;

  Directory() {
    (void)api::business::create_org(state, store, "Example Ltd", "example.com",
                                    proto::parse_user_address("ann.0123-4567-89ab").value(),
                                    parties::kOrgNow);
    auto& record = std::get<proto::AdminState>(state.org.value()).org;
    for (std::size_t i = 0; i < proto::kDirectoryEntriesMax; ++i) {
      char handle[16];
      std::snprintf(handle, sizeof handle, "mem%04zu", i);
      proto::OrgMember m;
      m.invite_id.fill(0);
      std::memcpy(m.invite_id.data(), &i, sizeof i);
      m.address = proto::MailAddressText::copy(std::string(handle) + "@example.com").value();
      m.user_id = proto::AddressText::copy(std::string(handle) + ".0123-4567-89ab").value();
      (void)record.members.push(std::move(m));
      listing.push_back({std::string(handle) + "@example.com", "Member " + std::string(handle)});
    }
    auto keys = platform::admin_device_keys(state, store).value();
    policy.add_org(record.org_id, access_of(keys.org.shared_key.view(), record.org_id));
    policy.set_admin_keys(record.org_id, {keys.own.public_key()});
    account.emplace(api::shared_session_world().unlock("bench-directory"));
    session = api::shared_session_world()
                  .start(*account, api::quiet_session_config(policy.shared_clock()))
                  .value();
  }
  std::uint64_t now() { return policy.shared_clock()->now_unix_secs(); }
  const proto::OrgRecord& record() const { return std::get<proto::AdminState>(*state.org).org; }
};

Directory& directory_world() {
  static Directory d;
  return d;
}

void BM_PublishDirectory(benchmark::State& state) {
  Directory& d = directory_world();
  for (auto _ : state) {
    auto view = api::shared_session_world().run(api::publish_org_directory_listing(
        d.session, api::policy_client_of(d.policy).value(), d.state, d.store, d.listing, d.now()));
    if (!view || view->members.size() != proto::kDirectoryEntriesMax) {
      state.SkipWithError("the publication failed");
      return;
    }
  }
  state.counters["listings"] = static_cast<double>(proto::kDirectoryEntriesMax);
}
BENCHMARK(BM_PublishDirectory)->Unit(benchmark::kMillisecond);

// The same directory signed, sealed and PUT, nothing read or matched.
void BM_BareDirectory(benchmark::State& state) {
  Directory& d = directory_world();
  auto body = api::directory_from_listing(d.record(), d.listing, 1, d.now()).value();
  auto keys = platform::admin_device_keys(d.state, d.store).value();
  for (auto _ : state) {
    auto signed_directory = crypto::sign_org_directory(keys.org.org_key, body).value();
    auto sealed = crypto::seal_org_directory(keys.org.shared_key.view(), signed_directory).value();
    auto statement =
        crypto::directory_access(keys.own, keys.org.shared_key.view(), sealed, d.now()).value();
    auto put = api::shared_session_world().run(
        net::publish_org_directory(api::policy_client_of(d.policy).value(), std::move(statement)));
    if (!put) {
      state.SkipWithError("the PUT failed");
      return;
    }
  }
}
BENCHMARK(BM_BareDirectory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
