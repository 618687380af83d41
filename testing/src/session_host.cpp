// One account's running session in a process of its own, for the tests that stop or kill it.
//
//   vantrel-session-host
//
// The session's clock is a hand-moved one that starts at the wall time.
//
// Commands on standard input, one a line; each answers one line ("ok ..." or "error <code>"):
//   open <dir> <passphrase>   unlocks the account and starts its session (QUIC on 127.0.0.1,
//                             presence and the directory off): "ok <pid>"
//   write-loop                store jobs write row 0xD3 of "app_state" over and over, each a
//                             value of 4,096 bytes all equal to a counter byte; "ok" after the
//                             first write, then writing goes on until the process ends
//   send-due <address> <step> a draft to <address> scheduled with the longest undo window (30 s);
//   when
//                             the dispatch reaches the send step <step> ("before_queue": the
//                             send entry is about to run, "queued": its transaction committed)
//                             it prints "paused <step>" and that thread waits there for good, so
//                             a test can kill the process at that point: "ok"
//   advance <secs>            the session's clock moves on: "ok"
//   counts                    "ok outbox <n> drafts <m>": the outbox's messages, the stored drafts
//   send                      one send pass now: "ok <queued>"
//   block <address>           the contact blocked through the session's contacts service; "ok"
//                             once the background run that stores the book has finished
//   prekey-pass [<step>]      one pre-key pass of the account (rotation when due, the identity
//                             row and the engine, the upload to the account's directory): "ok"
//                             or "error <code>"; with <step> ("kept": the rotated set is saved
//                             and in the engine, nothing uploaded yet) it prints "paused <step>"
//                             there and that thread waits for good, as send-due's steps do. The
//                             account moves to the pass's holder at the first pass
//   enrol <link>              the device enrols into its organisation with the link (the anchor,
//                             the state, the first policy round) and keeps the organisation's
//                             policy watch running: "ok" or "error <code>"
//   send-limit                "ok <n>": the delivery engine's messages-per-minute limit
//   stop                      the session stopped: "ok"
//   quit                      the process ends (so does the end of the input)

#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/keys/prekeys.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/policy/enrolment.hpp"
#include "vantrel/api/session/policy/watch.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/base/clock.hpp"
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

std::uint64_t wall_millis_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

