/*
 * Converts a 32-byte root secret to a 24-word BIP-39 phrase and back, and derives the identity key
 * from that secret. Encoding appends SHA-256 checksum bits to the entropy and cuts the result into
 * 11-bit word indices; decoding reverses this and refuses a checksum mismatch. Typed text has to
 * be normalised before decoding, because the decoder accepts only exact list words with one space
 * between them. The phrase carries the root itself, so a restored root derives the same identity
 * key.
 */
#include "vantrel/crypto/keys/recovery_phrase.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "keys/bip39_words.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::crypto {
namespace {

using SecretUtf16 = std::vector<UChar, ZeroingAllocator<UChar>>;

constexpr std::size_t kPhraseWords = 24;

std::unexpected<CryptoError> invalid() noexcept {
  return std::unexpected(CryptoError::InvalidMnemonic);
}

// The index of a word in the sorted list, or -1.
int word_index(std::string_view word) noexcept {
  const auto& list = detail::kBip39English;
  // The binary search relies on the list being in byte order. It returns the first entry not below
  // the word, so the equality test is what rejects prefixes and unknown words.
  const auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it == list.end() || *it != word) return -1;
  return static_cast<int>(it - list.begin());
}

// Appends the full lower-case form of a UTF-16 word, as UTF-8, to `out`.
bool append_lower(const SecretUtf16& word, SecretBytes& out) noexcept {
  UErrorCode status = U_ZERO_ERROR;
  // Full lower-casing can lengthen a word (U+0130 becomes two code units); 3x is ample.
  SecretUtf16 lower(word.size() * 3 + 4);
  // The empty locale selects ICU's root rules, so the result does not depend on the system
  // language: under Turkish rules "I" would become a dotless i and miss the list.
  const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), word.data(),
                                 static_cast<int32_t>(word.size()), "", &status);
  if (U_FAILURE(status) || n < 0) return false;
  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  SecretBytes utf8(static_cast<std::size_t>(n) * 3 + 4);
  int32_t len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char*>(utf8.data()), static_cast<int32_t>(utf8.size()), &len,
              lower.data(), n, &status);
  if (U_FAILURE(status)) return false;
  out.insert(out.end(), utf8.begin(), utf8.begin() + len);
  return true;
}

// Splits at runs of Unicode White_Space, lower-cases each word fully and joins the words with
// single spaces. Returns the number of words, or -1 for text that is not UTF-8.
int normalise(std::string_view text, SecretBytes& out) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int words = 0;
  SecretUtf16 word;
  auto flush = [&]() -> bool {
    // An empty word is no error, so leading, trailing and repeated white space add neither a word
    // nor a separator.
    if (word.empty()) return true;
    if (words > 0) out.push_back(' ');
    ++words;
    const bool ok = append_lower(word, out);
    word.clear();
    return ok;
  };
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Advances i past the sequence it reads and makes c negative when that sequence is ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) return -1;
    if (u_isUWhiteSpace(c)) {
      if (!flush()) return -1;
      continue;
    }
    // Code points above U+FFFF take two units.
    UChar units[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, c);
    word.insert(word.end(), units, units + n);
  }
  if (!flush()) return -1;
  return words;
}

}  // namespace

std::span<const std::string_view> bip39_english_words() noexcept { return detail::kBip39English; }

