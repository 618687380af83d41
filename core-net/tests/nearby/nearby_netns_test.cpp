// Nearby discovery on real sockets, always inside network namespaces the tests make: nothing here
// multicasts in the machine's own namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "nearby/netns.hpp"
#include "vantrel/net/nearby/mdns_message.hpp"
#include "vantrel/net/nearby/nearby.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 75 characters in all, 40 + 2 + 33. The same text goes to the Python peers as an argument and is
// compared in full when it comes back.
const std::string kNetnsToken = std::string(40, 'Q') + "-_" + std::string(33, 'w');

// Infos with a different `first` have different keys, even when their ids are equal.
NearbyInfo info_for(std::uint8_t first, const std::string& id) {
  NearbyInfo info;
  info.id = id;
  info.f = kNetnsToken;
  info.key[0] = first;
  info.key[15] = 0x5A;
  return info;
}

// Namespace names are shared by the whole machine: the process id separates concurrent runs, and
// `what` separates the tests of one run.
std::string ns_name(const char* what) {
  return "vantrel-" + std::to_string(::getpid()) + "-" + what;
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // One last look after the deadline, so a change that came during the final sleep still counts.
  return done();
}

// Each call asks for a new peer list, so two calls in one condition may see different moments.
bool has_key(NearbyService& d, const NearbyKey& key) {
  for (const auto& p : d.nearby_discovery_peers()) {
    if (p.key == key) return true;
  }
  return false;
}

