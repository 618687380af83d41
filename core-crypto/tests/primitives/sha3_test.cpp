/*
 * Checks SHA3-256, SHA3-512, SHAKE128 and SHAKE256 in three ways: against stored answer files,
 * one-shot calls against incremental ones, and against Python's hashlib. The answer-file and
 * hashlib tests go through run(), which takes an Fn value and returns a vector, so fixed-length
 * digests and extendable output share one comparison. Those two tests repeat their cases under a
 * PathScope for each entry of keccak_paths_available(), while the incremental test rotates through
 * the paths by trial number.
 */
#include "vantrel/crypto/primitives/sha3.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "primitives/keccak_path_scope.hpp"
#include "vantrel/crypto/primitives/keccak_paths.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::from_hex;
using ::vantrel::testing::to_hex;

struct KatCase {
  std::vector<std::uint8_t> msg;
  std::vector<std::uint8_t> out;
};

// Reads a Keccak-team KAT file: records of "Len = bits", "Msg = hex", and "MD = hex" or
// "Squeezed = hex". Len 0 carries a placeholder message "00".
std::vector<KatCase> read_kat(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::vector<KatCase> cases;
  std::string line;
  // Carried over from the Len line to the Msg line that follows it, so Len has to come first in a
  // record.
  std::size_t len_bits = 0;
  KatCase cur;
  while (std::getline(f, line)) {
    // getline strips only the newline, so a file with CRLF endings would otherwise pass a trailing
    // carriage return on with the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Returns what follows the key when the line starts with it: "Len = 16" gives "16". Passing 0
    // to rfind allows a match at the start only, so comments and blank lines fall through every
    // branch.
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      return line.substr(key.size());
    };
    if (auto v = value("Len = ")) {
      len_bits = std::stoul(*v);
    } else if (auto m = value("Msg = ")) {
      // Decoding the placeholder would give a one-byte message instead of the empty one.
      cur.msg = len_bits == 0 ? std::vector<std::uint8_t>{} : from_hex(*m);
    } else if (auto d = value("MD = ")) {
      cur.out = from_hex(*d);
      // The output line closes a record, so the case is stored here and not at the next Len.
      cases.push_back(cur);
    } else if (auto q = value("Squeezed = ")) {
      cur.out = from_hex(*q);
      cases.push_back(cur);
    }
  }
  return cases;
}

// The numeric values index the names array in MatchesPythonHashlib, so both lists must keep the
// same order.
enum class Fn { Sha3_256, Sha3_512, Shake128, Shake256 };

// out_len sets the length for the SHAKE functions only. For SHA-3, assign replaces the buffer, so
// the result has the digest's own length whatever was asked for.
std::vector<std::uint8_t> run(Fn fn, std::span<const std::uint8_t> msg, std::size_t out_len) {
  std::vector<std::uint8_t> out(out_len);
  switch (fn) {
    case Fn::Sha3_256: {
      auto d = sha3_256(msg);
      out.assign(d.begin(), d.end());
      break;
    }
    case Fn::Sha3_512: {
      auto d = sha3_512(msg);
      out.assign(d.begin(), d.end());
      break;
    }
    case Fn::Shake128:
      shake128(msg, out);
      break;
    case Fn::Shake256:
      shake256(msg, out);
      break;
  }
  return out;
}

struct KatFile {
  const char* file;
  Fn fn;
};

class Sha3Kat : public ::testing::TestWithParam<KatFile> {};

