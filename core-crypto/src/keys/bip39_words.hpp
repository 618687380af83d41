#pragma once
// The BIP-39 English word list, generated at build time from python3-mnemonic's english.txt
// (its SHA-256 checked by CMake).

#include <array>
#include <string_view>

namespace vantrel::crypto::detail {

extern const std::array<std::string_view, 2048> kBip39English;

}  // namespace vantrel::crypto::detail
