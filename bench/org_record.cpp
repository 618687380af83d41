// The largest administrator state (16 administrators, 1,024 member seats, 8 pending changes, a
// policy):
// - org_membership_view building the view (and freeing it), beside core-ipc's writing of that
//   view alone. Target: building at most 1.5 times the writing.
// - apply_pending_changes over 8 waiting role changes with real signatures, each approved once
//   (the pass after a proposal: every change stays), and the same with one change approved twice
//   (the pass after the approval that completes it), beside encoding, hashing and signing that
//   record once, the floor of any change. Target: the pass at most 2 times the floor.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_views.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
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

// The pass opens no key while no rotation waits.
class NoKeys final : public platform::SecureChip {
 public:
  std::string_view name() const noexcept override { return "none"; }
  bool available() override { return false; }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> create_key(
      std::string_view) override {
    return platform::platform_fail(
        platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::Unsupported));
  }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> open_key(std::string_view) override {
    return platform::platform_fail(
        platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::NotFound));
  }
};

// The largest state with real administrator keys and 8 role changes, each signed by the owner.
struct SignedState {
  crypto::IdentityKey owner = crypto::generate_identity_key().value();
  crypto::IdentityKey second = crypto::generate_identity_key().value();
  proto::BusinessState state = largest_state();
  // `ready`: the first change also carries a second approver's approval, so it takes effect.
  explicit SignedState(bool ready = false) {
    auto& record = std::get<proto::AdminState>(*state.org).org;
    auto admins = std::move(record.admins).into_vector();
    admins[0].admin_key = owner.public_key();
    admins[1].admin_key = second.public_key();
    admins[1].role = proto::AdminRole::PolicyAdmin;
    for (std::size_t i = 2; i < admins.size(); ++i) {
      admins[i].admin_key = crypto::generate_identity_key().value().public_key();
    }
    record.admins = decltype(record.admins)::from(std::move(admins)).value();
    std::vector<proto::PendingChange> pending;
    for (std::size_t i = 0; i < proto::kPendingChangesMax; ++i) {
      proto::PendingChange p;
      p.id.fill(static_cast<std::uint8_t>(i + 1));
      p.change = proto::SetRole{record.admins[i + 1].user_id, proto::AdminRole::SeatAdmin};
      p.proposed_by = record.admins[0].user_id;
      p.proposed_at = kNow;
      (void)p.approvals.push(
          api::business::sign_change_approval(owner, record.org_id, p.id, p.change).value());
      if (ready && i == 0) {
        (void)p.approvals.push(
            api::business::sign_change_approval(second, record.org_id, p.id, p.change).value());
      }
      pending.push_back(std::move(p));
    }
    record.pending = api::business::PendingList::from(std::move(pending)).value();
  }
};

void BM_ApplyPendingChanges(benchmark::State& state) {
  SignedState s;
  NoKeys keys;
  const auto& record = std::get<proto::AdminState>(*s.state.org).org;
  for (auto _ : state) {
    auto applied = api::business::apply_pending_changes(s.state, keys, kNow, record.pending);
    if (!applied || *applied || record.pending.size() != proto::kPendingChangesMax) {
      state.SkipWithError("the pass changed the waiting list");
      break;
    }
  }
}
BENCHMARK(BM_ApplyPendingChanges);

// A pass in which one of the 8 changes reaches its threshold: its two signatures checked and the
// role changed, on a fresh copy of the state each time (the copy is not timed).
void BM_ApplyPendingChangesOneTakesEffect(benchmark::State& state) {
  const SignedState s(true);
  NoKeys keys;
  std::unique_ptr<proto::BusinessState> copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy.reset();  // the previous copy is freed here, untimed
    copy = std::make_unique<proto::BusinessState>(s.state);
    auto snapshot = std::get<proto::AdminState>(*copy->org).org.pending;
    state.ResumeTiming();
    auto applied = api::business::apply_pending_changes(*copy, keys, kNow, std::move(snapshot));
    if (!applied || !*applied) {
      state.SkipWithError("the change did not take effect");
      break;
    }
  }
}
BENCHMARK(BM_ApplyPendingChangesOneTakesEffect);

void BM_EncodeHashSignRecord(benchmark::State& state) {
  SignedState s;
  const auto& record = std::get<proto::AdminState>(*s.state.org).org;
  for (auto _ : state) {
    auto bytes = proto::encode_org_record(record).value();
    const proto::Digest32 digest = crypto::blake3_hash(bytes);
    auto signature = crypto::sign_hybrid(s.owner, digest).value();
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_EncodeHashSignRecord);

}  // namespace

BENCHMARK_MAIN();
