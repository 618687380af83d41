// The session's record rows beside the plain store operations they are built on, in one run:
// a typed read of a 4 KiB record beside `store_get_row` of the same row, `put_app_state` of a
// 4 KiB payload beside a bare transaction that updates the row, and `load_drafts` of 100 drafts
// with a 1 MiB attachment each beside reading their blobs alone. Run with VANTREL_BENCH_DIR on a
// tmpfs to leave the disk out.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "bench_dir.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/store/transaction.hpp"

namespace {

using namespace vantrel;
using api::records::Bytes;

struct World {
  std::filesystem::path dir = bench::temp_dir();
  store::Store store;
  std::vector<store::BlobId> draft_blobs;

  World() {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    store = store::open_store(dir, crypto::Key32::take(k).view()).value();
    // A groups record of about 4 KiB.
    proto::ContactGroups groups;
    for (int g = 0; g < 8; ++g) {
      proto::ContactGroup group{
          static_cast<std::uint32_t>(g + 1), "group " + std::to_string(g), {}};
      for (int m = 0; m < 20; ++m) {
        group.members.push_back("member" + std::to_string(m) + ".abcd-efgh-ijkl");
      }
      groups.groups.push_back(std::move(group));
    }
    if (!api::records::save_groups_row(store, groups)) std::abort();
    if (!mail::put_app_state(store, mail::app_state_row(0xD3), Bytes(4096, 0x33))) std::abort();
    // An archive proof of about 4 KiB: a record of few fields.
    proto::ArchiveProof proof;
    proof.proof = Bytes(2000, 0x5A);
    if (!api::records::write_archive_proof_row(store, proof)) std::abort();
    // 100 drafts of one 1 MiB attachment each.
    for (std::uint8_t i = 0; i < 100; ++i) {
      proto::Id16 id{};
      id[0] = i;
      auto item = store::store_create_item_txn(store).value();
      if (!store::store_insert_row(store, "mail_item", id, item, Bytes{1})) std::abort();
      proto::AppDraft d;
      d.subject = "draft";
      proto::DraftAttachment a;
      a.id = 1;
      a.name = "a.bin";
      a.blob_ids = api::records::store_content_blobs(store, item, Bytes(1'048'576, i)).value();
      draft_blobs.insert(draft_blobs.end(), a.blob_ids.begin(), a.blob_ids.end());
      d.attachments.push_back(a);
      if (!store::store_insert_row(store, proto::kAppDraftTable, id, item,
                                   proto::encode_app_draft(d).value())) {
        std::abort();
      }
    }
  }
  ~World() {
    (void)store::close_store(store);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_TypedRowRead(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(api::records::read_groups_row(w.store));
}
BENCHMARK(BM_TypedRowRead);

// The groups record's decode alone, on the stored bytes: the part of the typed read that the
// store's row read does not do.
void BM_GroupsDecodeOnly(benchmark::State& state) {
  auto& w = world();
  const auto row = store::store_get_row(w.store, "app_state", mail::app_state_row(0xA2));
  if (!row || !*row) std::abort();
  const auto& payload = (*row)->payload;
  const Bytes bytes(payload.begin(), payload.end());
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_groups(bytes));
}
BENCHMARK(BM_GroupsDecodeOnly);

// The same bytes through the generic versioned read, which writes the record back to compare.
void BM_GroupsGenericDecode(benchmark::State& state) {
  auto& w = world();
  const auto row = store::store_get_row(w.store, "app_state", mail::app_state_row(0xA2));
  if (!row || !*row) std::abort();
  const auto& payload = (*row)->payload;
  const Bytes bytes(payload.begin(), payload.end());
  for (auto _ : state)
    benchmark::DoNotOptimize(proto::decode_versioned<proto::ContactGroups>(bytes));
}
BENCHMARK(BM_GroupsGenericDecode);

void BM_TypedRowReadFewFields(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(api::records::read_archive_proof_row(w.store));
}
BENCHMARK(BM_TypedRowReadFewFields);

void BM_StoreGetRowFewFields(benchmark::State& state) {
  auto& w = world();
  const auto row = mail::app_state_row(0xAC);
  for (auto _ : state) benchmark::DoNotOptimize(store::store_get_row(w.store, "app_state", row));
}
BENCHMARK(BM_StoreGetRowFewFields);

void BM_StoreGetRow(benchmark::State& state) {
  auto& w = world();
  const auto row = mail::app_state_row(0xA2);
  for (auto _ : state) benchmark::DoNotOptimize(store::store_get_row(w.store, "app_state", row));
}
BENCHMARK(BM_StoreGetRow);

void BM_PutAppState(benchmark::State& state) {
  auto& w = world();
  const Bytes payload(4096, 0x44);
  const auto row = mail::app_state_row(0xD3);
  for (auto _ : state) {
    if (!mail::put_app_state(w.store, row, payload)) std::abort();
  }
}
BENCHMARK(BM_PutAppState);

void BM_BareUpdateTransaction(benchmark::State& state) {
  auto& w = world();
  const Bytes payload(4096, 0x45);
  const auto row = mail::app_state_row(0xD3);
  for (auto _ : state) {
    auto r = store::store_transaction(w.store, [&](store::StoreTxn& txn) {
      return store::txn_update_row(txn, "app_state", row, payload);
    });
    if (!r) std::abort();
  }
}
BENCHMARK(BM_BareUpdateTransaction);

void BM_LoadDrafts(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto drafts = api::records::load_drafts(w.store);
    if (!drafts || drafts->size() != 100) std::abort();
    benchmark::DoNotOptimize(drafts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 1'048'576);
}
BENCHMARK(BM_LoadDrafts)->Unit(benchmark::kMillisecond);

void BM_DraftBlobsAlone(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    for (const auto& id : w.draft_blobs)
      benchmark::DoNotOptimize(store::store_get_blob(w.store, id));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 1'048'576);
}
BENCHMARK(BM_DraftBlobsAlone)->Unit(benchmark::kMillisecond);

// The same reads with every blob kept until the end, as a load of all drafts holds them.
void BM_DraftBlobsKept(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::vector<std::optional<crypto::SecretBytes>> kept;
    kept.reserve(w.draft_blobs.size());
    for (const auto& id : w.draft_blobs) kept.push_back(store::store_get_blob(w.store, id).value());
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 1'048'576);
}
BENCHMARK(BM_DraftBlobsKept)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
