// Receiving mail: 10,000 small messages (1 KiB bodies, no attachments) from one peer device over
// one ratchet session, sealed before timing, each through the arriving-message job (one receive
// transaction per message: opening, the checks, the content record with its item, the session
// row and the "mail_item" row), beside inserting the same payloads (the content record, the
// mailbox row, the session row, an item each) through the store, one transaction per message, in
// the same directory and run. Counters: messages per second, and for the job the CPU split of
// opening (ratchet and content decryption with decoding), verifying (the sender's signature) and
// storing (the rest).
// And the first 1,000 of them with the full-text index on: each job followed by its message handed
// to the session index's writer as the receive path hands it (`write_later`), until every
// document is committed, beside the same run with the index off; the difference beside the same
// documents added and committed in batches of 50 alone into a fresh index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/crypto/delivery/message_open.hpp"
#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/search/search_index.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;
using vantrel::testing::kT0;

constexpr int kCount = 10'000;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  testing::Party alice = testing::Party::make("alice");
  testing::Party bob = testing::Party::make("bob");
  testing::SessionPair sessions = testing::agree(alice, bob);
  std::vector<DeliveredMessage> messages;
  crypto::RatchetSession bob_start;  // Bob's session before the first message

  Fixture() {
    bob_start = sessions.b;
    std::string body(1024, 'm');
    for (int i = 0; i < kCount; ++i) {
      crypto::OutgoingMessage m;
      m.content.from.user_id = proto::BoundedString<47>::copy("alice").value();
      proto::MailParty to;
      to.user_id = proto::BoundedString<47>::copy("bob").value();
      m.content.to = proto::MailPartyList::from({to}).value();
      m.content.text_body = proto::MailBody::copy(body).value();
      m.content.time = kT0;
      proto::Id16 id{};
      for (int b = 0; b < 4; ++b) id[12 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      id[0] = static_cast<std::uint8_t>(i * 131);
      auto sealed =
          crypto::seal_message_content(std::move(m), alice.keys.identity, alice.device_id, id)
              .value();
      auto packet =
          crypto::seal_key_record(sealed, proto::RecipientKind::Visible, sessions.a, kT0).value();
      messages.push_back(DeliveredMessage{sealed.envelope, std::move(packet), std::nullopt});
    }
  }

  PeerDeviceKeys alice_peer() const {
    return peer_device_keys(alice.as_peer(), alice.keys.identity.public_key());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

store::Store open_in(const std::filesystem::path& dir) {
  auto master = crypto::Key32::from_bytes(std::vector<std::uint8_t>(32, 0x42)).value();
  auto s = store::open_store(dir, master.view());
  check(s.has_value());
  return std::move(*s);
}

void BM_ArrivingMessageJob(benchmark::State& state) {
  Fixture& f = fixture();
  const auto dir = bench::temp_dir();
  store::Store st = open_in(dir);
  // Bob holds the session Alice started with him.
  auto w = mail_store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto r = store_upsert(txn, tables::kSession, f.alice.device_id, f.bob_start);
    if (!r) return std::unexpected(MailStoreError(r.error()));
    return {};
  });
  check(w.has_value());
  MailState ms = open_mail_state(st, std::nullopt, {}).value();
  const OwnDeviceKeys own = make_own_device_keys(
      std::shared_ptr<const crypto::DeviceKeySet>(&f.bob.keys, [](const auto*) {}), f.bob.digest);
  const PeerDeviceKeys peer = f.alice_peer();
  const proto::Digest32 digest =
      crypto::attachment_lists_digest(std::span<const proto::AttachmentRef>{});
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    for (const auto& m : f.messages) {
      ArrivingMessage a;
      a.own = own;
      a.inputs.own_address = "bob";
      a.inputs.peer = peer;
      a.inputs.peer_address = "alice";
      a.inputs.delivered = m;
      a.inputs.now = kT0;
      a.inputs.arrival_time = kT0;
      a.inputs.expected_digest = digest;
      auto r = store_arriving_message_job(std::move(a))(ms, st, StoreJobEnv{own.device_id, kT0});
      check(r.has_value() && r->outcome.kind == ReceiveKind::Inserted);
    }
    const double cpu = cpu_seconds() - cpu0;
    // The split: the same opening and verifying again, alone, over a copy of Bob's first session.
    crypto::RatchetSession s = f.bob_start;
    const crypto::KeySetPrekeyLookup lookup(f.bob.keys);
    double open_cpu = 0;
    double verify_cpu = 0;
    for (const auto& m : f.messages) {
      const double t0 = cpu_seconds();
      auto opened = crypto::open_ratchet_message(m.envelope, lookup, s, m.key_message,
                                                 f.alice.keys.identity.public_key());
      const double t1 = cpu_seconds();
      check(opened.has_value());
      auto bytes = crypto::message_sig_bytes(opened->content).value();
      check(crypto::verify_hybrid_signature(f.alice.keys.identity.public_key(), bytes,
                                            opened->content.signature)
                .has_value());
      const double t2 = cpu_seconds();
      open_cpu += t1 - t0;  // includes one verification
      verify_cpu += t2 - t1;
    }
    open_cpu -= verify_cpu;
    state.counters["messages_per_s"] = kCount / cpu;
    state.counters["cpu_open_pct"] = 100 * open_cpu / cpu;
    state.counters["cpu_verify_pct"] = 100 * verify_cpu / cpu;
    state.counters["cpu_store_pct"] = 100 * (cpu - open_cpu - verify_cpu) / cpu;
  }
  check(store::close_store(st).has_value());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ArrivingMessageJob)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kIndexedCount = 1'000;

