// Byte-exact results on public test vectors: Wycheproof (XChaCha20-Poly1305, X25519, HKDF,
// HMAC-SHA256), the BLAKE3 team's vectors and the Argon2id example of RFC 9106.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::from_hex;
using ::vantrel::testing::to_hex;
using Json = nlohmann::json;

// Parsing empty or malformed text throws, so a bad file fails the test instead of looking like one
// without cases.
Json load(const std::filesystem::path& p) {
  std::ifstream f(p);
  return Json::parse(f);
}

// at() throws when the field is missing, so an absent name cannot pass for an empty value.
std::vector<std::uint8_t> hexfield(const Json& t, const char* name) {
  return from_hex(t.at(name).get<std::string>());
}

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Every case of a Wycheproof file, with its group.
template <class F>
std::size_t for_each_case(const Json& doc, F&& f) {
  std::size_t n = 0;
  for (const auto& g : doc.at("testGroups")) {
    for (const auto& t : g.at("tests")) {
      // The trace lasts for one pass of the loop, so failures raised inside f carry the case
      // number.
      SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()));
      // A failed ASSERT inside f returns from f alone: the case is still counted and the following
      // ones still run.
      f(g, t);
      ++n;
    }
  }
  return n;
}

TEST(Wycheproof, XChaCha20Poly1305) {
  VANTREL_TESTDATA(path, "wycheproof/xchacha20_poly1305_test.json");
  const Json doc = load(path);
  std::size_t checked = 0;
  const std::size_t total = for_each_case(doc, [&](const Json&, const Json& t) {
    const auto key = hexfield(t, "key"), iv = hexfield(t, "iv"), aad = hexfield(t, "aad"),
               msg = hexfield(t, "msg"), ct = hexfield(t, "ct"), tag = hexfield(t, "tag");
    // Any result other than "valid" is treated as a case that must fail to open.
    const bool valid = t.at("result") == "valid";
    if (iv.size() != kAeadNonceSize || key.size() != kAeadKeySize) {
      // The interface takes a 24-byte nonce and a 32-byte key by type: such inputs cannot reach it.
      EXPECT_FALSE(valid);
      return;
    }
    ++checked;
    // A fixed-extent span requires exactly that many bytes, which the size test above has
    // established.
    const std::span<const std::uint8_t, 32> k(key.data(), 32);
    const std::span<const std::uint8_t, 24> n(iv.data(), 24);
    // The file keeps ciphertext and tag apart, while aead_open takes, and aead_seal returns, the
    // tag appended to the ciphertext.
    std::vector<std::uint8_t> sealed = ct;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto opened = aead_open(k, n, aad, sealed);
    if (valid) {
      auto s = aead_seal(k, n, aad, msg);
      ASSERT_TRUE(s);
      EXPECT_EQ(to_hex(*s), to_hex(sealed));
      ASSERT_TRUE(opened);
      EXPECT_EQ(to_hex(*opened), to_hex(msg));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), CryptoError::Decryption);
    }
  });
  EXPECT_EQ(total, doc.at("numberOfTests").get<std::size_t>());
  // Guards the size filter: if it turned away nearly everything, the total would still match.
  EXPECT_GT(checked, 300u);
}

TEST(Wycheproof, X25519) {
  VANTREL_TESTDATA(path, "wycheproof/x25519_test.json");
  const Json doc = load(path);
  std::size_t zero_results = 0;
  const std::size_t total = for_each_case(doc, [&](const Json&, const Json& t) {
    const auto pub = hexfield(t, "public"), priv = hexfield(t, "private"),
               shared = hexfield(t, "shared");
    ASSERT_EQ(pub.size(), 32u);
    ASSERT_EQ(priv.size(), 32u);
    auto r = x25519_agree(std::span<const std::uint8_t, 32>(priv.data(), 32),
                          std::span<const std::uint8_t, 32>(pub.data(), 32));
    // The expected secret decides the outcome here, not the file's result field. An all-zero
    // secret comes from a public key of low order and must be refused; every other case must
    // agree, whatever label it has.
    if (all_zero(shared)) {
      ++zero_results;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CryptoError::NonContributory);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(to_hex(r->view()), to_hex(shared));
    }
  });
  EXPECT_EQ(total, doc.at("numberOfTests").get<std::size_t>());
  // Shows that the refusal branch was really reached.
  EXPECT_GT(zero_results, 0u);
}

struct HkdfFile {
  const char* file;
  bool sha512;
};

