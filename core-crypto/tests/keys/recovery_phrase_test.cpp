/*
 * Tests the conversion between entropy and BIP-39 English words in both directions, against the
 * official vectors and against Python's mnemonic module. Two layers are exercised: the bip39_
 * functions, which take several entropy lengths, and the recovery_phrase_ functions, which tie a
 * 32-byte RootSecret to 24 words. Other tests cover how untidy input is normalised, which phrases
 * are refused, and that one root secret leads to the same identity key each time.
 */
#include "vantrel/crypto/keys/recovery_phrase.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::from_hex;
using ::vantrel::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Repeats one byte 32 times, so a test gets a repeatable secret, and two different fills give
// secrets that differ in every byte.
RootSecret root_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return RootSecret(b);
}

std::string hex_of(const SecretBytes& b) { return to_hex(std::span(b.data(), b.size())); }

TEST(RecoveryPhrase, WordListIsTheEnglishList) {
  const auto words = bip39_english_words();
  // A word stands for 11 bits, hence 2^11 = 2048 entries; a word's position is its value, so order
  // matters as much as content.
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[3], "about");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

// The official English vectors: 12, 18 and 24 words, both directions.
TEST(RecoveryPhrase, OfficialVectors) {
  VANTREL_TESTDATA(path, "bip39/vectors_english.json");
  const auto doc = ::vantrel::testing::load_json(path);
  int checked = 0;
  for (const auto& v : doc["english"]) {
    const Bytes entropy = from_hex(v[0].get<std::string>());
    const std::string words = v[1].get<std::string>();
    auto phrase = bip39_words_from_entropy(entropy);
    ASSERT_TRUE(phrase);
    EXPECT_EQ(phrase->text(), words);
    auto back = bip39_entropy_from_words(words);
    ASSERT_TRUE(back) << words;
    EXPECT_EQ(hex_of(*back), to_hex(entropy));
    // Only 32-byte entropy gives 24 words, the one length the recovery phrase functions take;
    // shorter vectors stop at the bip39_ layer.
    if (entropy.size() == 32) {
      auto root = recovery_phrase_to_entropy(words);
      ASSERT_TRUE(root);
      EXPECT_EQ(to_hex(root->view()), to_hex(entropy));
    }
    ++checked;
  }
  // Without this count an empty "english" array would skip the loop and pass.
  EXPECT_EQ(checked, 24);
}

TEST(RecoveryPhrase, ZeroEntropyAndNormalisation) {
  auto phrase = recovery_phrase_from_entropy(root_of(0));
  ASSERT_TRUE(phrase);
  std::string expected;
  // 256 zero bits plus an 8-bit checksum make 24 groups of 11 bits. The first 23 are zero,
  // "abandon"; the last holds three zero bits and the first byte of the SHA-256 hash, 0x66, so it
  // is word 102, "art".
  for (int i = 0; i < 23; ++i) expected += "abandon ";
  expected += "art";
  EXPECT_EQ(phrase->text(), expected);

  const auto root = root_of(0xa7);
  auto words = recovery_phrase_from_entropy(root);
  ASSERT_TRUE(words);
  const std::string text(words->text());
  // Mixed case, tabs, line breaks, runs of spaces, white space around, a no-break space
  // (U+00A0) and an ideographic space (U+3000) between words, and the Kelvin sign (U+212A),
  // whose lower case is "k".
  std::string messy = " \t\n";
  std::istringstream in(text);
  int i = 0;
  for (std::string w; in >> w; ++i) {
    // Words at even positions go to upper case, so the Kelvin sign below can stand in for either a
    // "K" or a "k".
    if (i % 2 == 0) {
      for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string out;
    for (char c : w)
      out += (c == 'K' || c == 'k') && i % 3 == 0 ? "\xE2\x84\xAA" : std::string(1, c);
    messy += out;
    // The separator cycles through four kinds by position. Word 23 gets the ideographic space, so
    // the phrase also ends in non-ASCII white space.
    messy += i % 4 == 0 ? "  \t " : i % 4 == 1 ? "\r\n" : i % 4 == 2 ? "\xC2\xA0" : "\xE3\x80\x80";
  }
  messy += "\n ";
  auto back = recovery_phrase_to_entropy(messy);
  ASSERT_TRUE(back) << messy;
  EXPECT_TRUE(*back == root);
  auto plain = recovery_phrase_to_entropy(text);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain == root);
}

