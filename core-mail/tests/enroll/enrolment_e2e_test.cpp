// Enrolment over QUIC on 127.0.0.1: the joining device is a child process (this test binary
// again, in its joining role), which the test kills between the sealed grant and the Confirm and
// then starts afresh with a new code.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;

// Enrols a second device into an account across two processes, once with the joining side killed
// midway and once to the end. The fixture plays the account's side: it starts the child, reads the
// pairing code from its output and spawns enroll_initiate with it. The child reports each step as
// a line that begins with "enrol:" and then waits for "confirm" on its input, which gives the test
// a known point at which to kill it or let it go on. Both sides run the same test, and an
// environment variable read at its start selects the role.
constexpr const char* kJoiningRole = "VANTREL_ENROL_JOINING_ROLE";
constexpr std::uint64_t kE2eNow = 1'700'000'000;

// Two digits for each byte, high half first: 0x3F becomes "3f". Parent and child compare a list
// digest in this form.
std::string hex_of(proto::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// The joining device: binds on 127.0.0.1, prints its code, waits to be enrolled, prints the list
// it received, and confirms once told to on its standard input.
void joining_device_role() {
  rt::Runtime runtime{rt::workers(2)};
  auto join = new_join_state(proto::DeviceKind::Desktop, running_platform(), kE2eNow).value();
  // The endpoint's seed comes from the same join state that the pairing code is made from below.
  auto endpoint = rt::block_on(
      runtime.handle(), vantrel::testing::bind_loopback(
                            endpoint_seed_of(join.keys),
                            std::make_shared<vantrel::testing::AdmitEveryone>(), nullptr, nullptr));
  if (!endpoint) {
    std::cout << "enrol:failed bind" << std::endl;
    return;
  }
  // Comes after the bind because the code carries the endpoint's own address, which is known only
  // then.
  auto link =
      join_pairing_code(join, peer_endpoint_of(net::endpoint_own_addr(*endpoint)), kE2eNow).value();
  // endl flushes, which matters here: the parent waits on a pipe for this line and would run into
  // its read timeout if it stayed in the buffer.
  std::cout << "enrol:code " << link.text << std::endl;
  // The coroutine lambda captures nothing and takes its values as parameters, which live in its
  // frame. The pointer to join stays good because block_on keeps this function waiting until the
  // exchange is over.
  auto exchange = rt::block_on(
      runtime.handle(),
      [](net::Endpoint e, const JoinState* j,
         proto::PairingCode c) -> rt::awaitable<EnrollOutcome<JoinExchange>> {
        co_return co_await await_enrolment(e, *j, c, kE2eNow, join_deadline(c, kE2eNow));
      }(*endpoint, &join, link.code));
  if (!exchange) {
    std::cout << "enrol:failed " << int(exchange.error().code) << std::endl;
    return;
  }
  std::cout << "enrol:opened "
            << hex_of(crypto::signed_record_digest(exchange->account.device_list)) << std::endl;
  std::string line;
  // End of input or any other line ends the role without finishing the enrolment.
  if (!std::getline(std::cin, line) || line != "confirm") return;
  auto finished = rt::block_on(runtime.handle(), enroll_finish(*exchange, true));
  std::cout << "enrol:finished " << (finished ? 0 : int(finished.error().code)) << std::endl;
  rt::block_on(runtime.handle(), net::close_endpoint(*endpoint));
}

// readlink writes no terminator and returns the length, so the buffer is cut to that length. On
// failure the result is an empty path. The /proc link ties this to Linux.
std::string own_program() {
  std::string path(4096, '\0');
  const auto n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

class EnrolmentE2e : public ::testing::Test {
 protected:
  // Starts a joining device and answers its pairing code.
  std::optional<proto::PairingCode> start_joining(vantrel::testing::ChildProcess& child) {
    ::setenv(kJoiningRole, "1", 1);
    // The variable is set only around the start, so the child inherits it and this process does
    // not keep it. The filter names the test below and has to be renamed together with it.
    const bool started = child.start(
        {own_program(), "--gtest_filter=EnrolmentE2e.JoinsOverQuicAfterAKilledAttempt"}, true);
    ::unsetenv(kJoiningRole);
    if (!started) return std::nullopt;
    auto line = read_tagged(child, "enrol:code ");
    if (!line) return std::nullopt;
    return proto::parse_pairing_code(*line, proto::kPairingScheme);
  }
  // The rest of the child's next line with this tag (other output skipped).
  static std::optional<std::string> read_tagged(vantrel::testing::ChildProcess& child,
                                                const std::string& tag) {
    // The child is a test binary too, so its framework output shares the stream and is skipped. An
    // "enrol:" line with another tag is not skipped: when "enrol:opened " is awaited and
    // "enrol:failed 3" arrives, the line is recorded as a failure and the wait ends.
    for (;;) {
      // The 20 seconds apply to each line, not to the whole search.
      auto line = child.read_line(20s);
      if (!line) return std::nullopt;
      if (line->rfind(tag, 0) == 0) return line->substr(tag.size());
      if (line->rfind("enrol:", 0) == 0) {
        ADD_FAILURE() << *line;
        return std::nullopt;
      }
    }
  }
  // Spawned rather than awaited, so that the test can read the child's output and steer it while
  // the initiating side runs.
  rt::TaskHandle<EnrollOutcome<EnrolledDevice>> start_initiate(const proto::PairingCode& code) {
    EnrollTransport t;
    t.options = vantrel::testing::loopback_options();
    t.options.connect_timeout = 5s;
    t.options.handshake_timeout = 5s;
    return runtime_.handle().spawn(
        "initiate",
        enroll_initiate(crypto::EnrollingAccount{root_, "alice", list_, a1_, proto::PeerEndpoint{},
                                                 "", std::nullopt},
                        code, std::nullopt, kE2eNow, std::move(t)));
  }

  // Takes milliseconds, hence the factor 1000. Declared before runtime_, which is built with it.
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(kE2eNow * 1000);
  rt::Runtime runtime_{rt::workers(2).with_time(time_)};
  crypto::IdentityKey root_ = crypto::generate_identity_key().value();
  proto::Digest32 fp_ = crypto::user_fp_digest(root_.public_key(), "alice");
  crypto::DeviceKeySet a1_ = crypto::generate_device_key_set(kE2eNow).value();
  // The initialiser reads a1_, root_ and fp_, so it must stay below them. The account starts with
  // one device, at version 4.
  proto::DeviceList list_ = [this] {
    auto entry =
        offer_device_entry(a1_, proto::DeviceKind::Desktop, proto::Platform::Linux, kE2eNow)
            .value();
    return crypto::sign_device_list(root_, fp_, 4, kE2eNow,
                                    proto::DeviceEntries::from({entry}).value())
        .value();
  }();
};

TEST_F(EnrolmentE2e, JoinsOverQuicAfterAKilledAttempt) {
  // The child gets here with the fixture built as well, but plays only its role and returns before
  // it could start a child of its own.
  if (std::getenv(kJoiningRole) != nullptr) {
    joining_device_role();
    return;
  }
  const proto::DeviceList held = list_;

  // The first joining device dies between the grant and its Confirm: A1 times out.
  {
    vantrel::testing::ChildProcess child;
    auto code = start_joining(child);
    ASSERT_TRUE(code);
    auto run = start_initiate(*code);
    // The child prints this after it has opened the grant and before it reads its input, so the
    // kill below falls before any Confirm.
    ASSERT_TRUE(read_tagged(child, "enrol:opened "));
    child.kill();
    // A1's wait for the Confirm runs on its runtime's clock.
    ASSERT_TRUE(vantrel::testing::eventually([&] {
      if (run.is_finished()) return true;
      // Many small steps instead of one jump, because the wait may not have begun when the clock
      // first moves.
      time_->advance(1s);
      return false;
    }));
    auto out = run.join_blocking();
    // Two layers: out says whether the task could be joined, *out whether the enrolment succeeded.
    // The timeout is expected in the inner one.
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().code, EnrollError::kTimedOut);
  }
  EXPECT_EQ(list_, held);  // nothing for the account to install

  // A new join with a new code succeeds.
  vantrel::testing::ChildProcess child;
  auto code = start_joining(child);
  ASSERT_TRUE(code);
  // The manual clock is not advanced in this half, so A1's wait for the Confirm cannot run out
  // however slowly the child answers.
  auto run = start_initiate(*code);
  auto received = read_tagged(child, "enrol:opened ");
  ASSERT_TRUE(received);
  // The child blocks on its input until this line arrives, so the join below depends on it.
  ASSERT_TRUE(child.write_line("confirm"));
  auto out = run.join_blocking();
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << int((*out).error().code);
  EXPECT_EQ(read_tagged(child, "enrol:finished "), "0");

  const EnrolledDevice& device = **out;
  // Version 4 was held, so the new list is version 5, with A1 and the joining device in it.
  EXPECT_EQ(device.device_list.version, held.version + 1);
  EXPECT_EQ(device.device_list.devices.size(), 2u);
  EXPECT_TRUE(
      crypto::verify_device_list(device.device_list, root_.public_key(), fp_, held.version));
  // The joining device took the very list A1 signed.
  EXPECT_EQ(*received, hex_of(crypto::signed_record_digest(device.device_list)));
  // Ties the enrolled device to the one whose code was read, and the next check expects its entry
  // at the end of the list.
  EXPECT_EQ(device.entry.device_id, code->device_id);
  EXPECT_EQ(device.device_list.devices.items().back(), device.entry);
  // The key is taken from the list entry, so the check below shows that the bundle was signed by
  // the very identity that was listed, for this account's digest.
  auto key = crypto::hybrid_public_key_from_bytes(proto::ByteView(device.entry.identity_key.bytes));
  ASSERT_TRUE(key);
  EXPECT_TRUE(crypto::verify_prekey_bundle(device.prekeys, *key, fp_));
  EXPECT_EQ(device.prekeys.device_id, code->device_id);
  child.stop();
}

}  // namespace
}  // namespace vantrel::mail
