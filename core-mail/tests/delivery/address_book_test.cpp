// The reach memory: announcing, confirmed and failed reaches, the targets of one key with their
// age limits, the candidate order of a contact's keys, and the bounded lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/mail/delivery/address_book.hpp"

namespace vantrel::mail {
namespace {

PeerReach direct(std::uint8_t host) {
  PeerReach d;
  d.direct.push_back(proto::SocketAddress::v4({10, 0, 0, host}, 4433));
  return d;
}
PeerReach relay(const std::string& url) {
  PeerReach d;
  d.relay = url;
  return d;
}
NodeKey book_key(std::uint8_t b) {
  NodeKey k{};
  k[0] = b;
  return k;
}

constexpr std::uint64_t kNow = 1'000'000;
const NodeKey kK = book_key(1);
const NodeKey kOther = book_key(2);

TEST(ReachMemory, TargetsOfOneKey) {
  struct Case {
    const char* name;
    PeerRoutes routes;
    NodeKey key;
    std::vector<PeerReach> targets;
  };
  const PeerReach a = direct(1), b = direct(2), c = relay("https://r.test/");
  PeerReach a_hinted = a;
  a_hinted.address_hint = proto::IpAddr::v4({192, 0, 2, 1});
  const std::vector<Case> cases = {
      {"failed 599 s ago: skipped for the key", {{{a, kNow}}, {}, {{kK, a, kNow - 599}}}, kK, {}},
      {"failed 599 s ago: offered to another key",
       {{{a, kNow}}, {}, {{kK, a, kNow - 599}}},
       kOther,
       {a}},
      {"failed 601 s ago: offered again", {{{a, kNow}}, {}, {{kK, a, kNow - 601}}}, kK, {a}},
      {"failed 600 s ago: still skipped", {{{a, kNow}}, {}, {{kK, a, kNow - 600}}}, kK, {}},
      {"reached 21,600 s ago leads",
       {{{a, kNow}, {b, kNow}}, {{kK, b, kNow - 21'600}}, {}},
       kK,
       {b, a}},
      {"reached 21,601 s ago is not used",
       {{{a, kNow}, {b, kNow - 21'601}}, {{kK, b, kNow - 21'601}}, {}},
       kK,
       {a}},
      {"the newest announcement whatever its age", {{{a, kNow - 90'000}}, {}, {}}, kK, {a}},
      {"older announcements for six hours",
       {{{a, kNow}, {b, kNow - 21'600}, {c, kNow - 21'601}}, {}, {}},
       kK,
       {a, b}},
      {"an empty reach is never dialled", {{{PeerReach{}, kNow}, {a, kNow}}, {}, {}}, kK, {a}},
      {"the hint is ignored", {{{a_hinted, kNow}}, {{kK, a, kNow}}, {}}, kK, {a}},
      {"a time ahead has age 0", {{{a, kNow}}, {}, {{kK, a, kNow + 5'000}}}, kK, {}},
      {"no announcement, no reached entry", {}, kK, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targets_for_key(c.routes, c.key, kNow), c.targets) << c.name;
  }
}

TEST(ReachMemory, CandidateOrderRotatesAndSkipsHeldKeys) {
  const PeerReach a = direct(1), b = direct(2), c = direct(3);
  PeerRoutes routes;
  routes.announced = {{a, kNow}, {b, kNow}, {c, kNow}};
  const NodeKey k0 = book_key(10), k1 = book_key(11), k2 = book_key(12), held = book_key(13);
  const auto on_hold = [&](const NodeKey& k) { return k == held; };

  // Key n (counted among the keys not held) starts n places further along.
  auto got = join_candidates(routes, {k0, held, k1, k2}, kNow, on_hold);
  EXPECT_EQ(got, (std::vector<DialCandidate>{{k0, {a, b, c}}, {k1, {b, c, a}}, {k2, {c, a, b}}}));

  // A key whose recent reach leads keeps it first and rotates the rest.
  routes.reached = {{k1, c, kNow - 10}};
  got = join_candidates(routes, {k0, k1}, kNow, on_hold);
  EXPECT_EQ(got, (std::vector<DialCandidate>{{k0, {a, b, c}}, {k1, {c, b, a}}}));

  // A key with nothing to try is left out but still counted.
  routes.reached.clear();
  routes.failed = {{k0, a, kNow}, {k0, b, kNow}, {k0, c, kNow}};
  got = join_candidates(routes, {k0, k1}, kNow, on_hold);
  EXPECT_EQ(got, (std::vector<DialCandidate>{{k1, {b, c, a}}}));
  // Every key held: nothing.
  EXPECT_TRUE(join_candidates(routes, {held}, kNow, on_hold).empty());
}

TEST(ReachMemory, UpdatesAndBounds) {
  const PeerReach a = direct(1), b = direct(2);
  PeerRoutes routes;
  routes.reached = {{kK, a, 5}};
  record_announced(routes, a, 10);
  record_announced(routes, b, 20);
  record_announced(routes, a, 30);  // the same reach twice: one entry, the newer
  EXPECT_EQ(routes.announced, (std::vector<AnnouncedReach>{{a, 30}, {b, 20}}));
  EXPECT_EQ(routes.reached, (std::vector<KeyedReach>{{kK, a, 30}}));

  for (std::uint8_t i = 0; i < 17; ++i) record_announced(routes, direct(100 + i), 40 + i);
  EXPECT_EQ(routes.announced.size(), kAnnouncedMax);
  EXPECT_EQ(routes.announced.back().reach, direct(101));  // the oldest went
  for (std::uint8_t i = 0; i < 65; ++i) push_failed_entry(routes, book_key(i), a, 100 + i);
  EXPECT_EQ(routes.failed.size(), kFailedMax);
  EXPECT_EQ(routes.failed.back().key, book_key(1));
  EXPECT_TRUE(routes.reached.empty());  // (kK, a) failed: it left reached

  // A confirmed reach removes the key's other reach and another key's entry of this reach.
  routes.reached = {{kK, b, 1}, {kOther, a, 2}, {book_key(3), direct(3), 3}};
  push_recent_entry(routes, kK, a, 200);
  EXPECT_EQ(routes.reached, (std::vector<KeyedReach>{{kK, a, 200}, {book_key(3), direct(3), 3}}));
  EXPECT_FALSE(std::ranges::any_of(
      routes.failed, [&](const KeyedReach& e) { return e.key == kK && same_reach(e.reach, a); }));
  for (std::uint8_t i = 0; i < 20; ++i)
    push_recent_entry(routes, book_key(50 + i), direct(50 + i), 300);
  EXPECT_EQ(routes.reached.size(), kReachedMax);

  EXPECT_EQ(recent_reached_key(routes, direct(69), 300 + 21'600), book_key(69));
  EXPECT_EQ(recent_reached_key(routes, direct(69), 300 + 21'601), std::nullopt);
  EXPECT_TRUE(reached_elsewhere(routes, book_key(69), direct(1), 300));
  EXPECT_FALSE(reached_elsewhere(routes, book_key(69), direct(69), 300));
  forget_reached(routes, book_key(69), direct(69));
  EXPECT_EQ(recent_reached_key(routes, direct(69), 300), std::nullopt);
}

}  // namespace
}  // namespace vantrel::mail
