// Key packets of a message envelope opened against one fixed session (a responder that has opened
// the second message of its peer's first chain, so it holds a receiving chain and a skipped key).
// The first input byte picks the packet: any bytes as they are, or the rest of the input XORed
// over the encoding of a genuine message (the skipped one, the next one of the chain, or the first
// of the peer's next chain with a KEM step), so that mutations reach every step of opening. The
// opener never crashes, and a message it refuses leaves the session exactly as it was.
#include <algorithm>
#include <cstdlib>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace {

using namespace vantrel;

struct Fixture {
  testing::Party own;
  crypto::RatchetSession session;
  std::vector<std::uint8_t> stored;
  std::vector<proto::Bytes> genuine;  // encoded key packets
};

proto::Bytes packet_bytes(const proto::RatchetMessage& m) {
  return proto::encode(proto::ratchet_message_to_key_packet(m).value()).value();
}

Fixture make_fixture() {
  crypto::DeterministicRandomSource source(0xF0);
  crypto::ScopedRandomSource scoped(source);
  const testing::Party alice = testing::Party::make("alice");
  testing::Party bob = testing::Party::make("bob");
  testing::SessionPair p = testing::agree(alice, bob);
  const auto seal = [](crypto::RatchetSession& s) {
    return crypto::ratchet_encrypt(s, testing::text("genuine"), testing::kT0).value();
  };
  const proto::RatchetMessage first = seal(p.a);
  if (!crypto::ratchet_decrypt(p.b, seal(p.a), bob.lookup())) std::abort();
  const proto::RatchetMessage third = seal(p.a);
  // Alice's next chain, seen from a copy of Bob's session that replied.
  crypto::RatchetSession replied = p.b;
  if (!crypto::ratchet_decrypt(p.a, seal(replied), alice.lookup())) std::abort();
  p.a.messages_since_kem_step = 50;
  const proto::RatchetMessage next_chain = seal(p.a);
  std::vector<std::uint8_t> stored = testing::stored(p.b);
  return Fixture{std::move(bob),
                 std::move(p.b),
                 std::move(stored),
                 {packet_bytes(first), packet_bytes(third), packet_bytes(next_chain)}};
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  if (size == 0) return 0;
  proto::Bytes input(data + 1, data + size);
  if (const std::size_t pick = data[0] % (f.genuine.size() + 1); pick > 0) {
    proto::Bytes patched = f.genuine[pick - 1];
    if (input.size() > patched.size()) patched.resize(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) patched[i] ^= input[i];
    input = std::move(patched);
  }
  auto packet = proto::decode_canonical<proto::KeyPacket>(input);
  if (!packet) return 0;
  const proto::RatchetMessage message = proto::ratchet_message_from_wire(*packet);
  crypto::DeterministicRandomSource source(0x0F);
  crypto::ScopedRandomSource scoped(source);
  crypto::RatchetSession session = f.session;
  if (!crypto::ratchet_decrypt(session, message, f.own.lookup()) &&
      testing::stored(session) != f.stored) {
    std::abort();
  }
  return 0;
}
