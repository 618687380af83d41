#pragma once
// Why a ratchet session with a peer device could not be had for sealing.

#include <cstdint>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/store/store_error.hpp"

namespace vantrel::mail {

struct SessionStartError {
  enum class Kind : std::uint8_t { Store = 0, NoPreKeys = 1, Crypto = 2 };
  Kind kind = Kind::NoPreKeys;
  store::StoreError store;                                // Store
  crypto::CryptoError crypto = crypto::CryptoError::Rng;  // Crypto
  friend bool operator==(const SessionStartError&, const SessionStartError&) = default;
};

}  // namespace vantrel::mail
