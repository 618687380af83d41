/*
 * Runs the nearby commands through a registry against a recording discovery service and compares
 * their answers, mostly as whole text. The fixture's lambdas read its members at the time of the
 * call, so a test changes the session, settings or clock by assigning a member between two
 * commands. Time has two sources that start together: `now_`, which the commands read, and
 * `time_`, which drives the runtime's timers. Moving `now_` alone shows what a command does with
 * an expired window, while `advance` moves both and shows the end timer working with no command at
 * all.
 */
#include "vantrel/shell/discovery/nearby.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <map>

#include "shell/shell_fixture.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/discovery/discovery.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

// Unix seconds. Window ends and invite expiries are counted from here, so no result depends on the
// real clock.
constexpr std::uint64_t kStart = 1'800'000'000;

// A discovery service that records what it is asked and lists the peers a test puts in.
class RecordingNearby final : public net::NearbyService {
 public:
  // The request is recorded even when `fail_start` makes it fail, so an empty `starts` means that
  // the service was never asked.
  bool nearby_discovery_start(const net::NearbyInfo& info) override {
    std::lock_guard lock(mutex);
    starts.push_back(info);
    advertising = !fail_start;
    return !fail_start;
  }
  void nearby_discovery_stop() override {
    std::lock_guard lock(mutex);
    ++stops;
    advertising = false;
  }
  // Peers come back only while advertising, so a test can fill `peers` before it starts the
  // window.
  std::vector<net::NearbyPeer> nearby_discovery_peers() override {
    std::lock_guard lock(mutex);
    return advertising ? peers : std::vector<net::NearbyPeer>{};
  }
  bool is_advertising() {
    std::lock_guard lock(mutex);
    return advertising;
  }

  // The end timer may stop the announcement away from the test's thread while the test polls
  // is_advertising, so the methods above take this lock.
  std::mutex mutex;
  std::vector<net::NearbyInfo> starts;
  std::vector<net::NearbyPeer> peers;
  int stops = 0;
  bool advertising = false;
  bool fail_start = false;
};

// Bytes step by 13 and wrap at 256: seed 9 gives 9, 22, 35 and so on. Two different seeds differ
// in every byte, so their digests can't be confused.
proto::Digest32 digest_of(std::uint8_t seed) {
  proto::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return d;
}
// The fingerprint comes from the first 8 bytes of the digest, so the same handle and seed give the
// same address again. Tests use this to work out a peer's address without keeping it.
proto::UserAddress address_of(std::string handle, const proto::Digest32& d) {
  return {std::move(handle),
          proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(d.data(), 8))};
}

// A peer announcing an invite of `handle` valid until `expires_at`, under key byte `k`.
net::NearbyPeer peer_of(const std::string& handle, std::uint8_t seed, std::uint64_t expires_at,
                        std::uint8_t k) {
  // `seed` makes both the digest and the invite key, while `k` fills only the announcement key.
  // The address and the token are taken from one link, so they agree, and token_of(k) rebuilds the
  // peer's token.
  const auto digest = digest_of(seed);
  std::array<std::uint8_t, 16> key{};
  key.fill(seed);
  auto link = proto::invite_link_new(address_of(handle, digest), digest, key);
  link.expires_at = expires_at;
  net::NearbyPeer peer;
  peer.id = proto::fmt_user_address(link.address);
  peer.f = proto::invite_token_text(link);
  peer.key.fill(k);
  return peer;
}

proto::Discovery discovery_with_invite_links(bool on) {
  proto::Discovery d;
  d.invite_links = on;
  return d;
}

class NearbyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_discovery_commands(registry_);
    // The provider reads `service_` when it is called, not now, so it can be registered before the
    // service exists, and a test can later swap the service or set it to null.
    auto handle = std::make_shared<ContactsHandle>([this] { return service_; });
    handle->set_clock([this] { return now_.load(); });
    app_->states().add(handle);
    app_->states().add(std::make_shared<DiscoveryState>(
        [this] { return nearby_; },
        [this]() -> std::optional<proto::Discovery> { return settings_; }));
    service_ = std::make_shared<api::ContactsService>(contacts_, own_, own_digest_,
                                                      [](const mail::ContactsState&) {});
    // Looks up with `count` because `operator[]` would insert an entry, and a test checks that
    // `sent_` is still empty after refused requests.
    service_->set_request_states([this](const std::string& address) -> std::optional<std::uint8_t> {
      std::lock_guard lock(sent_mutex_);
      if (sent_.count(address) == 0) return std::nullopt;
      return std::uint8_t{1};
    });
    // Counts requests by address and reports success without sending anything. The count then
    // feeds the request states above, so a peer that was asked changes its status in the next
    // view.
    service_->set_request_submitter(
        [this](api::ContactRequestTarget target, proto::Bytes) -> api::KindResult<void> {
          std::lock_guard lock(sent_mutex_);
          ++sent_[proto::fmt_user_address(target.address)];
          return {};
        });
  }
  void TearDown() override {
    // The window's state goes before the runtime that may hold its end timer.
    app_.reset();
  }
  // The runtime is entered only for the length of the call, so that a command can start its end
  // timer there.
  std::string call(std::string command, std::string body = "{}") {
    auto guard = runtime_.handle().enter();
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  // Moves the command clock and the runtime's timers on together.
  void advance(std::uint64_t secs) {
    // `now_` moves first, so anything woken by the timers that reads the command clock finds it
    // already at the new time.
    now_ += secs;
    time_->advance(std::chrono::seconds(secs));
  }
  std::string own_text() const { return proto::fmt_user_address(own_); }
  std::string token_of(std::uint8_t k) const {
    net::NearbyKey key{};
    key.fill(k);
    return nearby_token(key);
  }

  // Atomic because the clock lambda may be called from the runtime's worker while a test moves it.
  std::atomic<std::uint64_t> now_{kStart};
  // Starts at the same instant as `now_`, but in milliseconds. It must stand before `runtime_`,
  // whose initializer uses it.
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(kStart * 1000);
  rt::Runtime runtime_{rt::workers(1).with_time(time_)};
  CommandRegistry registry_;
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
  std::shared_ptr<mail::SharedContacts> contacts_ = std::make_shared<mail::SharedContacts>();
  // Must stand before `own_`, which is built from it. Seed 1 is the account's own, so test peers
  // with other seeds have different addresses.
  proto::Digest32 own_digest_ = digest_of(1);
  proto::UserAddress own_ = address_of("own", own_digest_);
  std::shared_ptr<api::ContactsService> service_;
  std::shared_ptr<RecordingNearby> nearby_ = std::make_shared<RecordingNearby>();
  std::optional<proto::Discovery> settings_ = discovery_with_invite_links(true);
  std::mutex sent_mutex_;
  std::map<std::string, int> sent_;
};

// The whole answer of a closed window: the end is reset to 0 and no peers are listed.
constexpr std::string_view kInactive = R"(ok:{"active":false,"ends_at":0,"peers":[]})";

TEST_F(NearbyCommands, TheWindowLastsThreeHundredSecondsAndStopsItsAnnouncement) {
  EXPECT_EQ(call("nearby_view"), kInactive);
  const std::string ends = std::to_string(kStart + 300);
  EXPECT_EQ(call("nearby_start"), "ok:{\"active\":true,\"ends_at\":" + ends + ",\"peers\":[]}");
  ASSERT_EQ(nearby_->starts.size(), 1u);
  // The announcement carries the account's address and an invite link's token valid until the
  // window's end.
  const auto& info = nearby_->starts[0];
  EXPECT_EQ(info.id, own_text());
  // Joins the announced address and token back into a link and parses it at kStart, which shows
  // that another device could use what was announced.
  auto invite =
      proto::parse_invite_link("vantrel://invite/" + info.id + "#" + info.f, "vantrel", kStart);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->expires_at, kStart + 300);
  {
    // The block releases the book's read lock before the next command, which may need to write to
    // the book.
    auto book = contacts_->state.read_blocking();
    ASSERT_EQ(book->book.invites.size(), 1u);
    EXPECT_EQ(book->book.invites[0].expires_at, kStart + 300);
  }
  // Only the command clock moves here, so the runtime's timer can't fire and the command itself
  // must notice the end. The end is exclusive: 299 seconds in, the window is active; at 300 it is
  // not.
  now_ = kStart + 299;
  EXPECT_EQ(call("nearby_view"), "ok:{\"active\":true,\"ends_at\":" + ends + ",\"peers\":[]}");
  now_ = kStart + 300;
  EXPECT_EQ(call("nearby_view"), kInactive);
  EXPECT_FALSE(nearby_->is_advertising());
  // The token matches no peer, yet the answer is `nearby_inactive` and not `not_found`, so the
  // window is checked before the token.
  EXPECT_EQ(
      call("nearby_send_request", R"({"token":"00","note":""})"),
      R"(err:{"code":"nearby_inactive","message":"Nearby is off. Switch it on to see people near you."})");
}