// The first 1,000 messages received with or without the index, in wall seconds. With it, each
// job is followed by the session index's `write_later` for its message, as the receive path
// hands it over (its writer runs on the runtime's blocking pool, joining what arrives while a
// commit runs); the time ends when every document is committed. `commits` (when given) gets the
// index's commits.
double receive_first(bool indexed, rt::Runtime& runtime, std::uint64_t* commits = nullptr) {
  Fixture& f = fixture();
  const auto dir = bench::temp_dir();
  auto store = std::make_shared<StoreLock>(open_in(dir));
  {
    auto st = store->lock_blocking();
    auto w = mail_store_transaction(*st, [&](store::StoreTxn& txn) -> MailResult<void> {
      auto r = store_upsert(txn, tables::kSession, f.alice.device_id, f.bob_start);
      if (!r) return std::unexpected(MailStoreError(r.error()));
      return {};
    });
    check(w.has_value());
  }
  auto state = std::make_shared<MailStateLock>([&] {
    auto st = store->lock_blocking();
    return open_mail_state(*st, std::nullopt, {}).value();
  }());
  std::shared_ptr<api::SessionIndex> index;
  if (indexed) {
    auto opened = api::open_session_index(state, store);
    check(opened.has_value());
    index = std::move(*opened);
    index->set_runtime(runtime.handle());
  }
  const OwnDeviceKeys own = make_own_device_keys(
      std::shared_ptr<const crypto::DeviceKeySet>(&f.bob.keys, [](const auto*) {}), f.bob.digest);
  const PeerDeviceKeys peer = f.alice_peer();
  const proto::Digest32 digest =
      crypto::attachment_lists_digest(std::span<const proto::AttachmentRef>{});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIndexedCount; ++i) {
    const auto& m = f.messages[static_cast<std::size_t>(i)];
    ArrivingMessage a;
    a.own = own;
    a.inputs.own_address = "bob";
    a.inputs.peer = peer;
    a.inputs.peer_address = "alice";
    a.inputs.delivered = m;
    a.inputs.now = kT0;
    a.inputs.arrival_time = kT0;
    a.inputs.expected_digest = digest;
    {
      auto ms = state->lock_blocking();
      auto st = store->lock_blocking();
      auto r = store_arriving_message_job(std::move(a))(*ms, *st, StoreJobEnv{own.device_id, kT0});
      check(r.has_value() && r->outcome.kind == ReceiveKind::Inserted);
    }
    if (index) {
      const proto::Id16 id = m.envelope.message_id;
      check(index->write_later(std::span<const proto::Id16>(&id, 1)));
    }
  }
  if (index) {
    // Waits for the writer's last batch, then commits whatever is left.
    check(index->write_messages().has_value());
    check(index->pending().empty() && index->failed_writes() == 0);
    if (commits != nullptr) *commits = index->commits();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (index) index->close();
  index.reset();
  {
    auto st = store->lock_blocking();
    check(store::close_store(*st).has_value());
  }
  std::filesystem::remove_all(dir);
  return wall;
}

