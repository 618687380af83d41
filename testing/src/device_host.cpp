// One device in a process of its own, for the tests that crash and restart a device: its store
// (the directory given), its keys and its delivery engine on a QUIC endpoint on 127.0.0.1.
//
//   vantrel-device-host <store directory> <configuration file>
//
// The configuration file holds one "name value" pair a line (values in lower-case hex where they
// are bytes): master (the store key, 32 bytes), secrets (the device secrets record), address (the
// account's address text), digest (the account's user digest, 32 bytes), and optionally port
// (the UDP port to bind, 0 or absent: any free one), dial_hold (the endpoint's failed-dial hold
// in seconds; absent: the product's), time (the engine's wall clock stands at
// these Unix seconds; absent: the system clock) and a peer's reach for the engine's reach memory
// (reach_address, its address text; reach_key, its endpoint key; reach_port, its UDP port on
// 127.0.0.1). The contacts are whatever the store holds. With "kill_before_sync 1" the process
// kills itself (SIGKILL) at the first sync of the store's log after "ready": a commit was written
// and not yet made durable, so nothing it holds has been acknowledged.
//
// Output, one line each: "ready <port> <endpoint key>" once the engine accepts connections, then
// the engine's events ("received <sender> <message id>", "changed", "contact_updated <address>",
// "event <number>" for the others). Input: "quit" stops the engine and the process; the end of
// the input does the same. With "sync 1" in the configuration the sync log is opened (the device
// list job) before "ready", and "sync_write <name> <hex value>" writes "account/" + name in one
// store job, answered by "wrote <name> <1 recorded | 0 not | error>".
//
// With "presence <ws url>" the device runs as a session does on the network side: its presence
// client on that service (the contacts' watch keys from the store), the delivery loop with the
// presence events (which announce this device's reach once online), the change watcher, the send
// pass and the wanted peers published at start. Two more inputs then: "send <address> <text>"
// queues a text message to that contact, answered by "queued <message id>" or "error <name>";
// "outbox <message id>" answers "outbox <id> <status index> <reach done 0|1>" of the entry's
// first recipient, or "outbox <id> none". "status on" shows this device's status as the user's
// setting does (the device then dials a contact that presence announces), answered by
// "status on".
//
// With "archive_org <hex>" and "archive_node <card text>" the account is archived as a session
// starts one: the policy (archiving on, that node) applied over the archive proof the store holds
// (row 0xAC), then the stored copies put back on the engine's queue ("restored <n>" before
// "ready"), the delivery loop running for the copy task's retries. Each confirmed copy is
// reported as "archive_copied <seq>", and "archive" answers "archive <queued> <stored>".
//
// With "own_device <hex>" (an encoded device list entry of another device of the account) that
// device is in the own-device table, and the sync log is opened before "ready" (in place of
// "sync 1") with the recorder's context: that device in its device map, the store's contacts.
// The own-device exchange answers its sync runs and each received batch is applied to the
// mailbox. With "kill_in_log_flush 1" as well, the first row the sync log's save writes after
// "ready" ends the process (it says "killed in log flush", then SIGKILL): the mail commits made
// before it in the same store job are written, the log's transaction is not.
//
// With "own_list <hex>" (the account's signed device list, versioned encoding) the device keeps
// in step with its other own devices as a session does: the list's other devices in the own-device
// table with their pre-key bundles from "own_bundles" (versioned encoding) when given (and, with
// "sync 1", in the sync log's device map), the own-device exchange served, synced
// ops applied to the mailbox and fetch passes scheduled for what they list. "own_reach_port" is
// the other device's UDP port on 127.0.0.1 (the first other device of the list). Two more inputs:
// "item <message id>" answers "item <id> 1" when the mailbox lists it, else "item <id> 0";
// "incomplete" answers "incomplete <n>", the items still missing content.

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/sync/sync_state.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/hex.hpp"