class WycheproofHkdf : public ::testing::TestWithParam<HkdfFile> {};

TEST_P(WycheproofHkdf, MatchesAndRefusesOversizedOutput) {
  VANTREL_TESTDATA(path, std::string("wycheproof/") + GetParam().file);
  const bool sha512 = GetParam().sha512;
  const Json doc = load(path);
  std::size_t refused = 0;
  const std::size_t run = for_each_case(doc, [&](const Json&, const Json& t) {
    const auto ikm = hexfield(t, "ikm"), salt = hexfield(t, "salt"), info = hexfield(t, "info"),
               okm = hexfield(t, "okm");
    const std::size_t size = t.at("size").get<std::size_t>();
    // The filler makes it visible whether a refused call wrote to the output, which is checked
    // further down.
    std::vector<std::uint8_t> out(size, 0xEE);
    CryptoResult<void> r;
    if (sha512) {
      r = hkdf_sha512_expand(hkdf_sha512_extract(ByteView(salt), ikm), info, out);
    } else {
      r = hkdf_sha256_into(ByteView(salt), ikm, info, out);
      // The two halves give the same bytes as the one call.
      std::vector<std::uint8_t> halves(size, 0xEE);
      // Buffers are compared on refusal too: both calls must then leave the filler as it was.
      auto h = hkdf_sha256_expand(hkdf_sha256_extract(ByteView(salt), ikm), info, halves);
      EXPECT_EQ(h.has_value(), r.has_value());
      EXPECT_EQ(halves, out);
    }
    if (t.at("result") == "valid") {
      ASSERT_TRUE(r);
      EXPECT_EQ(to_hex(out), to_hex(okm));
    } else {
      // HKDF can give at most 255 hash lengths: 255 * 32 = 8160 bytes with SHA-256 and 255 * 64 =
      // 16320 with SHA-512. Each case not marked valid is expected to fail for asking more than
      // that.
      ++refused;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CryptoError::KdfOutputTooLong);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
  });
  EXPECT_EQ(run, doc.at("numberOfTests").get<std::size_t>());
  EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofHkdf,
                         ::testing::Values(HkdfFile{"hkdf_sha256_test.json", false},
                                           HkdfFile{"hkdf_sha512_test.json", true}));

TEST(Wycheproof, HmacSha256) {
  VANTREL_TESTDATA(path, "wycheproof/hmac_sha256_test.json");
  const Json doc = load(path);
  const std::size_t run = for_each_case(doc, [&](const Json& g, const Json& t) {
    const auto key = hexfield(t, "key"), msg = hexfield(t, "msg"), tag = hexfield(t, "tag");
    // tagSize is in bits and belongs to the group: 128 means that the first 16 bytes of the MAC
    // are compared.
    const std::size_t tag_bytes = g.at("tagSize").get<std::size_t>() / 8;
    // Has to come before first(), which must not be asked for more than the 32 bytes of the
    // digest.
    ASSERT_LE(tag_bytes, 32u);
    const Digest32 full = hmac_sha256(key, msg);
    const bool match = constant_time_eq(ByteView(full).first(tag_bytes), tag);
    // Equality of two booleans covers both directions: a valid tag must match and an invalid one
    // must not.
    EXPECT_EQ(match, t.at("result") == "valid");
    // Two bytes are the least that leave both parts non-empty.
    if (msg.size() > 1) {
      // The parts form over a split of the message gives the same tag.
      const ByteView m(msg);
      EXPECT_EQ(hmac_sha256_parts(key, {m.first(1), m.subspan(1)}), full);
    }
  });
  EXPECT_EQ(run, doc.at("numberOfTests").get<std::size_t>());
}

