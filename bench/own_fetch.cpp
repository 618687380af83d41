// One 64 MiB attachment fetched from an own device beside the same attachment pulled inbound, in
// the same run, both over QUIC on 127.0.0.1 between engines of the loopback world:
//   - inbound: B1 queues a message with the attachment to A; A1's inbound exchange pulls the
//     chunks from B1 and stores them (queued to delivered, as bench-delivery-e2e measures it);
//   - own fetch: A1 holds a message with the attachment; A2 lists the item and fetches it from
//     A1 with its attachment (`fetch_and_sync`, scope all attachments), A1's own-device exchange
//     serving it.
// The stores are in TMPDIR (tmpfs or disk: set it). Real time and the process's CPU time.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_attachment.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

constexpr std::uint64_t kAttachment = 64ull * 1024 * 1024;

proto::MailParty party(const std::string& a) {
  proto::MailParty p;
  p.user_id = proto::BoundedString<47>::copy(a).value();
  return p;
}

vantrel::testing::WorldOptions options() {
  vantrel::testing::WorldOptions o;
  o.inbound_exchange = true;
  o.exchange_timeout = mail::Duration::seconds(60);
  o.workers = 4;
  return o;
}

// A message of `from` to the other account carrying the attachment, queued on `from`.
mail::Id16 queue_with(DeliveryWorld& w, Dev from, Dev to, const proto::AttachmentRef& ref,
                      const mail::Id16& item) {
  crypto::OutgoingMessage m;
  m.content.from = party(w.address(from));
  m.content.to = *proto::MailPartyList::from({party(w.address(to))});
  m.content.text_body = *proto::MailBody::copy(std::string(100, 'm'));
  m.content.attachments = *proto::AttachmentRefList::from({ref});
  auto id = w.run(mail::enqueue_outgoing_message(w.engine(from), std::move(m), {item}, std::nullopt,
                                                 w.address(from)));
  if (!id) std::abort();
  return *id;
}

// Waits for `id` to be recorded as delivered (the engine's Status events).
bool await_delivered(DeliveryWorld& w, mail::EngineEventReceiver& events, mail::Id16 id) {
  return w.run([](mail::EngineEventReceiver* r, mail::Id16 want) -> rt::awaitable<bool> {
    for (;;) {
      auto e = co_await rt::with_timeout(r->recv(), rt::Duration(60s));
      if (!e || !*e) co_return false;
      if (const auto* s = (**e).get<mail::engine_event::Status>()) {
        if (s->item == want && std::holds_alternative<proto::RecipientDelivered>(s->status)) {
          co_return true;
        }
      }
    }
  }(&events, id));
}

void BM_InboundPull64MiB(benchmark::State& state) {
  DeliveryWorld w(options());
  install_send_pass(*w.engine(Dev::B1));
  // B1 knows where A1 listens only, so each pass delivers to A1 alone.
  w.learn(Dev::B1, Dev::A1);
  {
    auto& e = *w.engine(Dev::B1);
    const std::lock_guard lock(e.rate_mutex);
    e.rate.window.limit = std::numeric_limits<std::uint32_t>::max();
  }
  auto events = mail::subscribe(*w.engine(Dev::B1));
  std::uint8_t key = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [ref, item] = bench::stored_attachment(*w.engine(Dev::B1), kAttachment, key++);
    state.ResumeTiming();
    const mail::Id16 id = queue_with(w, Dev::B1, Dev::A1, ref, item);
    if (!await_delivered(w, events, id)) state.SkipWithError("not delivered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}
BENCHMARK(BM_InboundPull64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// A2 lists the item A1 holds, as it would once the item's entry came by sync.
void list_on(DeliveryWorld& w, Dev at, Dev from, const mail::Id16& id) {
  proto::MailItem item;
  {
    auto state = w.engine(from)->mail_state->lock_blocking();
    item = *mail::mailbox_find(state->mailbox, id);
  }
  auto state = w.engine(at)->mail_state->lock_blocking();
  auto guard = w.engine(at)->store->lock_blocking();
  auto ref = mail::mail_store_transaction(
      *guard, [&](store::StoreTxn& txn) -> mail::MailResult<mail::MailStoreRef> {
        mail::MailStoreRef r;
        auto own = store::txn_create_item(txn);
        if (!own) return std::unexpected(mail::MailStoreError(own.error()));
        r.item = *own;
        if (auto written = mail::insert_mail_item_row(txn, item, r); !written) {
          return std::unexpected(written.error());
        }
        return r;
      });
  if (!ref) std::abort();
  mail::mailbox_index_message(state->mailbox, item, *ref);
}

void BM_OwnFetch64MiB(benchmark::State& state) {
  DeliveryWorld w(options());
  mail::install_own_exchange(*w.engine(Dev::A1));
  w.learn(Dev::A2, Dev::A1);
  std::uint8_t key = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [ref, item] = bench::stored_attachment(*w.engine(Dev::A1), kAttachment, key++);
    const mail::Id16 id = queue_with(w, Dev::A1, Dev::B1, ref, item);
    list_on(w, Dev::A2, Dev::A1, id);
    state.ResumeTiming();
    auto fetched = w.run(mail::fetch_and_sync(w.engine(Dev::A2), w.id(Dev::A1), id,
                                              mail::FetchScope::with_attachments()));
    if (!fetched || !fetched->completed || fetched->parts_stored != 1) {
      state.SkipWithError("not fetched");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}
BENCHMARK(BM_OwnFetch64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
