// The resolver's and the scanning services' readers of outside bytes: SRV record data from a DNS
// answer, DNS server texts from the environment, and threat-intelligence answer bodies. The first
// byte picks the reader; each accepted value is checked against what its reader promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantrel/net/discovery/dns_resolver.hpp"
#include "vantrel/net/discovery/org_discovery.hpp"
#include "vantrel/net/scanning/threat_intel.hpp"

namespace {

using namespace vantrel::net;

std::string server_text(const DnsServer& s) {
  const bool v6 = s.address.find(':') != std::string::npos;
  return (v6 ? "[" + s.address + "]" : s.address) + ":" + std::to_string(s.port);
}

// A server read from a text reads again, written in the one form the reader takes. A scoped
// IPv6 address is left out: its zone is an interface the system names, not a text of ours.
void check_server(const DnsServer& s) {
  if (s.address.empty()) std::abort();
  if (s.address.find('%') != std::string::npos) return;
  const auto again = parse_dns_server(server_text(s));
  if (!again || !(*again == s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      // SRV data: three numbers and an uncompressed name that ends the data exactly.
      if (auto srv = parse_srv_record(rest)) {
        if (rest.size() < 7 || srv->target.size() + 7 > rest.size()) std::abort();
      }
      break;
    case 1:
      if (auto s = parse_dns_server(text)) check_server(*s);
      break;
    case 2:
      if (auto list = parse_dns_server_list(text)) {
        for (const auto& s : *list) check_server(s);
      }
      break;
    case 3:
      if (auto entries = threat_intel_entries(rest)) {
        if (entries->size() > kThreatIntelEntriesMax ||
            entries->size() * kThreatIntelEntryLen != rest.size()) {
          std::abort();
        }
      }
      break;
  }
  return 0;
}
