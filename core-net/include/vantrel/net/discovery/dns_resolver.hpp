#pragma once
// A validating DNS resolver on libunbound. Queries run on libunbound's own thread (threaded
// asynchronous mode); their results are signalled on a descriptor that one reader task of the
// runtime waits on, and each lookup waits for its own result up to the query time-out, after
// which the query is cancelled. The servers asked are explicit forwarders, or else the system's
// resolv.conf. With validation on, answers are checked against the root key of dns-root-data, or
// against the anchors a test passes; each answer is secure, insecure or bogus (libunbound reports
// an indeterminate answer as insecure).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/net/directory.hpp"

namespace vantrel::net {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr Millis kDnsQueryTimeout{5'000};
inline constexpr std::string_view kRootKeyFile = "/usr/share/dns/root.key";

// One DNS server: an IP address (v4 or v6) and a port.
struct DnsServer {
  std::string address;
  std::uint16_t port = 53;
  friend bool operator==(const DnsServer&, const DnsServer&) = default;
};
// "ip:port" or "[v6]:port"; none for anything else.
std::optional<DnsServer> parse_dns_server(std::string_view text);

enum class DnsProof : std::uint8_t { Secure = 0, Insecure = 1, Bogus = 2 };

// The records of one answer (their RDATA, uncompressed) with the answer's proof.
struct DnsAnswer {
  std::vector<Bytes> records;
  DnsProof proof = DnsProof::Insecure;
};

struct DnsLookupError {
  enum class Kind : std::uint8_t {
    NoRecords = 0,      // NXDOMAIN or NODATA (proven, when validated)
    ErrorResponse = 1,  // another response code (SERVFAIL, REFUSED, ...)
    Bogus = 2,          // validation failed and no records came with it
    TimedOut = 3,       // no result within the query time-out
    Transport = 4,      // the query could not be made
  };
  Kind kind = Kind::Transport;
  int rcode = 0;
  std::string detail;  // libunbound's reason, for logs and tests
};

struct DnsResolverSettings {
  std::vector<DnsServer> servers;  // empty: the system's resolv.conf
  Millis query_timeout = kDnsQueryTimeout;
  bool validate = true;
};

class DnsResolver {
 public:
  // Validation (when on) on the root key of dns-root-data.
  static std::expected<DnsResolver, std::string> create(const DnsResolverSettings& settings);
  // Validation on these anchors (DS or DNSKEY records in presentation form) instead: for tests.
  static std::expected<DnsResolver, std::string> with_anchors(
      const DnsResolverSettings& settings, const std::vector<std::string>& anchors);

  // Runs inside a task of the runtime.
  Task<std::expected<DnsAnswer, DnsLookupError>> lookup(std::string name, std::uint16_t type) const;
  bool validates() const noexcept;
  Millis query_timeout() const noexcept;

  struct Impl;

 private:
  explicit DnsResolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Reading RDATA: the character strings of a TXT record joined; an SRV record; a name in wire
// form (uncompressed) as dotted text with the final ".".
std::optional<Bytes> txt_strings_joined(ByteView rdata);
struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // without the final "."
  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};
std::optional<SrvRecord> parse_srv_record(ByteView rdata);

}  // namespace vantrel::net