TEST(NearbyE2e, TwoDiscoveriesMeetInOneNamespace) {
  VANTREL_REQUIRE_NETNS();
  testing::Netns ns(ns_name("one"));
  ASSERT_TRUE(ns.create(true));
  // A failed ASSERT in here returns from the lambda only, not from the test body around it.
  ns.run([] {
    NearbyDiscovery a, b;
    const auto ia = info_for(0x10, "alice.aaaa-bbbb-cccc");
    const auto ib = info_for(0x20, "bob.dddd-eeee-ffff");
    ASSERT_TRUE(a.nearby_discovery_start(ia));
    ASSERT_TRUE(b.nearby_discovery_start(ib));
    EXPECT_TRUE(eventually([&] { return has_key(a, ib.key) && has_key(b, ia.key); }));
    // Both sides hear the multicast of the shared namespace, their own included, so a discovery
    // has to leave its own key out of its peers.
    EXPECT_FALSE(has_key(a, ia.key));
    EXPECT_FALSE(has_key(b, ib.key));
    const auto seen = a.nearby_discovery_peers();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(ib.id, seen[0].id);
    EXPECT_EQ(ib.f, seen[0].f);

    // Stop is seen as a removal, and leaves the stopped side empty.
    b.nearby_discovery_stop();
    // The stopped side must be empty as soon as stop returns, hence no polling. The other side
    // learns of it from the network and is polled for.
    EXPECT_TRUE(b.nearby_discovery_peers().empty());
    EXPECT_TRUE(eventually([&] { return !has_key(a, ib.key); }));

    // Starting twice withdraws the first key before the second appears.
    const auto first = info_for(0x30, "carol.gggg-hhhh-jjjj");
    // Same id as the first and only the key differs, so the two announcements can be told apart by
    // key alone.
    const auto second = info_for(0x31, "carol.gggg-hhhh-jjjj");
    ASSERT_TRUE(b.nearby_discovery_start(first));
    ASSERT_TRUE(eventually([&] { return has_key(a, first.key); }));
    // The polling further down looks every 20 ms and only for the end state. This thread samples
    // every 2 ms during the switch to catch a moment in which both keys are listed.
    std::atomic<bool> watching{true};
    std::atomic<bool> both_seen{false};
    std::thread watcher([&] {
      while (watching) {
        if (has_key(a, first.key) && has_key(a, second.key)) both_seen = true;
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    ASSERT_TRUE(b.nearby_discovery_start(second));
    EXPECT_TRUE(eventually([&] { return has_key(a, second.key) && !has_key(a, first.key); }));
    // The watcher is stopped and joined before the flag is read, so its last sample is included,
    // and it no longer uses `a` when that is stopped.
    watching = false;
    watcher.join();
    EXPECT_FALSE(both_seen);
    a.nearby_discovery_stop();
    b.nearby_discovery_stop();
  });
}

TEST(NearbyE2e, SharesThePortOnlyWithSharingSockets) {
  VANTREL_REQUIRE_NETNS();
  testing::Netns ns(ns_name("port"));
  ASSERT_TRUE(ns.create(true));
  ns.run([] {
    // Linux lets UDP sockets share a port through SO_REUSEADDR only if each of them sets it. The
    // start must therefore fail in the first pass and succeed in the second, which is why its
    // result is compared with `reuse` itself.
    for (const bool reuse : {false, true}) {
      SCOPED_TRACE(reuse ? "held with SO_REUSEADDR" : "held without SO_REUSEADDR");
      const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(holder, 0);
      const int one = 1;
      // Has to be set before bind, where the kernel decides whether the port can be shared.
      if (reuse) ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kMdnsPort);
      // The address was left zero, so the holder takes the port on all local IPv4 addresses.
      ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
      NearbyDiscovery d;
      EXPECT_EQ(reuse, d.nearby_discovery_start(info_for(0x40, "dave.kkkk-mmmm-nnnn")));
      // Runs after the refused start as well, so stop is also exercised with nothing announced.
      d.nearby_discovery_stop();
      ::close(holder);
    }
  });
}

// Two starts at once: the run stored first is displaced by the second and withdrawn as a stop
// would withdraw it, so an observer ends up seeing exactly one of the two announcements.
TEST(NearbyE2e, ConcurrentStartsLeaveOneAnnouncement) {
  VANTREL_REQUIRE_NETNS();
  testing::Netns ns(ns_name("race"));
  ASSERT_TRUE(ns.create(true));
  ns.run([] {
    NearbyDiscovery observer, d;
    ASSERT_TRUE(observer.nearby_discovery_start(info_for(0x01, "watch.aaaa-bbbb-cccc")));
    // The two starts use one id with two keys, so the observer can tell which of them survived.
    const auto k1 = info_for(0x61, "race.aaaa-bbbb-cccc");
    const auto k2 = info_for(0x62, "race.aaaa-bbbb-cccc");
    // Plain bools are enough: each is written by one thread and read only after both joins.
    bool ok1 = false, ok2 = false;
    std::thread t1([&] { ok1 = d.nearby_discovery_start(k1); });
    std::thread t2([&] { ok2 = d.nearby_discovery_start(k2); });
    t1.join();
    t2.join();
    ASSERT_TRUE(ok1 || ok2);
    EXPECT_TRUE(eventually([&] { return has_key(observer, k1.key) || has_key(observer, k2.key); }));
    // Goodbyes of a displaced run arrive at once; give them time, then exactly one remains.
    std::this_thread::sleep_for(milliseconds(2500));
    // Unequal bools mean exactly one key is listed. It fails if both announcements stayed and also
    // if the displaced run took the surviving one down with it.
    EXPECT_NE(has_key(observer, k1.key), has_key(observer, k2.key));
    d.nearby_discovery_stop();
    EXPECT_TRUE(
        eventually([&] { return !has_key(observer, k1.key) && !has_key(observer, k2.key); }));
    observer.nearby_discovery_stop();
  });
}

// A flood of distinct instances of the browsed type: the browse records at most 256 of them.
TEST(NearbyE2e, BrowseCacheIsBounded) {
  VANTREL_REQUIRE_NETNS();
  testing::Netns ns(ns_name("flood"));
  ASSERT_TRUE(ns.create(true));
  ns.run([] {
    // Uses the daemon directly instead of a NearbyDiscovery, so the events are counted as the
    // browse reports them, before any check of ids or keys.
    auto daemon = MdnsDaemon::create();
    ASSERT_NE(nullptr, daemon);
    // The browse starts before anything is sent, as multicast is not kept for later listeners.
    auto events = daemon->browse(kNearbyServiceType);
    ASSERT_NE(nullptr, events);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    ip_mreqn mreq{};
    // Chooses the outgoing interface by index, so the flood does not depend on a multicast route
    // in the new namespace.
    mreq.imr_ifindex = 1;  // lo
    ASSERT_EQ(0, ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    // The IPv4 multicast group of mDNS.
    to.sin_addr.s_addr = htonl(0xE00000FBu);
    const auto type = *parse_dns_name(kNearbyServiceType);
    // Four messages of 100 records make 400 distinct instances, flood-0 to flood-399, well over
    // the limit of 256. A compressed record takes up to 24 bytes, so all 400 in one message would
    // come to roughly 9500 bytes, more than the 9000 the reader accepts.
    for (int packet = 0; packet < 4; ++packet) {
      DnsMessage m;
      m.flags = kDnsFlagResponse;
      for (int i = 0; i < 100; ++i) {
        DnsRecord ptr;
        ptr.name = type;
        ptr.type = static_cast<std::uint16_t>(DnsType::Ptr);
        // Long enough that no record expires while the events are counted.
        ptr.ttl = 4500;
        ptr.ptr = type;
        // Putting a label in front of the type gives an instance name, flood-0 followed by the
        // type for the first.
        ptr.ptr.labels.insert(ptr.ptr.labels.begin(), "flood-" + std::to_string(packet * 100 + i));
        m.answers.push_back(ptr);
      }
      auto bytes = encode_mdns_message(m);
      ASSERT_TRUE(bytes.has_value());
      ASSERT_EQ(static_cast<ssize_t>(bytes->size()),
                ::sendto(sender, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to));
    }
    ::close(sender);
    std::size_t found = 0;
    // Drains events until 1.5 s pass without one, so the count is taken after the flood has been
    // worked through.
    while (auto e = events->pop_for(milliseconds(1500))) {
      if (e->kind == MdnsEvent::Kind::ServiceFound) ++found;
    }
    // An exact match: more would mean the limit leaks, fewer that instances were lost below it. Of
    // the 400 sent, 144 go unrecorded.
    EXPECT_EQ(kMdnsMaxInstances, found);
    daemon->shutdown();
  });
}

// python3-zeroconf, an independent implementation, in a second namespace joined by a veth pair.
const char kZeroconfPeer[] = R"PY(
import socket, sys, time
from zeroconf import ServiceBrowser, ServiceInfo, Zeroconf, ServiceStateChange

TYPE = "_vantrel-nearby._udp.local."
zc = Zeroconf(interfaces=[sys.argv[1]])
token = sys.argv[2]

def service(instance, props):
    return ServiceInfo(TYPE, instance + "." + TYPE, addresses=[socket.inet_aton(sys.argv[1])], port=9,
                       properties=props, server=instance + ".local.")

good = "abcdef0123456789abcdef0123456789"
for instance, props in [
        (good, {"f": token, "id": "zed.pppp-qqqq-rrrr", "v": "1"}),
        ("bbcdef0123456789abcdef0123456789", {"v": "1", "id": "four.pppp-qqqq-rrrr", "f": token, "x": "y"}),
        ("cbcdef0123456789abcdef0123456789", {"v": "2", "id": "two.pppp-qqqq-rrrr", "f": token}),
        ("dbcdef0123456789abcdef012345678", {"v": "1", "id": "short.pppp-qqqq-rrrr", "f": token})]:
    zc.register_service(service(instance, props))
print("registered", flush=True)

def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            print("unresolved", name, flush=True)
            return
        props = ",".join("%s=%s" % (k.decode(), (v or b"").decode()) for k, v in info.properties.items())
        addrs = ",".join(socket.inet_ntoa(a) for a in info.addresses)
        print("resolved", name, info.port, info.server, props, addrs, flush=True)
    elif state_change is ServiceStateChange.Removed:
        print("removed", name, flush=True)

browser = ServiceBrowser(zc, TYPE, handlers=[changed])
try:
    time.sleep(float(sys.argv[3]))
finally:
    zc.close()
)PY";

// The import check and the peer scripts run the same interpreter, so a passing check holds for the
// peers too.
const char kPython[] = "/usr/bin/python3";

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper they
// would leave the helper and the test would run on. In CI an absent module fails the test, so that
// it cannot go unnoticed as a skip.
#define VANTREL_REQUIRE_ZEROCONF()                                                  \
  if (testing::shell(std::string(kPython) + " -c 'import zeroconf'") != 0) {        \
    if (::vantrel::testing::in_ci()) FAIL() << "python3-zeroconf is not installed"; \
    GTEST_SKIP() << "python3-zeroconf is not installed";                            \
  }

// Joins two namespaces by a veth pair with 10.213.7.1/24 on our side, 10.213.7.2/24 on theirs.
bool link_namespaces(const testing::Netns& ours, const testing::Netns& theirs) {
  // Linux allows 15 characters in an interface name. The modulo keeps at most five digits, so
  // process 4194303 gives vn94303a, eight characters.
  const std::string va = "vn" + std::to_string(::getpid() % 100000) + "a";
  const std::string vb = "vn" + std::to_string(::getpid() % 100000) + "b";
  // Both ends are created directly inside the two namespaces, so neither appears in the machine's
  // own. The chain stops at the first command that fails, and each end gets its address before it
  // is brought up, so an interface seen as up already has one.
  return testing::shell("ip link add " + va + " netns " + ours.name() + " type veth peer name " +
                        vb + " netns " + theirs.name()) == 0 &&
         ours.exec("ip addr add 10.213.7.1/24 dev " + va) == 0 &&
         theirs.exec("ip addr add 10.213.7.2/24 dev " + vb) == 0 &&
         ours.exec("ip link set " + va + " up") == 0 &&
         theirs.exec("ip link set " + vb + " up") == 0;
}

// A Python script in a scratch file, removed when the test ends.
class Script {
 public:
  Script(const char* name, const char* text)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()) + ".py")) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before Python opens it.
    std::ofstream(path_) << text;
  }
  ~Script() { std::filesystem::remove(path_); }
  // A copy would delete the file in its destructor while the other object still names it.
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Reads lines until one starts with `prefix`; that line, or empty after `limit` without one.
std::string line_starting(::vantrel::testing::ChildProcess& p, const std::string& prefix,
                          seconds limit) {
  // One deadline covers all lines: each read gets just the time that is left, so a peer that keeps
  // printing other lines cannot extend the wait. Lines passed over are consumed, so successive
  // calls must look for lines in the order they are printed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.read_line(
        std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->starts_with(prefix)) return *line;
  }
  return {};
}

