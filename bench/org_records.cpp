// An administrator's business state (the organisation record with 4 admins, 256 members, a
// policy and five pending changes): encode, the level-11 read, the tolerant read of a record cut
// before its rotation state (every level, then the padded copy), and the whole load with its
// integrity rules; beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vantrel/crypto/org/business_state.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/testing/org_records.hpp"

namespace {

using namespace vantrel;

// Grows the sample record to the size measured here. The sample must already hold two
// administrators and a member, since the added ones are copies of admins[1] and members[0] with
// their identifying fields changed.
proto::BusinessState make_state() {
  proto::OrgRecord r = testing::sample_org_record();
  for (std::uint8_t i = 0; i < 2; ++i) {
    proto::OrgAdmin a = r.admins[1];
    a.user_id = testing::user_text(i == 0 ? "dan.0000-0000-0001" : "eve.0000-0000-0002");
    a.admin_key = testing::filled_key(static_cast<std::uint8_t>(0x30 + i));
    (void)r.admins.push(a);
  }
  while (r.members.size() < 256) {
    proto::OrgMember m = r.members[0];
    // The list's current size, low byte first, becomes the start of the invite id, so the added
    // members differ: the one at index 255 gets 255, 0.
    m.invite_id[0] = static_cast<std::uint8_t>(r.members.size());
    m.invite_id[1] = static_cast<std::uint8_t>(r.members.size() >> 8);
    (void)r.members.push(m);
  }
  // Derived from the root key so that the two agree in the record; it must be set before the
  // record is moved into the state.
  r.org_id = crypto::org_id_of(r.root_key);
  return proto::BusinessState{testing::sample_admin_state(std::move(r))};
}

// Accepts every document, so the load benchmark does not time a real policy check.
const crypto::PolicyValidator kAcceptAll = [](const proto::PolicyDocument&) { return true; };

void BM_EncodeBusinessState(benchmark::State& state) {
  const proto::BusinessState s = make_state();
  std::size_t n = 0;
  for (auto _ : state) {
    auto bytes = proto::encode_business_state(s);
    n = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeBusinessState);

void BM_ReadBusinessStateLevel11(benchmark::State& state) {
  const proto::Bytes bytes = proto::encode_business_state(make_state()).value();
  for (auto _ : state) {
    auto r = proto::read_business_state(bytes, proto::SchemaLevel::L11);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadBusinessStateLevel11);

void BM_ReadBusinessStateCutBeforeRotation(benchmark::State& state) {
  proto::BusinessState s = make_state();
  auto& org = std::get<proto::AdminState>(*s.org).org;
  // Both are emptied before encoding: the cut below removes exactly the length of an empty
  // rotation state from the end, and would land inside a longer one.
  org.pending = {};
  org.rotation = {};
  proto::Bytes bytes = proto::encode_business_state(s).value();
  bytes.resize(bytes.size() - proto::kEmptyRotationStateLen);
  for (auto _ : state) {
    auto r = proto::read_business_state_tolerant(bytes);
    // A refused record is reported as an error, so a quick refusal cannot pass for a fast read.
    if (!r) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadBusinessStateCutBeforeRotation);

void BM_LoadAndCheckBusinessState(benchmark::State& state) {
  // The same encoding as the level-11 read gets, so the two times can be compared directly.
  const proto::Bytes bytes = proto::encode_business_state(make_state()).value();
  for (auto _ : state) {
    auto r = crypto::business_state_load(bytes, kAcceptAll);
    if (!r) state.SkipWithError("not accepted");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadAndCheckBusinessState);

void BM_PlainCopy(benchmark::State& state) {
  const proto::Bytes bytes = proto::encode_business_state(make_state()).value();
  // Allocated ahead of the loop, so only the copying is timed.
  proto::Bytes out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // With the pointer handed to DoNotOptimize, this makes the compiler treat the copied bytes as
    // read; otherwise it could drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