TEST(RecoveryPhrase, RefusedPhrases) {
  const auto text = std::string(recovery_phrase_from_entropy(root_of(0x3c))->text());
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_EQ(words.size(), 24u);
  auto join = [](const std::vector<std::string>& ws) {
    std::string s;
    for (const auto& w : ws) s += (s.empty() ? "" : " ") + w;
    return s;
  };
  auto drop_last = words;
  drop_last.pop_back();
  auto one_more = words;
  one_more.push_back("abandon");
  // The last word replaced by another list word: the checksum no longer matches.
  auto bad_checksum = words;
  // The choice makes sure the word really changes. Eight of the 2048 last words fit any given
  // first 23, so a different root fill could make the replacement valid by chance.
  bad_checksum.back() = bad_checksum.back() == "zoo" ? "abandon" : "zoo";
  auto unknown = words;
  unknown[5] = "qwerty";
  const std::string twelve =
      "abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon about";
  ASSERT_TRUE(bip39_entropy_from_words(twelve));  // a valid BIP-39 phrase, but not 24 words
  // All eight inputs must give the same error, whether the count, a word, the checksum or the
  // UTF-8 is wrong (0xff and 0xfe never occur in UTF-8).
  for (const std::string& bad :
       {join(drop_last), join(one_more), join(bad_checksum), join(unknown), twelve, std::string(),
        std::string(" \t "), std::string("\xff\xfe abandon")}) {
    EXPECT_EQ(recovery_phrase_to_entropy(bad).error(), CryptoError::InvalidMnemonic) << bad;
  }
  // BIP-39 entropy is 16 to 32 bytes in steps of 4: 15 is too short and no multiple of 4, while 36
  // is a multiple but too long.
  EXPECT_EQ(bip39_words_from_entropy(Bytes(15)).error(), CryptoError::InvalidMnemonic);
  EXPECT_EQ(bip39_words_from_entropy(Bytes(36)).error(), CryptoError::InvalidMnemonic);
}

TEST(RecoveryPhrase, RootIdentityIsDeterministic) {
  const auto root = root_of(9);
  auto a = root_identity_key(root);
  auto b = root_identity_key(root);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key().bytes, b->public_key().bytes);
  auto other = root_identity_key(root_of(10));
  ASSERT_TRUE(other);
  EXPECT_NE(a->public_key().bytes, other->public_key().bytes);

  auto fresh = generate_root_secret();
  ASSERT_TRUE(fresh);
  // Declared before the scope that refers to it, so it is destroyed after it. The successful call
  // above has to come before the scope takes effect.
  FailingRandomSource failing;
  ScopedRandomSource scope(failing);
  EXPECT_EQ(generate_root_secret().error(), CryptoError::Rng);
}

// Python's mnemonic module (python3-mnemonic), an independent implementation: random entropy
// of every length, words both ways.
TEST(RecoveryPhrase, MatchesPythonMnemonic) {
  VANTREL_PYTHON_WITH(python, "mnemonic");
  // A fixed seed gives the same entropies in every run, so a mismatch can be reproduced.
  std::mt19937 rng(39);
  std::vector<Bytes> entropies;
  std::string input;
  for (int i = 0; i < 100; ++i) {
    // Lengths run 16, 20, 24, 28, 32 and start again, 20 entropies of each.
    Bytes e(16 + 4 * (i % 5));
    for (auto& b : e) b = static_cast<std::uint8_t>(rng());
    // The hex line is written before the move below, which leaves e without a dependable value.
    input += to_hex(e) + "\n";
    entropies.push_back(std::move(e));
  }
  const auto result =
      ::vantrel::testing::run_python_script(python,
                                            "import sys\nfrom mnemonic import Mnemonic\n"
                                            "m = Mnemonic('english')\n"
                                            "for line in open(sys.argv[1]):\n"
                                            "  print(m.to_mnemonic(bytes.fromhex(line.strip())))\n",
                                            input);
  ASSERT_EQ(result.status, 0);
  const auto expected = result.lines();
  // One output line per input line; the loop indexes both lists by i and relies on equal sizes.
  ASSERT_EQ(expected.size(), entropies.size());
  for (std::size_t i = 0; i < entropies.size(); ++i) {
    auto phrase = bip39_words_from_entropy(entropies[i]);
    ASSERT_TRUE(phrase);
    EXPECT_EQ(phrase->text(), expected[i]);
    auto back = bip39_entropy_from_words(expected[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex_of(*back), to_hex(entropies[i]));
  }
}

}  // namespace
}  // namespace vantrel::crypto