namespace {

using namespace vantrel;

std::mutex out_mutex;
void say(const std::string& line) {
  const std::lock_guard lock(out_mutex);
  std::cout << line << '\n' << std::flush;
}

std::string event_line(const mail::EngineEvent& e) {
  if (const auto* r = e.get<mail::engine_event::Received>()) {
    return "received " + r->sender + " " + proto::id16_to_hex(r->item);
  }
  if (e.get<mail::engine_event::Changed>() != nullptr) return "changed";
  if (const auto* c = e.get<mail::engine_event::ArchiveCopied>()) {
    return "archive_copied " + std::to_string(c->position);
  }
  if (const auto* u = e.get<mail::engine_event::ContactUpdated>()) {
    return "contact_updated " + u->peer;
  }
  return "event " + std::to_string(e.value.index());
}

struct Config {
  std::map<std::string, std::string> values;
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

std::optional<Config> read_config(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Config c;
  std::string name;
  std::string value;
  while (in >> name >> value) c.values[name] = value;
  return c;
}

rt::awaitable<void> pump_events(mail::EngineEventReceiver events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) {
      if (e.error().kind == rt::BroadcastRecvError::Lagged) continue;
      co_return;
    }
    say(event_line(*e));
  }
}

// "send <address> <text>": a text message to one contact.
std::string send_text(const rt::Handle& jobs, const mail::EngineHandle& engine,
                      const std::string& own_address, const std::string& rest) {
  const auto space = rest.find(' ');
  const std::string to = rest.substr(0, space);
  const std::string text = space == std::string::npos ? std::string() : rest.substr(space + 1);
  auto from = proto::BoundedString<47>::copy(own_address);
  auto recipient = proto::BoundedString<47>::copy(to);
  auto body = proto::MailBody::copy(text);
  if (!from || !recipient || !body) return "error input";
  crypto::OutgoingMessage m;
  m.content.from.user_id = *from;
  proto::MailParty party;
  party.user_id = *recipient;
  auto parties = proto::MailPartyList::from({party});
  if (!parties) return "error input";
  m.content.to = std::move(*parties);
  m.content.text_body = std::move(*body);
  m.content.time = mail::engine_now(*engine);
  auto queued = rt::block_on(
      jobs, mail::enqueue_outgoing_message(engine, std::move(m), {}, std::nullopt, own_address));
  if (!queued) return "error " + std::string(mail::delivery_error_name(queued.error()));
  return "queued " + proto::id16_to_hex(*queued);
}

// "outbox <message id>": the entry's first recipient.
std::string outbox_line(mail::DeliveryEngine& engine, const std::string& hex) {
  const auto id = proto::id16_from_hex(hex);
  if (!id) return "outbox " + hex + " none";
  auto state = engine.mail_state->lock_blocking();
  auto entry = state->outbox.find(*id);
  if (entry == state->outbox.end() || entry->second.recipients.empty()) {
    return "outbox " + hex + " none";
  }
  const bool done = !entry->second.reaches.empty() && entry->second.reaches[0].done;
  return "outbox " + hex + " " + std::to_string(entry->second.recipients[0].status.index()) + " " +
         (done ? "1" : "0");
}

// "archive": the copies on the engine's queue and in the store.
std::string archive_line(mail::DeliveryEngine& engine) {
  std::size_t queued = 0;
  {
    const std::lock_guard lock(engine.archive_queue->mutex);
    queued = engine.archive_queue->entries.size();
  }
  auto st = engine.store->lock_blocking();
  auto stored = mail::list_archive_copies(*st);
  if (!stored) return "archive error";
  return "archive " + std::to_string(queued) + " " + std::to_string(stored->size());
}

// Armed once the host is ready; it outlives every connection of the process.
std::atomic<bool> log_flush_kill_armed{false};

// "kill_in_log_flush": a temporary trigger on the store's own connection calls this function
// before each row of the sync log's tables is inserted or replaced; once armed it ends the
// process inside that transaction, before its commit.
void kill_in_log_flush(sqlite3_context* ctx, int, sqlite3_value**) {
  if (log_flush_kill_armed.load()) {
    say("killed in log flush");
    ::raise(SIGKILL);
  }
  sqlite3_result_null(ctx);
}