TEST_F(NearbyCommands, WithNoCommandTheAnnouncementStopsAtTheWindowsEnd) {
  ASSERT_TRUE(call("nearby_start").starts_with("ok:{\"active\":true"));
  ASSERT_TRUE(nearby_->is_advertising());
  advance(299);
  EXPECT_TRUE(nearby_->is_advertising());
  advance(1);
  // Polls the service and not `nearby_view`, because that command closes an expired window itself
  // and would hide a timer that never fired. The wait is needed because the stop may happen on the
  // worker.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return !nearby_->is_advertising(); }));
  EXPECT_EQ(call("nearby_view"), kInactive);
}

TEST_F(NearbyCommands, AStopOrARestartCancelsTheEndTimerOfTheEarlierWindow) {
  ASSERT_TRUE(call("nearby_start").starts_with("ok:"));
  advance(200);
  // The restart's window ends 300 seconds after it, not at the first window's end.
  EXPECT_EQ(call("nearby_start"),
            "ok:{\"active\":true,\"ends_at\":" + std::to_string(kStart + 500) + ",\"peers\":[]}");
  // The clock is now at kStart + 350, past the first window's end at 300 but before the second's
  // at 500. If the first timer were still alive, the announcement would stop here.
  advance(150);
  EXPECT_TRUE(nearby_->is_advertising());
  // One timer left means that the first was dropped and not just ignored. The cancelling finishes
  // on the runtime, hence the wait.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return time_->pending_timers() == 1; }));
  EXPECT_EQ(call("nearby_stop"), kInactive);
  EXPECT_FALSE(nearby_->is_advertising());
  EXPECT_TRUE(vantrel::testing::eventually([&] { return time_->pending_timers() == 0; }));
}

TEST_F(NearbyCommands, AWindowStartedNearTheEndOfTimeEndsAtTheLargestValue) {
  // Adding 300 to the maximum less 10 would wrap round to 289, and the window would be over at
  // once. The end must stay at the maximum, 18446744073709551615.
  now_ = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(call("nearby_start"),
            R"(ok:{"active":true,"ends_at":18446744073709551615,"peers":[]})");
}

TEST_F(NearbyCommands, PeersAreListedByAddressWithoutTheOwnAnnouncement) {
  const std::uint64_t until = kStart + 300;
  // The own announcement (as the device sees its own), a longer address and its prefix.
  {
    auto own_peer = peer_of("own", 1, until, 0x01);
    own_peer.id = own_text();
    // The peers are given out of order, with the own one between the others, so the expected list
    // proves both the sorting and the filtering.
    nearby_->peers = {peer_of("bobby", 7, until, 0x0B), own_peer, peer_of("bob", 9, until, 0xAB)};
  }
  const std::string view = call("nearby_start");
  const std::string bob = proto::fmt_user_address(address_of("bob", digest_of(9)));
  const std::string bobby = proto::fmt_user_address(address_of("bobby", digest_of(7)));
  // The expected text below puts bob first, which is right only if his address sorts lower, so
  // that is checked before it is relied on.
  ASSERT_LT(bob, bobby);
  EXPECT_EQ(view, "ok:{\"active\":true,\"ends_at\":" + std::to_string(until) +
                      ",\"peers\":[{\"token\":\"" + token_of(0xAB) + "\",\"user_id\":\"" + bob +
                      "\",\"status\":\"new\"},{\"token\":\"" + token_of(0x0B) +
                      "\",\"user_id\":\"" + bobby + "\",\"status\":\"new\"}]}");
}

