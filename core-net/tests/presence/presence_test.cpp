/*
 * Exercises the presence client from its pure parts outward: token sets, the state and its
 * synchronisation step, the websocket link, and then the whole task. The first parts call
 * functions directly; the later ones talk to a PresenceDouble that records client messages and can
 * be told to misbehave. Time comes from a ManualTime set in milliseconds, so delays pass when a
 * test advances the clock and not by waiting. In the task tests the clock may move once the
 * expected timers are pending, and a command with a visible effect is often sent as a marker,
 * since commands are handled in order.
 */
#include "vantrel/net/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "net_fixture.hpp"
#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/presence_double.hpp"

namespace vantrel::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::eventually;
using testing::PresenceDouble;

// An access token listed in `refused` makes the double answer with a rejection; the other defaults
// give a plain connection with a keepalive interval of 30 seconds.
PresenceDouble::Options double_options(bool tls, std::uint32_t interval = 30,
                                       std::vector<proto::Bytes> refused = {}) {
  PresenceDouble::Options o;
  o.tls = tls;
  o.interval = interval;
  o.refused_tokens = std::move(refused);
  return o;
}

constexpr std::uint64_t kDay = 86400;
// Used both as a day count and as the epoch number that goes into the tokens, since an epoch is
// one UTC day.
constexpr std::uint64_t kDayNumber = 20000;
// 12:00 UTC: one epoch in the set.
constexpr std::uint64_t kNoon = kDayNumber * kDay + 43200;

// Different bytes give different ids, so tests can name a party by one number; 0xaa is the local
// side in the token and synchronisation tests.
PresenceId id_of(std::uint8_t b) {
  PresenceId id{};
  id.fill(b);
  return id;
}

crypto::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(b);
  return crypto::Key32(std::span<const std::uint8_t, 32>(raw));
}

// The key byte is the one shared with that peer. Tokens are derived from it together with an id,
// so tests can recompute them from the same two numbers.
RendezvousPeerRef peer(std::uint8_t id, std::uint8_t key) {
  return std::make_shared<const RendezvousPeer>(RendezvousPeer{id_of(id), key_of(key)});
}

// Puts the loop index into both the id and the key, so n peers give n different pairs and no two
// derived tokens are expected to coincide.
std::vector<RendezvousPeerRef> peers(std::size_t n) {
  std::vector<RendezvousPeerRef> out;
  for (std::size_t i = 0; i < n; ++i) {
    PresenceId id{};
    // The index is copied in the byte order of the machine, which does no harm because the ids
    // need to be distinct and nothing more.
    std::memcpy(id.data(), &i, sizeof i);
    // Lies beyond the bytes the index takes, so it leaves the index whole, and it keeps these ids
    // apart from the local id, which ends in 0xaa.
    id[31] = 0xee;
    std::array<std::uint8_t, 32> raw{};
    std::memcpy(raw.data(), &i, sizeof i);
    out.push_back(std::make_shared<const RendezvousPeer>(
        RendezvousPeer{id, crypto::Key32(std::span<const std::uint8_t, 32>(raw))}));
  }
  return out;
}

bool contains(const std::vector<RdvTokenBytes>& v, const RdvTokenBytes& t) {
  return std::find(v.begin(), v.end(), t) != v.end();
}

// ---------------------------------------------------------------------------------------------
// Tokens

TEST(PresenceTokens, EpochSetsAroundMidnight) {
  const std::uint32_t e = kDayNumber;
  struct Case {
    std::uint64_t now;
    std::vector<std::uint32_t> epochs;
  };
  // With a margin of 3600 seconds both neighbours join while the time of day is below 3600 or at
  // least 82800. The lower bound is exclusive and the upper inclusive: 3600 gives one epoch, 82800
  // gives three. On day 0 there is no earlier epoch, and an unsigned 0 - 1 would wrap, so the set
  // begins at 0.
  const Case cases[] = {
      {e * kDay + 43200, {e}},                // 12:00
      {e * kDay + 84600, {e - 1, e, e + 1}},  // 23:30 belongs to e, so e - 1 .. e + 1
      {e * kDay + 1800, {e - 1, e, e + 1}},   // 00:30
      {e * kDay + 3600, {e}},                 // 01:00 exactly
      {e * kDay + 3599, {e - 1, e, e + 1}},
      {e * kDay + 82800, {e - 1, e, e + 1}},  // 23:00 exactly
      {e * kDay + 82799, {e}},
      {600, {0, 1}},  // day 0
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_set(c.now, 3600), c.epochs) << c.now;
}

TEST(PresenceTokens, RolloverFiresAnHourEitherSideOfMidnight) {
  const std::uint64_t d = kDayNumber * kDay;
  struct Case {
    std::uint64_t now, at;
  };
  // These are the moments at which the epoch set changes, and the result is strictly later than
  // now. At d + 3600 the change has just taken place, so the answer is 23:00 of that day; at 23:00
  // it is 01:00 of the next.
  const Case cases[] = {
      {d + 43200, d + kDay - 3600},    {d + 100, d + 3600},
      {d + 3600, d + kDay - 3600},     {d + kDay - 3600, d + kDay + 3600},
      {d + kDay - 1, d + kDay + 3600},
  };
  for (const auto& c : cases) EXPECT_EQ(presence_rollover_at(c.now, seconds(3600)), c.at) << c.now;
  // A margin over half a day counts as half a day; none at all fires at the next midnight.
  EXPECT_EQ(presence_rollover_at(d + 100, seconds(90000)), d + 43200);
  // Midnight at d is already 100 seconds past, so the next one is d + 86400.
  EXPECT_EQ(presence_rollover_at(d + 100, seconds(0)), d + kDay);
}

// Holds the inputs of one token calculation. The decoys and the random source stay with the object
// between calls of compute(), which lets a test change the epochs or the watch set and see what is
// kept from the previous call.
struct TokenCase {
  std::vector<RendezvousPeerRef> peers;
  PresenceIdSet subscribed;
  // Unset passes a null pointer and yields no watch tokens at all. An empty set is a different
  // input: it still yields a WatchAnnounced token per peer.
  std::optional<PresenceIdSet> watch;
  std::shared_ptr<const crypto::Key32> own_key;
  std::vector<std::uint32_t> epochs{kDayNumber};
  // Keyed by epoch and updated by the calculation, so a second compute() finds the decoys that the
  // first one drew.
  PresenceDecoys decoys;
  // A fixed seed keeps the draws the same from run to run.
  crypto::DeterministicRandomSource random{7};

  // A failed calculation is recorded as a test failure and gives an empty set, so the caller can
  // go on without a check of its own.
  RendezvousTokenSet compute() {
    auto set = rendezvous_token_set(id_of(0xaa), own_key.get(), watch ? &*watch : nullptr, peers,
                                    subscribed, epochs, decoys, random);
    EXPECT_TRUE(set);
    return set ? std::move(*set) : RendezvousTokenSet{};
  }
};

// Decoys have no entry in the map, as no peer stands behind them, so an announced token that the
// map does not know counts as one.
std::size_t decoys_in(const RendezvousTokenSet& set) {
  std::size_t n = 0;
  for (const auto& t : set.announce) n += !set.map.contains(t);
  return n;
}

