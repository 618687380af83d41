// Reading a multicast DNS response: a 400-byte compressed answer of a nearby device (PTR, SRV,
// TXT, A and AAAA), beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantrel/net/nearby/mdns_message.hpp"

namespace {

using namespace vantrel::net;

// Builds a response of nearly target bytes: a fixed set of records first, then AAAA records as
// filling. target must be at least 28 because of the unsigned subtraction in the loop.
std::vector<std::uint8_t> response_of_about(std::size_t target) {
  const auto type = *parse_dns_name("_vantrel-nearby._udp.local.");
  const auto full = *parse_dns_name("00112233445566778899aabbccddeeff._vantrel-nearby._udp.local.");
  const auto host = *parse_dns_name("00112233445566778899aabbccddeeff.local.");
  DnsMessage m;
  m.flags = kDnsFlagResponse;
  // The only record without kMdnsClassFlag: many devices can answer for the same service type,
  // while the instance and host names below belong to one device.
  DnsRecord ptr{type, static_cast<std::uint16_t>(DnsType::Ptr), kDnsClassIn, 4500, full, {}, {}, {},
                {}};
  // SRV data in wire order: priority, weight, port and target host.
  DnsRecord srv{full,
                static_cast<std::uint16_t>(DnsType::Srv),
                kDnsClassIn | kMdnsClassFlag,
                120,
                {},
                {0, 0, 9, host},
                {},
                {},
                {}};
  DnsRecord txt{full,
                static_cast<std::uint16_t>(DnsType::Txt),
                kDnsClassIn | kMdnsClassFlag,
                4500,
                {},
                {},
                {},
                {},
                {}};
  // Each string gets a length byte on the wire, so the last one, 77 characters, takes 78 bytes.
  txt.txt = {"v=1", "id=alice.abcd-efgh-jkmn", "f=" + std::string(75, 'A')};
  DnsRecord a{host,
              static_cast<std::uint16_t>(DnsType::A),
              kDnsClassIn | kMdnsClassFlag,
              120,
              {},
              {},
              {},
              {},
              {}};
  a.address = {10, 0, 0, 1};
  m.answers = {ptr};
  m.additionals = {srv, txt, a};
  // With its name compressed to a two-byte pointer, an AAAA record takes 2 + 10 + 16 = 28 bytes.
  // At a target of 400 the loop stops once the message reaches 372, so a record added at 371 gives
  // 399 and the filling never passes the target.
  for (int i = 0; encode_mdns_message(m)->size() < target - 28 && i < 8; ++i) {
    DnsRecord aaaa{host,
                   static_cast<std::uint16_t>(DnsType::Aaaa),
                   kDnsClassIn | kMdnsClassFlag,
                   120,
                   {},
                   {},
                   {},
                   {},
                   {}};
    // fe80:: addresses that differ in the last byte, so no record repeats another.
    aaaa.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                    0,    0,    0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)};
    m.additionals.push_back(aaaa);
  }
  return *encode_mdns_message(m);
}

void BM_MdnsDecode(benchmark::State& state) {
  const auto bytes = response_of_about(400);
  // Reports the real size, since the builder only comes close to 400.
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    auto m = decode_mdns_message(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MdnsDecode);

void BM_MdnsMemcpy(benchmark::State& state) {
  const auto bytes = response_of_about(400);
  // Allocated once outside the loop, so only the copying is timed.
  std::vector<std::uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read; otherwise it could drop the repeated
    // copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MdnsMemcpy);

}  // namespace

BENCHMARK_MAIN();
