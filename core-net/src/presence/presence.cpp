// The presence task: connection life cycle, keepalive, probe, rollover and back-off.

#include <algorithm>
#include <limits>

#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SystemRandomSource final : public crypto::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    return crypto::random_fill(out).has_value();
  }
};

// Compares before shifting, because a shift past the top would overflow the signed count. With k =
// 3, a count of 1000 becomes 8000, while anything above max / 8 gives the maximum. The count must
// not be negative; the one caller passes at least a millisecond.
rt::Duration saturating_shift(rt::Duration d, unsigned k) {
  const auto max = rt::Duration::max().count();
  if (d.count() > (max >> k)) return rt::Duration::max();
  return rt::Duration(d.count() << k);
}

// Forgets what was last sent. run_connection calls this after each welcome, since earlier messages
// went to another connection, and again when the server sends notice code 4.
void clear_last_sent(PresenceState& s) {
  s.last_announce.reset();
  s.last_subscribe.reset();
  s.last_register.reset();
}

rt::awaitable<void> emit(rt::Sender<PresenceEvent> events, PresenceEvent event) {
  // A receiver that is gone drops events silently.
  auto sending = events.send(std::move(event));
  (void)co_await std::move(sending);
}

// A wait that only ends by cancellation, for a select branch that is off.
rt::awaitable<void> never(rt::Notify* nothing) { co_await nothing->notified(); }

// Without a deadline this waits on `nothing`, which run_connection never notifies, so the select
// branch stays silent until it is cancelled. The Notify must outlive the wait.
rt::awaitable<void> wait_until(std::optional<rt::Instant> deadline, rt::Notify* nothing) {
  if (!deadline) {
    auto off = never(nothing);
    co_await std::move(off);
    co_return;
  }
  auto sleeping = rt::sleep_until(*deadline);
  co_await std::move(sleeping);
}

using Attempt = std::expected<std::expected<PresenceLink, PresenceConnectError>, rt::TimedOut>;

// Runs as a task of its own, so presence_loop can go on taking commands meanwhile. The outer
// expected of an Attempt tells of a timeout, the inner one of a connector error.
rt::awaitable<void> run_attempt(PresenceConnector connector, rt::Duration limit,
                                rt::Sender<Attempt> result) {
  auto timed = rt::with_timeout(connector(), limit);
  Attempt a = co_await std::move(timed);
  (void)result.try_send(std::move(a));
}

// The wall-clock second at which the epoch set next changes, as a monotonic deadline.
rt::Instant rollover_deadline(const proto::Clock& clock, rt::Duration margin) {
  const std::uint64_t now_ms = clock.now_unix_millis();
  const std::uint64_t at = presence_rollover_at(now_ms / 1000, margin);
  const std::uint64_t at_ms = at > std::numeric_limits<std::uint64_t>::max() / 1000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : at * 1000;
  // Works in milliseconds to keep the part of the second already gone: with the change at second
  // 90000 and the clock at 89999400 ms, the wait is 600 ms.
  const auto wait_ms = at_ms > now_ms ? at_ms - now_ms : 0;
  // The cap of 2^40 ms, about 34 years, keeps the value well inside the signed range of the cast.
  // Waking early does no harm, as the deadline is worked out anew in each round.
  const auto capped = std::min<std::uint64_t>(wait_ms, std::uint64_t{1} << 40);
  return rt::saturating_add(rt::now(), milliseconds(static_cast<std::int64_t>(capped)));
}

// End means that the command queue is closed and the whole task finishes; Reconnect leads to a
// back-off and another attempt.
enum class Outcome { Reconnect, End };