TEST_F(NearbyCommands, ARequestGoesToTheListedPeerOnce) {
  nearby_->peers = {peer_of("bob", 9, kStart + 300, 0xAB)};
  ASSERT_TRUE(call("nearby_start").starts_with("ok:"));
  const std::string bob = proto::fmt_user_address(address_of("bob", digest_of(9)));
  struct Case {
    std::string token;
    std::string note;
  };
  // An unknown token, the listed one in upper case: not_found whatever the note.
  std::string upper = token_of(0xAB);
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Case& c : {Case{"ffff", std::string(500, 'x')}, Case{upper, "hi"}}) {
    EXPECT_EQ(
        call("nearby_send_request", R"({"token":")" + c.token + R"(","note":")" + c.note + R"("})"),
        R"(err:{"code":"not_found","message":"Not found."})");
  }
  EXPECT_TRUE(sent_.empty());
  const std::string sent_view = "ok:{\"active\":true,\"ends_at\":" + std::to_string(kStart + 300) +
                                ",\"peers\":[{\"token\":\"" + token_of(0xAB) + "\",\"user_id\":\"" +
                                bob + "\",\"status\":\"request_sent\"}]}";
  const std::string request = R"({"token":")" + token_of(0xAB) + R"(","note":"hello"})";
  EXPECT_EQ(call("nearby_send_request", request), sent_view);
  // The same request again gets the same answer, but the count below stays at 1, so a repeated
  // click does not submit a second request.
  EXPECT_EQ(call("nearby_send_request", request), sent_view);
  EXPECT_EQ(sent_[bob], 1);
}

TEST_F(NearbyCommands, InviteLinksOffRefusesTheStartButNotTheView) {
  settings_ = discovery_with_invite_links(false);
  EXPECT_EQ(
      call("nearby_start"),
      R"(err:{"code":"discovery_off","message":"This is turned off in Settings, Discovery. Turn it on there to use it."})");
  // The refusal comes before the discovery service is asked, so nothing was announced even
  // briefly.
  EXPECT_TRUE(nearby_->starts.empty());
  EXPECT_EQ(call("nearby_view"), kInactive);
}

TEST_F(NearbyCommands, AFailedStartLeavesTheWindowInactive) {
  // The service records the start but returns false; the command must turn that into an error and
  // keep no window open.
  nearby_->fail_start = true;
  EXPECT_EQ(
      call("nearby_start"),
      R"(err:{"code":"server_unreachable","message":"Could not reach the server. Check your connection."})");
  EXPECT_EQ(call("nearby_view"), kInactive);
}

TEST_F(NearbyCommands, ANewSessionsBookReplacesTheWindowAndStopsItsAnnouncement) {
  ASSERT_TRUE(call("nearby_start").starts_with("ok:{\"active\":true"));
  // The address and digest stay the same and only the contact book is new, so it is the book that
  // ties a window to its session. The next command notices the change and stops the old
  // announcement.
  service_ = std::make_shared<api::ContactsService>(std::make_shared<mail::SharedContacts>(), own_,
                                                    own_digest_, [](const mail::ContactsState&) {});
  EXPECT_EQ(call("nearby_view"), kInactive);
  EXPECT_FALSE(nearby_->is_advertising());
}

TEST_F(NearbyCommands, WithoutASessionTheCommandsAreNotInitialized) {
  // The provider now returns null, as it would before any account is set up.
  service_ = nullptr;
  for (const char* command : {"nearby_view", "nearby_stop", "nearby_start"}) {
    EXPECT_EQ(
        call(command),
        R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})")
        << command;
  }
}

}  // namespace
}  // namespace vantrel::shell
