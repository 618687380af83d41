// Seeds of the nearby-device targets (a query and an answer for the nearby service, and the
// service's announcement as its instance and properties) and of the handshake target: the
// flights of a real product handshake, cut into receives one byte at a time and whole.
#include "corpora.hpp"
#include "transport/tls/handshake.hpp"
#include "vantrel/net/nearby/mdns_message.hpp"
#include "vantrel/net/nearby/nearby.hpp"

namespace vantrel::fuzz_seeds {
namespace {

namespace tls = net::quic::tls;

net::DnsName dns_name(std::string_view text) {
  auto n = net::parse_dns_name(text);
  if (!n) Corpora::fail("fuzz-mdns-message", std::string(text));
  return std::move(*n);
}

net::DnsRecord record(net::DnsName name, net::DnsType type, std::uint32_t ttl) {
  net::DnsRecord r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(type);
  r.ttl = ttl;
  return r;
}

Bytes encoded(const net::DnsMessage& m, const std::string& name) {
  auto bytes = net::encode_mdns_message(m);
  if (!bytes) Corpora::fail("fuzz-mdns-message", name);
  return std::move(*bytes);
}

void nearby_seeds(Corpora& c) {
  net::NearbyInfo info{
      "alice.7k2m-9qpr-x4td", std::string(37, 'A') + "-_" + std::string(36, 'z'), {}};
  for (std::size_t i = 0; i < info.key.size(); ++i) info.key[i] = static_cast<std::uint8_t>(i * 17);
  const std::string instance = net::nearby_instance_name(info.key);
  const auto props = net::nearby_txt_properties(info);

  std::string announcement = instance;
  std::vector<std::string> txt;
  for (const auto& [k, v] : props) {
    std::string entry = k;
    entry.append("=").append(v);
    announcement.append(1, '\0').append(entry);
    txt.push_back(std::move(entry));
  }
  c.add_text("fuzz-nearby-service", "announcement", announcement);

  const std::string t = "fuzz-mdns-message";
  const net::DnsName service = dns_name(net::kNearbyServiceType);
  net::DnsMessage query;
  query.questions.push_back({service, static_cast<std::uint16_t>(net::DnsType::Ptr),
                             net::kDnsClassIn | net::kMdnsClassFlag});
  c.add(t, "query", encoded(query, "query"));

  std::string full = instance;
  full.append(".").append(net::kNearbyServiceType);
  std::string host = instance;
  host.append(".local.");
  net::DnsMessage answer;
  answer.flags = net::kDnsFlagResponse;
  auto ptr = record(service, net::DnsType::Ptr, 4500);
  ptr.ptr = dns_name(full);
  auto srv = record(ptr.ptr, net::DnsType::Srv, 120);
  srv.klass |= net::kMdnsClassFlag;
  srv.srv = {0, 0, net::kNearbyPort, dns_name(host)};
  auto text = record(ptr.ptr, net::DnsType::Txt, 4500);
  text.txt = txt;
  auto a = record(srv.srv.target, net::DnsType::A, 120);
  a.address[0] = 10;
  a.address[3] = 7;
  auto aaaa = record(srv.srv.target, net::DnsType::Aaaa, 120);
  aaaa.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  answer.answers = {ptr};
  answer.additionals = {srv, text, a, aaaa};
  c.add(t, "answer", encoded(answer, "answer"));
}

// The bytes a handshake sends, level by level, until it waits.
Bytes sent(tls::Handshake& hs, tls::Level level) {
  Bytes out;
  for (auto& e : hs.take_events()) {
    if (e.kind != tls::Event::Kind::Send) continue;
    if (e.level != level) Corpora::fail("fuzz-tls-handshake", "flight level");
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

void handshake_seeds(Corpora& c) {
  const std::string t = "fuzz-tls-handshake";
  // The target's own side uses seed 7; the peer here another key of the same profile.
  std::array<std::uint8_t, 32> ours{7}, peer{9};
  auto client = tls::Handshake::client(tls::product_profile(ours, {"vantrel/1"}), {1, 2});
  auto server = tls::Handshake::server(tls::product_profile(peer, {"vantrel/1"}), {1, 2});
  if (!client->start()) Corpora::fail(t, "start");
  const Bytes hello = sent(*client, tls::Level::Initial);
  if (!server->receive(tls::Level::Initial, hello)) Corpora::fail(t, "client hello");
  // The server's flight: ServerHello at Initial, the rest at Handshake.
  Bytes initial, handshake;
  for (auto& e : server->take_events()) {
    if (e.kind != tls::Event::Kind::Send) continue;
    Bytes& to = e.level == tls::Level::Initial ? initial : handshake;
    to.insert(to.end(), e.data.begin(), e.data.end());
  }
  auto add = [&](const std::string& name, std::uint8_t role_and_cut, std::uint8_t step,
                 const Bytes& body) {
    Bytes s{role_and_cut, step};
    s.insert(s.end(), body.begin(), body.end());
    c.add(t, name, s);
  };
  // A step byte of 0 cuts every byte apart (so the client follows the level change after the
  // ServerHello); 63 gives receives of 1,072 bytes.
  add("server-client-hello-bytewise", 1, 0, hello);
  add("server-client-hello", 1, 63, hello);
  Bytes flight = initial;
  flight.insert(flight.end(), handshake.begin(), handshake.end());
  add("client-server-flight-bytewise", 0, 0, flight);
  add("client-server-hello", 0, 63, initial);
}

}  // namespace

void net_seeds(Corpora& c) {
  nearby_seeds(c);
  handshake_seeds(c);
}

}  // namespace vantrel::fuzz_seeds
