#pragma once
// An Ed25519 signing key in minisign's forms, for tests and fuzz seeds: the public key file and
// signature files as the standard base64 of their texts, which is how a deployment and an update
// manifest carry them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::testing {

class MinisignKey {
 public:
  // A key made from fresh randomness.
  MinisignKey();
  // The key of a fixed seed and key id: the same on every run (Ed25519 signs deterministically),
  // for seed corpora that are compared with committed files.
  MinisignKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& id);
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  std::string public_key_base64() const;
  // The signature file of `bytes` under `trusted_comment`: the algorithm "ED" signs the
  // BLAKE2b-512 of the bytes, the legacy "Ed" the bytes themselves.
  std::string sign_base64(proto::ByteView bytes, std::string_view trusted_comment,
                          bool prehashed = true) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace vantrel::testing
