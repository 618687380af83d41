#pragma once
// What the delivery benchmarks share: a fresh sealed attachment stored under one new item of an
// engine's store, a mail party, and waiting for messages to be recorded as delivered.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace vantrel::bench {

// `size` is a multiple of 1 MiB; `key` makes each attachment a new one (nothing of it is held
// by another device yet).
inline std::pair<proto::AttachmentRef, proto::Id16> stored_attachment(mail::DeliveryEngine& engine,
                                                                      std::uint64_t size,
                                                                      std::uint8_t key) {
  constexpr std::size_t kChunk = 1048576;
  proto::AttachmentRef ref;
  ref.size = size;
  ref.attachment_key.fill(key);
  auto stream = crypto::attachment_stream_keys(ref.attachment_key);
  if (!stream) std::abort();
  proto::Bytes plain(kChunk, key);
  std::vector<proto::Digest32> digests;
  auto guard = engine.store->lock_blocking();
  auto item = store::store_create_item_txn(*guard);
  if (!item) std::abort();
  const std::uint64_t n = size / kChunk;
  for (std::uint64_t i = 0; i < n; ++i) {
    plain[0] = static_cast<std::uint8_t>(i);
    auto sealed = crypto::attachment_stream_seal_chunk(*stream, static_cast<std::uint32_t>(i),
                                                       i + 1 == n, plain);
    if (!sealed) std::abort();
    const proto::Bytes bytes(sealed->begin(), sealed->end());
    digests.push_back(crypto::blake3_hash(bytes));
    if (!mail::store_attachment_chunk(*guard, *item, static_cast<std::uint32_t>(i), digests.back(),
                                      bytes)) {
      std::abort();
    }
  }
  ref.chunks = *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(digests);
  return {ref, item->bytes};
}

inline proto::MailParty party(const std::string& address) {
  proto::MailParty p;
  p.user_id = proto::BoundedString<47>::copy(address).value();
  return p;
}

// Reads `events` until every message of `left` was recorded as delivered (the engine's Status
// events), at most 20 s for each event.
inline rt::awaitable<bool> delivered_all(mail::EngineEventReceiver* r, std::set<mail::Id16>* left) {
  while (!left->empty()) {
    auto e = co_await rt::with_timeout(r->recv(), rt::Duration(std::chrono::seconds(20)));
    if (!e || !*e) co_return false;
    if (const auto* s = (**e).get<mail::engine_event::Status>()) {
      if (std::holds_alternative<proto::RecipientDelivered>(s->status)) left->erase(s->item);
    }
  }
  co_return true;
}

// The same, blocking on the runtime of `w`, a loopback world.
template <class World>
inline bool await_delivered(World& w, mail::EngineEventReceiver& events, std::set<mail::Id16> ids) {
  return w.run(delivered_all(&events, &ids));
}

}  // namespace vantrel::bench
