// A message to a contact with two devices, each device and the sender a device host of its own
// on QUIC over 127.0.0.1, all of them on the presence double: the contact's second device is
// down while the first takes the message, the sender is killed (SIGKILL), the second device comes
// up and the sender is restarted from its directory. The retries of the reach lived in the killed
// process only, so only the start-up's count of open fan-out can finish it. When both users show
// their status, the second device dials the restarted sender and is served over that connection.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/presence_double.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::KeyAccount;

// Each device's failed-dial hold, shorter than the product's so that a sender held back from the
// second device's key is free again within seconds. The killed sender's bound is taken from it:
// an endpoint that held the key for longer than its setting says fails that test.
constexpr std::chrono::seconds kHold{10};
static_assert(kHold < net::kDialHold);

// One device host: its store directory, its configuration and the lines it wrote so far.
struct HostedDevice {
  std::filesystem::path dir;
  std::filesystem::path conf;
  vantrel::testing::ChildProcess host;
  std::vector<std::string> lines;

  bool start() {
    if (!host.start(
            {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()},
            true))
      return false;
    for (;;) {
      auto line = host.read_line(20s);
      if (!line) return false;
      lines.push_back(*line);
      if (line->rfind("ready ", 0) == 0) return true;
    }
  }
  // The answer to `command`: the first line from now on that starts with one of `prefixes`
  // (within 20 s); the engine's event lines in between are kept.
  std::optional<std::string> ask(const std::string& command,
                                 const std::vector<std::string>& prefixes) {
    if (!host.write_line(command)) return std::nullopt;
    while (auto line = host.read_line(20s)) {
      lines.push_back(*line);
      for (const auto& p : prefixes) {
        if (line->rfind(p, 0) == 0) return line;
      }
    }
    return std::nullopt;
  }
  // Whether the host announced `line` (reading what it wrote within `wait`).
  bool wrote(const std::string& line, std::chrono::milliseconds wait) {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    while (auto next = host.read_line(wait)) {
      lines.push_back(*next);
      if (*next == line) return true;
    }
    return false;
  }
  // The rows of `table` in the store, once the host stopped.
  std::size_t rows(const crypto::Key32& master, const MailTable& table) {
    host.stop();
    auto s = store::open_store(dir, master.view());
    if (!s) return 0;
    auto ids = store::store_list_row_ids(*s, table.name);
    return ids ? ids->size() : 0;
  }
};