api::SessionConfig loopback_config(std::shared_ptr<const proto::Clock> clock) {
  api::EndpointSettings endpoint;
  endpoint.options.relays.clear();
  endpoint.options.bind = {net::BindAddress::Kind::Address,
                           net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
  auto c = api::session_config_new(std::move(endpoint), std::nullopt);
  c.directory_on = false;
  c.contact_key_check_period.reset();
  c.clock = std::move(clock);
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

// A draft to `to`, saved and scheduled through the compose path.
rt::awaitable<bool> schedule_draft(api::SessionHandle session, std::string to) {
  ipc::DraftInput input;
  input.to = {std::move(to)};
  input.subject = "Queued once";
  input.html = "<p>Sent through a crash.</p>";
  // A named function, not a temporary in the awaited expression: with GCC 12 that temporary's
  // captured draft was freed twice here (the host aborted in free).
  std::function<api::compose::ComposeResult<ipc::SendScheduled>(api::compose::ComposeStore&,
                                                                std::uint64_t)>
      op = [input = std::move(input)](api::compose::ComposeStore& st, std::uint64_t now) {
        return api::compose::build_outgoing_message(
            st, input, ipc::SendRequest{api::compose::kMaxUndoSecs, std::nullopt}, now);
      };
  auto r =
      co_await api::compose::session_compose<ipc::SendScheduled>(std::move(session), std::move(op));
  co_return r.has_value();
}

struct Counts {
  std::size_t outbox = 0;
  std::size_t drafts = 0;
};

rt::awaitable<std::optional<Counts>> counts_of(mail::EngineHandle engine) {
  auto body = [](mail::MailState& state, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<Counts, mail::DeliveryError> {
    auto drafts = api::records::load_drafts(store);
    if (!drafts) return std::unexpected(mail::DeliveryError::storage(std::move(drafts.error())));
    return Counts{state.outbox.size(), drafts->size()};
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::nullopt;
  co_return *r;
}

rt::awaitable<void> write_forever(mail::EngineHandle engine) {
  for (std::uint32_t i = 1;; ++i) {
    (void)co_await write_once(engine, static_cast<std::uint8_t>(i));
  }
}

// The host's account and session as the pre-key pass reaches them.
class HostPrekeyHolder final : public api::PrekeyHolder {
 public:
  std::shared_ptr<api::AccountHolder> account() override { return accounts; }
  api::SessionHandle session() override { return core; }
  std::shared_ptr<api::AccountHolder> accounts;
  api::SessionHandle core;
};

}  // namespace

int main() {
  rt::Runtime runtime(rt::workers(2));
  const auto clock = std::make_shared<proto::ManualClock>(wall_millis_now());
  std::optional<api::Account> account;
  api::SessionHandle session;
  auto prekeys = std::make_shared<HostPrekeyHolder>();
  api::PrekeyTaskState prekey_state;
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
      auto s = rt::block_on(runtime.handle(), api::session_start(loopback_config(clock), *account));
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
    } else if (cmd == "send-due" && words.size() == 3 && session) {
      api::set_send_step_hook([step = words[2]](std::string_view at, const api::DraftId&) {
        if (at != step) return;
        answer("paused " + step);
        for (;;) ::pause();
      });
      answer(rt::block_on(runtime.handle(), schedule_draft(session, words[1])) ? "ok"
                                                                               : "error internal");
    } else if (cmd == "enrol" && words.size() == 2 && session) {
      const auto link = crypto::enroll_link_parse(words[1]);
      auto named = rt::block_on(runtime.handle(), api::enroll_device(session, words[1]));
      if (!named) {
        answer("error " + std::string(proto::error_code(named.error())));
        continue;
      }
      auto client = net::policy_client_with(std::string(link->policy_url.view()), clock);
      if (!client) {
        answer("error server_unreachable");
        continue;
      }
      api::register_session_task(
          *session, runtime.handle().spawn("policy_watch",
                                           api::policy_watch_loop(session, std::move(*client),
                                                                  api::PolicyWatchSettings{})));
      answer("ok");
    } else if (cmd == "send-limit" && session) {
      const auto limit = mail::send_window_status(*api::session_engine(*session)).limit;
      answer("ok " + std::to_string(limit));
    } else if (cmd == "advance" && words.size() == 2) {
      clock->advance_millis(std::stoull(words[1]) * 1000);
      answer("ok");
    } else if (cmd == "counts" && session) {
      const auto c = rt::block_on(runtime.handle(), counts_of(api::session_engine(*session)));
      answer(c ? "ok outbox " + std::to_string(c->outbox) + " drafts " + std::to_string(c->drafts)
               : "error storage_failed");
    } else if (cmd == "send" && session) {
      auto sent = rt::block_on(runtime.handle(), api::session_send(session));
      answer(sent ? "ok " + std::to_string(sent->size())
                  : "error " + std::string(proto::error_code(sent.error())));
    } else if (cmd == "block" && words.size() == 2 && session) {
      auto blocked = api::session_contacts_service(session)->contact_block(words[1]);
      if (!blocked) {
        answer("error " + std::string(proto::error_code(blocked.error())));
        continue;
      }
      api::wait_contact_runs_blocking(*session->contacts_state);
      answer("ok");
    } else if (cmd == "prekey-pass" && words.size() <= 2 && session) {
      if (words.size() == 2) {
        api::set_prekey_step_hook([step = words[1]](std::string_view at) {
          if (at != step) return;
          answer("paused " + step);
          for (;;) ::pause();
        });
      }
      if (!prekeys->accounts) {
        prekeys->accounts = std::make_shared<api::AccountHolder>(std::move(account));
        account.reset();
      }
      prekeys->core = session;
      auto pass = rt::block_on(runtime.handle(), api::prekey_pass(*prekeys, prekey_state));
      answer(pass ? "ok" : "error " + std::string(proto::error_code(pass.error())));
    } else if (cmd == "stop" && session) {
      rt::block_on(runtime.handle(), api::session_stop(session));
      session.reset();
      prekeys->core.reset();
      answer("ok");
    } else {
      answer("error invalid_settings");
    }
  }
  if (session) rt::block_on(runtime.handle(), api::session_stop(session));
  return 0;
}
