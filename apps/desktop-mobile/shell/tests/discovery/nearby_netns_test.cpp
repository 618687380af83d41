// Two programs' nearby windows on the multicast discovery of this machine, each in a network
// namespace of its own joined by a veth pair: each lists the other, never itself.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "nearby/netns.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/net/nearby/nearby.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/discovery/discovery.hpp"
#include "vantrel/shell/discovery/nearby.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

using std::chrono::milliseconds;

// One program's side: its contact book, its nearby state over a real discovery, its commands.
struct NearbyProgram {
  // Builds one side with its own book, states and registry, so the two programs share nothing in
  // memory and can learn of each other only over the network.
  NearbyProgram(const std::string& handle, std::uint8_t seed, std::uint64_t now) {
    // Must run before `own` is set, because the fingerprint is taken from the first 8 digest
    // bytes. Seeds 3 and 9 give the two programs different digests.
    for (std::size_t i = 0; i < digest.size(); ++i)
      digest[i] = static_cast<std::uint8_t>(seed + 7 * i);
    own = {handle,
           proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(digest.data(), 8))};
    service = std::make_shared<api::ContactsService>(std::make_shared<mail::SharedContacts>(), own,
                                                     digest, [](const mail::ContactsState&) {});
    auto h = std::make_shared<ContactsHandle>([s = service] { return s; });
    // The clock is fixed, so the window never reaches its end by the command clock, however long
    // the test waits for the network.
    h->set_clock([now] { return now; });
    app->states().add(h);
    app->states().add(std::make_shared<DiscoveryState>(
        [] { return std::shared_ptr<net::NearbyService>(net::nearby_discovery_new()); },
        DiscoveryState::SettingsReader{}));
    add_discovery_commands(registry);
  }
  std::string call(const std::string& command) {
    return testing::invoke(registry, app, command, "{}");
  }
  // The user ids the window lists, or none when it is not active.
  std::vector<std::string> listed() {
    // An error answer and an inactive window both give an empty list, so an empty result alone
    // does not show that the window is open. Each entry is the address, a space and the status.
    const std::string view = call("nearby_view");
    std::vector<std::string> out;
    if (view.rfind("ok:", 0) != 0) return out;
    const auto parsed = nlohmann::json::parse(view.substr(3));
    for (const auto& peer : parsed["peers"]) {
      out.push_back(peer["user_id"].get<std::string>() + " " + peer["status"].get<std::string>());
    }
    return out;
  }
  std::string text() const { return proto::fmt_user_address(own); }

  proto::Digest32 digest{};
  proto::UserAddress own;
  std::shared_ptr<api::ContactsService> service;
  CommandRegistry registry;
  std::shared_ptr<testing::FakeShellApp> app = std::make_shared<testing::FakeShellApp>();
};

// The process id keeps the names of two runs at the same time apart.
std::string nearby_ns(const char* what) {
  return "vantrel-" + std::to_string(::getpid()) + "-near-" + what;
}

// A veth pair between the two namespaces, 10.213.9.1/24 and 10.213.9.2/24.
bool join_by_veth(const net::testing::Netns& a, const net::testing::Netns& b) {
  // Linux allows 15 characters in an interface name. Cutting the process id to five digits keeps
  // this to 8 at most: 1234567 gives `vw34567a`.
  const std::string va = "vw" + std::to_string(::getpid() % 100000) + "a";
  const std::string vb = "vw" + std::to_string(::getpid() % 100000) + "b";
  // The steps depend on each other: the link must exist, with one end in each namespace, before
  // addresses can be set and the ends brought up. The first failing command ends the chain and the
  // result is false.
  return net::testing::shell("ip link add " + va + " netns " + a.name() + " type veth peer name " +
                             vb + " netns " + b.name()) == 0 &&
         a.exec("ip addr add 10.213.9.1/24 dev " + va) == 0 &&
         b.exec("ip addr add 10.213.9.2/24 dev " + vb) == 0 &&
         a.exec("ip link set " + va + " up") == 0 && b.exec("ip link set " + vb + " up") == 0;
}

// Polls every 20 ms on the steady clock, which changes to the system time don't affect. The last
// call after the deadline catches a condition met during the final sleep, and means that even a
// limit of zero checks once.
bool within(const std::function<bool()>& done, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

TEST(NearbyWindowsE2e, TwoProgramsInTwoNamespacesListEachOther) {
  VANTREL_REQUIRE_NETNS();
  net::testing::Netns ns_a(nearby_ns("a"));
  net::testing::Netns ns_b(nearby_ns("b"));
  ASSERT_TRUE(ns_a.create(false));
  ASSERT_TRUE(ns_b.create(false));
  ASSERT_TRUE(join_by_veth(ns_a, ns_b));

  // Both programs get the same reading, so one expected end, `now + 300`, fits both answers.
  const std::uint64_t now = proto::SystemClock().now_unix_secs();
  NearbyProgram ada("ada", 3, now);
  NearbyProgram ben("ben", 9, now);
  // Each window starts inside its program's namespace: its sockets and threads stay there.
  std::string started_a, started_b;
  ns_a.run([&] { started_a = ada.call("nearby_start"); });
  ns_b.run([&] { started_b = ben.call("nearby_start"); });
  const std::string active = "ok:{\"active\":true,\"ends_at\":" + std::to_string(now + 300);
  ASSERT_EQ(started_a.rfind(active, 0), 0u) << started_a;
  ASSERT_EQ(started_b.rfind(active, 0), 0u) << started_b;

  const std::vector<std::string> sees_ben{ben.text() + " new"};
  const std::vector<std::string> sees_ada{ada.text() + " new"};
  // Both sides must be right in the same poll. Comparing whole lists also shows that neither
  // program lists itself, since an extra entry would make them differ.
  EXPECT_TRUE(within([&] { return ada.listed() == sees_ben && ben.listed() == sees_ada; },
                     milliseconds(15000)))
      << ada.call("nearby_view") << "\n"
      << ben.call("nearby_view");

  // A stopped window is gone from the other's list.
  EXPECT_EQ(ben.call("nearby_stop"), R"(ok:{"active":false,"ends_at":0,"peers":[]})");
  // Ada's own window is still open here, so her list becomes empty because Ben has gone, and not
  // because she stopped looking.
  EXPECT_TRUE(within([&] { return ada.listed().empty(); }, milliseconds(15000)));
  ada.call("nearby_stop");
}

}  // namespace
}  // namespace vantrel::shell
