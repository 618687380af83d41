#pragma once
// Multicast DNS messages (RFC 6762 on the DNS wire format of RFC 1035): the reader refuses a
// faulty message whole, and the writer compresses names.
//
// The reader's limits on outside input: at most 9,000 bytes; a name of at most 255 bytes in wire
// form with labels of at most 63 bytes; compression pointers only backwards, each to before the
// previous one, so no loop and no forward reference; every record's data exactly as long as it
// says; counts that the message cannot hold are refused before anything is allocated for them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::net {

inline constexpr std::size_t kMdnsMaxMessage = 9000;
inline constexpr std::size_t kDnsMaxName = 255;
inline constexpr std::size_t kDnsMaxLabel = 63;

enum class DnsType : std::uint16_t {
  A = 1,
  Ptr = 12,
  Txt = 16,
  Aaaa = 28,
  Srv = 33,
  Nsec = 47,
  Any = 255,
};

inline constexpr std::uint16_t kDnsClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's, flushes caches.
inline constexpr std::uint16_t kMdnsClassFlag = 0x8000;
inline constexpr std::uint16_t kDnsFlagResponse = 0x8400;  // QR and AA

// A name as its labels, in order, without the root.
struct DnsName {
  std::vector<std::string> labels;
  friend bool operator==(const DnsName&, const DnsName&) = default;
};

// "a.b.local." (labels are joined as they are).
std::string dns_name_text(const DnsName& name);
// The labels of a dotted text (a trailing dot is optional); none for an empty label or one over 63.
std::optional<DnsName> parse_dns_name(std::string_view text);
// `text` with ASCII letters in lower case (DNS names compare without regard to ASCII case).
std::string dns_lower(std::string_view text);
// Equality ignoring ASCII case, as DNS compares names.
bool dns_name_equal(const DnsName& a, const DnsName& b) noexcept;
// Whether `name` ends with the labels of `suffix` (ASCII case ignored).
bool dns_name_ends_with(const DnsName& name, const DnsName& suffix) noexcept;

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // with kMdnsClassFlag: unicast answer asked
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // with kMdnsClassFlag: cache flush
  std::uint32_t ttl = 0;
  // The data of the types this daemon reads; `raw` holds every other type's bytes.
  DnsName ptr;                             // PTR
  SrvData srv;                             // SRV
  std::vector<std::string> txt;            // TXT strings, each at most 255 bytes
  std::array<std::uint8_t, 16> address{};  // A (first 4 bytes) and AAAA
  std::vector<std::uint8_t> raw;
  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  bool is_response() const noexcept { return (flags & 0x8000) != 0; }
};

std::optional<DnsMessage> decode_mdns_message(std::span<const std::uint8_t> bytes);
// The wire form with compressed names; none when a name, a TXT string or the whole message
// breaks the limits above.
std::optional<std::vector<std::uint8_t>> encode_mdns_message(const DnsMessage& message);

}  // namespace vantrel::net
