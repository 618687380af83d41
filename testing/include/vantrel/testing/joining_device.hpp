#pragma once
// A joining device in the test's own process: a fresh key set bound on 127.0.0.1 over QUIC, its
// pairing code, and a task that waits to be enrolled, optionally publishes the list it received
// (as the joining side does before it confirms), then accepts or declines.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace vantrel::testing {

enum class JoinerEnd : std::uint8_t { Accept, PublishThenDecline };

struct Joiner {
  std::string code_text;
  proto::PairingCode code;
  proto::DeviceId device_id{};
  // 0 once confirmed, an enrolment code, or -2 when the publication failed.
  rt::TaskHandle<int> task;
  // The application-state bytes of the received package, once the task ended.
  std::shared_ptr<std::optional<proto::Bytes>> app_state =
      std::make_shared<std::optional<proto::Bytes>>();
  int result() const { return task.join_blocking().value_or(-100); }
};

// `directory_url`: where the list is published for PublishThenDecline.
inline Joiner start_joiner(const rt::Handle& runtime, JoinerEnd end, std::string directory_url,
                           proto::DeviceKind kind = proto::DeviceKind::Desktop) {
  const auto now = proto::system_clock_new()->now_unix_secs();
  auto join = std::make_shared<mail::JoinState>(
      mail::new_join_state(kind, mail::running_platform(), now).value());
  auto endpoint =
      rt::block_on(runtime, bind_loopback(mail::endpoint_seed_of(join->keys),
                                          std::make_shared<AdmitEveryone>(), nullptr, nullptr));
  if (!endpoint) throw std::runtime_error("binding the joining device");
  auto link =
      mail::join_pairing_code(*join, mail::peer_endpoint_of(net::endpoint_own_addr(*endpoint)), now)
          .value();
  Joiner out;
  out.code_text = link.text;
  out.code = link.code;
  out.device_id = link.code.device_id;
  auto client = net::directory_client_new(directory_url).value();
  out.task = runtime.spawn(
      "joiner",
      [](net::Endpoint e, std::shared_ptr<mail::JoinState> j, proto::PairingCode c,
         net::DirectoryClient client, JoinerEnd end,
         std::shared_ptr<std::optional<proto::Bytes>> app_state) -> rt::awaitable<int> {
        const auto at = proto::system_clock_new()->now_unix_secs();
        auto exchange = co_await mail::await_enrolment(e, *j, c, at, mail::join_deadline(c, at));
        int result = -1;
        if (exchange) {
          *app_state = exchange->account.account_blob;
          if (end == JoinerEnd::PublishThenDecline) {
            const net::SigningIdentity signer{j->keys.identity, crypto::device_id(j->keys)};
            auto put =
                co_await net::publish_device_list(client, exchange->account.device_list, signer);
            if (!put) result = -2;
          }
          auto finished = co_await mail::enroll_finish(*exchange, end == JoinerEnd::Accept);
          if (result == -1) result = finished ? 0 : finished.error().code;
        } else {
          result = exchange.error().code;
        }
        co_await net::close_endpoint(e);
        co_return result;
      }(*endpoint, join, link.code, std::move(client), end, out.app_state));
  return out;
}

}  // namespace vantrel::testing
