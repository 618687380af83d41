// The organisation view of the largest administrator state (16 administrators, 1,024 member
// seats, 8 pending changes, a policy): org_membership_view building the view (and freeing it),
// beside core-ipc's writing of that view alone. Target: building at most 1.5 times the writing.
#include <benchmark/benchmark.h>

#include <string>

#include "vantrel/api/business/org_views.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/testing/org_records.hpp"

namespace {

using namespace vantrel;

constexpr std::uint64_t kNow = 1700001000;

proto::BusinessState largest_state() {
  proto::OrgRecord r = testing::sample_org_record();
  while (r.admins.size() < proto::kOrgAdminsMax) {
    proto::OrgAdmin a = r.admins[0];
    const auto n = r.admins.size();
    a.user_id = testing::user_text("adm.0000-0000-" + std::string(2, '0') + std::to_string(10 + n));
    a.admin_key = testing::filled_key(static_cast<std::uint8_t>(0x30 + n));
    a.role = static_cast<proto::AdminRole>(n % 4);
    (void)r.admins.push(a);
  }
  while (r.members.size() < proto::kOrgMembersMax) {
    proto::OrgMember m = r.members[r.members.size() % 2];
    m.invite_id[0] = static_cast<std::uint8_t>(r.members.size());
    m.invite_id[1] = static_cast<std::uint8_t>(r.members.size() >> 8);
    (void)r.members.push(m);
  }
  while (r.pending.size() < proto::kPendingChangesMax) {
    (void)r.pending.push(r.pending[r.pending.size() % 5]);
  }
  r.org_id.fill(0x0D);
  return proto::BusinessState{testing::sample_admin_state(std::move(r))};
}

void BM_OrgMembershipView(benchmark::State& state) {
  const proto::BusinessState s = largest_state();
  for (auto _ : state) {
    ipc::OrgAdminView view = api::business::org_membership_view(s, kNow);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_OrgMembershipView);

void BM_WriteOrgAdminView(benchmark::State& state) {
  const ipc::OrgAdminView view = api::business::org_membership_view(largest_state(), kNow);
  for (auto _ : state) {
    std::string json = ipc::to_json(view);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriteOrgAdminView);

}  // namespace

BENCHMARK_MAIN();