// On every Keccak path this processor runs.
TEST_P(Sha3Kat, MatchesKeccakTeamAnswers) {
  VANTREL_TESTDATA(path, std::string("sha3/") + GetParam().file);
  const auto cases = read_kat(path);
  // A file that could not be read gives no cases, and the loops below would then pass without
  // checking anything.
  ASSERT_EQ(cases.size(), 256u);
  for (KeccakPath p : keccak_paths_available()) {
    PathScope scope(p);
    for (const auto& c : cases) {
      EXPECT_EQ(to_hex(run(GetParam().fn, c.msg, c.out.size())), to_hex(c.out))
          << keccak_path_name(p) << ", message of " << c.msg.size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Sha3Kat,
                         ::testing::Values(KatFile{"ShortMsgKAT_SHA3-256_bytes.txt", Fn::Sha3_256},
                                           KatFile{"ShortMsgKAT_SHA3-512_bytes.txt", Fn::Sha3_512},
                                           KatFile{"ShortMsgKAT_SHAKE128_bytes.txt", Fn::Shake128},
                                           KatFile{"ShortMsgKAT_SHAKE256_bytes.txt",
                                                   Fn::Shake256}));

// Absorbing and squeezing in pieces of any size gives the bytes of the one-shot call, across
// block boundaries on both sides, on every Keccak path.
TEST(Sha3, IncrementalMatchesOneShot) {
  // The fixed seed repeats the same trials on each run, so a reported trial number can be
  // reproduced.
  std::mt19937 rng(7);
  const auto paths = keccak_paths_available();
  for (int trial = 0; trial < 200; ++trial) {
    PathScope scope(paths[static_cast<std::size_t>(trial) % paths.size()]);
    std::vector<std::uint8_t> msg(rng() % 700);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    // SHAKE128 works in 168-byte blocks, so up to 899 bytes of output crosses as many as five
    // block boundaries, and a message of up to 699 bytes crosses four.
    const std::size_t out_len = rng() % 900;
    std::vector<std::uint8_t> whole(out_len);
    shake128(msg, whole);

    Shake128 s;
    std::size_t off = 0;
    while (off < msg.size()) {
      // A draw of 0 makes an empty absorb; off then stays put and the loop draws again.
      const std::size_t take = std::min<std::size_t>(rng() % 200, msg.size() - off);
      s.absorb(std::span(msg).subspan(off, take));
      off += take;
    }
    std::vector<std::uint8_t> pieces(out_len);
    off = 0;
    while (off < out_len) {
      const std::size_t take = std::min<std::size_t>(rng() % 400, out_len - off);
      s.squeeze(std::span(pieces).subspan(off, take));
      off += take;
    }
    ASSERT_EQ(pieces, whole) << "trial " << trial;
  }
}

TEST(Sha3, AbsorbAfterSqueezeIsRefusedAndResetStartsOver) {
  const std::vector<std::uint8_t> msg = {1, 2, 3};
  std::array<std::uint8_t, 32> expected;
  shake256(msg, expected);

  Shake256 s;
  s.absorb(msg);
  std::array<std::uint8_t, 16> first;
  s.squeeze(first);
  // Refused: a debug build stops; a release build leaves the output stream as it was.
  EXPECT_DEBUG_DEATH(s.absorb(msg), "absorb after squeeze");
  // In a debug build the refused absorb runs in a child process, so s here is still 16 bytes into
  // its output. In either build this squeeze must continue with bytes 16 to 31.
  std::array<std::uint8_t, 16> second;
  s.squeeze(second);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), expected.begin() + 16));

  // Only reset leaves the squeezing state, after which the same message must give the full 32
  // bytes again.
  s.reset();
  s.absorb(msg);
  std::array<std::uint8_t, 32> again;
  s.squeeze(again);
  EXPECT_EQ(again, expected);
}

// Random messages and output lengths against Python's hashlib (OpenSSL underneath), an
// independent implementation. Output lengths reach several squeeze blocks.
TEST(Sha3, MatchesPythonHashlib) {
  VANTREL_PYTHON_WITH(python, "hashlib");
  struct Case {
    Fn fn;
    std::vector<std::uint8_t> msg;
    std::size_t out_len;
  };
  std::mt19937 rng(2024);
  std::vector<Case> cases;
  const Fn fns[] = {Fn::Sha3_256, Fn::Sha3_512, Fn::Shake128, Fn::Shake256};
  for (int i = 0; i < 200; ++i) {
    Case c{fns[i % 4], std::vector<std::uint8_t>(rng() % 1200), 0};
    for (auto& b : c.msg) b = static_cast<std::uint8_t>(rng());
    // Digest lengths are fixed at 32 and 64; SHAKE gets 1 to 1500 bytes, never 0.
    c.out_len = c.fn == Fn::Sha3_256 ? 32 : c.fn == Fn::Sha3_512 ? 64 : 1 + rng() % 1500;
    cases.push_back(std::move(c));
  }
  std::ostringstream input;
  const char* names[] = {"sha3_256", "sha3_512", "shake_128", "shake_256"};
  for (const auto& c : cases) {
    // An empty message is sent as "-", because split() would drop an empty field and leave two
    // values for three names.
    input << names[static_cast<int>(c.fn)] << ' ' << (c.msg.empty() ? "-" : to_hex(c.msg)) << ' '
          << c.out_len << '\n';
  }
  const auto result = ::vantrel::testing::run_python_script(
      python,
      "import hashlib,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  name,msg,n=line.split()\n"
      "  m=b'' if msg=='-' else bytes.fromhex(msg)\n"
      "  h=hashlib.new(name,m)\n"
      "  print(h.hexdigest(int(n)) if name.startswith('shake') else h.hexdigest())\n",
      input.str());
  ASSERT_EQ(result.status, 0);
  // The script prints one line per input line in order, so line i answers case i, and one Python
  // run serves all the Keccak paths.
  const auto expected = result.lines();
  ASSERT_EQ(expected.size(), cases.size());
  for (KeccakPath p : keccak_paths_available()) {
    PathScope scope(p);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(to_hex(run(cases[i].fn, cases[i].msg, cases[i].out_len)), expected[i])
          << keccak_path_name(p) << ", case " << i;
    }
  }
}

}  // namespace
}  // namespace vantrel::crypto
