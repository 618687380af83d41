#pragma once
// The primitive layer of the cryptographic core, in one include: the error, secret containers,
// randomness, BLAKE3, SHA-2 and HMAC, HKDF, XChaCha20-Poly1305, X25519, Ed25519, comparison and
// password hashing. Every other module reaches the primitive libraries only through these.

#include "vantrel/crypto/aead.hpp"
#include "vantrel/crypto/blake3.hpp"
#include "vantrel/crypto/compare.hpp"
#include "vantrel/crypto/crypto_error.hpp"
#include "vantrel/crypto/ed25519.hpp"
#include "vantrel/crypto/hkdf.hpp"
#include "vantrel/crypto/password_key.hpp"
#include "vantrel/crypto/random.hpp"
#include "vantrel/crypto/secret.hpp"
#include "vantrel/crypto/sha2.hpp"
#include "vantrel/crypto/x25519.hpp"