bool arm_log_flush_kill(store::Store& store) {
  if (sqlite3_create_function(store.connection.handle(), "vantrel_kill_in_log_flush", 0,
                              SQLITE_UTF8, nullptr, kill_in_log_flush, nullptr,
                              nullptr) != SQLITE_OK) {
    return false;
  }
  const std::string tables = "('" + std::string(sync::kMetaTable) + "', '" +
                             std::string(sync::kOpTable) + "', '" +
                             std::string(sync::kPrunedTable) + "')";
  for (const char* event : {"INSERT", "UPDATE"}) {
    const std::string sql = std::string("CREATE TEMP TRIGGER kill_in_log_flush_") + event +
                            " BEFORE " + event + " ON main.sealed_row WHEN NEW.tbl IN " + tables +
                            " BEGIN SELECT vantrel_kill_in_log_flush(); END;";
    if (!store::execute_statement(store.connection, sql)) return false;
  }
  return true;
}

// "item <message id>": whether the mailbox lists it.
std::string item_line(mail::DeliveryEngine& engine, const std::string& hex) {
  const auto id = proto::id16_from_hex(hex);
  if (!id) return "item " + hex + " 0";
  auto state = engine.mail_state->lock_blocking();
  return "item " + hex + (mail::mailbox_find(state->mailbox, *id) != nullptr ? " 1" : " 0");
}

// "incomplete": the items whose content is still to be fetched.
std::string incomplete_line(const rt::Handle& jobs, const mail::EngineHandle& engine) {
  auto count = rt::block_on(
      jobs, mail::engine_job(engine,
                             [](mail::MailState& state, store::Store& store,
                                const mail::StoreJobEnv& env) -> mail::JobResult<std::uint64_t> {
                               return mail::count_incomplete_job(state, store, true, env.now);
                             }));
  return count ? "incomplete " + std::to_string(*count) : std::string("incomplete error");
}

// The other devices of the account's list, as the own-device table holds them.
std::vector<mail::SharedPeerDevice> own_peers_of(std::span<const proto::DeviceListEntry> entries,
                                                 const proto::Digest32& digest,
                                                 const proto::PreKeyBundleList& bundles,
                                                 const proto::DeviceId& own,
                                                 const std::string& address) {
  std::vector<mail::SharedPeerDevice> out;
  for (const auto& e : entries) {
    if (e.device_id == own) continue;
    auto p = std::make_shared<mail::PeerDevice>();
    p->address = address;
    p->identity = e.identity_key;
    p->user_digest = digest;
    p->device_id = e.device_id;
    p->entry_value = e.dh_identity;
    p->node_key = mail::node_key_of(e.identity_key);
    for (const auto& b : bundles) {
      if (b.device_id == e.device_id) p->prekey = b;
    }
    p->confirmed = true;
    out.push_back(std::move(p));
  }
  return out;
}

int fail(const std::string& why) {
  std::cerr << "vantrel-device-host: " << why << '\n';
  return 2;
}

