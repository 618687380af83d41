// The mail store at the size of a busy account: 100,000 messages (mail records with three
// references and two attachment items each, a meta of 200 folders) and 1,000 queued messages with
// two recipients each.
//   - Opening the mail state, beside scanning the same rows through the store alone (the listing
//     and the point reads the opening makes, payloads opened but not decoded).
//   - Committing one changed message of that mailbox (one row written, the meta clean), beside one
//     sealed-row update in one transaction through the store.
//   - Queueing a message of 10 recipients with 4 device copies each and a 64 KiB envelope, beside
//     writing the same rows and blob through the store.
// The store lives in VANTREL_BENCH_DIR (default the system's temporary directory). Peak RSS is
// reported as a counter (MiB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "bench_main.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

// Must stay a multiple of 10,000: the fill loop writes whole batches without checking this bound
// inside a batch, and BM_OpenMailState fails unless exactly this many mail items are opened.
constexpr std::uint32_t kMessages = 100'000;
constexpr std::uint32_t kQueued = 1'000;
// Must divide the batch size of 10,000, so that the first row of each batch creates a store item
// before any row uses one.
constexpr std::uint32_t kRowsPerItem = 10;

// On Linux `ru_maxrss` is in KiB, hence the division by 1024. It is the high-water mark of the
// whole process, so a benchmark's figure also includes whatever ran before it.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Builds a repeatable id, so that code elsewhere can name a row again without keeping a list. Byte
// 1 separates the id families and bytes 12 to 15 hold `n` big-endian, so two different pairs of
// `n` and `kind` never collide. For `n` = 4242 the first byte is 4242 * 131 mod 256 = 182 and the
// last four are 00 00 10 92 in hex.
Id16 id_of(std::uint32_t n, std::uint8_t kind) {
  Id16 id{};
  // Spread over the shards as random ids would be.
  id[0] = static_cast<std::uint8_t>(n * 131);
  id[1] = kind;
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

template <class T>
proto::Bytes versioned(const T& v) {
  auto b = proto::encode_versioned(v);
  if (!b) std::abort();
  return *b;
}

void check(const auto& r) {
  if (!r) std::abort();
}

struct Account {
  std::filesystem::path dir;
  std::optional<store::Store> store;
};

// The static is built on the first call and then shared by all benchmarks here. Each of them calls
// this before its timed loop, so the fill is not measured. What one benchmark writes stays visible
// to those that run after it.
Account& account() {
  static Account a = [] {
    Account acc;
    acc.dir = bench::temp_dir();
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    const auto master = crypto::Key32::take(key);
    auto s = store::open_store(acc.dir, master.view());
    check(s);
    acc.store.emplace(std::move(*s));
    store::Store& st = *acc.store;

    proto::MailboxMeta meta;
    // Keys run from 1 to 200. The second field is empty for every fourth entry and otherwise i / 4
    // + 1, which is smaller than the entry's own key: i = 5 gives key 6 pointing to 2, i = 4 gives
    // key 5 pointing to nothing.
    for (std::uint32_t i = 0; i < 200; ++i) {
      meta.folders[i + 1] = {"Folder " + std::to_string(i),
                             i % 4 == 0 ? std::nullopt : std::optional(i / 4 + 1), std::nullopt};
    }
    const auto meta_row = proto::encode_mailbox_meta(meta);
    check(meta_row);
    check(mail_store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<void> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(MailStoreError(item.error()));
      return upsert_mail_row(txn, tables::kMailStateMeta.name, kMailboxMetaRow, *item, *meta_row);
    }));

    for (std::uint32_t start = 0; start < kMessages; start += 10'000) {
      check(mail_store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<void> {
        // Declared outside the loop because ten consecutive rows share one store item; it is
        // replaced whenever `n` reaches a multiple of ten.
        std::optional<store::ItemId> item;
        for (std::uint32_t n = start; n < start + 10'000; ++n) {
          if (n % kRowsPerItem == 0) {
            auto it = store::txn_create_item(txn);
            if (!it) return std::unexpected(MailStoreError(it.error()));
            item = *it;
          }
          proto::MailRecord rec;
          rec.item.id = id_of(n, 1);
          // Three neighbours share a message id: 4242, 4243 and 4244 all give 1414. The references
          // below name the next three mail items, so the last few messages refer to ids that have
          // no row.
          rec.item.message_id = id_of(n / 3, 2);
          rec.item.references = {id_of(n + 1, 1), id_of(n + 2, 1), id_of(n + 3, 1)};
          rec.item.date = 1'700'000'000 + n;
          // Gives 1 to 200, matching the folder keys in the meta, with 500 messages in each
          // folder. Message 4242 lands in folder 43.
          rec.item.folder = proto::FolderRef::user(1 + n % 200);
          rec.item.labels = {1, 2};
          rec.item.size = 4096 + n;
          rec.item.sender = "alice.0000-0000-0000";
          rec.content_id = id_of(n, 3);
          rec.attachment_items = *proto::BoundedList<Id16, 100>::from({id_of(n, 4), id_of(n, 5)});
          if (auto w = store::txn_insert_row(txn, tables::kMailItem.name, rec.item.id, *item,
                                             versioned(rec));
              !w) {
            return std::unexpected(MailStoreError(w.error()));
          }
        }
        return {};
      }));
    }

    check(mail_store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<void> {
      for (std::uint32_t n = 0; n < kQueued; ++n) {
        auto item = store::txn_create_item(txn);
        if (!item) return std::unexpected(MailStoreError(item.error()));
        proto::OutboxMessage m;
        m.message_id = id_of(n, 9);
        m.item_id = item->bytes;
        m.envelope_blob = id_of(n, 10);
        m.content_key = proto::ContentKey(std::array<std::uint8_t, 32>{1});
        m.queued_at = 1'700'000'000 + n;
        m.expires_at = m.queued_at + 86'400;
        m.recipient_count = 2;
        m.total_chunks = 1;
        // Writes one row under the current message's item and turns a store error into the mail
        // error this transaction returns. Both returns spell out `MailResult<void>` because the
        // lambda's return type is deduced and must be the same in each.
        auto put = [&](const MailTable& t, const store::RowId& row, const proto::Bytes& p) {
          auto w = store::txn_insert_row(txn, t.name, row, *item, p);
          if (!w) return MailResult<void>(std::unexpected(MailStoreError(w.error())));
          return MailResult<void>{};
        };
        if (auto w = put(tables::kOutboxMsg, m.message_id, versioned(m)); !w) return w;
        // The bound must agree with `recipient_count` above and with the recipient loop in
        // BM_ScanSameRows, which rebuilds the same row ids from the message id and the index.
        for (std::uint32_t i = 0; i < 2; ++i) {
          auto r = proto::make_outbox_recipient(i, "bob.1111-1111-1111", {});
          if (!r) std::abort();
          const auto row = recipient_row_id(m.message_id, i);
          if (auto w = put(tables::kOutboxRcpt, row, versioned(*r)); !w) return w;
          if (auto w = put(tables::kOutboxReach, row, versioned(proto::OutboxReach{})); !w)
            return w;
        }
      }
      return {};
    }));
    return acc;
  }();
  return a;
}

