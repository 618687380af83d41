#pragma once
// The libraries core-crypto links, for the about panel: versions as the libraries report them at
// run time (libsodium, OpenSSL, BLAKE3) or as the build found them (libargon2, which has no
// version function; the BIP-39 word list).

#include <vector>

#include "vantrel/proto/desktop/about_info.hpp"

namespace vantrel::crypto {

std::vector<config::Component> crypto_linked_components();

}  // namespace vantrel::crypto