TEST(PresenceTokens, DecoysPerEpochStayForTheDay) {
  struct Case {
    std::size_t peers;
    std::vector<std::uint32_t> epochs;
    std::size_t decoys;
  };
  // The counts fit one decoy for ten peers, rounded up, with at least five, and they apply per
  // epoch. For example 57 peers give 6, so two epochs give 12, while 0 and 50 peers both give 5.
  const Case cases[] = {
      {0, {kDayNumber}, 5},
      {0, {kDayNumber - 1, kDayNumber, kDayNumber + 1}, 15},
      {50, {kDayNumber}, 5},
      {57, {kDayNumber}, 6},
      {57, {kDayNumber, kDayNumber + 1}, 12},
  };
  for (const auto& c : cases) {
    TokenCase tc;
    tc.peers = peers(c.peers);
    tc.epochs = c.epochs;
    const auto first = tc.compute();
    EXPECT_EQ(decoys_in(first), c.decoys) << c.peers;
    // Without an own key there is one Announced token per peer and epoch besides the decoys: 57
    // peers over two epochs make 114 + 12 = 126.
    EXPECT_EQ(first.announce.size(), c.peers * c.epochs.size() + c.decoys);
    // Byte order keeps the position in the list from showing which tokens are decoys.
    EXPECT_TRUE(std::is_sorted(
        first.announce.begin(), first.announce.end(),
        [](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), 16) < 0; }));
    // The random source has moved on since the first call, so an equal list shows that the decoys
    // were taken from `tc.decoys` and not drawn anew.
    const auto again = tc.compute();
    EXPECT_EQ(again.announce, first.announce);
  }
  // An epoch leaving the set takes its decoys along.
  TokenCase tc;
  // Three epochs store three groups of decoys; the next call with one epoch must remove the other
  // two and keep that epoch's five.
  tc.epochs = {kDayNumber - 1, kDayNumber, kDayNumber + 1};
  tc.compute();
  tc.epochs = {kDayNumber + 1};
  const auto later = tc.compute();
  ASSERT_EQ(tc.decoys.size(), 1u);
  EXPECT_TRUE(tc.decoys.contains(kDayNumber + 1));
  EXPECT_EQ(decoys_in(later), 5u);
  // No random bytes, no tokens.
  TokenCase failing;
  // Even with no peers and no own key five decoys are due, so the calculation cannot avoid the
  // random source and has to report its failure.
  crypto::FailingRandomSource none;
  EXPECT_FALSE(
      rendezvous_token_set(id_of(1), nullptr, nullptr, {}, {}, {kDayNumber}, failing.decoys, none));
}

TEST(PresenceTokens, KindsFollowTheirFormulas) {
  const std::uint32_t e = kDayNumber;
  TokenCase tc;
  // Both peers are known but one alone is subscribed, which makes the difference between an
  // Announced and a Subscribed token visible.
  tc.peers = {peer(1, 0x11), peer(2, 0x22)};
  tc.subscribed = {id_of(1)};
  tc.own_key = std::make_shared<const crypto::Key32>(key_of(0x77));
  auto set = tc.compute();
  // Derived from the own key and the own id, which all devices of one account share. It is
  // announced and subscribed alike, and that is how such devices find each other.
  const auto own = crypto::rdv_token(key_of(0x77), e, id_of(0xaa));
  EXPECT_EQ(set.own, std::vector<RdvTokenBytes>{own});
  EXPECT_TRUE(contains(set.announce, own));
  EXPECT_TRUE(contains(set.subscribe, own));
  EXPECT_EQ(set.map.at(own).kind, TokenKind::Own);
  // What is announced to a peer combines that peer's key with the local id, while the map leads
  // back to the peer. The other side subscribes to the same combination, so both arrive at one
  // token without exchanging it.
  const auto announced = crypto::rdv_token(key_of(0x22), e, id_of(0xaa));
  EXPECT_EQ(set.map.at(announced).kind, TokenKind::Announced);
  EXPECT_EQ(set.map.at(announced).id, id_of(2));
  // Only the subscribed peer has a Subscribed token.
  EXPECT_EQ(set.subscribe.size(), 2u);
  // Here the peer's key goes with the peer's own id, the mirror image of the Announced token. The
  // two entries in the list are this one and the own token.
  EXPECT_EQ(set.map.at(crypto::rdv_token(key_of(0x11), e, id_of(1))).kind, TokenKind::Subscribed);
  EXPECT_FALSE(set.map.contains(crypto::rdv_token(key_of(0x22), e, id_of(2))));
  EXPECT_TRUE(set.watch.empty());

  // An empty watch set: every peer a WatchAnnounced token, none a WatchSubscribed one.
  tc.watch = PresenceIdSet{};
  set = tc.compute();
  EXPECT_EQ(set.watch.size(), 2u);
  for (const auto& t : set.watch) EXPECT_EQ(set.map.at(t).kind, TokenKind::WatchAnnounced);
  // Peer 2 now has a WatchSubscribed token as well, which makes two WatchAnnounced and one
  // WatchSubscribed, three in all.
  tc.watch = PresenceIdSet{id_of(2)};
  set = tc.compute();
  // Takes the same key, epoch and id as a Subscribed token but goes through a separate derivation.
  // The token stands in the subscribe list too, not in the watch list alone.
  const auto ws = crypto::rdv_watch_token(key_of(0x22), e, id_of(2));
  EXPECT_EQ(set.map.at(ws).kind, TokenKind::WatchSubscribed);
  EXPECT_TRUE(contains(set.subscribe, ws));
  EXPECT_EQ(set.watch.size(), 3u);
}

TEST(PresenceTokens, SixThousandPeersFillTheAnnounceList) {
  TokenCase tc;
  // These peers call for 6000 Announced tokens and 600 decoys, and the empty watch set for 6000
  // more. The list ends at 5000, and the Announced tokens come first, so decoys and watch tokens
  // find no room.
  tc.peers = peers(6000);
  tc.watch = PresenceIdSet{};
  const auto set = tc.compute();
  EXPECT_EQ(set.announce.size(), 5000u);
  EXPECT_EQ(decoys_in(set), 0u);
  EXPECT_TRUE(set.watch.empty());
  // The decoys were drawn all the same, so the day's set is complete.
  EXPECT_EQ(tc.decoys.at(kDayNumber).size(), 600u);
  // In byte order without repeats, and every listed token maps to its peer.
  EXPECT_TRUE(std::adjacent_find(set.announce.begin(), set.announce.end(),
                                 [](const auto& a, const auto& b) { return !(a < b); }) ==
              set.announce.end());
  // The 1000 peers that did not fit have no map entry either: the map holds what was listed and
  // nothing beyond it.
  EXPECT_EQ(set.map.size(), 5000u);
}

