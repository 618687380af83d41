#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::proto {
namespace {

Fingerprint fp_of(std::string_view s) {
  Fingerprint f{};
  std::copy(s.begin(), s.end(), f.begin());
  return f;
}

struct ParseCase {
  std::string text;
  std::expected<UserAddress, IdError> want;
};

TEST(UserAddress, ParseTable) {
  const UserAddress alice{"alice", fp_of("7k2m9qprx4td")};
  const std::string thirty_two(32, 'a');
  const ParseCase cases[] = {
      {"alice.7k2m-9qpr-x4td", alice},
      {"  Alice.7K2M-9QPR-X4TD \t", alice},
      {"\u3000alice.7k2m-9qpr-x4td\u2028", alice},  // Unicode white space is trimmed
      {"alice.7k2m9qprx4td", alice},
      {"alice.7-k-2-m9qprx4td", alice},
      {"alice.--7k2m9qprx4td--", alice},
      {"a_1.0000-0000-0000", UserAddress{"a_1", fp_of("000000000000")}},
      {thirty_two + ".7k2m-9qpr-x4td", UserAddress{thirty_two, fp_of("7k2m9qprx4td")}},
      {"alice.7k2m-9qpr-x4t", std::unexpected(IdError::InvalidUserAddress)},
      {"alice.7k2m-9qpr-x4tdd", std::unexpected(IdError::InvalidUserAddress)},
      {"alice.7k2m-9qpr-x4ti", std::unexpected(IdError::InvalidUserAddress)},
      {"alice.7k2m-9qpr-x4tl", std::unexpected(IdError::InvalidUserAddress)},
      {"alice.7k2m-9qpr-x4t=", std::unexpected(IdError::InvalidUserAddress)},
      {"alice", std::unexpected(IdError::InvalidUserAddress)},
      {"", std::unexpected(IdError::InvalidUserAddress)},
      {"al.7k2m-9qpr-x4td", std::unexpected(IdError::HandleLength)},
      {thirty_two + "a.7k2m-9qpr-x4td", std::unexpected(IdError::HandleLength)},
      {"a-b.7k2m-9qpr-x4td", std::unexpected(IdError::HandleCharacters)},
      {"9lives.7k2m-9qpr-x4td", std::unexpected(IdError::HandleStart)},
      {"_abc.7k2m-9qpr-x4td", std::unexpected(IdError::HandleStart)},
      // Split at the last dot: the handle "first.last" holds a dot.
      {"first.last.7k2m-9qpr-x4td", std::unexpected(IdError::HandleCharacters)},
      // A bad handle is reported before a bad fingerprint.
      {"al.xx", std::unexpected(IdError::HandleLength)},
      // No NFKC in the reader: full-width letters stay what they are.
      {"\uFF41\uFF4C\uFF49\uFF43\uFF45.7k2m-9qpr-x4td", std::unexpected(IdError::HandleCharacters)},
      // Three non-ASCII letters pass the character count and fail the character test.
      {"\u00e9\u00e9\u00e9.7k2m-9qpr-x4td", std::unexpected(IdError::HandleCharacters)},
      {"\u00e9\u00e9.7k2m-9qpr-x4td", std::unexpected(IdError::HandleLength)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_user_address(c.text), c.want);
  }
}

TEST(UserAddress, CanonicalTextWritesBackIdentically) {
  const UserAddress alice{"alice", fp_of("7k2m9qprx4td")};
  EXPECT_EQ(fmt_user_address(alice), "alice.7k2m-9qpr-x4td");
  EXPECT_EQ(fmt_fingerprint(alice.fingerprint), "7k2m-9qpr-x4td");
  EXPECT_EQ(parse_canonical_user_address("alice.7k2m-9qpr-x4td"), alice);
  for (std::string_view text :
       {"Alice.7k2m-9qpr-x4td", " alice.7k2m-9qpr-x4td", "alice.7k2m9qprx4td",
        "alice.7k2m-9qpr-x4td ", "alice.7K2M-9QPR-X4TD", "alice.7k2m--9qpr-x4td"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_canonical_user_address(text), std::unexpected(IdError::InvalidUserAddress));
    EXPECT_EQ(parse_user_address(text), alice);
  }
  EXPECT_EQ(parse_canonical_user_address("al.7k2m-9qpr-x4td"),
            std::unexpected(IdError::HandleLength));
}

TEST(UserAddress, NormalizeHandleDoesNotFold) {
  EXPECT_EQ(normalize_handle("bob"), "bob");
  EXPECT_EQ(normalize_handle("Bob"), std::unexpected(IdError::HandleCharacters));
  EXPECT_EQ(normalize_handle("_bob"), std::unexpected(IdError::HandleStart));
  EXPECT_EQ(normalize_handle("boB"), std::unexpected(IdError::HandleCharacters));
  EXPECT_EQ(normalize_handle(" bob"), std::unexpected(IdError::HandleCharacters));
  EXPECT_EQ(normalize_handle(""), std::unexpected(IdError::HandleLength));
}

struct RegistrationCase {
  std::string text;
  std::expected<std::string, IdError> want;
};

TEST(UserAddress, RegistrationTable) {
  const RegistrationCase cases[] = {
      {"alice", "alice"},
      {"  Alice\n", "alice"},
      {"\uFF41\uFF4C\uFF49\uFF43\uFF45", "alice"},  // full-width letters become ASCII by NFKC
      {"\u2168abc", "ixabc"},  // Roman numeral nine is "IX" under NFKC, then lower-cased
      {"admin", std::unexpected(IdError::HandleReserved)},
      {"Admin", std::unexpected(IdError::HandleReserved)},
      {"  ADMIN  ", std::unexpected(IdError::HandleReserved)},
      {"No_Reply", std::unexpected(IdError::HandleReserved)},
      {"Quenvale", std::unexpected(IdError::HandleReserved)},
      {"vantrel", std::unexpected(IdError::HandleReserved)},
      {"admins", "admins"},
      {"ab", std::unexpected(IdError::HandleLength)},
      {"a-b", std::unexpected(IdError::HandleCharacters)},
      {"1abc", std::unexpected(IdError::HandleStart)},
      // A Greek capital becomes a Greek small letter: still not a handle character.
      {"\u03A3ab", std::unexpected(IdError::HandleCharacters)},
      // Kelvin sign folds to k by NFKC.
      {"\u212Aate", "kate"},
      {std::string("ab\xff"), std::unexpected(IdError::HandleCharacters)},
      {std::string(5000, 'a'), std::unexpected(IdError::HandleLength)},
      {std::string(40, 'a'), std::unexpected(IdError::HandleLength)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_handle_registration(c.text), c.want);
  }
}

TEST(UserAddress, RegistrationUsesFullLowerCasing) {
  // U+0130 (capital I with dot above) lower-cases to two characters, "i" and a combining dot:
  // the character test fails on the combining mark, not on a leftover capital.
  EXPECT_EQ(check_handle_registration("\u0130ab"), std::unexpected(IdError::HandleCharacters));
  // The character count follows the prepared text: two letters plus the combining mark is three.
  EXPECT_EQ(check_handle_registration("\u0130a"), std::unexpected(IdError::HandleCharacters));
  EXPECT_EQ(check_handle_registration("\u0130"), std::unexpected(IdError::HandleLength));
}

TEST(UserAddress, ReservedListHasItsEntries) {
  std::size_t entries = 0;
  std::string_view rest = kReservedHandles;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    ++entries;
    EXPECT_EQ(check_handle_registration(line), std::unexpected(IdError::HandleReserved)) << line;
  }
  EXPECT_EQ(entries, 25u);
}

