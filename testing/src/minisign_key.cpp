/*
 * Makes minisign public keys and signatures for tests, from a random or a given seed and key id.
 * Both outputs are built as the text of a minisign file and then base64-encoded as a whole, so
 * their inner lines are encoded twice. The id goes into the key and into each signature, which
 * lets a verifier match the two.
 */
#include "vantrel/testing/minisign_key.hpp"

#include <cstdio>
#include <span>
#include <stdexcept>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/blake2b.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::testing {
namespace {

std::string base64_of(std::string_view text) {
  return proto::base64_encode(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes 01 02 03 give "030201".
std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  // minisign writes the key id with its last byte first.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", *it);
    out += buf;
  }
  return out;
}

}  // namespace

struct MinisignKey::Keys {
  crypto::Ed25519KeyPair pair;
  std::array<std::uint8_t, 8> id{};
};

MinisignKey::MinisignKey() : keys_(std::make_unique<Keys>()) {
  crypto::SecretArray<32> seed;
  if (!crypto::random_fill(seed.writable()) || !crypto::random_fill(keys_->id))
    throw std::runtime_error("no randomness for the update signing key");
  keys_->pair = crypto::ed25519_keypair_from_seed(seed);
}

MinisignKey::MinisignKey(const std::array<std::uint8_t, 32>& seed,
                         const std::array<std::uint8_t, 8>& id)
    : keys_(std::make_unique<Keys>()) {
  keys_->pair = crypto::ed25519_keypair_from_seed(seed);
  keys_->id = id;
}

MinisignKey::~MinisignKey() = default;

std::string MinisignKey::public_key_base64() const {
  // 2 bytes of algorithm tag, 8 of id and 32 of key make 42 bytes before encoding.
  proto::Bytes line = {'E', 'd'};
  line.insert(line.end(), keys_->id.begin(), keys_->id.end());
  line.insert(line.end(), keys_->pair.public_key.begin(), keys_->pair.public_key.end());
  const std::string file = "untrusted comment: minisign public key " + hex_upper(keys_->id) + "\n" +
                           proto::base64_encode(line) + "\n";
  return base64_of(file);
}

std::string MinisignKey::sign_base64(proto::ByteView bytes, std::string_view trusted_comment,
                                     bool prehashed) const {
  crypto::Ed25519Signature sig{};
  if (prehashed) {
    // The signature then covers the 64-byte hash instead of the content, and the tag 'D' below
    // tells the verifier to hash first. Tag and signed input must change together.
    const auto hash = crypto::blake2b_512(bytes);
    sig = crypto::ed25519_sign(keys_->pair.secret, hash);
  } else {
    sig = crypto::ed25519_sign(keys_->pair.secret, bytes);
  }
  proto::Bytes line = {'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
  line.insert(line.end(), keys_->id.begin(), keys_->id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the first one followed by the trusted comment, so changing the
  // comment or moving it to another signature makes verification fail.
  proto::Bytes global(sig.begin(), sig.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global_sig = crypto::ed25519_sign(keys_->pair.secret, global);
  const std::string file =
      "untrusted comment: signature from minisign secret key\n" + proto::base64_encode(line) +
      "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
      proto::base64_encode(proto::ByteView(global_sig.data(), global_sig.size())) + "\n";
  return base64_of(file);
}

}  // namespace vantrel::testing
