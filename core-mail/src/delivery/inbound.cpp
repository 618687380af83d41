#include "vantrel/mail/delivery/inbound.hpp"

#include <utility>

#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/notices.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/receive.hpp"

namespace vantrel::mail {
namespace {

using proto::DeliveryFrame;
using proto::StatusCode;

rt::awaitable<void> answer(DeliveryStream& stream, std::uint8_t code) {
  const DeliveryFrame frame = proto::delivery_status(StatusCode::of(code));
  auto written = co_await write_delivery_frame(stream, frame);
  if (written) (void)net::stream_finish(stream.stream);
}

void finish(DeliveryStream& stream) { (void)net::stream_finish(stream.stream); }

struct Listed {
  bool blocked = false;
  bool disabled = false;
};

rt::awaitable<Listed> listed(DeliveryEngine& engine, const std::string& address) {
  Listed out;
  if (!engine.contacts) co_return out;
  auto state = co_await engine.contacts->state.read();
  const ContactLists lists = contact_lists_of(*state);
  out.blocked = lists.blocked.contains(address);
  out.disabled = lists.disabled.contains(address);
  co_return out;
}

// The receive's view of the device: its list entry and, when one verifies, its pre-key bundle.
PeerDeviceKeys device_keys_of(const PeerDevice& d) {
  if (auto built = peer_device_keys_of(d)) return std::move(*built);
  PeerDeviceKeys k;
  k.device_id = d.device_id;
  k.user_fingerprint = d.user_digest;
  k.identity_dh_key = d.entry_value;
  k.identity_key = d.identity;
  return k;
}

}  // namespace

rt::awaitable<void> set_own_exchange(DeliveryEngine& engine, OwnExchange exchange) {
  auto handle = std::make_shared<const OwnExchange>(std::move(exchange));
  co_await engine.own_exchange.set(std::move(handle));
}

rt::awaitable<bool> receive_contact_card(EngineHandle engine, DeliveryStream& stream,
                                         std::string address, proto::ContactCard card) {
  if (!card_change_allowed_at(*engine, address)) {
    co_await answer(stream, StatusCode::kBusy);
    co_return false;
  }
  if (!engine->contacts || !proto::parse_user_address(address)) {
    finish(stream);
    co_return false;
  }
  std::expected<CardUpdate, ContactError> taken = CardUpdate::NotUpdated;
  {
    auto state = co_await engine->contacts->state.write();
    taken = take_card_update(*state, address, card, engine_now(*engine));
  }
  const bool updated = taken && *taken == CardUpdate::Updated;
  if (updated) {
    record_card_change(*engine, address);
    // The contacts saved, the tables rebuilt, presence and the status task told.
    co_await peer_status_update(engine);
    send_event(*engine, {engine_event::ContactUpdated{address}});
  }
  finish(stream);
  co_return updated;
}

std::optional<std::uint8_t> forward_introduction(DeliveryEngine& engine, const NodeKey& key,
                                                 const std::string& introducer,
                                                 const proto::IntroducedCardBody& body) {
  auto bytes = proto::encode_versioned(body);
  if (!bytes) return StatusCode::kUnexpected;
  ContactFrameEvent e{2, key, std::move(*bytes), proto::Bytes(introducer.begin(), introducer.end()),
                      engine_now(engine)};
  if (!connection_state(engine).requests.try_send(std::move(e))) return StatusCode::kBusy;
  return std::nullopt;
}

rt::awaitable<void> inbound_exchange(EngineHandle engine, PeerIdentity peer, NodeKey key,
                                     DeliveryStream stream) {
  auto first = co_await read_delivery_frame(stream);
  if (!first) {
    // Whatever the stream carried was not taken: never let it end clean.
    reset_unread(stream);
    co_return;
  }

  const bool own = engine->peer_tables && is_own_device(*engine->peer_tables, key);
  SharedPeerDevice device;
  if (engine->peer_tables) {
    device = own ? own_device_by_id(*engine->peer_tables, peer.device)
                 : device_of_peer(*engine->peer_tables, peer.address, key);
  }
  if (!device) {
    co_await answer(stream, StatusCode::kUnexpected);
    co_return;
  }
  const Listed lists = own ? Listed{} : co_await listed(*engine, device->address);
  const NoticeSender sender{device->address, device->device_id, device->identity};

  auto& kind = first->kind;
  if (auto* m = std::get_if<DeliveryFrame::Message>(&kind)) {
    auto account = co_await engine->receive_account.get();
    if (!account) {
      co_await answer(stream, StatusCode::kBusy);
      co_return;
    }
    MessagePeer from{device->address, device_keys_of(*device), own, lists.blocked, lists.disabled};
    proto::MessageEnvelope header = std::move(*m->envelope);
    (void)co_await receive_message(engine, stream, from, *account, std::move(header));
    co_return;
  }
  if (lists.disabled) {
    finish(stream);
    co_return;
  }
  if (auto* r = std::get_if<DeliveryFrame::Receipt>(&kind)) {
    proto::Receipt receipt = std::move(*r->receipt);
    (void)co_await receive_read_receipt(engine, stream, sender, std::move(receipt));
  } else if (auto* d = std::get_if<DeliveryFrame::DeleteRequest>(&kind)) {
    proto::DeleteRequest request = std::move(*d->request);
    (void)co_await receive_delete_request(engine, stream, sender, std::move(request));
  } else if (auto* y = std::get_if<DeliveryFrame::Sync>(&kind)) {
    if (!own) {
      co_await answer(stream, StatusCode::kUnexpected);
      co_return;
    }
    auto slot = co_await engine->own_exchange.get();
    if (!slot || !slot->run) {
      co_await answer(stream, StatusCode::kBusy);
      co_return;
    }
    proto::SyncEnvelope opener = std::move(*y->envelope);
    co_await slot->run(engine, std::move(device), std::move(stream), std::move(opener));
  } else if (auto* a = std::get_if<DeliveryFrame::ArchiveNotice>(&kind)) {
    if (own) {
      co_await answer(stream, StatusCode::kUnexpected);
    } else {
      proto::ArchiveNotice notice = std::move(*a->notice);
      (void)co_await receive_archive_notice(engine, stream, sender, std::move(notice));
    }
  } else if (auto* i = std::get_if<DeliveryFrame::IntroducedCard>(&kind)) {
    if (lists.blocked) {
      finish(stream);
    } else if (own) {
      co_await answer(stream, StatusCode::kUnexpected);
    } else if (auto refused = forward_introduction(*engine, key, device->address, *i->body)) {
      co_await answer(stream, *refused);
    } else {
      finish(stream);
    }
  } else if (auto* k = std::get_if<DeliveryFrame::ContactCard>(&kind)) {
    if (lists.blocked) {
      finish(stream);
    } else if (own) {
      co_await answer(stream, StatusCode::kUnexpected);
    } else {
      proto::ContactCard card = std::move(*k->card);
      std::string address = device->address;
      (void)co_await receive_contact_card(engine, stream, std::move(address), std::move(card));
    }
  } else if (auto* c = std::get_if<DeliveryFrame::RequestCard>(&kind)) {
    if (own) {
      co_await answer(stream, StatusCode::kUnexpected);
    } else if (auto refused = forward_inbound_record(*engine, key, {}, *c->card)) {
      co_await answer(stream, *refused);
    } else {
      finish(stream);
    }
  } else if (auto* p = std::get_if<DeliveryFrame::RequestPayload>(&kind)) {
    if (own) {
      co_await answer(stream, StatusCode::kUnexpected);
    } else if (auto refused = forward_inbound_notice(*engine, key, p->data->bytes())) {
      co_await answer(stream, *refused);
    } else {
      finish(stream);
    }
  } else {
    // Chunk, Fetch, End, Status: kinds that only occur later inside an exchange.
    co_await answer(stream, StatusCode::kUnexpected);
  }
}

void install_inbound_exchange(DeliveryEngine& engine) {
  set_inbound_handler(engine,
                      [](EngineHandle e, PeerIdentity peer, NodeKey key,
                         DeliveryStream stream) -> rt::awaitable<void> {
                        return inbound_exchange(std::move(e), std::move(peer), key,
                                                std::move(stream));
                      });
}

}  // namespace vantrel::mail