void BM_OpenMailState(benchmark::State& state) {
  store::Store& st = *account().store;
  for (auto _ : state) {
    auto opened = open_mail_state(st);
    // Keeps an incomplete opening from being reported as a fast one. The outbox count also depends
    // on order: BM_QueueRowsThroughStore adds outbox rows to this same store, so this benchmark
    // has to be registered before it.
    if (!opened || opened->mailbox.count != kMessages || opened->outbox.size() != kQueued) {
      state.SkipWithError("open_mail_state failed");
      return;
    }
    benchmark::DoNotOptimize(opened->mailbox.count);
  }
  state.counters["rows"] = kMessages + 3 * kQueued;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_OpenMailState)->Unit(benchmark::kMillisecond)->Iterations(5);

// The store's own reads of the same rows: the mail-state rows, one scan of the mail items, the
// outbox listing and its point reads.
void BM_ScanSameRows(benchmark::State& state) {
  store::Store& st = *account().store;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& row : {kMailboxMetaRow, kRetentionRow, kPrivacyRow}) {
      auto r = store::store_get_row(st, tables::kMailStateMeta.name, row);
      // An absent row is not an error and adds nothing. The fill writes just the meta row of these
      // three.
      if (r && r->has_value()) bytes += (*r)->payload.size();
    }
    auto scan = store::store_list_rows(st, tables::kMailItem.name,
                                       [&](const store::RowId&, const store::ItemId&,
                                           proto::ByteView payload) -> store::StoreResult<void> {
                                         bytes += payload.size();
                                         return {};
                                       });
    if (!scan) state.SkipWithError("scan failed");
    auto ids = store::store_list_row_ids(st, tables::kOutboxMsg.name);
    if (!ids) state.SkipWithError("listing failed");
    // Six point reads for each queued message: two by message id, then two for each of its two
    // recipients. The fill writes no kOutboxAtt rows, so that read finds nothing for the filled
    // messages.
    for (const auto& id : *ids) {
      for (const auto* t : {&tables::kOutboxMsg, &tables::kOutboxAtt}) {
        auto r = store::store_get_row(st, t->name, id);
        if (r && r->has_value()) bytes += (*r)->payload.size();
      }
      for (std::uint32_t i = 0; i < 2; ++i) {
        for (const auto* t : {&tables::kOutboxRcpt, &tables::kOutboxReach}) {
          auto r = store::store_get_row(st, t->name, recipient_row_id(id, i));
          if (r && r->has_value()) bytes += (*r)->payload.size();
        }
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ScanSameRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// The mailbox of the account, opened once for the commit benchmarks.
Mailbox& opened_mailbox() {
  // Kept across calls because the library may run a benchmark function several times while it
  // settles the iteration count, and each opening would read the whole mailbox again.
  static Mailbox m = [] {
    auto opened = open_mailbox(*account().store);
    check(opened);
    return std::move(*opened);
  }();
  return m;
}

void BM_CommitOneChangedMessage(benchmark::State& state) {
  store::Store& st = *account().store;
  Mailbox& box = opened_mailbox();
  const Id16 id = id_of(4242, 1);
  for (auto _ : state) {
    proto::MailItem& item = shard_for_write(box, id[0]).at(id);
    // Flipping the flag gives every round a real change to write. The id goes into
    // `pending.changed` before the commit, since the call itself does not say which message was
    // edited.
    item.read = !item.read;
    box.pending.changed.insert(id);
    auto r = mailbox_commit(box, st, 1'800'000'000);
    if (!r) {
      state.SkipWithError("commit failed");
      return;
    }
  }
}
BENCHMARK(BM_CommitOneChangedMessage)->Unit(benchmark::kMicrosecond);

// The same row rewritten with the same payload size in one store transaction.
void BM_SealedRowUpdate(benchmark::State& state) {
  store::Store& st = *account().store;
  // A different message from the one BM_CommitOneChangedMessage edits: this update goes straight
  // to the store, and the mailbox held in memory does not learn of it.
  const Id16 id = id_of(4243, 1);
  auto row = store::store_get_row(st, tables::kMailItem.name, id);
  check(row);
  proto::Bytes payload((*row)->payload.begin(), (*row)->payload.end());
  for (auto _ : state) {
    payload.back() ^= 1;  // the last field's byte: same size
    auto r = store::store_transaction(st, [&](store::StoreTxn& txn) {
      return store::txn_update_row(txn, tables::kMailItem.name, id, payload);
    });
    if (!r) {
      state.SkipWithError("update failed");
      return;
    }
  }
}
BENCHMARK(BM_SealedRowUpdate)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kRecipients = 10;
constexpr std::size_t kCopies = 4;

// The content is 64 KiB of filler, not real ciphertext; the benchmark needs its size, and a
// distinct `message_id` for each queued message.
PreparedEnvelope bench_envelope(const Id16& id) {
  PreparedEnvelope s;
  s.envelope.message_id = id;
  s.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(65536, 0x5C));
  s.content_key = proto::ContentKey(std::array<std::uint8_t, 32>{7});
  return s;
}

std::vector<QueuedRecipient> bench_recipients() {
  std::vector<QueuedRecipient> out(kRecipients);
  for (std::size_t i = 0; i < kRecipients; ++i) {
    out[i].address = "user" + std::to_string(i) + ".2222-2222-2222";
    for (std::size_t c = 0; c < kCopies; ++c) {
      proto::DeviceCopy copy;
      // Numbers the 40 copies 0 to 39 without repeats: recipient 2, copy 3 gives 2 * 4 + 3 = 11.
      copy.device_id = id_of(static_cast<std::uint32_t>(i * kCopies + c), 12);
      copy.made_at = 1'700'000'000;
      out[i].copies.push_back(copy);
    }
  }
  return out;
}

// Shared by both queueing benchmarks and never reset. The store keeps its rows between calls of a
// benchmark function, so a counter restarted in each call would produce ids that are already
// stored.
std::uint32_t next_queued = 1'000'000;

void BM_QueueOutboxMessage(benchmark::State& state) {
  store::Store& st = *account().store;
  OutboxMap map;
  const auto recipients = bench_recipients();
  for (auto _ : state) {
    // Every round needs a new message id, so the envelope is built inside the timed loop and
    // filling its 64 KiB counts towards the result. The recipients carry no message id and are
    // built once.
    const auto sealed = bench_envelope(id_of(next_queued++, 13));
    auto r = queue_outbox_message(map, st, sealed, recipients, {}, 1'700'000'000, 30 * 86'400);
    if (!r) {
      state.SkipWithError("queue failed");
      return;
    }
  }
}
BENCHMARK(BM_QueueOutboxMessage)->Unit(benchmark::kMicrosecond);

// The same rows and blob, encoded ahead, written in one store transaction.
void BM_QueueRowsThroughStore(benchmark::State& state) {
  store::Store& st = *account().store;
  const auto recipients = bench_recipients();
  OutboxMap scratch;
  // Planned once to obtain the record, recipients and envelope. Each round stores these same bytes
  // again and changes just the row ids, so encoding stays out of the timing.
  auto plan =
      plan_outbox_message(bench_envelope(id_of(0, 14)), recipients, {}, 1'700'000'000, 30 * 86'400);
  check(plan);
  const proto::Bytes record = versioned(plan->entry.record);
  const proto::Bytes attachments = versioned(proto::OutboxAttachments{});
  std::vector<proto::Bytes> rcpts;
  for (const auto& r : plan->entry.recipients) rcpts.push_back(versioned(r));
  const proto::Bytes reach = versioned(proto::OutboxReach{});
  for (auto _ : state) {
    const Id16 id = id_of(next_queued++, 14);
    // One round writes a blob and 22 rows under a single item: the message, its attachments row,
    // and two rows for each of the ten recipients. The first failure ends the lambda with its
    // error.
    auto r = store::store_transaction(st, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(item.error());
      if (auto b = store::txn_put_blob(txn, *item, plan->envelope); !b) {
        return std::unexpected(b.error());
      }
      if (auto w = store::txn_insert_row(txn, tables::kOutboxMsg.name, id, *item, record); !w) {
        return w;
      }
      if (auto w = store::txn_insert_row(txn, tables::kOutboxAtt.name, id, *item, attachments);
          !w) {
        return w;
      }
      for (std::uint32_t i = 0; i < kRecipients; ++i) {
        const auto row = recipient_row_id(id, i);
        if (auto w = store::txn_insert_row(txn, tables::kOutboxRcpt.name, row, *item, rcpts[i]);
            !w) {
          return w;
        }
        if (auto w = store::txn_insert_row(txn, tables::kOutboxReach.name, row, *item, reach); !w) {
          return w;
        }
      }
      return {};
    });
    if (!r) {
      state.SkipWithError("write failed");
      return;
    }
  }
}
BENCHMARK(BM_QueueRowsThroughStore)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The cleanup is passed as a callback because `account()` has to stay open until the benchmarks
  // have finished with it.
  return vantrel::bench::run_then(argc, argv, [] { vantrel::bench::close_and_remove(account()); });
}
