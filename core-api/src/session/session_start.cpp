#include <algorithm>
#include <type_traits>
#include <utility>

#include "session/blocking_task.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/sponsor_grants.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/own_devices.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/api/session/session_load.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/engine_wiring.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/mail/delivery/rule_pack_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/sent_records.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/scan/rules/rule_updates.hpp"
#include "vantrel/store/store_reader.hpp"

namespace vantrel::api {

namespace {

std::array<std::uint8_t, 32> transport_seed(const crypto::DeviceKeySet& keys) {
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(keys.identity.seeds().data(), seed.size(), seed.begin());
  return seed;
}

std::optional<proto::Bytes> raw_row(store::Store& store, std::uint8_t byte,
                                    std::optional<store::StoreError>& error) {
  auto r = records::read_raw_row(store, byte);
  if (!r) {
    error = r.error();
    return std::nullopt;
  }
  return std::move(*r);
}

// The engine's load with the store it ran on, whatever the load answered.
struct EngineLoaded {
  std::optional<store::Store> store;
  std::expected<EngineLoad, mail::DeliveryError> load{
      std::unexpected(mail::DeliveryError::task_failed())};
};

// The contact book written back as loaded; with the rows just read as the committed ones, an
// unchanged book writes nothing.
std::expected<void, mail::DeliveryError> write_back_contacts(store::Store& store,
                                                             mail::SharedContacts& contacts) {
  auto keys_guard = contacts.keys.read_blocking();
  auto state_guard = contacts.state.read_blocking();
  auto saved = mail::save_contact_book(store, *keys_guard, *state_guard, &contacts.committed);
  if (!saved) return std::unexpected(mail::DeliveryError::mail(std::move(saved.error())));
  return {};
}

// Whether contacts just decoded from their rows are stored exactly as they are: the decode
// checked every key and contact row, and the book row, to encode back to its own bytes, so a save
// would find nothing changed and write nothing. Only a book without its book row (a fresh
// account) has something to write. True only until the contacts first change: the start asks it
// while nothing but the peer-table rebuild, which only reads them, holds them.
bool stored_as_decoded(const mail::SharedContacts& contacts) noexcept {
  return contacts.committed.valid && contacts.committed.has_book;
}

// A job's answer with the store it ran on.
struct StoreBack {
  std::optional<store::Store> store;
  std::expected<void, mail::DeliveryError> saved{
      std::unexpected(mail::DeliveryError::task_failed())};
};

}  // namespace

// ---- loads ----

proto::ErrorKind session_load_error_kind(const store::StoreError& error) noexcept {
  using K = store::StoreError::Kind;
  switch (error.kind) {
    case K::WrongMasterKey:
      return proto::ErrorKind::UnlockFailed;
    case K::SchemaTooNew:
      return proto::ErrorKind::StoreTooNew;
    case K::InUse:
      return proto::ErrorKind::AccountInUse;
    default:
      return proto::ErrorKind::StorageFailed;
  }
}

KindResult<SessionData> load_session_data(store::Store& store) {
  auto fail = [](const store::StoreError& e) {
    return std::unexpected(session_load_error_kind(e));
  };
  SessionData data;
  // The contact book: the key book and the contacts state (the contacts record of row A1).
  auto read = mail::read_contact_book_rows(store);
  if (!read) {
    if (read.error().kind == mail::MailStoreError::Kind::Store) return fail(read.error().store);
    return std::unexpected(proto::ErrorKind::StorageFailed);
  }
  data.contact_rows = std::move(*read);
  std::optional<store::StoreError> err;
  data.groups = raw_row(store, 0xA2, err);
  if (err) return fail(*err);
  data.org_pins = raw_row(store, 0xA3, err);
  if (err) return fail(*err);
  auto reach = records::read_own_reach_row(store);
  if (!reach) return fail(reach.error());
  if (*reach) {
    for (const auto& [id, ep] : (*reach)->devices) {
      mail::PeerReach r;
      r.direct.assign(ep.direct_addresses.begin(), ep.direct_addresses.end());
      if (ep.relay_url) r.relay = std::string(ep.relay_url->view());
      r.address_hint = ep.ip_address;
      data.own_reach[id] = std::move(r);
    }
  }
  auto drafts = records::load_drafts(store);
  if (!drafts) return fail(drafts.error());
  data.drafts = std::move(*drafts);
  // The policy state is checked whole (identity, digest, the document's validation) before the
  // session keeps it.
  auto policy = records::read_policy_row(store);
  if (!policy) return fail(policy.error());
  data.policy_state = std::move(*policy);
  auto identity = records::load_identity_row(store);
  if (!identity) return fail(identity.error());
  data.identity = std::move(*identity);
  auto signatures = records::load_signatures_row(store);
  if (!signatures) return fail(signatures.error());
  data.signatures = std::move(*signatures);
  return data;
}

std::expected<EngineLoad, mail::DeliveryError> session_load_job(
    store::Store& store, std::shared_ptr<const crypto::DeviceKeySet> keys,
    const proto::Digest32& user_digest, const std::string& own_address, std::uint64_t now,
    std::optional<mail::MailState> state) {
  EngineLoad load;
  if (state) {
    load.state = std::move(*state);
  } else {
    auto opened = mail::open_mail_state(store);
    if (!opened) return std::unexpected(mail::DeliveryError::mail(std::move(opened.error())));
    load.state = std::move(*opened);
  }
  const auto own = mail::make_own_device_keys(keys, user_digest);
  auto restored = mail::restore_sent_records(store, load.state.outbox, load.state.mailbox, own,
                                             own_address, now);
  if (!restored) return std::unexpected(mail::DeliveryError::storage(std::move(restored.error())));
  load.sent_restored = *restored;
  auto archive = mail::load_archive_meta(store);
  if (!archive) return std::unexpected(mail::DeliveryError::mail(std::move(archive.error())));
  load.archive = std::move(*archive);
  if (auto seen = mail::read_own_seen(store)) load.own_seen = std::move(*seen);
  return load;
}

rt::awaitable<std::optional<rt::TaskHandle<MailStateRead>>> read_mail_state_beside(
    std::shared_ptr<store::Store> store) {
  using Handle = std::optional<rt::TaskHandle<MailStateRead>>;
  const rt::Handle rt = *rt::Handle::current();
  auto open = [store]() { return store::open_store_reader(*store); };
  auto opened = co_await detail::blocking_task(std::move(open));
  if (!opened || !*opened) co_return Handle{};
  auto read = [reader = std::make_shared<store::Store>(std::move(**opened))]() {
    auto state = mail::open_mail_state(*reader);
    // The second connection closes here, on the pool, once the read is done.
    reader->connection = store::Connection{};
    return state;
  };
  co_return Handle(rt.spawn("read_mail_state_beside", detail::blocking_task(std::move(read))));
}

// ---- engine start ----

rt::awaitable<std::expected<std::shared_ptr<EngineHandle>, mail::DeliveryError>> start_engine(
    const SessionConfig& config, EngineStart start) {
  using Result = std::expected<std::shared_ptr<EngineHandle>, mail::DeliveryError>;
  auto clock = config.clock ? config.clock : std::make_shared<const proto::SystemClock>();
  const rt::Handle rt = *rt::Handle::current();
  // 3. The contact rows read with the session's data are decoded on a blocking job of their own,
  // and the peer tables are built from them and the own devices on another: neither needs the
  // store, so both run beside the engine's load instead of after it. The contact book is written
  // back once the load gives the store back, beside the rebuild (both only read the contacts),
  // unless it is stored exactly as it was decoded, when there is nothing to write.
  // Every job is awaited before the start answers, whatever failed.
  auto decode = [rows = std::move(start.contact_rows)]() mutable {
    return mail::contact_view_of_rows(std::move(rows));
  };
  auto decoding = rt.spawn("contact_view_of_rows", detail::blocking_task(std::move(decode)));
  // The mail state read beside the session's load is taken when it succeeded; else the engine's
  // load reads it on the store.
  auto read_beside = std::make_shared<std::optional<mail::MailState>>();
  if (start.mail_state) {
    auto read = co_await start.mail_state->join();
    if (read && *read && **read) read_beside->emplace(std::move(***read));
  }
  // 1. The engine's own load on the blocking pool; the store comes back with it.
  auto job = [st = std::make_shared<store::Store>(std::move(start.store)), keys = start.keys,
              digest = start.user_digest, address = start.own_address, now = clock->now_unix_secs(),
              read_beside]() mutable {
    EngineLoaded out;
    out.load = session_load_job(*st, keys, digest, address, now, std::move(*read_beside));
    out.store.emplace(std::move(*st));
    return out;
  };
  auto loading = rt.spawn("session_load_job", detail::blocking_task(std::move(job)));
  auto tables = mail::new_peer_tables();
  (void)mail::set_own_devices(*tables, start.own_devices);
  // none: the job threw
  auto decoded_joined = co_await decoding.join();
  std::remove_cvref_t<decltype(*decoded_joined)> decoded;
  if (decoded_joined) decoded = std::move(*decoded_joined);
  std::shared_ptr<mail::SharedContacts> contacts;
  if (decoded && *decoded) contacts = std::move(**decoded);
  std::optional<rt::TaskHandle<std::optional<std::expected<void, crypto::CryptoError>>>> rebuilding;
  if (contacts) {
    auto rebuild = [tables, contacts]() {
      return mail::rebuild_contact_directory_blocking(*tables, *contacts);
    };
    rebuilding.emplace(rt.spawn("rebuild_peer_tables", detail::blocking_task(std::move(rebuild))));
  }
  auto joined = co_await loading.join();
  // A load job that threw answers the internal delivery error.
  EngineLoaded loaded = joined && *joined ? std::move(**joined) : EngineLoaded{};
  std::optional<StoreBack> back;
  if (contacts && loaded.load && loaded.store && stored_as_decoded(*contacts)) {
    back.emplace();
    back->store = std::move(loaded.store);
    back->saved = {};
  } else if (contacts && loaded.load && loaded.store) {
    auto write_back = [st = std::make_shared<store::Store>(std::move(*loaded.store)), contacts]() {
      StoreBack out;
      out.saved = write_back_contacts(*st, *contacts);
      out.store.emplace(std::move(*st));
      return out;
    };
    back = co_await detail::blocking_task(std::move(write_back));
  }
  std::optional<std::expected<void, crypto::CryptoError>> rebuilt;
  if (rebuilding) {
    auto r = co_await rebuilding->join();
    if (r && *r) rebuilt = std::move(**r);
  }
  if (!joined) co_return Result(std::unexpected(mail::DeliveryError::task_failed()));
  if (!loaded.load) co_return Result(std::unexpected(std::move(loaded.load.error())));
  if (!decoded) co_return Result(std::unexpected(mail::DeliveryError::task_failed()));
  if (!*decoded)
    co_return Result(std::unexpected(mail::DeliveryError::mail(std::move(decoded->error()))));
  if (!back || !rebuilt) co_return Result(std::unexpected(mail::DeliveryError::task_failed()));
  if (!back->saved) co_return Result(std::unexpected(std::move(back->saved.error())));
  if (!*rebuilt) {
    co_return Result(std::unexpected(mail::DeliveryError{mail::delivery_error::CryptoFailed{}}));
  }
  // The engine's two store-job locks, made here so that the index opens over the same store.
  auto mail_state = std::make_shared<mail::MailStateLock>(std::move(loaded.load->state));
  auto store_lock = std::make_shared<mail::StoreLock>(std::move(*back->store));
  // 2. Search on: the account's index, opened on the blocking pool. An index that cannot be opened
  // does not keep the account shut: it is dropped and opened empty, and the reconciliation below
  // writes every message into it again (searches scan the mailbox until it is done). When even
  // the empty one cannot be opened, the session runs without an index.
  std::shared_ptr<SessionIndex> index;
  if (config.search_on) {
    auto open = [mail_state, store_lock]() {
      return open_or_rebuild_session_index(mail_state, store_lock);
    };
    auto opened = co_await detail::blocking_task(std::move(open));
    if (opened && *opened) {
      index = std::move(*opened);
      // Stored messages are written by the index's own writer on this runtime's blocking pool.
      index->set_runtime(rt);
    }
  }
  // 4. The requests component's entries (kept for the component when it lands).
  std::vector<std::string> request_entries;
  for (const auto& e : config.endpoint.entries) request_entries.push_back(e.first);
  // 5. The endpoint, admitting by the engine's tables once they exist.
  auto admission = std::make_shared<mail::LatePeerTablesPolicy>();
  net::EndpointEnvironment env;
  env.binder = config.endpoint.binder;
  env.clock = config.endpoint.hold_clock;
  auto bound = co_await net::bind_endpoint(config.endpoint.options, transport_seed(*start.keys),
                                           admission, std::move(env));
  if (!bound) co_return Result(std::unexpected(mail::delivery_error_from(bound.error())));
  auto endpoint = std::make_shared<const net::Endpoint>(*bound);
  // 6. Presence.
  std::shared_ptr<net::PresenceHandle> presence;
  if (config.presence) {
    presence = std::make_shared<net::PresenceHandle>(net::start_presence(
        config.presence->config, config.presence->connector, clock, config.presence->random));
  }
  // 8, 9. The engine record with its event channel.
  mail::EngineInputs in;
  in.config = config.engine;
  in.clock = clock;
  in.own_keys = start.keys;
  in.mail_state = std::move(mail_state);
  in.store = std::move(store_lock);
  in.index = std::move(index);
  in.presence = presence;
  in.endpoint = endpoint;
  in.contacts = std::move(contacts);
  in.peer_tables = std::move(tables);
  // The relays the endpoint sits on are the ones its peers are reached through as well.
  for (const auto& relay : config.endpoint.options.relays) in.admitted_relays.push_back(relay.url);
  auto made = mail::make_delivery_engine(std::move(in));
  if (!made) {
    co_await net::close_endpoint(*bound);
    co_return Result(std::unexpected(mail::DeliveryError::task_failed()));
  }
  mail::EngineHandle engine = std::move(*made);
  // The installed parts.
  mail::wire_engine(*engine, {admission, start.keys, start.user_digest, start.own_address, true});
  mail::install_send_pass(*engine);
  mail::install_own_exchange(*engine);
  mail::install_sync_apply_blocking(engine);
  mail::install_fetch_scheduler(*engine);
  // 10. The announcements; every failure is dropped.
  mail::PeerReach start_reach;
  if (presence) {
    // Arguments are named first: a temporary built inside a co_await expression is destroyed
    // twice by this compiler.
    auto watch = mail::presence_watch_peers(*engine->peer_tables);
    auto commands = presence->commands;
    (void)co_await net::presence_set_watch_list(std::move(commands), std::move(watch));
    if (config.announcer) {
      auto record = config.announcer->announce(*endpoint);
      start_reach = config.announcer->reach(*endpoint);
      net::PresenceCommand announce{net::PresenceCommand::SetAnnounce{std::move(record)}};
      auto to = presence->commands;
      (void)co_await net::presence_request(std::move(to), std::move(announce));
    }
    co_await mail::publish_wanted_peers(engine);
  }
  // 11. The engine's tasks in their fixed order.
  std::vector<rt::TaskHandle<void>> tasks;
  std::vector<std::string> names;
  auto spawn = [&](std::string name, rt::awaitable<void> body) {
    names.push_back(name);
    tasks.push_back(rt.spawn(std::move(name), std::move(body)));
  };
  spawn("accept_loop", mail::accept_loop(engine));
  std::optional<rt::Receiver<net::PresenceEvent>> events;
  if (presence) events.emplace(presence->events);
  spawn("delivery_loop", mail::delivery_loop(engine, std::move(events)));
  spawn("change_watch_task", mail::change_watch_task(engine));
  spawn("requests_task", mail::requests_task(engine));
  spawn("status_task", mail::status_task(engine));
  if (presence) spawn("presence_announce_task", mail::presence_announce_task(engine, start_reach));
  // 12. The index against the mailbox, beside the running session on the blocking pool: the
  // messages a crash or a failed write left without a document are written, documents of removed
  // messages deleted. A failure leaves the rest waiting for the next write; a stop ends it at its
  // next batch (the closed index answers no more).
  if (auto index = std::dynamic_pointer_cast<SessionIndex>(engine->index)) {
    (void)rt.spawn_blocking_detached([index = std::move(index)] { (void)index->reconcile(); });
  }
  co_return Result(
      std::make_shared<EngineHandle>(std::move(engine), std::move(tasks), std::move(names)));
}

}  // namespace vantrel::api