// Bytes count from 0 to 250 and start again, so byte 251 is 0. As 251 is prime, the pattern does
// not line up with BLAKE3's 64-byte blocks or 1024-byte chunks.
std::vector<std::uint8_t> blake3_input(std::size_t len) {
  std::vector<std::uint8_t> in(len);
  for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

TEST(Blake3Vectors, AllModesAndExtendedOutput) {
  VANTREL_TESTDATA(path, "blake3/test_vectors.json");
  const Json doc = load(path);
  const std::string key_text = doc.at("key");
  const std::string context = doc.at("context_string");
  // The key is 32 characters used as raw bytes, not hex. The copy below would run past the array
  // if the text were longer.
  ASSERT_EQ(key_text.size(), 32u);
  std::array<std::uint8_t, 32> key{};
  std::copy(key_text.begin(), key_text.end(), key.begin());
  std::size_t n = 0;
  for (const auto& c : doc.at("cases")) {
    const std::size_t len = c.at("input_len");
    SCOPED_TRACE("input_len " + std::to_string(len));
    const auto in = blake3_input(len);
    const auto hash = hexfield(c, "hash"), keyed = hexfield(c, "keyed_hash"),
               derive = hexfield(c, "derive_key");

    // The file holds extended outputs; the ordinary 32-byte result is the prefix of each.
    EXPECT_EQ(to_hex(blake3_hash(in)), to_hex(ByteView(hash).first(32)));
    EXPECT_EQ(to_hex(blake3_keyed_hash(key, in)), to_hex(ByteView(keyed).first(32)));
    EXPECT_EQ(to_hex(blake3_derive_key(context, in).view()), to_hex(ByteView(derive).first(32)));

    std::vector<std::uint8_t> xof(hash.size());
    blake3_hash_xof(in, xof);
    EXPECT_EQ(to_hex(xof), to_hex(hash));

    // The incremental hasher in each mode, fed in uneven pieces, with extended output and seek.
    struct Mode {
      Blake3Hasher hasher;
      // Points at a vector of the current case, so a Mode must not outlive this pass of the loop.
      const std::vector<std::uint8_t>* expected;
    };
    Mode modes[] = {{Blake3Hasher(), &hash},
                    {Blake3Hasher::keyed(key), &keyed},
                    {Blake3Hasher::derive_key(context), &derive}};
    for (auto& m : modes) {
      // The pieces are 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5 and 18. pos has to
      // advance by the old step before step grows, or bytes would be skipped. The last piece is
      // cut to what is left, and an empty input makes no update at all.
      for (std::size_t pos = 0, step = 1; pos < in.size(); pos += step, step = step * 3 + 1) {
        m.hasher.update(ByteView(in).subspan(pos, std::min(step, in.size() - pos)));
      }
      std::vector<std::uint8_t> out(m.expected->size());
      m.hasher.finalize_xof(out);
      EXPECT_EQ(to_hex(out), to_hex(*m.expected));
      // Finalizing must not consume the state: the same hasher is read three times, at full
      // length, at 32 bytes and from an offset.
      EXPECT_EQ(to_hex(m.hasher.finalize()), to_hex(ByteView(*m.expected).first(32)));
      // The expected output must be at least 40 bytes long, or this unsigned subtraction wraps.
      // Offset 40 lies inside the first 64-byte output block, so the read starts in mid-block.
      std::vector<std::uint8_t> tail(out.size() - 40);
      m.hasher.finalize_xof(tail, 40);
      EXPECT_EQ(to_hex(tail), to_hex(ByteView(*m.expected).subspan(40)));
      // Reset drops the input but has to keep the mode and its key or context, since the copy must
      // give this mode's digest again, now from a single update.
      m.hasher.reset();
      Blake3Hasher copy = m.hasher;
      copy.update(in);
      EXPECT_EQ(to_hex(copy.finalize()), to_hex(ByteView(*m.expected).first(32)));
    }
    ++n;
  }
  // The official file has 35 cases and no count of its own.
  EXPECT_EQ(n, doc.at("cases").size());
  EXPECT_EQ(n, 35u);
}

TEST(Argon2Vectors, Rfc9106Argon2id) {
  VANTREL_TESTDATA(path, "argon2/rfc9106_vectors.json");
  const Json doc = load(path);
  std::size_t run = 0;
  for (const auto& t : doc.at("tests")) {
    // Other variants in the file are skipped; the count at the end shows that the wanted one was
    // found.
    if (t.at("variant") != "argon2id") continue;
    ++run;
    // Argon2 version 1.3 is written 0x13, which is 19 in the JSON number.
    ASSERT_EQ(t.at("version").get<int>(), 0x13);
    ASSERT_EQ(t.at("tag_length").get<int>(), 32);
    const PasswordHashParams p{t.at("memory_kib"), t.at("passes"), t.at("parallelism")};
    // The RFC example also uses a secret and associated data, so the test calls the detail
    // function that accepts both.
    auto r = detail::argon2id_with_secret(hexfield(t, "password"), hexfield(t, "salt"),
                                          hexfield(t, "secret"), hexfield(t, "associated_data"), p);
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(r->view()), t.at("tag").get<std::string>());
  }
  EXPECT_EQ(run, 1u);  // RFC 9106 gives one example of each variant
}

}  // namespace
}  // namespace vantrel::crypto