rt::awaitable<int> host(std::string dir, Config config) {
  const auto master_bytes = vantrel::testing::from_hex(config.get("master"));
  const auto secrets = vantrel::testing::from_hex(config.get("secrets"));
  const auto digest_bytes = vantrel::testing::from_hex(config.get("digest"));
  if (master_bytes.size() != 32 || digest_bytes.size() != 32) co_return fail("configuration");
  auto keys = crypto::decode_device_secrets(proto::ByteView(secrets.data(), secrets.size()));
  if (!keys) co_return fail("device secrets");
  auto own_keys = std::make_shared<const crypto::DeviceKeySet>(std::move(*keys));
  std::array<std::uint8_t, 32> master_array{};
  std::copy(master_bytes.begin(), master_bytes.end(), master_array.begin());
  const crypto::Key32 master = crypto::Key32::take(master_array);
  crypto::Digest32 digest{};
  std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());

  auto store = store::open_store(dir, master.view());
  if (!store) co_return fail("store");
  auto state = mail::open_mail_state(*store, std::nullopt);
  if (!state) co_return fail("mail state");
  auto contacts = mail::load_contact_view(*store);
  if (!contacts) co_return fail("contacts");

  auto policy = std::make_shared<vantrel::mail::LatePeerTablesPolicy>();
  auto options = net::transport_options_default();
  options.relays.clear();
  const auto port = static_cast<std::uint16_t>(std::stoul("0" + config.get("port")));
  options.bind = {net::BindAddress::Kind::Address,
                  net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port)};
  if (const std::string hold = config.get("dial_hold"); !hold.empty()) {
    options.dial_hold = std::chrono::seconds(std::stoul(hold));
  }
  std::array<std::uint8_t, 32> device_key{};
  std::copy_n(own_keys->identity.seeds().data(), device_key.size(), device_key.begin());
  auto endpoint = co_await net::bind_endpoint(options, device_key, policy);
  crypto::wipe(device_key.data(), device_key.size());
  if (!endpoint) co_return fail("bind");

  mail::EngineInputs in;
  if (const std::string t = config.get("time"); !t.empty()) {
    in.clock = std::make_shared<proto::ManualClock>(std::stoull(t) * 1000);
  } else {
    in.clock = std::make_shared<proto::SystemClock>();
  }
  const std::string presence_url = config.get("presence");
  std::shared_ptr<net::PresenceHandle> presence;
  if (!presence_url.empty()) {
    auto presence_config = net::presence_config_new(digest, {1, 2, 3});
    if (!presence_config) co_return fail("presence configuration");
    presence = std::make_shared<net::PresenceHandle>(net::start_presence(
        *presence_config,
        net::presence_ws_connector(presence_url, nullptr, net::TlsTrust::system()), in.clock));
    in.presence = presence;
  }
  // Armed once the host is ready.
  auto kill_armed = std::make_shared<std::atomic<bool>>(false);
  if (config.get("kill_before_sync") == "1") {
    store->group_commit->set_before_sync([kill_armed](std::uint64_t) {
      if (kill_armed->load()) ::raise(SIGKILL);
    });
  }
  std::optional<proto::DeviceListEntry> own_device;
  if (const std::string hex = config.get("own_device"); !hex.empty()) {
    const auto bytes = vantrel::testing::from_hex(hex);
    auto entry = proto::decode_canonical<proto::DeviceListEntry>(
        proto::ByteView(bytes.data(), bytes.size()));
    if (!entry) co_return fail("own_device");
    own_device = std::move(*entry);
  }
  if (config.get("kill_in_log_flush") == "1" && !arm_log_flush_kill(*store)) {
    co_return fail("kill_in_log_flush");
  }
  in.own_keys = own_keys;
  in.mail_state = std::make_shared<mail::MailStateLock>(std::move(*state));
  in.store = std::make_shared<mail::StoreLock>(std::move(*store));
  in.endpoint = std::make_shared<const net::Endpoint>(*endpoint);
  in.contacts = std::move(*contacts);
  auto made = mail::make_delivery_engine(std::move(in));
  if (!made) co_return fail("engine");
  mail::EngineHandle engine = *made;
  mail::install_inbound_exchange(*engine);
  if (own_device) {
    auto devices = own_peers_of(std::span(&*own_device, 1), digest, {}, engine->own_device,
                                config.get("address"));
    if (!mail::set_own_devices(*engine->peer_tables, std::move(devices))) {
      co_return fail("own_device");
    }
  }
  auto rebuilt = co_await mail::refresh_contact_directory(engine);
  if (!rebuilt) co_return fail("peer tables");
  policy->set(engine->peer_tables);

  std::vector<proto::DeviceListEntry> own_entries;
  const bool own_devices = !config.get("own_list").empty();
  if (own_devices) {
    const auto bytes = vantrel::testing::from_hex(config.get("own_list"));
    auto list =
        proto::decode_versioned<proto::DeviceList>(proto::ByteView(bytes.data(), bytes.size()));
    if (!list) co_return fail("own_list");
    own_entries.assign(list->devices.begin(), list->devices.end());
    proto::PreKeyBundleList bundles;
    if (const std::string b = config.get("own_bundles"); !b.empty()) {
      const auto bundle_bytes = vantrel::testing::from_hex(b);
      auto decoded = proto::decode_versioned<proto::PreKeyBundleList>(
          proto::ByteView(bundle_bytes.data(), bundle_bytes.size()));
      if (!decoded) co_return fail("own_bundles");
      bundles = std::move(*decoded);
    }
    auto peers = own_peers_of(list->devices, list->fp_digest, bundles, engine->own_device,
                              config.get("address"));
    if (peers.empty() || !mail::set_own_devices(*engine->peer_tables, peers)) {
      co_return fail("own devices");
    }
    if (const std::string p = config.get("own_reach_port"); !p.empty()) {
      net::PeerAddr target = net::peer_addr_new(peers.front()->node_key);
      target.direct.push_back(net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"),
                                                 static_cast<std::uint16_t>(std::stoul(p))));
      mail::set_own_device_reach(*engine, peers.front()->device_id, mail::reach_record_of(target));
    }
  }

  mail::ReceiveAccount account;
  account.own = mail::make_own_device_keys(own_keys, digest);
  account.own_address = config.get("address");
  co_await engine->receive_account.set(std::make_shared<const mail::ReceiveAccount>(account));

  if (const std::string peer = config.get("reach_address"); !peer.empty()) {
    const auto key = vantrel::testing::from_hex(config.get("reach_key"));
    if (key.size() != 32) co_return fail("reach_key");
    net::PublicKey peer_key{};
    std::copy(key.begin(), key.end(), peer_key.begin());
    net::PeerAddr target = net::peer_addr_new(peer_key);
    target.direct.push_back(
        net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"),
                           static_cast<std::uint16_t>(std::stoul("0" + config.get("reach_port")))));
    mail::note_announced_reach(*engine, peer, mail::reach_record_of(target));
  }

  if (presence) {
    mail::install_send_pass(*engine);
    mail::set_own_user_digest(*engine, digest);
    auto watch = mail::presence_watch_peers(*engine->peer_tables);
    auto commands = presence->commands;
    (void)co_await net::presence_set_watch_list(std::move(commands), std::move(watch));
    co_await mail::publish_wanted_peers(engine);
  }

  const bool archived = !config.get("archive_org").empty();
  if (archived) {
    const auto org = vantrel::testing::from_hex(config.get("archive_org"));
    auto card = proto::read_archive_node_text(config.get("archive_node"));
    if (org.size() != 32 || !card) co_return fail("archive configuration");
    mail::OrgPolicyInputs inputs;
    inputs.policy.emplace();
    inputs.policy->archive.enabled = true;
    inputs.policy->archive.node = std::move(*card);
    inputs.policy->archive.keep_days = 90;
    std::copy(org.begin(), org.end(), inputs.org_id.begin());
    inputs.org_name = "Example Org";
    inputs.own_address = config.get("address");
    if (!co_await mail::apply_org_policy(engine, std::move(inputs))) co_return fail("policy");
    auto restored = co_await mail::archive_queue_restore(engine);
    if (!restored) co_return fail("archive queue");
    say("restored " + std::to_string(*restored));
  }

  if (own_device) {
    // Arguments are named first: a temporary built inside a co_await expression is destroyed
    // twice by this compiler.
    std::vector<proto::DeviceListEntry> listed(1, *own_device);
    auto job =
        mail::install_device_list_job(own_keys, std::move(listed), engine->contacts, nullptr);
    auto opened = co_await mail::run_store_job(mail::engine_job_context(engine), std::move(job));
    if (!opened.outcome) co_return fail("sync state");
    auto exchange = std::make_shared<const mail::OwnExchange>(mail::own_exchange_entry());
    co_await engine->own_exchange.set(std::move(exchange));
    co_await mail::install_sync_apply(engine);
  }
  const bool with_sync = config.get("sync") == "1";
  if (with_sync) {
    auto opened = co_await mail::run_store_job(
        mail::engine_job_context(engine),
        mail::install_device_list_job(own_keys, own_entries, nullptr, nullptr));
    if (!opened.outcome) co_return fail("sync state");
  }
  if (own_devices) {
    mail::install_own_exchange(*engine);
    mail::install_sync_apply_blocking(engine);
    mail::install_fetch_scheduler(*engine);
  }

  auto runtime = rt::Handle::current();
  auto events = runtime->spawn("events", pump_events(mail::take_first_receiver(*engine)));
  auto accept = runtime->spawn("accept_loop", mail::accept_loop(engine));
  auto requests = runtime->spawn("requests_task", mail::requests_task(engine));
  std::vector<rt::TaskHandle<void>> network;
  if (presence) {
    std::optional<rt::Receiver<net::PresenceEvent>> presence_events(presence->events);
    network.push_back(
        runtime->spawn("delivery_loop", mail::delivery_loop(engine, std::move(presence_events))));
    network.push_back(runtime->spawn("change_watch_task", mail::change_watch_task(engine)));
  } else if (archived) {
    network.push_back(runtime->spawn("delivery_loop", mail::delivery_loop(engine, std::nullopt)));
  }
  const net::PeerAddr own = net::endpoint_own_addr(*endpoint);
  const std::uint16_t bound = own.direct.empty() ? 0 : own.direct.back().port();
  kill_armed->store(true);
  log_flush_kill_armed.store(true);
  say("ready " + std::to_string(bound) + " " +
      vantrel::testing::to_hex(
          std::span<const std::uint8_t>(own.peer_key.data(), own.peer_key.size())));

  // The input is read on a thread of its own; its end or "quit" ends the host.
  auto done = std::make_shared<rt::Notify>();
  const rt::Handle jobs = *runtime;
  const std::string own_address = config.get("address");
  std::thread reader([done, engine, jobs, own_address] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.rfind("send ", 0) == 0) {
        say(send_text(jobs, engine, own_address, line.substr(5)));
        continue;
      }
      if (line == "archive") {
        say(archive_line(*engine));
        continue;
      }
      if (line.rfind("item ", 0) == 0) {
        say(item_line(*engine, line.substr(5)));
        continue;
      }
      if (line == "incomplete") {
        say(incomplete_line(jobs, engine));
        continue;
      }
      if (line.rfind("outbox ", 0) == 0) {
        say(outbox_line(*engine, line.substr(7)));
        continue;
      }
      if (line == "status on") {
        rt::block_on(jobs, mail::publish_status(engine, true));
        say("status on");
        continue;
      }
      if (line.rfind("sync_write ", 0) == 0) {
        const std::string rest = line.substr(11);
        const std::string name = rest.substr(0, rest.find(' '));
        const auto value = vantrel::testing::from_hex(rest.substr(rest.find(' ') + 1));
        auto r = rt::block_on(jobs, mail::sync_write_account_value(engine, name, value));
        say("wrote " + name + " " + (r ? (*r ? "1" : "0") : "error"));
      }
    }
    done->notify_one();
  });
  co_await done->notified();
  reader.join();
  accept.abort();
  requests.abort();
  for (auto& task : network) task.abort();
  mail::stop_delivery_loop(*engine);
  co_await net::close_endpoint(*endpoint);
  events.abort();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: vantrel-device-host <store directory> <configuration file>");
  auto config = read_config(argv[2]);
  if (!config) return fail("cannot read the configuration");
  // VANTREL_LOG set: the engine's log on standard error, as that filter reads.
  if (std::getenv("VANTREL_LOG") != nullptr) {
    rt::log::install(rt::log::Filter::from_env(), {rt::log::stderr_layer()});
  }
  rt::Runtime runtime{rt::workers(2)};
  return rt::block_on(runtime.handle(), host(argv[1], std::move(*config)));
}