CryptoResult<RecoveryPhrase> bip39_words_from_entropy(ByteView entropy) noexcept {
  const std::size_t bytes = entropy.size();
  // The accepted sizes are 16, 20, 24, 28 and 32 bytes, giving 12, 15, 18, 21 and 24 words. For 32
  // bytes: 256 + 8 checksum bits = 264 = 24 * 11.
  if (bytes < 16 || bytes > 32 || bytes % 4 != 0) return invalid();
  const std::size_t checksum_bits = bytes / 4;
  const std::size_t words = (bytes * 8 + checksum_bits) / 11;
  Digest32 digest = sha256(entropy);
  SecretBytes bits(entropy.begin(), entropy.end());
  // The checksum has at most 8 bits, so one digest byte is enough.
  bits.push_back(digest[0]);
  wipe(digest);
  SecretBytes text;
  text.reserve(words * 9);
  for (std::size_t w = 0; w < words; ++w) {
    unsigned index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      // Bits are taken from the most significant end: word 1 starts at bit 11, which is byte 1
      // shifted right by 4.
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    const std::string_view word = detail::kBip39English[index];
    if (w > 0) text.push_back(' ');
    text.insert(text.end(), word.begin(), word.end());
  }
  return RecoveryPhrase(std::move(text));
}

CryptoResult<SecretBytes> bip39_entropy_from_words(std::string_view words) noexcept {
  std::vector<unsigned, ZeroingAllocator<unsigned>> indices;
  std::size_t start = 0;
  // With <=, empty input or a trailing space still yields one empty word, which the lookup
  // refuses.
  while (start <= words.size()) {
    const std::size_t end = std::min(words.find(' ', start), words.size());
    const int index = word_index(words.substr(start, end - start));
    if (index < 0) return invalid();
    indices.push_back(static_cast<unsigned>(index));
    start = end + 1;
  }
  const std::size_t count = indices.size();
  if (count < 12 || count > 24 || count % 3 != 0) return invalid();
  const std::size_t total_bits = count * 11;
  // Each 33 bits hold 32 of entropy and one of checksum: 12 words make 132 bits, so 4 of checksum
  // and 16 bytes of entropy.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  SecretBytes bits((total_bits + 7) / 8, 0);
  for (std::size_t w = 0; w < count; ++w) {
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      if ((indices[w] >> (10 - b)) & 1u)
        bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  SecretBytes entropy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(entropy_bytes));
  Digest32 digest = sha256(entropy);
  // The checksum sits in the top bits of the byte after the entropy; 12 words compare the upper 4
  // bits, 24 the whole byte.
  const unsigned expected = digest[0] >> (8 - checksum_bits);
  const unsigned given = bits[entropy_bytes] >> (8 - checksum_bits);
  wipe(digest);
  if (expected != given) return invalid();
  return entropy;
}

CryptoResult<RootSecret> generate_root_secret() noexcept { return random_key32(); }

CryptoResult<IdentityKey> root_identity_key(const RootSecret& root) noexcept {
  const ByteView no_salt{};
  // The distinct labels give each algorithm its own seed from one root. Changing a label would
  // change the identity key that an existing phrase restores.
  auto ed = hkdf_sha256_32(no_salt, root.view(), proto::as_bytes("vantrel/v1/root/ed25519"));
  if (!ed) return std::unexpected(ed.error());
  auto mldsa = hkdf_sha256_32(no_salt, root.view(), proto::as_bytes("vantrel/v1/root/mldsa65"));
  if (!mldsa) return std::unexpected(mldsa.error());
  return identity_key_from_parts(ed->view(), mldsa->view());
}

CryptoResult<RecoveryPhrase> recovery_phrase_from_entropy(const RootSecret& root) noexcept {
  return bip39_words_from_entropy(root.view());
}

CryptoResult<RootSecret> recovery_phrase_to_entropy(std::string_view text) noexcept {
  SecretBytes normalised;
  normalised.reserve(text.size() + 8);
  // Also catches the -1 for malformed text, and refuses shorter phrases that the decoder itself
  // would take.
  if (normalise(text, normalised) != static_cast<int>(kPhraseWords)) return invalid();
  auto entropy = bip39_entropy_from_words(
      {reinterpret_cast<const char*>(normalised.data()), normalised.size()});
  if (!entropy || entropy->size() != RootSecret::size()) return invalid();
  return RootSecret(std::span<const std::uint8_t, 32>(entropy->data(), 32));
}

}  // namespace vantrel::crypto
