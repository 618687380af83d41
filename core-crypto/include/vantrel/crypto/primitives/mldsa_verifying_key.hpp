#pragma once
// An ML-DSA-65 public key expanded once, for checking many signatures of one key.

#include <cstdint>
#include <memory>
#include <span>

#include "vantrel/crypto/primitives/mldsa.hpp"

namespace vantrel::crypto::mldsa65 {

// The matrix A and tr = H(pk, 64) computed once (about 30 KiB on the heap): `verify` answers as
// the free `verify` of mldsa.hpp with the same key and does not expand A or hash the key again.
class ExpandedVerifyingKey {
 public:
  explicit ExpandedVerifyingKey(PublicKey pk);
  ExpandedVerifyingKey(const ExpandedVerifyingKey&) = delete;
  ExpandedVerifyingKey& operator=(const ExpandedVerifyingKey&) = delete;
  ~ExpandedVerifyingKey();
  // Whether this is the expansion of `pk` (its bytes compared).
  bool expands(PublicKey pk) const noexcept;
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
              std::span<const std::uint8_t> signature) const noexcept;
  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace vantrel::crypto::mldsa65