class FanoutAfterRestartE2e : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    for (HostedDevice* d : {&alice_, &bob1_, &bob2_}) {
      d->host.stop();
      std::filesystem::remove_all(d->dir, ec);
      std::filesystem::remove(d->conf, ec);
    }
  }

  // The device `index` of `account` in a directory of its own, its contact book naming `other`'s
  // devices `listed` with the pair's watch key, on the presence double.
  void prepare(HostedDevice& d, const KeyAccount& account, std::size_t index,
               const KeyAccount& other, const std::vector<std::size_t>& listed) {
    d.dir = store::testing::make_temp_dir();
    d.conf = d.dir.parent_path() / (d.dir.filename().string() + ".conf");
    {
      auto st = store::open_store(d.dir, master_.view());
      ASSERT_TRUE(st.has_value());
      ContactKeyBook book;
      book.emplace(other.handle, other.key_entry(other.list(1, listed), listed));
      ContactsState state;
      proto::ContactRecord record;
      record.pair_secret = proto::WipedArray<32>(proto::Digest32{0x5A, 0x17});
      state.contacts.emplace(other.text, record);
      ASSERT_TRUE(save_contact_book(*st, book, state).has_value());
    }
    auto secrets = crypto::encode_device_secrets(account.devices[index]);
    ASSERT_TRUE(secrets.has_value());
    std::ofstream conf(d.conf);
    conf << "master " << vantrel::testing::to_hex(master_.view()) << "\n"
         << "secrets " << vantrel::testing::to_hex(*secrets) << "\n"
         << "address " << account.text << "\n"
         << "digest " << vantrel::testing::to_hex(account.digest) << "\n"
         << "presence " << presence_.url() << "\n"
         << "dial_hold " << kHold.count() << "\n";
  }

  // What the sender and the second device wrote, and what the presence double holds.
  std::string transcript() const {
    std::string all;
    for (const auto& l : alice_.lines) all += "\nsender: " + l;
    for (const auto& l : bob2_.lines) all += "\nsecond device: " + l;
    for (const auto& c : presence_.connections()) {
      all += "\npresence connection: open " + std::to_string(c.open) + ", announced " +
             std::to_string(c.announced.size()) + ", subscribed " +
             std::to_string(c.subscribed.size());
    }
    return all;
  }

  // The outbox answer of Alice's device for the message: "<status index> <reach done>".
  std::string outbox(const std::string& id) {
    auto line = alice_.ask("outbox " + id, {"outbox " + id});
    return line ? line->substr(8 + id.size()) : std::string("no answer");
  }

  // The scenario up to both devices reached; `took_` is the time from the restart to then. With
  // `both_show_status` the second device and the restarted sender show their status, as the
  // users' setting does: presence then announces the sender to the second device, which dials it.
  void restart_scenario(bool both_show_status) {
    prepare(alice_, alice_account_, 0, bob_account_, {0, 1});
    prepare(bob1_, bob_account_, 0, alice_account_, {0});
    prepare(bob2_, bob_account_, 1, alice_account_, {0});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // Bob's second device is down; the first takes the message.
    ASSERT_TRUE(bob1_.start()) << "the first receiving device did not start";
    ASSERT_TRUE(alice_.start()) << "the sender did not start";
    const auto queued = alice_.ask("send " + bob_account_.text + " while one device is away",
                                   {"queued ", "error "});
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->rfind("queued ", 0), 0U) << *queued;
    const std::string id = queued->substr(7);
    const std::string received = "received " + alice_account_.text + " " + id;
    ASSERT_TRUE(bob1_.wrote(received, 30s)) << "the first device never took the message";
    // Delivered (state 2), the reach to the second device still open.
    ASSERT_TRUE(vantrel::testing::eventually([&] { return outbox(id) == "2 0"; }, 20s))
        << outbox(id);

    // The sender dies with the reach open; the second device comes up while it is away.
    alice_.host.kill();
    ASSERT_TRUE(bob2_.start()) << "the second receiving device did not start";
    if (both_show_status) {
      ASSERT_TRUE(bob2_.ask("status on", {"status on"}).has_value());
    }

    // Restarted, the sender finds the open fan-out in its store and finishes it.
    ASSERT_TRUE(alice_.start()) << "the sender did not restart";
    const auto restarted = std::chrono::steady_clock::now();
    if (both_show_status) {
      ASSERT_TRUE(alice_.ask("status on", {"status on"}).has_value());
    }
    ASSERT_TRUE(bob2_.wrote(received, 90s))
        << "the second device never took the message" << transcript();
    ASSERT_TRUE(vantrel::testing::eventually([&] { return outbox(id) == "2 1"; }, 20s))
        << outbox(id);
    took_ = std::chrono::steady_clock::now() - restarted;
    RecordProperty(
        "restart_to_reach_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took_).count()));

    // Each device holds the message once.
    EXPECT_EQ(bob1_.rows(master_, tables::kInbox), 1U);
    EXPECT_EQ(bob2_.rows(master_, tables::kInbox), 1U);
  }

  std::string took_ms() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took_).count()) +
           " ms";
  }

  std::chrono::steady_clock::duration took_{};

  crypto::Key32 master_ = store::testing::key_of(0x47);
  KeyAccount alice_account_ = KeyAccount::make("alice", 1);
  KeyAccount bob_account_ = KeyAccount::make("bob", 2);
  vantrel::testing::PresenceDouble presence_;
  HostedDevice alice_, bob1_, bob2_;
};

TEST_F(FanoutAfterRestartE2e, AKilledSenderFinishesTheReachOfTheDeviceThatWasDown) {
  restart_scenario(false);
  ASSERT_FALSE(HasFatalFailure());
  // Presence names the account's reaches, not which device sits at each, and the sender starts on
  // the first one it hears of: it may dial the second device's key at the first device's reach.
  // The endpoint then holds that key for its failed-dial hold (kHold here), and the reach retry
  // is due when the hold ends. Within that hold and one first back-off bound of a failed pass
  // (twice, for the exchange itself on a loaded machine), the restart itself woke the sender; a
  // later retry would come past it.
  const EngineConfig config = engine_config_default();
  const Duration first = backoff_bound(1, config.retry_base, config.retry_cap);
  EXPECT_LT(took_, kHold + std::chrono::seconds(2 * first.secs)) << took_ms() << transcript();
}

TEST_F(FanoutAfterRestartE2e, ADeviceThatDialsInIsReachedWithinTheStaggerAndOneBackOff) {
  restart_scenario(true);
  ASSERT_FALSE(HasFatalFailure());
  // The second device dials the sender once presence announces it (at once, or after the stagger
  // when the sender's side dials first), and the sender goes over that connection at once,
  // whether or not its own dial met the other device's key and left that key held: within the
  // stagger and one first back-off bound of a failed pass (twice, for the exchange itself on a
  // loaded machine), far inside the endpoint's hold.
  const EngineConfig config = engine_config_default();
  const Duration first = backoff_bound(1, config.retry_base, config.retry_cap);
  EXPECT_LT(took_, kStatusDialStagger + std::chrono::seconds(2 * first.secs))
      << took_ms() << transcript();
}

}  // namespace
}  // namespace vantrel::mail
