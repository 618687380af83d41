#pragma once
// The primitive layer of the cryptographic core, in one include: the error, secret containers,
// randomness, BLAKE3, SHA-2 and HMAC, HKDF, XChaCha20-Poly1305, X25519, Ed25519, comparison and
// password hashing. Every other module reaches the primitive libraries only through these.

#include "vantrel/crypto/base/compare.hpp"
#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