TEST(Fingerprint, FromPrefixReadsFiveBitGroups) {
  const std::array<std::uint8_t, 8> prefix{0x00, 0xcc, 0x96, 0x3e, 0x55, 0xc6, 0xfc, 0x10};
  EXPECT_EQ(fmt_fingerprint(fingerprint_from_prefix(prefix)), "0369-cfjn-rvy1");
  // The low four bits of the eighth byte do not enter it.
  auto changed = prefix;
  changed[7] ^= 0x0F;
  EXPECT_EQ(fingerprint_from_prefix(changed), fingerprint_from_prefix(prefix));
  const std::array<std::uint8_t, 8> ones{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(fmt_fingerprint(fingerprint_from_prefix(ones)), "zzzz-zzzz-zzzz");
}

TEST(SafetyNumber, Format) {
  SafetyNumber zero;
  EXPECT_EQ(fmt_safety_number(zero),
            "00000 00000 00000 00000 00000 00000 00000 00000 00000 00000 00000 00000");
  SafetyNumber n;
  n.groups = {7, 99999, 12345, 0, 1, 2, 3, 4, 5, 6, 8, 10};
  const auto text = fmt_safety_number(n);
  EXPECT_EQ(text.size(), 71u);
  EXPECT_EQ(text.substr(0, 18), "00007 99999 12345 ");
}

TEST(SafetyNumber, GroupsAreTwentyBitsModuloOneHundredThousand) {
  Digest32 d{};
  // Group 0: bits 0-19 = 0xFFFFF = 1,048,575, which wraps to 48,575.
  d[0] = 0xff;
  d[1] = 0xff;
  d[2] = 0xf0;
  // Group 1: bits 20-39 = 7.
  d[4] = 0x07;
  // Group 11: bits 220-239, the last two and a half bytes of the first 30; byte 30 is unused.
  d[29] = 0x01;
  d[30] = 0xff;
  const auto n = safety_number_from_derived(d);
  EXPECT_EQ(n.groups[0], 48575u);
  EXPECT_EQ(n.groups[1], 7u);
  EXPECT_EQ(n.groups[11], 1u);
  for (std::size_t k = 2; k < 11; ++k) EXPECT_EQ(n.groups[k], 0u) << k;
}

TEST(SafetyCode, PayloadLayout) {
  Digest32 a{}, b{};
  a.fill(0xAA);
  b.fill(0xBB);
  const auto p = safety_code_payload(a, b);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 0xAA);
  EXPECT_EQ(p[32], 0xAA);
  EXPECT_EQ(p[33], 0xBB);
  EXPECT_EQ(p[64], 0xBB);
}

