// Seeds of the scanner's readers: signed rule-pack envelopes (by the fixed rule-pack key and by
// another one) and small ZIP archives written here (stored members, an encrypted one, none).
#include "corpora.hpp"
#include "vantrel/testing/rule_pack_signer.hpp"

namespace vantrel::fuzz_seeds {
namespace {

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// The CRC-32 of ZIP (reflected, polynomial EDB88320).
std::uint32_t crc32_of(const std::string& s) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (char ch : s) {
    crc ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct StoredMember {
  std::string name;
  std::string data;
  bool encrypted = false;
};

Bytes stored_zip(const std::vector<StoredMember>& members) {
  Bytes out, central;
  for (const auto& m : members) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto header = [&](Bytes& b, bool in_central) {
      put32(b, in_central ? 0x02014b50 : 0x04034b50);
      if (in_central) put16(b, 20);
      put16(b, 20);
      put16(b, m.encrypted ? 1 : 0);
      put16(b, 0);  // stored
      put32(b, 0);  // time and date
      put32(b, crc32_of(m.data));
      put32(b, static_cast<std::uint32_t>(m.data.size()));
      put32(b, static_cast<std::uint32_t>(m.data.size()));
      put16(b, static_cast<std::uint32_t>(m.name.size()));
      put16(b, 0);
      if (in_central) {
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put32(b, 0);
        put32(b, offset);
      }
      b.insert(b.end(), m.name.begin(), m.name.end());
    };
    header(out, false);
    out.insert(out.end(), m.data.begin(), m.data.end());
    header(central, true);
  }
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

}  // namespace

void scan_seeds(Corpora& c) {
  const std::string e = "fuzz-rule-pack-envelope";
  const testing::RulePackSigner signer;
  const testing::RulePackSigner other(0x11);
  const std::string rule = "rule seed { strings: $a = \"seed\" condition: $a }";
  c.add(e, "signed", signer.sign(3, rule));
  c.add(e, "signed-empty", signer.sign(0, ""));
  c.add(e, "other-key", other.sign(4, rule));
  Bytes with_extra = signer.sign(
      9, 300, ByteView(reinterpret_cast<const std::uint8_t*>(rule.data()), rule.size()));
  c.add(e, "signed-extra", with_extra);

  const std::string a = "fuzz-archive-members";
  c.add(a, "two-members", stored_zip({{"a.txt", "hello", false}, {"docs/b.js", "run()", false}}));
  c.add(a, "encrypted-member", stored_zip({{"secret.txt", "xxxxxxxxxxxx", true}}));
  c.add(a, "nested",
        stored_zip({{"inner.zip",
                     [] {
                       const Bytes inner = stored_zip({{"x.txt", "x", false}});
                       return std::string(inner.begin(), inner.end());
                     }(),
                     false}}));
  c.add(a, "empty", stored_zip({}));
}

}  // namespace vantrel::fuzz_seeds