// Steps 2 to 6 on one connection; answers how it ended.
rt::awaitable<Outcome> run_connection(PresenceState* state, PresenceLink link,
                                      rt::Receiver<PresenceCommand> commands,
                                      rt::Sender<PresenceEvent> events, const proto::Clock* clock) {
  // The state belongs to presence_loop, which awaits this coroutine, so the raw pointer stays
  // valid and changes made here carry over to the next connection.
  auto& s = *state;
  {
    proto::PresenceClientMessage auth{proto::PresenceAuthenticate{s.config.token}};
    auto sending = send_client_message(link.outgoing, std::move(auth));
    if (co_await std::move(sending) != PresenceSent::Sent) co_return Outcome::Reconnect;
  }
  std::optional<proto::PresenceWelcome> welcome;
  {
    // The server's first message has to arrive within connect_timeout and be a welcome. A notice
    // in its place is reported as Rejected; silence, a closed link or any other message ends the
    // attempt without an event from here.
    auto first = rt::with_timeout(link.incoming.recv(), s.config.connect_timeout);
    auto got = co_await std::move(first);
    if (!got || !*got) co_return Outcome::Reconnect;
    auto m = proto::decode_server_message(**got);
    if (!m) co_return Outcome::Reconnect;
    if (auto* notice = std::get_if<proto::PresenceNotice>(&m->message)) {
      PresenceEvent ev{PresenceEvent::Rejected{notice->code}};
      auto e = emit(events, std::move(ev));
      co_await std::move(e);
      co_return Outcome::Reconnect;
    }
    auto* w = std::get_if<proto::PresenceWelcome>(&m->message);
    if (!w) co_return Outcome::Reconnect;
    welcome = *w;
  }
  {
    PresenceEvent ev{PresenceEvent::Connected{welcome->observed}};
    auto e = emit(events, std::move(ev));
    co_await std::move(e);
  }
  // Reset only after a welcome. A server that takes connections but turns down the authentication
  // therefore keeps lengthening the back-off.
  s.attempt = 0;
  clear_last_sent(s);
  // An interval of 0 counts as 1 second, so the period can't become zero through the server, and
  // keepalive_max bounds it from above: an interval of 120 with a maximum of 60 seconds pings
  // every 60.
  const rt::Duration period = std::min<rt::Duration>(
      seconds(std::max<std::uint32_t>(welcome->interval, 1)), s.config.keepalive_max);
  auto ticks = rt::interval(period, rt::FirstTick::AfterPeriod, rt::MissedTicks::Delay);
  rt::Instant last_receipt = rt::now();
  std::optional<rt::Instant> probe_deadline;
  rt::Notify nothing;

  auto sync = [&]() { return presence_sync(&s, link.outgoing, clock); };
  {
    // The first sync comes before the loop, so the state gathered while offline doesn't have to
    // wait for a tick or a command.
    auto step = sync();
    if (!co_await std::move(step)) co_return Outcome::Reconnect;
  }
  for (;;) {
    auto probe = wait_until(probe_deadline, &nothing);
    // Computed afresh in each round, so a change of the wall clock is taken into account the next
    // time round.
    auto rollover = rt::sleep_until(rollover_deadline(*clock, s.config.epoch_margin));
    auto next = co_await rt::select(std::move(probe), commands.recv(), ticks.tick(),
                                    std::move(rollover), link.incoming.recv());
    // Branches that completed beside the winner hold their values too (a received command or
    // message, a consumed tick): every one is handled, the winner first.
    std::optional<Outcome> end;
    bool run_sync = false;
    for (std::size_t k = 0; k < 5; ++k) {
      // Visits the winner first and the others in order without repeating it. If index 3 won, k =
      // 0 to 4 gives 3, 0, 1, 2, 4.
      const std::size_t i = k == 0 ? next.index : (k <= next.index ? k - 1 : k);
      if (i == 0 && next.get<0>()) {
        end = end.value_or(Outcome::Reconnect);  // the probe went unanswered
      } else if (i == 1 && next.get<1>()) {
        auto& cmd = *next.get<1>();
        if (!cmd) {
          // Assigned outright where the other branches use value_or, so it replaces a Reconnect
          // set earlier in the round.
          end = Outcome::End;
        } else if (!std::holds_alternative<PresenceCommand::Probe>(cmd->command)) {
          // Applied even when the connection is already ending: the command has left the queue,
          // and the state keeps it for the next connection.
          presence_apply_command(s, std::move(*cmd));
          // A probe falls through to the next branch, which sends a ping only if none is being
          // waited for; a second probe neither sends another nor moves the deadline.
          run_sync = true;
        } else if (!end && !probe_deadline) {
          proto::PresenceClientMessage ping{proto::PresencePing{}};
          auto sending = send_client_message(link.outgoing, std::move(ping));
          if (co_await std::move(sending) != PresenceSent::Sent)
            end = end.value_or(Outcome::Reconnect);
          else
            probe_deadline = rt::saturating_add(rt::now(), s.config.probe_timeout);
        }
      } else if (i == 2 && next.get<2>() && !end) {
        // Silence is measured at each tick and must exceed three periods. With a period of 20
        // seconds, 60 seconds of silence still leads to a ping and 61 to a reconnect.
        if (rt::now() - last_receipt > 3 * period) {
          end = end.value_or(Outcome::Reconnect);
        } else {
          proto::PresenceClientMessage ping{proto::PresencePing{}};
          auto sending = send_client_message(link.outgoing, std::move(ping));
          if (co_await std::move(sending) != PresenceSent::Sent)
            end = end.value_or(Outcome::Reconnect);
          run_sync = true;
        }
      } else if (i == 3 && next.get<3>()) {
        // The epoch set has changed, so the state is synced again although no command came.
        run_sync = true;
      } else if (i == 4 && next.get<4>() && !end) {
        auto& in = *next.get<4>();
        // An empty value here means that the link's incoming side is closed.
        if (!in) {
          end = end.value_or(Outcome::Reconnect);
          continue;
        }
        // Anything received counts as a sign of life and answers a pending probe, not just a reply
        // to the ping.
        last_receipt = rt::now();
        probe_deadline.reset();
        auto m = proto::decode_server_message(*in);
        if (!m) {
          end = end.value_or(Outcome::Reconnect);
        } else if (auto* notice = std::get_if<proto::PeerNotice>(&m->message)) {
          const auto* target = s.token_set.map.find(notice->token);
          // A token missing from the current map is ignored. The continue moves on to the other
          // branches that completed in this round; it doesn't leave the round.
          if (!target) continue;
          PresenceEvent::Peer peer;
          peer.addrs = notice->addrs.items();
          if (notice->relay) peer.relay = notice->relay->str();
          peer.observed = notice->observed;
          peer.id = target->id;
          peer.kind = target->kind;
          PresenceEvent ev{std::move(peer)};
          auto e = emit(events, std::move(ev));
          co_await std::move(e);
        } else if (auto* n = std::get_if<proto::PresenceNotice>(&m->message)) {
          // Code 4 keeps the connection and only forgets what was sent, so the next sync starts
          // without those records. Every other code ends the connection.
          if (n->code != 4)
            end = end.value_or(Outcome::Reconnect);
          else
            clear_last_sent(s);
        }
      }
    }
    // A closed command queue wins over a reconnect: the task then ends after Disconnected.
    if (end) co_return *end;
    // Runs once after all branches are handled, so a tick and a command in the same round share
    // one sync.
    if (run_sync) {
      auto step = sync();
      if (!co_await std::move(step)) co_return Outcome::Reconnect;
    }
  }
}