TEST(PresenceTokens, TokenMapKeepsTokensThatShareTheirLeadingBytes) {
  // Every token begins with the same eight bytes, so all of them probe one chain.
  auto token = [](std::uint8_t i) {
    RdvTokenBytes t{};
    t.fill(0x5a);
    // The last byte alone differs, so a lookup that compared less than the whole token would
    // confuse the entries.
    t[15] = i;
    return t;
  };
  TokenMap map;
  EXPECT_FALSE(map.contains(token(0)));
  for (std::uint8_t i = 0; i < 100; ++i)
    map.assign(token(i), TokenTarget{id_of(i), TokenKind::Subscribed});
  // Assigning a token that is already present replaces its target, which is why the size stays at
  // 100 and entry 7 then yields id 200.
  map.assign(token(7), TokenTarget{id_of(200), TokenKind::Own});
  EXPECT_EQ(map.size(), 100u);
  for (std::uint8_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(map.contains(token(i))) << int(i);
    EXPECT_EQ(map.at(token(i)).id, id_of(i == 7 ? 200 : i));
  }
  EXPECT_EQ(map.at(token(7)).kind, TokenKind::Own);
  // An absent token shares the chain with a hundred present ones, so the search has to pass them
  // all without taking one for a match.
  EXPECT_FALSE(map.contains(token(100)));
  // Looking up an unknown token throws and adds nothing, so callers ask contains() first when a
  // token may be missing.
  EXPECT_THROW((void)map.at(token(100)), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// State: back-off, registrations

TEST(PresenceState, BackOffDoublesUpToTheCap) {
  auto config = presence_config_new(id_of(1), {});
  ASSERT_TRUE(config);
  auto random = std::make_shared<crypto::DeterministicRandomSource>(3);
  auto state = presence_state_new(*config, random);
  // The first delay has no random part; later ones are drawn between one second and a limit that
  // doubles.
  EXPECT_EQ(presence_reconnect_delay(state), seconds(1));
  for (std::uint32_t attempt = 1; attempt < 40; ++attempt) {
    const auto d = presence_reconnect_delay(state);
    // Attempt 8 may wait up to 256 seconds, and 512 would exceed the cap, so 300 holds from
    // attempt 9 on. Choosing the cap there also keeps the shift below the width of the integer,
    // which attempts 32 to 39 would otherwise reach.
    const auto upper = attempt >= 9 ? seconds(300) : seconds(1) * (1u << attempt);
    EXPECT_GE(d, seconds(1)) << attempt;
    EXPECT_LE(d, upper) << attempt;
    // Delays are drawn in whole milliseconds.
    EXPECT_EQ(d % milliseconds(1), rt::Duration::zero());
  }
  // One call before the loop and 39 inside it: the counter rises with each delay handed out.
  EXPECT_EQ(state.attempt, 40u);
  // The draws spread: they are not all the smallest.
  std::set<rt::Duration::rep> seen;
  // By now the limit is at its cap, so the draws come from the full range between 1 and 300
  // seconds and should seldom coincide.
  for (int i = 0; i < 20; ++i) seen.insert(presence_reconnect_delay(state).count());
  EXPECT_GT(seen.size(), 10u);

  // If no random bytes can be had the delay falls back to the base, so reconnecting goes on
  // without the growing waits.
  auto failing = presence_state_new(*config, std::make_shared<crypto::FailingRandomSource>());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(presence_reconnect_delay(failing), seconds(1));

  // A base under a millisecond is one millisecond.
  config->reconnect_base = std::chrono::microseconds(10);
  auto tiny = presence_state_new(*config, random);
  EXPECT_EQ(presence_reconnect_delay(tiny), milliseconds(1));
  // The access token may have 1024 bytes and no more; a longer one yields no configuration at all.
  EXPECT_FALSE(presence_config_new(id_of(1), proto::Bytes(1025)));
  EXPECT_TRUE(presence_config_new(id_of(1), proto::Bytes(1024)));
}

TEST(PresenceState, PushRegistrationHistory) {
  auto state = presence_state_new(*presence_config_new(id_of(1), {}), nullptr);
  // Sets a registration of one byte, or clears it when given none. Both go through the same
  // command as in real use.
  auto set = [&](std::optional<std::uint8_t> b) {
    std::optional<proto::Bytes> r;
    if (b) r = proto::Bytes{*b};
    presence_apply_command(state, PresenceCommand{PresenceCommand::SetPushRegistration{r}});
  };
  set(1);
  set(1);
  // Setting the registration that is already in force does not count as a change, so it does not
  // become its own predecessor.
  EXPECT_TRUE(state.previous_registrations.empty());
  EXPECT_TRUE(state.dirty);
  for (std::uint8_t b = 2; b <= 10; ++b) set(b);
  // Nine earlier ones, of which the eight latest are kept: 2 to 9.
  ASSERT_EQ(state.previous_registrations.size(), 8u);
  EXPECT_EQ(state.previous_registrations.front(), proto::Bytes{2});
  EXPECT_EQ(state.previous_registrations.back(), proto::Bytes{9});
  // Going back to one in the history takes it out of the history.
  set(5);
  // The history lists what is still to be withdrawn from the service. If the current registration
  // stayed in it, the synchronisation step would send an Unregister for the one in use.
  EXPECT_EQ(std::count(state.previous_registrations.begin(), state.previous_registrations.end(),
                       proto::Bytes{5}),
            0);
  EXPECT_EQ(state.previous_registrations.back(), proto::Bytes{10});
  set(std::nullopt);
  // Clearing is a change like any other: 5 moves to the end of the history so that it will be
  // withdrawn.
  EXPECT_FALSE(state.registration);
  EXPECT_EQ(state.previous_registrations.back(), proto::Bytes{5});
  // The access token changes nothing that is published.
  state.dirty = false;
  presence_apply_command(state, PresenceCommand{PresenceCommand::SetAccessToken{{9}}});
  presence_apply_command(state, PresenceCommand{PresenceCommand::Probe{}});
  EXPECT_FALSE(state.dirty);
  // The token goes straight into the configuration, where the next authentication picks it up; an
  // open connection does not need it again.
  EXPECT_EQ(state.config.token, proto::Bytes{9});
}

TEST(PresenceState, HandleFromHeldChannelsAndNoTaskWithoutARuntime) {
  rt::Runtime runtime{rt::workers(1)};
  auto [cmd_tx, cmd_rx] = rt::channel<PresenceCommand>(kPresenceCommandQueue);
  auto [ev_tx, ev_rx] = rt::channel<PresenceEvent>(kPresenceEventQueue);
  // The handle takes the sending end for commands and the receiving end for events, while the test
  // keeps the two opposite ends.
  PresenceHandle handle(cmd_tx, ev_rx);
  EXPECT_FALSE(handle.task);
  // The test plays the task: it reads the commands and writes the events.
  ASSERT_TRUE(rt::block_on(
      runtime.handle(), presence_send(handle.commands, PresenceCommand{PresenceCommand::Probe{}})));
  // The send has completed inside block_on, so the command is already queued and a receive without
  // waiting is enough.
  auto command = cmd_rx.try_recv();
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::holds_alternative<PresenceCommand::Probe>(command->command));
  ASSERT_TRUE(ev_tx.try_send(PresenceEvent{PresenceEvent::Rejected{3}}));
  auto event = handle.events.try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<PresenceEvent::Rejected>(event->event));
  EXPECT_EQ(std::get<PresenceEvent::Rejected>(event->event).code, 3u);

  // Called outside any runtime nothing runs: the task answers Shutdown, the channels are closed.
  PresenceConnector never =
      []() -> rt::awaitable<std::expected<PresenceLink, PresenceConnectError>> {
    // Would surface as a transport failure if the task ever ran; the join error below is Shutdown
    // instead.
    co_return std::unexpected(PresenceConnectError::Transport);
  };
  // This overload takes no runtime handle and therefore depends on the runtime it is called from.
  // On a plain test thread there is none.
  auto none = start_presence(*presence_config_new(id_of(1), {}), never,
                             std::make_shared<rt::ManualTime>(kNoon * 1000));
  ASSERT_TRUE(none.task);
  EXPECT_EQ(none.task->join_blocking().error(), rt::JoinError::Shutdown);
  // The receiving end went away with the task that did not start, so a sender learns of it at once
  // and does not wait for ever.
  EXPECT_FALSE(rt::block_on(
      runtime.handle(), presence_send(none.commands, PresenceCommand{PresenceCommand::Probe{}})));
}

