/*
 * Tests nearby discovery without a network: parsing an announced service into a peer, the rules
 * for entering the table, and the task that turns queued mDNS events into table changes. A run is
 * identified by the generation read from the table when it begins. Resetting the table makes that
 * run stale, and whatever still arrives under it is dropped, so the table tests read the
 * generation before they feed or reset anything.
 */
#include "vantrel/net/nearby/nearby.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantrel::net {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

const std::string kInstance = "00112233445566778899aabbccddeeff";
// Holds both - and _, so an accepted token covers them. The first character is a plain letter,
// which lets the table swap it for + or / at an unchanged length; those rows then fail on the
// alphabet alone.
const std::string kToken = std::string(37, 'A') + "-_" + std::string(36, 'z');  // 75 characters
const std::string kId = "alice.abcd-efgh-jkmn";

// Only the first byte varies and the rest stay zero, so keys made here sort by that byte.
NearbyKey key_of(std::uint8_t first) {
  NearbyKey k{};
  k[0] = first;
  return k;
}

TEST(NearbyParse, AcceptanceTable) {
  struct Case {
    const char* name;
    std::string instance;
    Props props;
    bool accepted;
  };
  // Limits are met from both sides: ids of 5 and 47 characters pass, 4 and 48 fail. The duplicate
  // row still has three properties, so a check of the count alone would let it through.
  const std::vector<Case> cases = {
      {"canonical", kInstance, {{"v", "1"}, {"id", kId}, {"f", kToken}}, true},
      {"other order", kInstance, {{"f", kToken}, {"id", kId}, {"v", "1"}}, true},
      {"fourth property", kInstance, {{"v", "1"}, {"id", kId}, {"f", kToken}, {"x", "y"}}, false},
      {"two properties", kInstance, {{"v", "1"}, {"id", kId}}, false},
      {"duplicate id", kInstance, {{"id", kId}, {"id", kId}, {"f", kToken}}, false},
      {"v=2", kInstance, {{"v", "2"}, {"id", kId}, {"f", kToken}}, false},
      {"31 characters", kInstance.substr(1), {{"v", "1"}, {"id", kId}, {"f", kToken}}, false},
      {"33 characters", kInstance + "0", {{"v", "1"}, {"id", kId}, {"f", kToken}}, false},
      {"upper-case hex",
       "00112233445566778899AABBCCDDEEFF",
       {{"v", "1"}, {"id", kId}, {"f", kToken}},
       false},
      {"non-hex",
       "g0112233445566778899aabbccddeeff",
       {{"v", "1"}, {"id", kId}, {"f", kToken}},
       false},
      {"id of 4", kInstance, {{"v", "1"}, {"id", "abcd"}, {"f", kToken}}, false},
      {"id of 5", kInstance, {{"v", "1"}, {"id", "ab.cd"}, {"f", kToken}}, true},
      {"id of 47", kInstance, {{"v", "1"}, {"id", std::string(47, 'a')}, {"f", kToken}}, true},
      {"id of 48", kInstance, {{"v", "1"}, {"id", std::string(48, 'a')}, {"f", kToken}}, false},
      {"id upper case", kInstance, {{"v", "1"}, {"id", "Alice.abcd"}, {"f", kToken}}, false},
      {"f of 74", kInstance, {{"v", "1"}, {"id", kId}, {"f", kToken.substr(1)}}, false},
      {"f of 76", kInstance, {{"v", "1"}, {"id", kId}, {"f", kToken + "a"}}, false},
      {"f with +", kInstance, {{"v", "1"}, {"id", kId}, {"f", "+" + kToken.substr(1)}}, false},
      {"f with /", kInstance, {{"v", "1"}, {"id", kId}, {"f", "/" + kToken.substr(1)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = nearby_parse_service(c.instance, c.props);
    ASSERT_EQ(c.accepted, peer.has_value());
    if (peer) {
      // kInstance starts with the pair 00 and ends with ff, so these are the first and last of 16
      // key bytes. Writing the key out again must give back the same lower-case name.
      EXPECT_EQ(0x00, peer->key[0]);
      EXPECT_EQ(0xff, peer->key[15]);
      EXPECT_EQ(kInstance, nearby_instance_name(peer->key));
    }
  }
  NearbyInfo info{kId, kToken, key_of(1)};
  EXPECT_EQ((Props{{"v", "1"}, {"id", kId}, {"f", kToken}}), nearby_txt_properties(info));
}

TEST(NearbyPeerSeen, Table) {
  NearbyTable table;
  const auto run = nearby_table_generation(table);
  const NearbyKey own = key_of(0xEE);
  nearby_peer_seen(table, own, {kId, kToken, own}, run);
  EXPECT_TRUE(table.peers.empty()) << "the own announcement never enters";
  // Fills the table to its limit with keys counted up from 0. Both 200 and the own key 0xEE lie
  // outside that range, so the newcomer below is really new.
  for (std::uint8_t i = 0; i < kNearbyMaxPeers; ++i)
    nearby_peer_seen(table, own, {kId, kToken, key_of(i)}, run);
  EXPECT_EQ(kNearbyMaxPeers, table.peers.size());
  nearby_peer_seen(table, own, {kId, kToken, key_of(200)}, run);
  EXPECT_FALSE(table.peers.contains(key_of(200))) << "a 65th newcomer is dropped";
  nearby_peer_seen(table, own, {"bob.zzzz", kToken, key_of(3)}, run);
  EXPECT_EQ("bob.zzzz", table.peers.at(key_of(3)).id) << "a known peer is still replaced";
  // Key order: unsigned, first byte most significant.
  EXPECT_EQ(key_of(0), table.peers.begin()->first);
  // A stale run changes nothing.
  nearby_table_reset(table);
  nearby_peer_seen(table, own, {kId, kToken, key_of(9)}, run);
  EXPECT_TRUE(table.peers.empty());
}

MdnsEvent resolved(const std::string& full_name, Props props) {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::ServiceResolved;
  e.full_name = full_name;
  for (auto& [k, v] : props) e.properties.emplace_back(k, v);
  return e;
}

TEST(NearbyTask, EventsChangeTheTable) {
  auto table = std::make_shared<NearbyTable>();
  auto queue = std::make_shared<MdnsEventQueue>();
  const auto run = nearby_table_generation(*table);
  const std::string suffix = "." + std::string(kNearbyServiceType);
  const Props good = {{"v", "1"}, {"id", kId}, {"f", kToken}};
  queue->push(resolved("00112233445566778899AABBCCDDEEFF" + suffix,
                       good));  // upper case: lower-cased first
  queue->push(resolved("ffffffffffffffffffffffffffffffff._other._udp.local.", good));
  auto missing = resolved("0f112233445566778899aabbccddeeff" + suffix, good);
  missing.properties[0].second.reset();  // "v" without a value reads as empty: dropped
  queue->push(missing);
  auto bad_utf8 = resolved("0e112233445566778899aabbccddeeff" + suffix, good);
  bad_utf8.properties[1].second = "\xff\xfe";
  queue->push(bad_utf8);
  // Names the instance that the first event added, but under another service type. A removal
  // matched by instance alone would empty the table.
  MdnsEvent removal_elsewhere{
      MdnsEvent::Kind::ServiceRemoved, kInstance + "._other._udp.local.", {}, 0, {}};
  queue->push(removal_elsewhere);
  MdnsEvent removal_unknown{
      MdnsEvent::Kind::ServiceRemoved, "11112233445566778899aabbccddeeff" + suffix, {}, 0, {}};
  queue->push(removal_unknown);
  queue->close();
  // Runs on the test's own thread, so the queue is closed beforehand: the task works through what
  // is queued and then returns.
  nearby_task(queue, table, key_of(0xEE), run);
  ASSERT_EQ(1u, table->peers.size());
  EXPECT_EQ(kId, table->peers.begin()->second.id);

  auto removals = std::make_shared<MdnsEventQueue>();
  // The peer came in under an upper-case name and leaves under the lower-case one, as both give
  // the same key.
  removals->push({MdnsEvent::Kind::ServiceRemoved, kInstance + suffix, {}, 0, {}});
  removals->close();
  nearby_task(removals, table, key_of(0xEE), run);
  EXPECT_TRUE(table->peers.empty());
}

// A run's browsing thread that outlives stop cannot refill the table.
TEST(NearbyTask, OldRunFedAfterStopLeavesTheTableEmpty) {
  auto table = std::make_shared<NearbyTable>();
  auto queue = std::make_shared<MdnsEventQueue>();
  const auto run = nearby_table_generation(*table);
  // The run was read before the reset, so it is stale however late the thread starts. The join
  // keeps the locals captured by reference alive until the task is done.
  std::thread task([&] { nearby_task(queue, table, key_of(0xEE), run); });
  nearby_table_reset(*table);  // what stop does
  queue->push(resolved(kInstance + "." + std::string(kNearbyServiceType),
                       {{"v", "1"}, {"id", kId}, {"f", kToken}}));
  queue->close();
  task.join();
  EXPECT_TRUE(table->peers.empty());
}

TEST(NearbyDiscovery, StopWithNothingRunning) {
  NearbyDiscovery discovery;
  discovery.nearby_discovery_stop();
  EXPECT_TRUE(discovery.nearby_discovery_peers().empty());
}

}  // namespace
}  // namespace vantrel::net