rt::awaitable<void> presence_loop(PresenceState state, PresenceConnector connector,
                                  std::shared_ptr<const proto::Clock> clock,
                                  rt::Receiver<PresenceCommand> commands,
                                  rt::Sender<PresenceEvent> events) {
  for (;;) {
    // Connect, applying commands while the attempt runs.
    std::optional<PresenceLink> link;
    {
      // One slot is enough: an attempt sends a single result, so its try_send can't find the
      // channel full.
      auto [result_tx, result_rx] = rt::channel<Attempt>(1);
      auto body = run_attempt(connector, state.config.connect_timeout, std::move(result_tx));
      auto attempt = rt::spawn("presence-connect", std::move(body));
      bool done = false;
      while (!done) {
        auto next = co_await rt::select(result_rx.recv(), commands.recv());
        if (auto& cmd = next.get<1>()) {
          if (!*cmd) {
            // The command queue is closed, so nobody steers the task any more. The attempt is
            // aborted and the loop ends, here without a Disconnected event.
            attempt.abort();
            co_return;
          }
          presence_apply_command(state, std::move(**cmd));
        }
        if (auto& r = next.get<0>()) {
          // Peels the layers in turn: a result was received, it didn't time out, and the connector
          // succeeded. If one fails, link stays empty and the loop goes on to the back-off.
          if (*r && **r && ***r) link = std::move(****r);
          done = true;
        }
      }
    }
    Outcome outcome = Outcome::Reconnect;
    if (link) {
      auto running = run_connection(&state, std::move(*link), commands, events, clock.get());
      outcome = co_await std::move(running);
      link.reset();
    }
    {
      // Sent after a failed attempt too, so a receiver can see Disconnected without a Connected
      // before it.
      PresenceEvent ev{PresenceEvent::Disconnected{}};
      auto e = emit(events, std::move(ev));
      co_await std::move(e);
    }
    if (outcome == Outcome::End) co_return;
    // Back off, applying commands; a probe cuts the wait short.
    const rt::Instant until = rt::saturating_add(rt::now(), presence_reconnect_delay(state));
    bool waiting = true;
    while (waiting) {
      auto next = co_await rt::select(rt::sleep_until(until), commands.recv());
      if (next.get<0>()) waiting = false;
      if (auto& cmd = next.get<1>()) {
        if (!*cmd) co_return;
        if (std::holds_alternative<PresenceCommand::Probe>((**cmd).command)) {
          // The probe also clears the attempt count, so if the next attempt fails, the back-off
          // starts from its shortest delay.
          state.attempt = 0;
          waiting = false;
        } else {
          presence_apply_command(state, std::move(**cmd));
        }
      }
    }
  }
}

}  // namespace

