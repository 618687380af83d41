// One account's running session in a process of its own, for the tests that stop or kill it.
//
//   vantrel-session-host
//
// Commands on standard input, one a line; each answers one line ("ok ..." or "error <code>"):
//   open <dir> <passphrase>   unlocks the account and starts its session (QUIC on 127.0.0.1,
//                             presence and the directory off): "ok <pid>"
//   write-loop                store jobs write row 0xD3 of "app_state" over and over, each a
//                             value of 4,096 bytes all equal to a counter byte; "ok" after the
//                             first write, then writing goes on until the process ends
//   stop                      the session stopped: "ok"
//   quit                      the process ends (so does the end of the input)

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace {

using namespace vantrel;

void answer(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

api::SessionConfig loopback_config() {
  api::EndpointSettings endpoint;
  endpoint.options.relays.clear();
  endpoint.options.bind = {net::BindAddress::Kind::Address,
                           net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
  auto c = api::session_config_new(std::move(endpoint), std::nullopt);
  c.directory_on = false;
  c.contact_key_check_period.reset();
  return c;
}

rt::awaitable<bool> write_once(mail::EngineHandle engine, std::uint8_t value) {
  auto body = [value](mail::MailState&, store::Store& store,
                      const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    const proto::Bytes payload(4096, value);
    auto r = mail::put_app_state(store, mail::app_state_row(0xD3), payload);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return true;
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  co_return r.has_value();
}

rt::awaitable<void> write_forever(mail::EngineHandle engine) {
  for (std::uint32_t i = 1;; ++i) {
    (void)co_await write_once(engine, static_cast<std::uint8_t>(i));
  }
}

}  // namespace

int main() {
  rt::Runtime runtime(rt::workers(2));
  std::optional<api::Account> account;
  api::SessionHandle session;
  for (std::string line; std::getline(std::cin, line);) {
    const auto words = split(line);
    if (words.empty()) continue;
    const std::string& cmd = words[0];
    if (cmd == "quit") break;
    if (cmd == "open" && words.size() == 3) {
      const auto& secret = words[2];
      auto a = api::unlock_with_secret(
          words[1],
          proto::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
      if (!a) {
        answer("error " + std::string(proto::error_code(a.error())));
        continue;
      }
      account.emplace(std::move(*a));
      auto s = rt::block_on(runtime.handle(), api::session_start(loopback_config(), *account));
      if (!s) {
        answer("error " + std::string(proto::error_code(s.error())));
        continue;
      }
      session = std::move(*s);
      answer("ok " + std::to_string(::getpid()));
    } else if (cmd == "write-loop" && session) {
      const auto engine = api::session_engine(*session);
      if (!rt::block_on(runtime.handle(), write_once(engine, 0))) {
        answer("error storage_failed");
        continue;
      }
      api::register_session_task(*session,
                                 runtime.handle().spawn("write_forever", write_forever(engine)));
      answer("ok");
    } else if (cmd == "stop" && session) {
      rt::block_on(runtime.handle(), api::session_stop(session));
      session.reset();
      answer("ok");
    } else {
      answer("error invalid_settings");
    }
  }
  if (session) rt::block_on(runtime.handle(), api::session_stop(session));
  return 0;
}