TEST(IdText, Base32OfKeys) {
  Digest32 zero{};
  EXPECT_EQ(base32_lower32(zero), std::string(52, 'a'));
  EXPECT_EQ(decode_base32_key(std::string(52, 'a')), zero);
  EXPECT_EQ(decode_base32_key(std::string(52, 'A')), zero);

  Digest32 seq{};
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<std::uint8_t>(i);
  // RFC 4648 base32 of the bytes 0..31, lower-cased, padding dropped.
  const std::string text = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq";
  EXPECT_EQ(base32_lower32(seq), text);
  EXPECT_EQ(decode_base32_key(text), seq);

  Digest32 ones{};
  ones.fill(0xff);
  EXPECT_EQ(decode_base32_key(base32_lower32(ones)), ones);
  EXPECT_EQ(base32_lower32(ones).back(), 'q');  // the last bit, then four zero bits

  for (const std::string& bad :
       {std::string(51, 'a') + "b", std::string(51, 'a'), std::string(53, 'a'),
        std::string(51, 'a') + "=", std::string(51, 'a') + "1", std::string(51, 'a') + "8",
        std::string(50, 'a') + "a "}) {
    EXPECT_EQ(decode_base32_key(bad), std::nullopt) << bad;
  }
}

TEST(IdText, Hex) {
  Id16 id{};
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(0x10 * i + 0x0f - i);
  const std::string hex = id16_to_hex(id);
  EXPECT_EQ(hex, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // Into a caller's buffer: the same digits, nothing written past the 32.
  std::array<char, 33> buffer;
  buffer.fill('#');
  id16_hex_into(id, std::span<char, 32>(buffer.data(), 32));
  EXPECT_EQ(std::string_view(buffer.data(), 32), hex);
  EXPECT_EQ(buffer[32], '#');
  EXPECT_EQ(id16_from_hex(hex), id);
  EXPECT_EQ(id16_from_hex(hex.substr(1)), std::nullopt);
  EXPECT_EQ(id16_from_hex(hex + "0"), std::nullopt);
  EXPECT_EQ(id16_from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0"), std::nullopt);
  EXPECT_EQ(id16_from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1fg"), std::nullopt);
  // The typed form takes either letter case, still exactly 32 digits.
  EXPECT_EQ(id16_from_hex_text("0F1E2D3C4B5A69788796A5B4C3D2E1F0"), id);
  EXPECT_EQ(id16_from_hex_text("0f1E2d3C4b5A69788796a5B4c3D2e1F0"), id);
  EXPECT_EQ(id16_from_hex_text(hex.substr(1)), std::nullopt);
  EXPECT_EQ(id16_from_hex_text(hex + "0"), std::nullopt);
  EXPECT_EQ(id16_from_hex_text("0f1e2d3c4b5a69788796a5b4c3d2e1fG"), std::nullopt);
  EXPECT_EQ(id16_from_hex_text(" 0f1e2d3c4b5a69788796a5b4c3d2e1f"), std::nullopt);

  Digest32 key{};
  key[0] = 0xab;
  key[31] = 0x01;
  const auto khex = key32_to_hex(key);
  EXPECT_EQ(khex.size(), 64u);
  EXPECT_EQ(khex.substr(0, 2), "ab");
  EXPECT_EQ(khex.substr(62), "01");
}

}  // namespace
}  // namespace vantrel::proto