std::expected<PresenceConfig, proto::LengthError> presence_config_new(PresenceId own_digest,
                                                                      proto::Bytes token) {
  // Checked before the token is moved into the config; one that is too long gives the length error
  // and no config.
  if (auto c = proto::check_max_len(token.size(), kPresenceTokenMax); !c)
    return std::unexpected(c.error());
  PresenceConfig config;
  config.own_digest = own_digest;
  config.token = std::move(token);
  return config;
}

std::shared_ptr<crypto::RandomSource> system_random_source() {
  return std::make_shared<SystemRandomSource>();
}

PresenceState presence_state_new(PresenceConfig config,
                                 std::shared_ptr<crypto::RandomSource> random) {
  PresenceState s;
  s.config = std::move(config);
  // A null source is replaced here, so presence_reconnect_delay can use s.random without a check.
  s.random = random ? std::move(random) : system_random_source();
  return s;
}

// Each command replaces its part of the state as a whole; nothing is merged with the old value.
// All but Probe and the access token also set dirty. No message is sent from here, which is why
// presence_loop can call this while there is no connection.
void presence_apply_command(PresenceState& s, PresenceCommand command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PresenceCommand::SetWatchList>) {
          s.peers = std::move(c.peers);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetSubscribedPeers>) {
          s.subscribed = std::move(c.peers);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetAnnounce>) {
          s.announce = std::move(c.record);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetPushRegistration>) {
          // Moves a replaced registration to the history, oldest first and without duplicates.
          // With room for two, a current C and a history of A, B, setting D leaves B, C in the
          // history. Setting C again instead changes nothing, and setting none moves C to the
          // history with no successor.
          auto old = std::exchange(s.registration, std::nullopt);
          auto& history = s.previous_registrations;
          if (old && (!c.registration || *c.registration != *old)) {
            if (std::find(history.begin(), history.end(), *old) == history.end()) {
              if (history.size() >= kPresenceRegistrationsKept) history.erase(history.begin());
              history.push_back(std::move(*old));
            }
          }
          // A registration that becomes current again leaves the history, so it is never both
          // current and previous.
          if (c.registration) std::erase(history, *c.registration);
          s.registration = std::move(c.registration);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetExtraWakeTokens>) {
          s.extra_wake_tokens = std::move(c.tokens);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetOwnKey>) {
          s.own_key = std::move(c.key);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetWatchTokenPeers>) {
          s.watch_token_peers = std::move(c.peers);
        } else if constexpr (std::is_same_v<C, PresenceCommand::SetDevices>) {
          s.devices = std::move(c.devices);
          s.own_device = c.own_device;
        } else if constexpr (std::is_same_v<C, PresenceCommand::Probe>) {
          // A probe changes no state. During a connection attempt it comes through here and so has
          // no effect.
          return;
        } else {
          // The token is read when a connection authenticates, so a new one takes effect with the
          // next connection and leaves the current one alone.
          s.config.token = std::move(c.token);
          return;
        }
        s.dirty = true;
      },
      command.command);
}