// ---------------------------------------------------------------------------------------------
// The synchronisation step against a bare channel, on manual time.

struct SyncFixture {
  // Subtracts 21600000 ms, six hours, from noon. Starting at 06:00 lets a test move on by twelve
  // hours to 18:00 without coming within an hour of midnight, where the epoch set would grow.
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>(kNoon * 1000 - 21600000);
  // Has to stand below `time`, because members are initialised in the order of their declaration
  // and the runtime takes the clock.
  rt::Runtime runtime{rt::workers(1).with_time(time)};
  PresenceState state = presence_state_new(*presence_config_new(id_of(0xaa), {}),
                                           std::make_shared<crypto::DeterministicRandomSource>(1));
  // Has room for 64 messages, more than a step in these tests sends. That matters since sent()
  // reads the channel after sync() has returned, not during it.
  std::pair<rt::Sender<PresenceBytes>, rt::Receiver<PresenceBytes>> out =
      rt::channel<PresenceBytes>(64);

  // Runs one step to its end on the calling thread. False means that the step failed, as it does
  // when the channel is closed.
  bool sync() {
    return rt::block_on(runtime.handle(), presence_sync(&state, out.first, time.get())).has_value();
  }
  // Empties the channel, so each call returns what was sent since the previous one. The
  // dereference relies on every message being decodable.
  std::vector<proto::PresenceClientMessage> sent() {
    std::vector<proto::PresenceClientMessage> v;
    while (auto b = out.second.try_recv()) v.push_back(*proto::decode_client_message(*b));
    return v;
  }
  void apply(PresenceCommand c) { presence_apply_command(state, std::move(c)); }
};

// Reduces messages to their variant index so that kinds and order can be compared in one go: 1
// Announce, 2 Subscribe, 3 Register, 5 Unregister.
std::vector<std::size_t> kinds(const std::vector<proto::PresenceClientMessage>& v) {
  std::vector<std::size_t> out;
  for (const auto& m : v) out.push_back(m.message.index());
  return out;
}

TEST(PresenceSync, SendsOnlyWhatChanged) {
  SyncFixture f;  // 06:00 UTC
  f.apply(PresenceCommand{PresenceCommand::SetWatchList{{peer(1, 0x11)}}});
  f.apply(PresenceCommand{PresenceCommand::SetPushRegistration{proto::Bytes{0xa}}});
  ASSERT_TRUE(f.sync());
  auto first = f.sent();
  // Announce and Register; the subscription is empty and was never sent.
  EXPECT_EQ(kinds(first), (std::vector<std::size_t>{1, 3}));
  const auto& reg = std::get<proto::PresenceRegister>(first[1].message);
  // The Announced token and the decoys of today, then the Announced tokens of the next two days.
  EXPECT_EQ(reg.tokens.size(), 1u + 5u + 2u);
  // The Register looks two days ahead of the epoch set: the token for day 20002 is there although
  // the set holds 20000 alone.
  EXPECT_TRUE(
      contains(reg.tokens.items(), crypto::rdv_token(key_of(0x11), kDayNumber + 2, id_of(0xaa))));
  // Nothing has changed and no time has passed, so a second step has nothing to send.
  ASSERT_TRUE(f.sync());
  EXPECT_TRUE(f.sent().empty());
  // Twelve hours on (18:00, the same single epoch) only the Register is due again.
  f.time->advance(seconds(43200));
  ASSERT_TRUE(f.sync());
  // The epoch set and the peers are as before, so the Announce is not repeated; the age of the
  // Register alone makes it due.
  EXPECT_EQ(kinds(f.sent()), (std::vector<std::size_t>{3}));

  // A new registration withdraws the old one first.
  f.apply(PresenceCommand{PresenceCommand::SetPushRegistration{proto::Bytes{0xb}}});
  ASSERT_TRUE(f.sync());
  auto swap = f.sent();
  ASSERT_EQ(kinds(swap), (std::vector<std::size_t>{5, 3}));
  EXPECT_EQ(std::get<proto::PresenceUnregister>(swap[0].message).registration, proto::Bytes{0xa});
  EXPECT_EQ(std::get<proto::PresenceRegister>(swap[1].message).registration, proto::Bytes{0xb});
  // Once its Unregister is out, the old registration leaves the history and will not be withdrawn
  // a second time.
  EXPECT_TRUE(f.state.previous_registrations.empty());

  // Own devices: the subscription carries their wake tokens, the Register this device's.
  f.apply(PresenceCommand{
      PresenceCommand::SetOwnKey{std::make_shared<const crypto::Key32>(key_of(7))}});
  DeviceId16 other{}, me{};
  other.fill(0x0d);
  me.fill(0x0e);
  f.apply(PresenceCommand{PresenceCommand::SetDevices{{other}, me}});
  ASSERT_TRUE(f.sync());
  auto own = f.sent();
  // The own key adds the Own token to the Announce and gives the subscription its first entries,
  // while the device ids change the Register. One step sends all three, in this order.
  ASSERT_EQ(kinds(own), (std::vector<std::size_t>{1, 2, 3}));
  const auto& sub = std::get<proto::PresenceSubscribe>(own[1].message).tokens.items();
  // Wake tokens are made from the own key and a device id. This side listens for the other
  // device's token of the current epoch.
  EXPECT_TRUE(contains(sub, crypto::rdv_wake_token(key_of(7), kDayNumber, other)));
  const auto& reg2 = std::get<proto::PresenceRegister>(own[2].message).tokens.items();
  // Covers the same three days as the Announced tokens above: 20000, 20001 and 20002.
  for (std::uint32_t x = kDayNumber; x <= kDayNumber + 2; ++x)
    EXPECT_TRUE(contains(reg2, crypto::rdv_wake_token(key_of(7), x, me))) << x;
  // The own token is published but not registered for waking.
  EXPECT_FALSE(contains(reg2, crypto::rdv_token(key_of(7), kDayNumber, id_of(0xaa))));

  // A closed channel fails the step and keeps what was not sent.
  f.apply(PresenceCommand{PresenceCommand::SetPushRegistration{proto::Bytes{0xc}}});
  { auto gone = std::move(f.out.second); }
  EXPECT_FALSE(f.sync());
  // 0xb was replaced by 0xc, and its Unregister could not be delivered. Keeping it in the history
  // lets a later step on a new connection withdraw it.
  EXPECT_EQ(f.state.previous_registrations, std::vector<proto::Bytes>{proto::Bytes{0xb}});
}

// ---------------------------------------------------------------------------------------------
// The websocket against the double.

struct WsFixture {
  rt::Runtime runtime{rt::workers(2)};
  template <class T>
  T run(rt::awaitable<T> op) {
    // The operation runs on the fixture's runtime while the test thread waits for its result.
    return rt::block_on(runtime.handle(), std::move(op));
  }
  // Waits for a message or for the end of the link. An empty result means that the channel closed
  // or that the waiting time ran out.
  std::optional<PresenceBytes> next(const PresenceLink& link) {
    std::optional<PresenceBytes> got;
    bool closed = false;
    eventually([&] {
      auto r = link.incoming.try_recv();
      if (r) got = std::move(*r);
      // An empty queue and a closed one are both errors of try_recv; the closed one alone ends the
      // wait early.
      closed = !r && r.error() == rt::TryRecvError::Closed;
      return got || closed;
    });
    return got;
  }
};