// The documents of the first 1,000 messages, added and committed in batches of 50 into a fresh
// index alone: wall seconds.
double batches_of_50() {
  Fixture& f = fixture();
  const auto dir = bench::temp_dir();
  auto lock = std::make_shared<StoreLock>(open_in(dir));
  const auto limits = search::search_limits();
  auto index = search::open_search_index(lock, limits.memory_budget, limits.cache_capacity);
  check(index.has_value());
  std::vector<search::IndexedMessage> documents;
  crypto::RatchetSession s = f.bob_start;
  const crypto::KeySetPrekeyLookup lookup(f.bob.keys);
  for (int i = 0; i < kIndexedCount; ++i) {
    const auto& m = f.messages[static_cast<std::size_t>(i)];
    auto opened = crypto::open_ratchet_message(m.envelope, lookup, s, m.key_message,
                                               f.alice.keys.identity.public_key())
                      .value();
    proto::MessageRecord rec;
    rec.message_id = opened.message_id;
    rec.content = opened.content;
    const auto item = new_mail_item(rec.content, rec, kT0, {}, proto::MailOrigin::Received);
    documents.push_back(search::indexed_message(item, rec.content));
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    check(search::index_add_documents(*index, documents[i]).has_value());
    if ((i + 1) % 50 == 0 || i + 1 == documents.size()) {
      check(search::index_commit(*index).has_value());
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  index = std::unexpected(search::SearchError{search::SearchError::Kind::Index, "closed"});
  {
    auto st = lock->lock_blocking();
    check(store::close_store(*st).has_value());
  }
  std::filesystem::remove_all(dir);
  return wall;
}

void BM_ReceiveWithTheIndex(benchmark::State& state) {
  rt::Runtime runtime(rt::workers(2));
  for (auto _ : state) {
    const double off = receive_first(false, runtime);
    std::uint64_t commits = 0;
    const double on = receive_first(true, runtime, &commits);
    const double batched = batches_of_50();
    state.counters["index_off_messages_per_s"] = kIndexedCount / off;
    state.counters["index_on_messages_per_s"] = kIndexedCount / on;
    state.counters["index_share_ms"] = (on - off) * 1e3;
    state.counters["batches_of_50_ms"] = batched * 1e3;
    state.counters["ratio_to_batches"] = (on - off) / batched;
    state.counters["index_commits"] = static_cast<double>(commits);
  }
}
BENCHMARK(BM_ReceiveWithTheIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same rows through the store: for each message, one transaction with a new item, the
// content record, the mailbox row and the session row rewritten.
void BM_SameRowsThroughStore(benchmark::State& state) {
  Fixture& f = fixture();
  const auto dir = bench::temp_dir();
  store::Store st = open_in(dir);
  const proto::Bytes session = [&] {
    auto e = crypto::encode_ratchet_session(f.bob_start).value();
    return proto::Bytes(e.begin(), e.end());
  }();
  store::RowId session_row{};
  std::copy(f.alice.device_id.begin(), f.alice.device_id.end(), session_row.begin());
  {
    auto item = store::store_create_item_txn(st).value();
    check(
        store::store_insert_row(st, tables::kSession.name, session_row, item, session).has_value());
  }
  // The payloads as the job writes them, encoded before timing.
  std::vector<std::pair<proto::Bytes, proto::Bytes>> rows;
  crypto::RatchetSession s = f.bob_start;
  const crypto::KeySetPrekeyLookup lookup(f.bob.keys);
  for (const auto& m : f.messages) {
    auto opened = crypto::open_ratchet_message(m.envelope, lookup, s, m.key_message,
                                               f.alice.keys.identity.public_key())
                      .value();
    proto::MessageRecord rec;
    rec.message_id = opened.message_id;
    rec.sender_device = f.alice.device_id;
    rec.content = opened.content;
    rec.content_complete = true;
    proto::MailRecord mail;
    mail.item = new_mail_item(rec.content, rec, kT0, {}, proto::MailOrigin::Received);
    rows.emplace_back(proto::encode_versioned(rec).value(), proto::encode_versioned(mail).value());
  }
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const proto::Id16 id = f.messages[i].envelope.message_id;
      auto r = mail_store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<void> {
        auto item = store::txn_create_item(txn);
        if (!item) return std::unexpected(MailStoreError(item.error()));
        const store::RowId content = content_row_id(f.alice.device_id, id);
        if (!store::txn_insert_row(txn, tables::kInbox.name, content, *item, rows[i].first)) {
          std::abort();
        }
        if (!store::txn_insert_row(txn, tables::kMailItem.name, id, *item, rows[i].second)) {
          std::abort();
        }
        auto old = store::txn_get_row(txn, tables::kSession.name, session_row);
        if (!old || !*old) std::abort();
        if (!store::txn_update_row(txn, tables::kSession.name, session_row, session)) {
          std::abort();
        }
        return {};
      });
      check(r.has_value());
    }
    state.counters["messages_per_s"] = kCount / (cpu_seconds() - cpu0);
  }
  check(store::close_store(st).has_value());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SameRowsThroughStore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
