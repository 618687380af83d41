// The archive node double in a process of its own, for the tests that kill the node (SIGKILL) and
// start it again on the same port with the same keys.
//
//   vantrel-archive-node-host <organisation id, 64 hex digits> <port> [silent]
//
// Port 0 binds a free one. With "silent" the first copy is recorded and never answered (the
// test kills the node while the sender waits for its answer); every other copy gets a signed
// Ack. Output, one line each: "ready <port> <card text>" once the node accepts connections, then
// "copy <seq> <signature 0|1> <opened 0|1> <ack|silent>" for each copy read in full, before it
// is answered. The end of the input, or "quit", stops the node and the process.

#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "vantrel/proto/org/archive.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/hex.hpp"

namespace {

using namespace vantrel;
using vantrel::testing::ArchiveNodeAnswer;
using vantrel::testing::ArchiveNodeDouble;

std::mutex out_mutex;
void say(const std::string& line) {
  const std::lock_guard lock(out_mutex);
  std::cout << line << '\n' << std::flush;
}

int fail(const std::string& why) {
  std::cerr << "vantrel-archive-node-host: " << why << '\n';
  return 2;
}

rt::awaitable<int> host(ArchiveNodeDouble::Options options, bool silent) {
  auto node = co_await ArchiveNodeDouble::start(std::move(options));
  if (silent) node->script(ArchiveNodeAnswer::Silent);
  auto text = proto::encode_archive_node_text(node->card());
  if (!text) co_return fail("card text");
  const net::PeerAddr own = net::endpoint_own_addr(node->endpoint());
  const std::uint16_t bound = own.direct.empty() ? 0 : own.direct.back().port();
  say("ready " + std::to_string(bound) + " " + *text);

  auto done = std::make_shared<rt::Notify>();
  std::thread reader([done] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
    }
    done->notify_one();
  });
  co_await done->notified();
  reader.join();
  co_await node->stop();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    return fail("usage: vantrel-archive-node-host <organisation id> <port> [silent]");
  }
  const auto org = vantrel::testing::from_hex(argv[1]);
  if (org.size() != 32) return fail("organisation id");
  ArchiveNodeDouble::Options options;
  std::copy(org.begin(), org.end(), options.org_id.begin());
  options.port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  options.on_copy = [](const vantrel::testing::ArchiveNodeCopy& copy, ArchiveNodeAnswer answer) {
    say("copy " + std::to_string(copy.header.seq) + " " + (copy.signature_ok ? "1" : "0") + " " +
        (copy.message ? "1" : "0") + " " +
        (answer == ArchiveNodeAnswer::Silent ? "silent" : "ack"));
  };
  const bool silent = argc == 4 && std::string(argv[3]) == "silent";
  rt::Runtime runtime{rt::workers(2)};
  return rt::block_on(runtime.handle(), host(std::move(options), silent));
}
