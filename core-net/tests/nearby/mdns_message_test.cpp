/*
 * Checks the mDNS message codec from both ends: messages built as structs are encoded and decoded
 * back, and hand-written or damaged bytes must be refused. The byte-level tests lay out the
 * 12-byte header themselves, so the first name starts at offset 12 and the compression pointers in
 * them are computed from that.
 */
#include "vantrel/net/nearby/mdns_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result unchecked, so it is for valid names only; tests of faulty text
// call parse_dns_name directly.
DnsName name(std::string_view text) { return *parse_dns_name(text); }

DnsMessage sample_response() {
  DnsMessage m;
  m.flags = kDnsFlagResponse;
  DnsRecord ptr;
  ptr.name = name("_vantrel-nearby._udp.local.");
  ptr.type = static_cast<std::uint16_t>(DnsType::Ptr);
  ptr.ttl = 4500;
  ptr.ptr = name("00112233445566778899aabbccddeeff._vantrel-nearby._udp.local.");
  DnsRecord srv;
  // SRV and TXT reuse the PTR target as their name, and A and NSEC reuse the SRV target, which
  // gives the writer whole names to compress.
  srv.name = ptr.ptr;
  srv.type = static_cast<std::uint16_t>(DnsType::Srv);
  srv.klass = kDnsClassIn | kMdnsClassFlag;
  srv.ttl = 120;
  srv.srv = {0, 0, 9, name("00112233445566778899aabbccddeeff.local.")};
  DnsRecord txt;
  txt.name = ptr.ptr;
  txt.type = static_cast<std::uint16_t>(DnsType::Txt);
  txt.ttl = 4500;
  txt.txt = {"v=1", "id=alice.abcd-efgh-jkmn", "f=" + std::string(75, 'A')};
  DnsRecord a;
  a.name = srv.srv.target;
  a.type = static_cast<std::uint16_t>(DnsType::A);
  a.ttl = 120;
  a.address = {10, 0, 0, 1};
  DnsRecord other;
  other.name = srv.srv.target;
  other.type = static_cast<std::uint16_t>(DnsType::Nsec);
  other.ttl = 120;
  // Data of a type carried as raw bytes, which has to come back unchanged.
  other.raw = {0xC0, 0x0C, 0x00, 0x01, 0x40};
  m.answers = {ptr};
  m.additionals = {srv, txt, a, other};
  return m;
}