// Picks a random delay between the base and a ceiling that doubles with each attempt. With a base
// of 1 second and a cap of 60, attempt 0 waits exactly 1 second, attempt 3 between 1 and 8, and
// attempt 10 between 1 and 60. Each call counts one attempt, so call it once per wait.
rt::Duration presence_reconnect_delay(PresenceState& s) {
  const rt::Duration base = std::max<rt::Duration>(s.config.reconnect_base, milliseconds(1));
  const rt::Duration grown = saturating_shift(base, std::min<std::uint32_t>(s.attempt, 20));
  // A configured cap below the base is raised to the base, which keeps the difference below from
  // going negative.
  const rt::Duration cap = std::min(grown, std::max(base, s.config.reconnect_cap));
  const auto spread =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(cap - base).count());
  std::uint64_t r = 0;
  std::array<std::uint8_t, 8> raw{};
  // If the random source fails, r stays 0 and the delay is the plain base.
  if (s.random->fill(raw))
    for (auto b : raw) r = (r << 8) | b;
  const std::uint64_t jitter =
      spread == std::numeric_limits<std::uint64_t>::max() ? r : r % (spread + 1);
  if (s.attempt < std::numeric_limits<std::uint32_t>::max()) ++s.attempt;
  // Bounds the jitter by what still fits above the base, so the sum can't overflow the duration.
  const auto max_ms = std::chrono::duration_cast<milliseconds>(rt::Duration::max() - base).count();
  const auto j = static_cast<std::int64_t>(
      std::min<std::uint64_t>(jitter, static_cast<std::uint64_t>(max_ms)));
  return base + milliseconds(j);
}