// Takes 32 hex digits, two for each byte: a text beginning with "ab" gives key[0] = 0xAB, or 171.
NearbyKey key_of_hex(const std::string& hex) {
  NearbyKey key{};
  for (std::size_t i = 0; i < 16; ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// Returns a copy of the peer, which stays usable when the list changes.
std::optional<NearbyPeer> peer_with(NearbyService& d, const NearbyKey& key) {
  for (const auto& p : d.nearby_discovery_peers()) {
    if (p.key == key) return p;
  }
  return std::nullopt;
}

TEST(NearbyE2e, MeetsZeroconfAcrossTwoNamespaces) {
  VANTREL_REQUIRE_NETNS();
  VANTREL_REQUIRE_ZEROCONF();
  testing::Netns ours(ns_name("ours"));
  testing::Netns theirs(ns_name("zc"));
  ASSERT_TRUE(ours.create(false));
  ASSERT_TRUE(theirs.create(false));
  ASSERT_TRUE(link_namespaces(ours, theirs));

  // Declared before the process, so on the way out the child object is destroyed first and the
  // file it was started from after it.
  Script script("vantrel-zc", kZeroconfPeer);
  ::vantrel::testing::ChildProcess zc;
  // The script reads three arguments: the address to bind and announce, the token, and the seconds
  // to stay up. Those 25 seconds have to outlast the steps below that wait for its output.
  ASSERT_TRUE(zc.start({"ip", "netns", "exec", theirs.name(), kPython, script.path(), "10.213.7.2",
                        kNetnsToken, "25"},
                       true));
  // The script prints this after registering its four services and before it starts browsing, so
  // it has to be the very first line.
  ASSERT_EQ(std::optional<std::string>("registered"), zc.read_line(seconds(15)));

  ours.run([&] {
    NearbyDiscovery d;
    const auto info = info_for(0x77, "mine.ssss-tttt-vvvv");
    const std::string instance = nearby_instance_name(info.key);
    ASSERT_TRUE(d.nearby_discovery_start(info));

    // Zeroconf resolves ours: three properties, port 9, our host name, the veth address.
    const std::string resolved = line_starting(zc, "resolved " + instance, seconds(15));
    EXPECT_EQ("resolved " + instance + "." + std::string(kNearbyServiceType) + " 9 " + instance +
                  ".local. v=1,id=" + info.id + ",f=" + kNetnsToken + " 10.213.7.1",
              resolved);

    // Of its four services only the well-formed one, in its other property order, is taken.
    const NearbyKey good = key_of_hex("abcdef0123456789abcdef0123456789");
    EXPECT_TRUE(eventually([&] { return has_key(d, good); }, milliseconds(15000)));
    // Gives the three other services time to turn up wrongly before the list is counted.
    std::this_thread::sleep_for(milliseconds(1500));
    const auto peers = d.nearby_discovery_peers();
    // The other three differ in one respect each: an additional property x, version 2, and an
    // instance name of 31 hex digits where a key needs 32.
    ASSERT_EQ(1u, peers.size());
    EXPECT_EQ("zed.pppp-qqqq-rrrr", peers[0].id);
    EXPECT_EQ(kNetnsToken, peers[0].f);

    // And it sees ours leave.
    d.nearby_discovery_stop();
    // The line is printed by the peer's browser when it drops our service, so it shows that the
    // withdrawal was understood by another implementation.
    EXPECT_EQ("removed " + instance + "." + std::string(kNearbyServiceType),
              line_starting(zc, "removed " + instance, seconds(10)));
  });
  zc.stop();
}

// zeroconf changes its TXT record, then dies without a goodbye; its records carry 3 s TTLs.
const char kZeroconfShortLived[] = R"PY(
import os, socket, sys
from zeroconf import ServiceInfo, Zeroconf

TYPE = "_vantrel-nearby._udp.local."
zc = Zeroconf(interfaces=[sys.argv[1]])
instance = "ee" * 16

def info(id_):
    return ServiceInfo(TYPE, instance + "." + TYPE, addresses=[socket.inet_aton(sys.argv[1])], port=9,
                       properties={"v": "1", "id": id_, "f": sys.argv[2]}, server=instance + ".local.",
                       host_ttl=3, other_ttl=3)

zc.register_service(info("first.xxxx-yyyy-zzzz"), ttl=3)
print("registered", flush=True)
for line in sys.stdin:
    if line.strip() == "update":
        zc.update_service(info("second.xxxx-yyyy-zzzz"))
        print("updated", flush=True)
    elif line.strip() == "die":
        os._exit(0)
)PY";

// Our discovery runs before the link to zeroconf exists: the new interface is picked up; a TXT
// change is seen again; a peer that vanishes silently leaves when its records expire.
TEST(NearbyE2e, PicksUpANewLinkFollowsTxtChangesAndExpires) {
  VANTREL_REQUIRE_NETNS();
  VANTREL_REQUIRE_ZEROCONF();
  testing::Netns ours(ns_name("late"));
  testing::Netns theirs(ns_name("zc2"));
  ASSERT_TRUE(ours.create(true));
  ASSERT_TRUE(theirs.create(false));
  Script script("vantrel-zc-short", kZeroconfShortLived);
  ours.run([&] {
    NearbyDiscovery d;
    // Has to start before the link is made: the veth interface must be one that the running
    // discovery finds later, not one present at the start.
    ASSERT_TRUE(d.nearby_discovery_start(info_for(0x55, "late.aaaa-bbbb-cccc")));
    ASSERT_TRUE(link_namespaces(ours, theirs));
    ::vantrel::testing::ChildProcess zc;
    ASSERT_TRUE(zc.start(
        {"ip", "netns", "exec", theirs.name(), kPython, script.path(), "10.213.7.2", kNetnsToken},
        true));
    ASSERT_EQ("registered", line_starting(zc, "registered", seconds(15)));
    // The script names its instance "ee" sixteen times, which is this key in hex.
    const auto key = key_of_hex(std::string(32, 'e'));
    // Our browse queries the new link once its scan finds it (within 5 s) and its back-off allows.
    ASSERT_TRUE(eventually([&] { return peer_with(d, key).has_value(); }, milliseconds(20000)));
    EXPECT_EQ("first.xxxx-yyyy-zzzz", peer_with(d, key)->id);
    // Refreshed at 80 % of its 3 s TTL, a live peer stays well past its TTL without a gap.
    const auto watch_until = std::chrono::steady_clock::now() + seconds(7);
    // Recorded in a flag and checked once after the loop, so a long gap gives one failure and not
    // one for each 20 ms sample.
    bool gap = false;
    while (std::chrono::steady_clock::now() < watch_until) {
      if (!peer_with(d, key)) gap = true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_FALSE(gap);

    // Read by the script from its standard input; it answers "updated" once its update call has
    // returned.
    ASSERT_TRUE(zc.write_line("update"));
    ASSERT_EQ("updated", line_starting(zc, "updated", seconds(10)));
    EXPECT_TRUE(eventually([&] {
      // The key stays the same and the id changes. The peer is fetched once per poll and tested
      // first, as it may be absent at that moment.
      auto p = peer_with(d, key);
      return p && p->id == "second.xxxx-yyyy-zzzz";
    }));

    // The script leaves through os._exit, which skips zeroconf's close and with it the goodbye.
    // Only the expiry of the records can remove the peer now.
    ASSERT_TRUE(zc.write_line("die"));
    const auto died = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !peer_with(d, key).has_value(); }, milliseconds(10000)));
    // The last records live 3 s, so removal within 6 s points to expiry by TTL with some slack.
    // The wait above allows 10 s, so a removal that is merely late fails here and not there.
    EXPECT_LT(std::chrono::steady_clock::now() - died, seconds(6));
    d.nearby_discovery_stop();
  });
}

}  // namespace
}  // namespace vantrel::net

#undef VANTREL_REQUIRE_ZEROCONF
