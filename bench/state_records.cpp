// The synced draft's encoder on a draft just under the sync limit (counted, then written once)
// and on one just over it (counted only: the marker), beside a plain copy of the same bytes;
// and the family row's reader with its full member list and the address rules.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/org/family_state.hpp"

namespace {

using namespace vantrel::proto;

// Splits `body` into half HTML, a quarter text and a quarter attachment: 500,000 gives 250,000 +
// 125,000 + 125,000 bytes. The addresses, subject and encoding come on top, so a draft meant to
// stay under the limit needs `body` somewhat below it.
SyncedDraftBody draft_of(std::size_t body) {
  SyncedDraftBody d;
  d.to = {"ann.0123-4567-89ab", "bob.0123-4567-89ab"};
  d.subject = "Quarterly figures";
  d.html.assign(body / 2, 'h');
  d.text.assign(body / 4, 't');
  d.attachments.push_back(
      SyncedDraftAttachment{1, "figures.csv", "text/csv", false, Bytes(body / 4, 0x2C)});
  // One past the 1 that the only attachment carries.
  d.attachment_counter = 2;
  return d;
}

void BM_SyncedDraftEncode(benchmark::State& state) {
  const SyncedDraftBody d = draft_of(500'000);
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = encode_synced_draft(d);
    // Read through the result without a check, so the draft must be one that encodes. Each
    // iteration encodes the same draft, so the last size stands for them all.
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SyncedDraftEncode);

void BM_SyncedDraftOverLimit(benchmark::State& state) {
  const SyncedDraftBody d = draft_of(600'000);
  for (auto _ : state) {
    auto out = encode_synced_draft(d);
    benchmark::DoNotOptimize(out);
  }
  // Counts the draft's nominal content, because what comes out here is only the marker.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 600'000));
}
BENCHMARK(BM_SyncedDraftOverLimit);

void BM_PlainCopy(benchmark::State& state) {
  const Bytes in(500'000, 0x5A);
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    // Makes the compiler assume `out` is read, so the copy is not dropped as dead work.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PlainCopy);

void BM_FamilyRowDecode(benchmark::State& state) {
  Organizer o;
  o.domain = *BoundedString<kFamilyDomainMaxLen>::copy("fam.example");
  o.seed = *FamilySeed::from(WipedBytes(kFamilySeedLen, 7));
  o.own_address = *BoundedString<kFamilyAddressMaxLen>::copy("me@fam.example");
  for (int i = 0; i < 16; ++i) {
    FamilyMember m;
    std::string address = "member";
    address.append(std::to_string(i)).append("@fam.example");
    m.address = *BoundedString<kFamilyAddressMaxLen>::from(std::move(address));
    m.user = *BoundedString<kFamilyUserMaxLen>::copy("ann.0123-4567-89ab");
    (void)o.members.push(std::move(m));
  }
  // Encoded once before the loop, so only decoding is timed; `o` is moved from here and must not
  // be used below.
  const Bytes row = *encode_family_state(FamilyState{std::move(o)});
  for (auto _ : state) {
    auto r = decode_family_row(row);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * row.size()));
}
BENCHMARK(BM_FamilyRowDecode);

}  // namespace

BENCHMARK_MAIN();