proto::PresenceServerMessage welcome(std::uint32_t interval) {
  return {proto::PresenceWelcome{std::nullopt, interval, 0}};
}

TEST(PresenceWsE2e, RefusedUrlMakesNoConnection) {
  PresenceDouble dbl;
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  // Sovereign mode allows this endpoint, and the double listens at a different address, so the
  // connector must turn the URL down.
  sovereign.endpoints.presence = "wss://presence.quenvale.test/v1/presence";
  WsFixture f;
  auto r = f.run(presence_ws_connect(dbl.url(), &sovereign, TlsTrust::system()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PresenceConnectError::Refused);
  // Refusal has to come before any network traffic, so the double must not have seen so much as a
  // TCP connection. This is read before the later attempts, the last of which does reach the
  // double.
  EXPECT_EQ(dbl.tcp_accepted(), 0u);
  // Without a deployment no address is ruled out, so the scheme is what fails here.
  auto bad = f.run(presence_ws_connect("ftp://127.0.0.1/x", nullptr, TlsTrust::system()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), PresenceConnectError::BadUrl);
  // The address is reachable now but the upgrade fails, which counts as a transport error and not
  // as a refusal by policy.
  dbl.refuse_handshakes(true);
  auto refused = f.run(presence_ws_connect(dbl.url(), nullptr, TlsTrust::system()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PresenceConnectError::Transport);
}

TEST(PresenceWsE2e, CopiesBinaryMessagesAndEndsOnText) {
  PresenceDouble dbl;
  WsFixture f;
  auto link = f.run(presence_ws_connect(dbl.url() + "?v=1#frag", nullptr, TlsTrust::system()));
  ASSERT_TRUE(link);
  ASSERT_TRUE(dbl.wait([](const PresenceDouble& d) { return !d.handshakes().empty(); }));
  // The query belongs to the request target and is kept; the fragment after the hash is for the
  // client alone and must not be sent.
  EXPECT_EQ(dbl.handshakes()[0].target, "/v1/presence?v=1");
  EXPECT_FALSE(dbl.handshakes()[0].user_agent);
  auto ping = proto::encode_client_message({proto::PresencePing{}});
  // The link copies encoded messages and does not interpret them, so the test has to encode the
  // Ping itself and gets the Pong back as raw bytes.
  ASSERT_TRUE(link->outgoing.try_send(*ping));
  auto pong = f.next(*link);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (PresenceBytes{0x00, 0x01}));
  // A websocket ping is answered below us and ends nothing; the largest message passes.
  dbl.ping_all();
  dbl.send_raw_to_all(PresenceBytes(kPresenceMessageMax, 0x42));
  auto big = f.next(*link);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kPresenceMessageMax);
  // The last argument selects a text frame. Messages are binary, so a text frame ends the link
  // instead of being delivered.
  dbl.send_raw_to_all(proto::Bytes{'h', 'i'}, true);
  EXPECT_FALSE(f.next(*link));
  EXPECT_TRUE(dbl.wait([](const PresenceDouble& d) { return !d.connections()[0].open; }));
}

TEST(PresenceWsE2e, OversizeMessageEndsTheConnection) {
  PresenceDouble dbl;
  WsFixture f;
  auto link = f.run(presence_ws_connect(dbl.url(), nullptr, TlsTrust::system()));
  ASSERT_TRUE(link);
  ASSERT_TRUE(dbl.wait([](const PresenceDouble& d) { return d.connections().size() == 1; }));
  // One byte over the limit. The previous test shows that a message of exactly the limit still
  // passes.
  dbl.send_raw_to_all(PresenceBytes(kPresenceMessageMax + 1, 0x42));
  EXPECT_FALSE(f.next(*link));
}

TEST(PresenceWsE2e, DroppedSenderSendsAnEmptyClose) {
  PresenceDouble dbl(double_options(true));
  WsFixture f;
  // The system store does not know the test CA.
  auto untrusted = f.run(presence_ws_connect(dbl.url(), nullptr, TlsTrust::system()));
  ASSERT_FALSE(untrusted);
  auto link = f.run(presence_ws_connect(dbl.url(), nullptr, TlsTrust::with_test_ca(dbl.ca_pem())));
  ASSERT_TRUE(link);
  // Waits until the connection is open, so that the closing seen afterwards is a real change. The
  // count of one also shows that the failed TLS attempt left no connection behind.
  ASSERT_TRUE(dbl.wait([](const PresenceDouble& d) {
    return d.connections().size() == 1 && d.connections()[0].open;
  }));
  { auto gone = std::move(link->outgoing); }
  // Dropping the last sender is the normal way to end a link: the other side sees a close frame
  // without code or reason.
  EXPECT_TRUE(dbl.wait([](const PresenceDouble& d) {
    return !d.connections()[0].open && d.connections()[0].closed_without_payload;
  }));
  EXPECT_FALSE(f.next(*link));
}

// ---------------------------------------------------------------------------------------------
// The presence task against the double, on manual time.

struct TaskFixture {
  explicit TaskFixture(PresenceDouble::Options options = {}, std::uint64_t start = kNoon)
      : dbl(std::move(options)), time(std::make_shared<rt::ManualTime>(start * 1000)) {}
  // The order of the members matters. They are destroyed from the last to the first, so the handle
  // and the channel ends go before the runtime, and the double outlives the runtime that talks to
  // it.
  PresenceDouble dbl;
  std::shared_ptr<rt::ManualTime> time;
  rt::Runtime runtime{rt::workers(2).with_time(time)};
  std::optional<PresenceHandle> handle;
  // Copies of the ends held by the handle. The command channel therefore has two senders on the
  // test's side, and both must go before the task sees it closed.
  std::optional<rt::Sender<PresenceCommand>> commands;
  std::optional<rt::Receiver<PresenceEvent>> events;

  // The default access token 1, 2, 3 is the one that a test puts on the double's refusal list to
  // be turned away.
  PresenceConfig config(std::uint8_t digest = 0xaa, proto::Bytes token = {1, 2, 3}) {
    return *presence_config_new(id_of(digest), std::move(token));
  }
  // Without arguments the task gets a seeded random source and a websocket connector to the
  // double; a test may replace either.
  void start(PresenceConfig c, std::shared_ptr<crypto::RandomSource> random = nullptr,
             std::optional<PresenceConnector> connector = std::nullopt) {
    if (!random) random = std::make_shared<crypto::DeterministicRandomSource>(9);
    handle = start_presence(
        runtime.handle(), std::move(c),
        connector ? *connector : presence_ws_connector(dbl.url(), nullptr, TlsTrust::system()),
        time, std::move(random));
    commands = handle->commands;
    events = handle->events;
  }
  // Returns once the command is queued, which does not mean that the task has read it.
  void send(PresenceCommand c) {
    auto r = rt::block_on(runtime.handle(), presence_send(*commands, std::move(c)));
    ASSERT_TRUE(r);
  }
  std::optional<PresenceEvent> next_event() {
    std::optional<PresenceEvent> got;
    eventually([&] {
      auto r = events->try_recv();
      if (r) got = std::move(*r);
      return got.has_value();
    });
    return got;
  }
  // Looks once and does not wait. The answer is meaningful after something else has shown that the
  // task got far enough to have sent an event.
  bool no_event() { return !events->try_recv(); }
  // 99 stands for no event in time and matches no variant index, so a comparison with an expected
  // kind fails plainly.
  std::size_t next_index() {
    auto e = next_event();
    return e ? e->event.index() : 99;
  }
  // Lets the manual clock move once the task waits on `timers` timers.
  void advance(rt::Duration d, std::size_t timers, int line = __builtin_LINE()) {
    // If the clock moved before the task had set its timer, the timer would start from the later
    // time and fire too late. Waiting for the exact count prevents that and also checks which
    // timers are active. The default argument supplies the line of the caller, so a failure points
    // at the test.
    EXPECT_TRUE(eventually([&] { return time->pending_timers() == timers; }))
        << "at line " << line << ": " << time->pending_timers() << " timers";
    time->advance(d);
  }
  // The handle must hold some sender, so it gets one from a new channel whose receiver is
  // discarded at once. With that the last sender of the real channel is gone.
  void drop_commands() {
    commands.reset();
    handle->commands = rt::channel<PresenceCommand>(1).first;
  }
  bool task_ended() {
    return eventually([&] { return handle->task->is_finished(); });
  }
};

