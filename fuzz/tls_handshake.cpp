// Handshake messages from a peer, in both roles: the first byte picks the role and how the rest
// is cut into receives, so messages split or join at any point. Nothing may crash, and a
// failure leaves the handshake refusing further input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/tls/handshake.hpp"

using namespace vantrel::net::quic::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const std::array<std::uint8_t, 32> kSeed{7};
  static const auto profile = product_profile(kSeed, {"vantrel/1"});
  const bool server = data[0] & 1;
  const std::size_t step = 1 + (data[1] % 64) * 17;
  auto hs = server ? Handshake::server(profile, {1, 2}) : Handshake::client(profile, {1, 2});
  if (!hs->start()) return 0;
  (void)hs->take_events();
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  // The client's ServerHello arrives at Initial, everything after it at Handshake.
  Level level = Level::Initial;
  while (!rest.empty()) {
    const auto n = std::min(step, rest.size());
    auto r = hs->receive(level, rest.first(n));
    rest = rest.subspan(n);
    if (!r) {
      if (hs->receive(level, rest).has_value() && !rest.empty()) __builtin_trap();
      break;
    }
    for (auto& e : hs->take_events())
      if (e.kind == Event::Kind::RxSecret) level = e.level;
  }
  return 0;
}
