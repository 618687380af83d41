// Addresses, cards and device lists: the text reader and the registration check, the card and
// device-list readers beside a plain copy of the same bytes, the user digest beside BLAKE3 of
// the same input, and device-list verification beside the one hybrid verification it contains.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace {

using namespace vantrel;

// The text has two spaces before it, one after it and letters in both cases, so the time includes
// what the reader does about them.
void BM_ParseUserAddress(benchmark::State& state) {
  const std::string text = "  Alice_Wonder.7K2M-9QPR-X4TD ";
  for (auto _ : state) benchmark::DoNotOptimize(proto::parse_user_address(text));
}
BENCHMARK(BM_ParseUserAddress);

void BM_CheckHandleRegistration(benchmark::State& state) {
  const std::string text = "Alice_Wonder";
  for (auto _ : state) benchmark::DoNotOptimize(proto::check_handle_registration(text));
}
BENCHMARK(BM_CheckHandleRegistration);

// Each bounded value is unwrapped directly, so a changed sample must still fit its type: the name
// uses 12 of 64 characters. The avatar and the two bindings make up 16,384 + 2 * 600 = 17,584
// bytes, most of the encoded card. Key and signature are plain fill bytes, which is enough for
// decoding but would not pass a signature check.
proto::ContactCard sample_card() {
  proto::ContactCard c;
  c.address = *proto::AddressText::copy("alice.7k2m-9qpr-x4td");
  c.identity_key.bytes.fill(0x11);
  c.display_name = *proto::BoundedString<64>::copy("Alice Wonder");
  c.avatar = *proto::BoundedBytes<proto::kAvatarMaxLen>::from(proto::Bytes(16384, 0x22));
  std::vector<proto::CardBinding> b(2, *proto::CardBinding::from(proto::Bytes(600, 0x33)));
  c.bindings = *proto::CardBindings::from(std::move(b));
  c.signature.bytes.fill(0x44);
  return c;
}

void BM_DecodeContactCard(benchmark::State& state) {
  const auto bytes = *proto::encode_versioned(sample_card());
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_versioned<proto::ContactCard>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeContactCard);

// Copies exactly the bytes that the decoder above reads, which gives a lower bound to hold the
// decoding against. The target is allocated once, outside the loop.
void BM_CopyContactCardBytes(benchmark::State& state) {
  const auto bytes = *proto::encode_versioned(sample_card());
  std::vector<std::uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read. Without it, repeated copies of the same
    // data could be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyContactCardBytes);

// The members depend on their order: fp is computed from root, so root must be declared first. The
// list is signed last, in the constructor body, when both exist.
struct ListFixture {
  crypto::IdentityKey root = testing::fixed_identity(1);
  crypto::Digest32 fp = crypto::user_fp_digest(root.public_key(), "alice");
  proto::DeviceList list;
  ListFixture() {
    std::vector<proto::DeviceListEntry> entries;
    // The device keys use seeds 10 to 25, apart from seed 1 of the root key. The sum is an int,
    // hence the cast back to a byte.
    for (std::uint8_t i = 0; i < 16; ++i) {
      entries.push_back(crypto::device_list_entry(
          testing::fixed_identity(static_cast<std::uint8_t>(10 + i)).public_key(), {},
          proto::DeviceKind::Desktop, proto::Platform::Linux, 1, std::nullopt));
    }
    list =
        *crypto::sign_device_list(root, fp, 1, 1, *proto::DeviceEntries::from(std::move(entries)));
  }
};

void BM_DecodeDeviceList16(benchmark::State& state) {
  // Static because the library may call this function several times while it looks for a fitting
  // iteration count; key making and signing then happen only once.
  static const ListFixture f;
  const auto bytes = *proto::encode_versioned(f.list);
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_versioned<proto::DeviceList>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeDeviceList16);

void BM_UserFpDigest(benchmark::State& state) {
  proto::HybridPublicKey key;
  key.bytes.fill(0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::user_fp_digest(key, "alice"));
}
BENCHMARK(BM_UserFpDigest);

void BM_Blake3OfSameInput(benchmark::State& state) {
  // The 5 extra bytes match the length of "alice". BLAKE3's work depends on the length and not on
  // the byte values, so one fill byte will do for the whole input.
  std::vector<std::uint8_t> input(1984 + 5, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3_hash(input));
}
BENCHMARK(BM_Blake3OfSameInput);

void BM_VerifyDeviceList16(benchmark::State& state) {
  static const ListFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::verify_device_list(f.list, f.root.public_key(), f.fp, std::nullopt));
  }
}
BENCHMARK(BM_VerifyDeviceList16);

void BM_VerifyHybridSignatureAlone(benchmark::State& state) {
  static const ListFixture f;
  // The signed bytes are prepared before the loop, so only the signature check is timed. What
  // BM_VerifyDeviceList16 takes beyond this is the work around the signature.
  const auto message = *proto::device_list_signing_bytes(f.list);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::verify_hybrid_signature(f.root.public_key(), message, f.list.signature));
  }
}
BENCHMARK(BM_VerifyHybridSignatureAlone);

}  // namespace

BENCHMARK_MAIN();