TEST(MdnsMessage, RoundTripsWithCompression) {
  // With each name written out in full this message would take 514 bytes, so the bound of 300
  // below can only be met by compression.
  const DnsMessage m = sample_response();
  auto bytes = encode_mdns_message(m);
  ASSERT_TRUE(bytes.has_value());
  // The four names after the first share its suffixes.
  EXPECT_LT(bytes->size(), 300u);
  auto back = decode_mdns_message(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(m.answers, back->answers);
  EXPECT_EQ(m.additionals, back->additionals);
  EXPECT_TRUE(back->is_response());
}

// The names are equal without regard to case, yet a pointer from the second to the first would
// return it in the wrong case. A suffix may be shared only where its bytes match exactly.
TEST(MdnsMessage, CompressionKeepsCase) {
  DnsMessage m;
  m.questions = {{name("Host.local."), 1, kDnsClassIn},
                 {name("host.LOCAL."), 1, kDnsClassIn},
                 {name("x.host.local."), 1, kDnsClassIn}};
  auto back = decode_mdns_message(*encode_mdns_message(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(m.questions, back->questions);
}

TEST(MdnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(dns_name_equal(name("ABC.Local."), name("abc.local")));
  EXPECT_FALSE(dns_name_equal(name("abc.local."), name("abd.local.")));
  EXPECT_TRUE(dns_name_ends_with(name("X._Vantrel-Nearby._udp.local."),
                                 name("_vantrel-nearby._UDP.local.")));
  EXPECT_FALSE(parse_dns_name("a..b").has_value());
  EXPECT_FALSE(parse_dns_name(std::string(64, 'a') + ".local").has_value());
  EXPECT_EQ("a.b.", dns_name_text(name("a.b")));
}

// Braced literals pick this overload; ready-made byte vectors go to the next one.
void append(Bytes& b, std::initializer_list<std::uint8_t> more) {
  for (auto x : more) b.push_back(x);
}
void append(Bytes& b, const Bytes& more) {
  for (auto x : more) b.push_back(x);
}

// A header with one question, then `name_bytes`, then type A class IN.
Bytes query_with(const Bytes& name_bytes) {
  Bytes b(12, 0);
  // The question count is the big-endian pair at bytes 4 and 5, so this sets it to 1.
  b[5] = 1;
  append(b, name_bytes);
  append(b, {0, 1, 0, 1});
  return b;
}

TEST(MdnsMessage, RefusesFaultyNames) {
  Bytes label63 = {63};
  label63.insert(label63.end(), 63, 'a');
  label63.push_back(0);
  // 64 is 0x40, whose top two bits are 01. A plain label has 00 there and a pointer has 11, so
  // this byte is neither.
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'a');
  label64.push_back(0);
  // 4 labels of 63 bytes: 4 * 64 + 1 = 257 bytes, over 255.
  Bytes too_long;
  for (int i = 0; i < 4; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), 63, 'b');
  }
  too_long.push_back(0);
  // 3 labels of 63 and one of 62: 3 * 64 + 63 + 1 = 256, still over; 61 gives 255, accepted.
  Bytes longest;
  for (int i = 0; i < 3; ++i) {
    longest.push_back(63);
    longest.insert(longest.end(), 63, 'c');
  }
  longest.push_back(61);
  longest.insert(longest.end(), 61, 'c');
  longest.push_back(0);
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
  };
  // A pointer is two bytes with the top two bits set and a 14-bit offset in the rest. Offset 12 is
  // the name itself and 14 is the byte just after the pointer. In the last case the label of 5
  // swallows a, b, 0, 1, 0, and the final 1 then announces a label beyond the end.
  const std::vector<Case> cases = {
      {"label of 63", query_with(label63), true},
      {"label of 64 (a reserved label type)", query_with(label64), false},
      {"name of 255", query_with(longest), true},
      {"name over 255", query_with(too_long), false},
      {"pointer to itself", query_with({0xC0, 12}), false},
      {"forward pointer", query_with({0xC0, 14, 0}), false},
      {"pointer past the end", query_with({0xC0, 0xFF}), false},
      {"label past the end", query_with({5, 'a', 'b'}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ok, decode_mdns_message(c.message).has_value());
  }

  // A loop through two names: the second points at the first, which points back at the second.
  Bytes loop = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  // Offset 22 is the pointer inside the second name, since 20 and 21 hold its one-letter label.
  append(loop, {1, 'a', 0xC0, 22, 0, 1, 0, 1});  // name at 12 -> 22
  append(loop, {1, 'b', 0xC0, 12, 0, 1, 0, 1});  // name at 20 -> 12
  EXPECT_FALSE(decode_mdns_message(loop).has_value());
  // A backward chain that grows past 255 bytes through pointers.
  Bytes chain = {0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
  std::size_t previous = 0;
  // Each name adds 61 bytes to the one before: 62, 123, 184, 245, then 306. The names start at 12,
  // 78, 145, 212 and 279 and each pointer goes backwards, so only the length of the fifth name can
  // cause the refusal.
  for (int i = 0; i < 5; ++i) {
    const std::size_t at = chain.size();
    chain.push_back(60);
    chain.insert(chain.end(), 60, 'd');
    if (i == 0) {
      chain.push_back(0);
    } else {
      chain.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
      chain.push_back(static_cast<std::uint8_t>(previous));
    }
    append(chain, {0, 1, 0, 1});
    previous = at;
  }
  EXPECT_FALSE(decode_mdns_message(chain).has_value());
}

TEST(MdnsMessage, RefusesFaultyMessages) {
  // Every damaged copy but the first two starts from this encoding, which the round-trip test
  // shows to be readable.
  auto good = *encode_mdns_message(sample_response());
  struct Case {
    const char* name;
    Bytes message;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes huge_count = good;
  huge_count[6] = 0xFF;  // answers
  huge_count[7] = 0xFF;
  Bytes oversized = good;
  oversized.resize(kMdnsMaxMessage + 1, 0);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0, 0, 0}},
      {"trailing byte", trailing},
      {"cut short", truncated},
      {"counts the message cannot hold", huge_count},
      {"over 9000 bytes", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_mdns_message(c.message).has_value());
  }
  // A record whose data length disagrees with its content: an A record of 5 bytes.
  DnsMessage m;
  m.flags = kDnsFlagResponse;
  DnsRecord a;
  a.name = name("h.local.");
  a.type = static_cast<std::uint16_t>(DnsType::A);
  m.answers = {a};
  auto bytes = *encode_mdns_message(m);
  // The record ends with a two-byte length and four address bytes, so the low length byte is fifth
  // from the end. The extra byte pushed next makes five data bytes really present, which leaves
  // the wrong size for type A as the fault, not a cut message.
  bytes[bytes.size() - 5] = 5;  // rdlength low byte
  bytes.push_back(0);
  EXPECT_FALSE(decode_mdns_message(bytes).has_value());
}

TEST(MdnsMessage, EmptyTxtDataReadsAsOneEmptyString) {
  Bytes b(12, 0);
  b[7] = 1;                                       // one answer
  append(b, {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0});  // root name, TXT, IN, TTL 0, no data
  auto m = decode_mdns_message(b);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(1u, m->answers.size());
  EXPECT_EQ(std::vector<std::string>{""}, m->answers[0].txt);
  // Compares decoded records rather than bytes, as the writer may spell an empty string
  // differently from the input.
  auto again = decode_mdns_message(*encode_mdns_message(*m));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(m->answers, again->answers);
}

TEST(MdnsMessage, WriterRefusesWhatTheReaderWould) {
  DnsMessage m;
  DnsQuestion q;
  // Sets the label directly because parse_dns_name would already refuse it.
  q.name.labels = {std::string(64, 'a')};
  m.questions = {q};
  EXPECT_FALSE(encode_mdns_message(m).has_value());
  DnsMessage t;
  DnsRecord txt;
  txt.name = name("x.local.");
  txt.type = static_cast<std::uint16_t>(DnsType::Txt);
  // A TXT string has a one-byte length, so 255 is the longest that can be written.
  txt.txt = {std::string(256, 'x')};
  t.answers = {txt};
  EXPECT_FALSE(encode_mdns_message(t).has_value());
}

}  // namespace
}  // namespace vantrel::net
