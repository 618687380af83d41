// One device in a process of its own, for the tests that crash and restart a device: its store
// (the directory given), its keys and its delivery engine on a QUIC endpoint on 127.0.0.1.
//
//   vantrel-device-host <store directory> <configuration file>
//
// The configuration file holds one "name value" pair a line (values in lower-case hex where they
// are bytes): master (the store key, 32 bytes), secrets (the device secrets record), address (the
// account's address text), digest (the account's user digest, 32 bytes), and optionally port
// (the UDP port to bind, 0 or absent: any free one), time (the engine's wall clock stands at
// these Unix seconds; absent: the system clock) and a peer's reach for the engine's reach memory
// (reach_address, its address text; reach_key, its endpoint key; reach_port, its UDP port on
// 127.0.0.1). The contacts are whatever the store holds.
//
// Output, one line each: "ready <port> <endpoint key>" once the engine accepts connections, then
// the engine's events ("received <sender> <message id>", "changed", "contact_updated <address>",
// "event <number>" for the others). Input: "quit" stops the engine and the process; the end of
// the input does the same. With "sync 1" in the configuration the sync log is opened (the device
// list job) before "ready", and "sync_write <name> <hex value>" writes "account/" + name in one
// store job, answered by "wrote <name> <1 recorded | 0 not | error>".

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/store/store.hpp"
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
  in.own_keys = own_keys;
  in.mail_state = std::make_shared<mail::MailStateLock>(std::move(*state));
  in.store = std::make_shared<mail::StoreLock>(std::move(*store));
  in.endpoint = std::make_shared<const net::Endpoint>(*endpoint);
  in.contacts = std::move(*contacts);
  auto made = mail::make_delivery_engine(std::move(in));
  if (!made) co_return fail("engine");
  mail::EngineHandle engine = *made;
  mail::install_inbound_exchange(*engine);
  auto rebuilt = co_await mail::refresh_contact_directory(engine);
  if (!rebuilt) co_return fail("peer tables");
  policy->set(engine->peer_tables);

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

  const bool with_sync = config.get("sync") == "1";
  if (with_sync) {
    auto opened =
        co_await mail::run_store_job(mail::engine_job_context(engine),
                                     mail::install_device_list_job(own_keys, {}, nullptr, nullptr));
    if (!opened.outcome) co_return fail("sync state");
  }

  auto runtime = rt::Handle::current();
  auto events = runtime->spawn("events", pump_events(mail::take_first_receiver(*engine)));
  auto accept = runtime->spawn("accept_loop", mail::accept_loop(engine));
  auto requests = runtime->spawn("requests_task", mail::requests_task(engine));
  const net::PeerAddr own = net::endpoint_own_addr(*endpoint);
  const std::uint16_t bound = own.direct.empty() ? 0 : own.direct.back().port();
  say("ready " + std::to_string(bound) + " " +
      vantrel::testing::to_hex(
          std::span<const std::uint8_t>(own.peer_key.data(), own.peer_key.size())));

  // The input is read on a thread of its own; its end or "quit" ends the host.
  auto done = std::make_shared<rt::Notify>();
  const rt::Handle jobs = *runtime;
  std::thread reader([done, engine, jobs] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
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
  rt::Runtime runtime{rt::workers(2)};
  return rt::block_on(runtime.handle(), host(argv[1], std::move(*config)));
}
