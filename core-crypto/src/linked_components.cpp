/*
 * Returns a fixed table of the cryptographic libraries and data in use, asking libsodium, OpenSSL
 * and BLAKE3 for their versions at run time.
 */
#include "vantrel/crypto/linked_components.hpp"

#include <blake3.h>
#include <openssl/crypto.h>
#include <sodium.h>

#ifndef VANTREL_ARGON2_VERSION
// The libargon2 version comes from the build; without that definition the table shows "unknown".
#define VANTREL_ARGON2_VERSION "unknown"
#endif

namespace vantrel::crypto {

std::vector<config::Component> crypto_linked_components() {
  return {
      {"libsodium", sodium_version_string(),
       "X25519 and Ed25519, AEAD, hashes, randomness and Argon2id", "ISC"},
      {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING), "Key derivation and P-256",
       "Apache-2.0"},
      {"BLAKE3", blake3_version(), "Hashing", "CC0-1.0 OR Apache-2.0"},
      {"libargon2", VANTREL_ARGON2_VERSION, "Argon2id with other salt lengths and lanes",
       "CC0-1.0 OR Apache-2.0"},
      {"python-mnemonic word list", "BIP-39 English", "Recovery phrase words", "MIT"},
  };
}

}  // namespace vantrel::crypto