constexpr std::size_t kConnected = 0, kDisconnected = 1;
// Indices into the client message variant. They must follow its order, or wait_messages() and
// messages() would select another kind.
constexpr std::size_t kAuthenticate = 0, kAnnounce = 1, kSubscribe = 2, kRegister = 3, kPing = 4;
// While connected the task waits on the keepalive and the rollover timer.
constexpr std::size_t kConnectedTimers = 2;

TEST(PresenceE2e, ConnectsAnnouncesAndKeepsAlive) {
  TaskFixture f(double_options(false, 0));
  f.start(f.config());
  auto connected = f.next_event();
  ASSERT_TRUE(connected);
  const auto& c = std::get<PresenceEvent::Connected>(connected->event);
  // The address as the service saw it, here the loopback address since the double runs on the same
  // machine.
  EXPECT_EQ(c.observed, proto::IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, 1));
  auto log = f.dbl.log();
  // Authentication comes first and the Announce follows once the Welcome is there, so the two have
  // fixed places in the log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::get<proto::PresenceAuthenticate>(log[0].message.message).token,
            (proto::Bytes{1, 2, 3}));
  // No peers and no own key: five decoys, and no subscription at all.
  EXPECT_EQ(std::get<proto::PresenceAnnounce>(log[1].message.message).tokens.size(), 5u);
  EXPECT_TRUE(f.dbl.messages(kSubscribe).empty());
  // An interval of 0 keeps alive every second.
  f.advance(seconds(1), kConnectedTimers);
  EXPECT_TRUE(f.dbl.wait_messages(kPing, 1));
  f.advance(seconds(1), kConnectedTimers);
  EXPECT_TRUE(f.dbl.wait_messages(kPing, 2));
  // The ticks that send the Pings have not repeated the Announce, because nothing in it changed.
  EXPECT_EQ(f.dbl.messages(kAnnounce).size(), 1u);
  EXPECT_TRUE(f.no_event());
}

TEST(PresenceE2e, KeepaliveIsCappedAndSilenceIsCaughtAtTheNextTick) {
  // The double asks for 60 seconds, but the client does not wait longer than 30.
  TaskFixture f(double_options(false, 60));
  f.start(f.config());
  ASSERT_EQ(f.next_index(), kConnected);
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, 1));
  f.advance(seconds(29), kConnectedTimers);
  // Commands are read in order: once this Announce is out, an early Ping would be too.
  f.send(PresenceCommand{PresenceCommand::SetAnnounce{{{}, std::string("r1"), std::nullopt}}});
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, 2));
  EXPECT_TRUE(f.dbl.messages(kPing).empty());
  f.dbl.answer_ping(false);
  for (std::size_t n = 1; n <= 3; ++n) {
    // One second completes the first interval after the 29 above, then whole intervals follow, so
    // the Pings go out at 30, 60 and 90 seconds.
    f.advance(n == 1 ? seconds(1) : seconds(30), kConnectedTimers);
    ASSERT_TRUE(f.dbl.wait_messages(kPing, n)) << n;
  }
  // 90 s of silence is three intervals, not more: still connected.
  EXPECT_TRUE(f.no_event());
  // At 120 seconds the silence is longer than three intervals of 30, so this tick drops the
  // connection in place of sending a fourth Ping.
  f.advance(seconds(30), kConnectedTimers);
  EXPECT_EQ(f.next_index(), kDisconnected);
  EXPECT_EQ(f.dbl.messages(kPing).size(), 3u);
}

TEST(PresenceE2e, ProbePingsOnceAndDropsASilentConnection) {
  TaskFixture f;
  f.start(f.config());
  ASSERT_EQ(f.next_index(), kConnected);
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, 1));
  f.dbl.answer_ping(false);
  f.send(PresenceCommand{PresenceCommand::Probe{}});
  // A probe is already waiting for its answer, so this one sends no second Ping.
  f.send(PresenceCommand{PresenceCommand::Probe{}});
  f.send(PresenceCommand{PresenceCommand::SetAnnounce{{{}, std::string("r1"), std::nullopt}}});
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, 2));
  EXPECT_EQ(f.dbl.messages(kPing).size(), 1u);
  // The probe deadline is one more timer.
  f.advance(seconds(4), kConnectedTimers + 1);
  f.send(PresenceCommand{PresenceCommand::SetAnnounce{{{}, std::string("r2"), std::nullopt}}});
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, 3));
  EXPECT_TRUE(f.no_event());
  // Completes five seconds since the probe, the time allowed for an answer; after four the
  // connection was still up.
  f.advance(seconds(1), kConnectedTimers + 1);
  EXPECT_EQ(f.next_index(), kDisconnected);
  // An answered probe clears the deadline.
  f.dbl.answer_ping(true);
  // The task is in its back-off with that single timer, and the first wait is one second.
  f.advance(seconds(1), 1);
  ASSERT_EQ(f.next_index(), kConnected);
  f.send(PresenceCommand{PresenceCommand::Probe{}});
  // The double counts over all connections: one Ping from the first probe and one from this.
  ASSERT_TRUE(f.dbl.wait_messages(kPing, 2));
  f.send(PresenceCommand{PresenceCommand::SetAnnounce{{{}, std::string("r3"), std::nullopt}}});
  // Reconnecting brings an Announce of its own, so a count would be ambiguous. Looking for the
  // relay name finds the marker for certain.
  ASSERT_TRUE(f.dbl.wait([](const PresenceDouble& d) {
    auto a = d.messages(kAnnounce);
    return std::get<proto::PresenceAnnounce>(a.back().message).relay == "r3";
  }));
  // Two pending timers show that the answer removed the deadline. Ten seconds would have passed it
  // and are still short of the next keepalive.
  f.advance(seconds(10), kConnectedTimers);
  EXPECT_TRUE(f.no_event());
}

