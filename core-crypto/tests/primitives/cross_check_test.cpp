// BLAKE3 against the independent b3sum program, on inputs that cross the chunk and tree
// boundaries, in hash, keyed, derive-key and extended-output modes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::to_hex;

// Returns what the command prints, without trailing newlines and spaces so that it compares equal
// to to_hex. If the pipe cannot be opened the result is empty, and the exit status is not looked
// at: a failed command shows up as a digest mismatch.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class B3sumCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program fails the test in CI but only skips it elsewhere. Both macros return from
    // SetUp, so no directory is made then.
    if (std::system("b3sum --version >/dev/null 2>&1") != 0) {
      if (::vantrel::testing::in_ci()) FAIL() << "b3sum is missing (Debian package b3sum)";
      GTEST_SKIP() << "b3sum is missing (Debian package b3sum)";
    }
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-b3sum-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns the path quoted for the shell. The stream closes on return, so the bytes are on file
  // before b3sum starts; a repeated name replaces the old content.
  std::string write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const auto p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return "'" + p.string() + "'";
  }
  std::filesystem::path dir_;
};

TEST_F(B3sumCrossCheck, HashKeyedDeriveAndExtendedOutput) {
  const std::string context = "vantrel/v1/cross-check";
  Key32 key = *random_key32();
  const std::string key_file = write("key", key.view());
  // A BLAKE3 chunk is 1024 bytes: 1025 needs a second chunk, and 65537 is 64 full chunks and one
  // byte.
  for (std::size_t len : {0u, 1u, 1023u, 1024u, 1025u, 4096u, 65537u, 1u << 20}) {
    SCOPED_TRACE("length " + std::to_string(len));
    std::vector<std::uint8_t> data(len);
    ASSERT_TRUE(random_fill(data));
    const std::string file = write("data", data);
    EXPECT_EQ(run("b3sum --no-names " + file), to_hex(blake3_hash(data)));
    EXPECT_EQ(run("b3sum --no-names --derive-key '" + context + "' " + file),
              to_hex(blake3_derive_key(context, data).view()));
    // b3sum reads the raw key from standard input, so the data has to be given as a file.
    EXPECT_EQ(run("b3sum --no-names --keyed " + file + " < " + key_file),
              to_hex(blake3_keyed_hash(key, data)));
    std::vector<std::uint8_t> xof(200);
    blake3_hash_xof(data, xof);
    EXPECT_EQ(run("b3sum --no-names -l 200 " + file), to_hex(xof));
  }
}

}  // namespace
}  // namespace vantrel::crypto