std::uint64_t presence_rollover_at(std::uint64_t now_secs, rt::Duration epoch_margin) {
  constexpr std::uint64_t kDay = 86400;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto margin_count = std::chrono::duration_cast<seconds>(epoch_margin).count();
  // A negative margin counts as 0 and a long one as half a day. That limit keeps the three times
  // below in ascending order, so the first one after now is also the nearest.
  const std::uint64_t m = std::min<std::uint64_t>(
      margin_count < 0 ? 0 : static_cast<std::uint64_t>(margin_count), kDay / 2);
  const auto add = [&](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  const std::uint64_t d = now_secs - now_secs % kDay;
  const std::uint64_t next_day = add(d, kDay);
  // The changes lie a margin after and a margin before midnight. With a margin of 3600, second
  // 1000 gives 3600, second 3600 gives 82800 and second 82800 gives 90000. The comparison is
  // strict, so a call made at the very second of a change gives the following one and the caller
  // doesn't spin.
  for (std::uint64_t at : {add(d, m), next_day - m, add(next_day, m)})
    if (at > now_secs) return at;
  return add(now_secs, 1);
}

namespace {

template <class Spawn>
PresenceHandle start_with(Spawn spawn, PresenceConfig config, PresenceConnector connector,
                          std::shared_ptr<const proto::Clock> clock,
                          std::shared_ptr<crypto::RandomSource> random) {
  // Both queues are bounded. The loop gets the command receiver and the event sender, the handle
  // the opposite ends, so closing the command side is what ends the task.
  auto [cmd_tx, cmd_rx] = rt::channel<PresenceCommand>(kPresenceCommandQueue);
  auto [ev_tx, ev_rx] = rt::channel<PresenceEvent>(kPresenceEventQueue);
  auto state = presence_state_new(std::move(config), std::move(random));
  auto body = presence_loop(std::move(state), std::move(connector), std::move(clock),
                            std::move(cmd_rx), std::move(ev_tx));
  auto task = std::make_shared<rt::TaskHandle<void>>(spawn(std::move(body)));
  return PresenceHandle(std::move(cmd_tx), std::move(ev_rx), std::move(task));
}

}  // namespace

PresenceHandle start_presence(PresenceConfig config, PresenceConnector connector,
                              std::shared_ptr<const proto::Clock> clock,
                              std::shared_ptr<crypto::RandomSource> random) {
  // rt::spawn uses the calling thread's runtime; without one the loop is dropped unstarted.
  return start_with([](rt::awaitable<void> body) { return rt::spawn("presence", std::move(body)); },
                    std::move(config), std::move(connector), std::move(clock), std::move(random));
}

PresenceHandle start_presence(const rt::Handle& runtime, PresenceConfig config,
                              PresenceConnector connector,
                              std::shared_ptr<const proto::Clock> clock,
                              std::shared_ptr<crypto::RandomSource> random) {
  return start_with(
      [&runtime](rt::awaitable<void> body) { return runtime.spawn("presence", std::move(body)); },
      std::move(config), std::move(connector), std::move(clock), std::move(random));
}

rt::awaitable<PresenceSendResult> presence_send(rt::Sender<PresenceCommand> commands,
                                                PresenceCommand command) {
  auto sending = commands.send(std::move(command));
  // Success means that the command was queued, not that it was applied; the loop takes it up
  // later. A failed send means that the loop's end of the queue is gone.
  if (!co_await std::move(sending)) co_return std::unexpected(PresenceSendError::Closed);
  co_return PresenceSendResult{};
}

rt::awaitable<PresenceSendResult> presence_request(rt::Sender<PresenceCommand> commands,
                                                   PresenceCommand command) {
  // Returns the inner awaitable without being a coroutine itself. The arguments are moved into
  // presence_send, so nothing refers back to this call's parameters; the setters below work the
  // same way.
  return presence_send(std::move(commands), std::move(command));
}

rt::awaitable<PresenceSendResult> presence_set_watch_list(rt::Sender<PresenceCommand> commands,
                                                          std::vector<RendezvousPeer> peers) {
  PresenceCommand::SetWatchList c;
  c.peers.reserve(peers.size());
  // Each peer becomes a shared constant object, so copying the list later copies pointers and not
  // the peers.
  for (auto& p : peers) c.peers.push_back(std::make_shared<const RendezvousPeer>(std::move(p)));
  return presence_send(std::move(commands), PresenceCommand{std::move(c)});
}

rt::awaitable<PresenceSendResult> presence_set_subscribed_peers(
    rt::Sender<PresenceCommand> commands, PresenceIdSet peers) {
  return presence_send(std::move(commands),
                       PresenceCommand{PresenceCommand::SetSubscribedPeers{std::move(peers)}});
}

rt::awaitable<PresenceSendResult> presence_set_push_registration(
    rt::Sender<PresenceCommand> commands, std::optional<proto::Bytes> registration) {
  return presence_send(
      std::move(commands),
      PresenceCommand{PresenceCommand::SetPushRegistration{std::move(registration)}});
}

rt::awaitable<PresenceSendResult> presence_set_extra_wake_tokens(
    rt::Sender<PresenceCommand> commands, std::vector<RdvTokenBytes> tokens) {
  return presence_send(std::move(commands),
                       PresenceCommand{PresenceCommand::SetExtraWakeTokens{std::move(tokens)}});
}

rt::awaitable<PresenceSendResult> presence_set_own_key(rt::Sender<PresenceCommand> commands,
                                                       std::optional<crypto::Key32> key) {
  PresenceCommand::SetOwnKey c;
  // No key leaves the pointer null, which replaces and so clears a key set earlier.
  if (key) c.key = std::make_shared<const crypto::Key32>(std::move(*key));
  return presence_send(std::move(commands), PresenceCommand{std::move(c)});
}

rt::awaitable<PresenceSendResult> presence_set_watch_token_peers(
    rt::Sender<PresenceCommand> commands, std::optional<PresenceIdSet> peers) {
  return presence_send(std::move(commands),
                       PresenceCommand{PresenceCommand::SetWatchTokenPeers{std::move(peers)}});
}

rt::awaitable<PresenceSendResult> presence_set_devices(rt::Sender<PresenceCommand> commands,
                                                       std::vector<DeviceId16> devices,
                                                       std::optional<DeviceId16> own_device) {
  // The list and the own device travel in one command, so the loop never sees a new list with an
  // old own device.
  return presence_send(std::move(commands), PresenceCommand{PresenceCommand::SetDevices{
                                                std::move(devices), own_device}});
}

rt::awaitable<PresenceSendResult> presence_set_access_token(rt::Sender<PresenceCommand> commands,
                                                            proto::Bytes token) {
  return presence_send(std::move(commands),
                       PresenceCommand{PresenceCommand::SetAccessToken{std::move(token)}});
}

}  // namespace vantrel::net