TEST(PresenceE2e, BackOffAndProbeDuringBackOff) {
  TaskFixture f;
  // Atomic because the connector runs on a worker thread while the test reads the count.
  std::atomic<int> calls{0};
  PresenceConnector failing =
      [&calls]() -> rt::awaitable<std::expected<PresenceLink, PresenceConnectError>> {
    ++calls;
    // The address is a parameter and the deployment a local of this inner coroutine, so both live
    // in its frame until the connection attempt has finished.
    return [](std::string url) -> rt::awaitable<std::expected<PresenceLink, PresenceConnectError>> {
      // A refused URL fails at once.
      config::Deployment sovereign;
      sovereign.mode = config::Mode::Sovereign;
      auto attempt = presence_ws_connect(url, &sovereign, TlsTrust::system());
      co_return co_await std::move(attempt);
    }(std::string("ws://127.0.0.1:1/v1/presence"));
  };
  f.start(f.config(), nullptr, failing);
  ASSERT_EQ(f.next_index(), kDisconnected);
  EXPECT_EQ(calls.load(), 1);
  // The first wait is exactly one second.
  f.advance(milliseconds(999), 1);
  EXPECT_TRUE(f.no_event());
  EXPECT_EQ(calls.load(), 1);
  f.advance(milliseconds(1), 1);
  ASSERT_EQ(f.next_index(), kDisconnected);
  EXPECT_EQ(calls.load(), 2);
  // A probe during the back-off reconnects at once, and the next wait is one second again.
  f.send(PresenceCommand{PresenceCommand::Probe{}});
  ASSERT_EQ(f.next_index(), kDisconnected);
  // Without the reset the waits would go on growing: the third could be anything up to four
  // seconds, and the exact checks at 999 and 1000 ms would not hold.
  EXPECT_EQ(calls.load(), 3);
  f.advance(milliseconds(999), 1);
  EXPECT_EQ(calls.load(), 3);
  f.advance(milliseconds(1), 1);
  ASSERT_EQ(f.next_index(), kDisconnected);
  EXPECT_EQ(calls.load(), 4);
  // Closing the senders during the back-off ends the task without an event.
  f.drop_commands();
  EXPECT_TRUE(f.task_ended());
  EXPECT_TRUE(f.no_event());
}

TEST(PresenceE2e, FailingRandomSourceWaitsOneSecondEveryTime) {
  TaskFixture f;
  f.dbl.refuse_handshakes(true);
  f.start(f.config(), std::make_shared<crypto::FailingRandomSource>());
  // Were the limit to double here as usual, the later rounds would not reconnect after one second.
  // After round n the double has seen n + 1 handshakes.
  for (std::size_t n = 1; n <= 4; ++n) {
    ASSERT_EQ(f.next_index(), kDisconnected) << n;
    f.advance(seconds(1), 1);
    EXPECT_TRUE(f.dbl.wait([&](const PresenceDouble& d) { return d.handshakes().size() > n; }));
  }
}

TEST(PresenceE2e, NoticesAfterAuthenticateAndMidConnection) {
  {
    // The refused token equals the default in config(), so authentication fails: the reason is
    // reported first and the disconnection after it.
    TaskFixture f(double_options(false, 30, {{1, 2, 3}}));
    f.start(f.config());
    auto rejected = f.next_event();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(std::get<PresenceEvent::Rejected>(rejected->event).code, 3u);
    EXPECT_EQ(f.next_index(), kDisconnected);
  }
  TaskFixture f;
  auto c = f.config();
  f.start(c);
  ASSERT_EQ(f.next_index(), kConnected);
  f.send(PresenceCommand{
      PresenceCommand::SetOwnKey{std::make_shared<const crypto::Key32>(key_of(5))}});
  f.send(PresenceCommand{PresenceCommand::SetPushRegistration{proto::Bytes{0x70}}});
  ASSERT_TRUE(f.dbl.wait_messages(kRegister, 1));
  ASSERT_TRUE(f.dbl.wait_messages(kSubscribe, 1));
  // The commands above may have been synchronised in one step or in several, so the count is taken
  // here and later checks are relative to it.
  const auto announces = f.dbl.messages(kAnnounce).size();
  // Notice 4: everything again on the same connection, at the next synchronisation. The
  // notice for the own token behind it shows that the task has read it.
  f.dbl.send_to_all({proto::PresenceNotice{4, 0}});
  proto::PeerNotice own;
  own.token = crypto::rdv_token(key_of(5), kDayNumber, id_of(0xaa));
  f.dbl.send_to_all({own});
  auto seen = f.next_event();
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::get<PresenceEvent::Peer>(seen->event).kind, TokenKind::Own);
  // Synchronisation after the notice takes place at the keepalive tick, 30 seconds after
  // connecting.
  f.advance(seconds(30), kConnectedTimers);
  ASSERT_TRUE(f.dbl.wait_messages(kRegister, 2));
  EXPECT_EQ(f.dbl.messages(kAnnounce).size(), announces + 1);
  EXPECT_EQ(f.dbl.messages(kSubscribe).size(), 2u);
  EXPECT_EQ(f.dbl.connections().size(), 1u);
  EXPECT_TRUE(f.no_event());
  // Another code drops the connection; the next one carries a changed access token.
  f.send(PresenceCommand{PresenceCommand::SetAccessToken{{9, 9}}});
  // Commands are read in order, so once this Announce is out the new access token has been stored
  // too.
  f.send(PresenceCommand{PresenceCommand::SetAnnounce{{{}, std::string("sync"), std::nullopt}}});
  ASSERT_TRUE(f.dbl.wait_messages(kAnnounce, announces + 2));
  // Changing the access token sends nothing on the open connection.
  EXPECT_EQ(f.dbl.log().back().message.message.index(), kAnnounce);
  f.dbl.send_to_all({proto::PresenceNotice{1, 0}});
  ASSERT_EQ(f.next_index(), kDisconnected);
  f.advance(seconds(1), 1);
  ASSERT_EQ(f.next_index(), kConnected);
  auto auths = f.dbl.messages(kAuthenticate);
  // One authentication per connection; the second proves that the stored token is read anew when
  // connecting.
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(std::get<proto::PresenceAuthenticate>(auths[1].message).token, (proto::Bytes{9, 9}));
  // Closing every sender while connected: exactly one Disconnected, then the end.
  f.drop_commands();
  EXPECT_EQ(f.next_index(), kDisconnected);
  EXPECT_TRUE(f.task_ended());
  EXPECT_TRUE(f.no_event());
}

TEST(PresenceE2e, ScriptedFaultsReconnect) {
  struct Fault {
    const char* name;
    std::function<void(PresenceDouble&)> act;
  };
  const Fault faults[] = {
      {"text", [](PresenceDouble& d) { d.send_raw_to_all({'x'}, true); }},
      {"oversize", [](PresenceDouble& d) { d.send_raw_to_all(PresenceBytes(131073)); }},
      {"version 1",
       [](PresenceDouble& d) {
         // Differs from the Pong 00 01 of the websocket test in its first byte alone, which is
         // enough to make the message unacceptable.
         d.send_raw_to_all({0x01, 0x01});
       }},
      {"long varint",
       [](PresenceDouble& d) {
         d.send_raw_to_all({0x00, 0x03, 0x81, 0x00, 0x00});
       }},
      {"drop", [](PresenceDouble& d) { d.drop_all(); }},
  };
  for (const auto& fault : faults) {
    // A new fixture per fault starts the back-off afresh, so one second is always the right wait.
    TaskFixture f;
    f.start(f.config());
    ASSERT_EQ(f.next_index(), kConnected) << fault.name;
    fault.act(f.dbl);
    ASSERT_EQ(f.next_index(), kDisconnected) << fault.name;
    f.advance(seconds(1), 1);
    EXPECT_EQ(f.next_index(), kConnected) << fault.name;
  }
}

