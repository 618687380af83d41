#pragma once
// A test scope that runs on one Keccak path and goes back to the one in use before.

#include <gtest/gtest.h>

#include "vantrel/crypto/primitives/keccak_paths.hpp"

namespace vantrel::crypto {

class PathScope {
 public:
  explicit PathScope(KeccakPath path) : saved_(keccak_path()) {
    EXPECT_TRUE(use_keccak_path(path));
  }
  ~PathScope() { use_keccak_path(saved_); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  KeccakPath saved_;
};

}  // namespace vantrel::crypto
