#pragma once
// Reading JSON test-vector files (Wycheproof and the like).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/testing/hex.hpp"

namespace vantrel::testing {

inline nlohmann::json load_json(const std::filesystem::path& p) {
  std::ifstream f(p);
  return nlohmann::json::parse(f);
}

// The bytes of a hex field; empty when the field is absent or null.
inline std::vector<std::uint8_t> hex_field(const nlohmann::json& object, const char* name) {
  if (!object.contains(name) || object[name].is_null()) return {};
  return from_hex(object[name].get<std::string>());
}

}  // namespace vantrel::testing