TEST(PresenceE2e, SilentAndLateWelcomeTimeOut) {
  TaskFixture f;
  f.dbl.answer_authenticate(false);
  f.start(f.config());
  ASSERT_TRUE(f.dbl.wait_messages(kAuthenticate, 1));
  // The first-message limit is one timer.
  f.advance(seconds(14), 1);
  EXPECT_TRUE(f.no_event());
  // Completes 15 seconds without a first message, the limit after which the connection is given
  // up.
  f.advance(seconds(1), 1);
  ASSERT_EQ(f.next_index(), kDisconnected);
  // A Welcome that comes in time is taken.
  f.advance(seconds(1), 1);
  ASSERT_TRUE(f.dbl.wait_messages(kAuthenticate, 2));
  // The second attempt has its own limit of 15 seconds, and ten of them pass without harm.
  f.advance(seconds(10), 1);
  // The double still does not answer authentication by itself, so the test sends the Welcome by
  // hand.
  f.dbl.send_to_all(welcome(30));
  EXPECT_EQ(f.next_index(), kConnected);
}

TEST(PresenceE2e, PeersMeetThroughTheService) {
  PresenceDouble dbl(double_options(true));
  auto time = std::make_shared<rt::ManualTime>(kNoon * 1000);
  rt::Runtime runtime{rt::workers(2).with_time(time)};
  const auto connector =
      presence_ws_connector(dbl.url(), nullptr, TlsTrust::with_test_ca(dbl.ca_pem()));
  const auto shared = std::make_shared<const crypto::Key32>(key_of(0x5a));
  const proto::SocketAddress addr_a = proto::SocketAddress::v4({192, 0, 2, 1}, 4001);
  const proto::SocketAddress addr_b = proto::SocketAddress::v4({192, 0, 2, 2}, 4002);

  // Both sides list each other under the same key 0x33. What one announces from that key and its
  // own id is therefore what the other subscribes to.
  auto start = [&](std::uint8_t me, std::uint8_t them, proto::SocketAddress addr) {
    auto h = start_presence(runtime.handle(), *presence_config_new(id_of(me), {me}), connector,
                            time, std::make_shared<crypto::DeterministicRandomSource>(me));
    // The coroutine captures nothing and takes its arguments by value, so they live in its frame
    // for as long as it runs.
    auto b = [](rt::Sender<PresenceCommand> tx, std::uint8_t me, std::uint8_t them,
                proto::SocketAddress addr) -> rt::awaitable<void> {
      std::vector<RendezvousPeer> list;
      list.push_back(RendezvousPeer{id_of(them), key_of(0x33)});
      auto a = presence_set_watch_list(tx, std::move(list));
      (void)co_await std::move(a);
      auto s = presence_set_subscribed_peers(tx, PresenceIdSet{id_of(them)});
      (void)co_await std::move(s);
      AnnounceRecord rec;
      rec.addrs = {addr};
      rec.relay = "https://relay.test";
      auto an = presence_request(tx, PresenceCommand{PresenceCommand::SetAnnounce{rec}});
      (void)co_await std::move(an);
      (void)me;
    }(h.commands, me, them, addr);
    rt::block_on(runtime.handle(), std::move(b));
    return h;
  };
  // Passes over other events, such as Connected, until a Peer event turns up or the waiting time
  // is over.
  auto peer_event = [&](PresenceHandle& h) {
    std::optional<PresenceEvent::Peer> got;
    eventually([&] {
      auto r = h.events.try_recv();
      if (r)
        if (auto* p = std::get_if<PresenceEvent::Peer>(&r->event)) got = *p;
      return got.has_value();
    });
    return got;
  };
  // The two start one after the other, so the meeting has to work both for the side that announced
  // first and for the one that came later.
  auto a = start(0xa1, 0xb2, addr_a);
  auto b = start(0xb2, 0xa1, addr_b);
  auto at_a = peer_event(a);
  auto at_b = peer_event(b);
  ASSERT_TRUE(at_a);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_a->id, id_of(0xb2));
  EXPECT_EQ(at_a->addrs, std::vector<proto::SocketAddress>{addr_b});
  EXPECT_EQ(at_a->relay, "https://relay.test");
  EXPECT_EQ(at_a->kind, TokenKind::Subscribed);
  EXPECT_EQ(at_b->id, id_of(0xa1));
  EXPECT_EQ(at_b->addrs, std::vector<proto::SocketAddress>{addr_a});

  // Two devices of one account share the own key and digest: they meet as Own.
  auto own_side = [&](proto::SocketAddress addr) {
    // Both devices use the id 0xc3 and the same own key, so they compute the same Own token and
    // need no entry for each other in a peer list.
    auto h = start_presence(runtime.handle(), *presence_config_new(id_of(0xc3), {7}), connector,
                            time, nullptr);
    auto body = [](rt::Sender<PresenceCommand> tx, std::shared_ptr<const crypto::Key32> key,
                   proto::SocketAddress addr) -> rt::awaitable<void> {
      auto k = presence_send(tx, PresenceCommand{PresenceCommand::SetOwnKey{key}});
      (void)co_await std::move(k);
      AnnounceRecord rec;
      rec.addrs = {addr};
      auto an = presence_request(tx, PresenceCommand{PresenceCommand::SetAnnounce{rec}});
      (void)co_await std::move(an);
    }(h.commands, shared, addr);
    rt::block_on(runtime.handle(), std::move(body));
    return h;
  };
  auto d1 = own_side(proto::SocketAddress::v4({198, 51, 100, 1}, 1));
  auto d2 = own_side(proto::SocketAddress::v4({198, 51, 100, 2}, 2));
  auto at_d1 = peer_event(d1);
  ASSERT_TRUE(at_d1);
  EXPECT_EQ(at_d1->kind, TokenKind::Own);
  EXPECT_EQ(at_d1->id, id_of(0xc3));
  // A notice for a decoy (announced, never mapped) is ignored; the next real one is reported.
  std::optional<proto::PresenceToken> decoy;
  const auto announced_by_a = crypto::rdv_token(key_of(0x33), kDayNumber, id_of(0xa1));
  // The first match comes from one of the first two clients, since they had met, and so had
  // announced, before the account's devices were started.
  for (const auto& m : dbl.messages(kAnnounce))
    for (const auto& t : std::get<proto::PresenceAnnounce>(m.message).tokens)
      if (!decoy && t != announced_by_a &&
          t != crypto::rdv_token(key_of(0x33), kDayNumber, id_of(0xb2)))
        decoy = t;
  ASSERT_TRUE(decoy);
  proto::PeerNotice stray;
  stray.token = *decoy;
  // Two addresses mark the stray notice so that it can be told from the real one, which carries
  // none.
  stray.addrs = *proto::BoundedList<proto::SocketAddress, 16>::from({addr_b, addr_b});
  dbl.send_to_all({stray});
  proto::PeerNotice real;
  real.token = crypto::rdv_token(key_of(0x33), kDayNumber, id_of(0xb2));
  // Sent after the stray notice, so if the task reported the decoy that event would be read before
  // this one.
  dbl.send_to_all({real});
  // Earlier notices may still be queued: read up to the one with no addresses.
  bool saw_real = false, saw_stray = false;
  while (!saw_real) {
    auto ev = peer_event(a);
    ASSERT_TRUE(ev);
    saw_stray |= ev->addrs.size() == 2;
    saw_real = ev->addrs.empty() && ev->id == id_of(0xb2);
  }
  EXPECT_FALSE(saw_stray);
}

}  // namespace
}  // namespace vantrel::net
