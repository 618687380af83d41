// Seeds of the datagram target: a client's first flight as the target protects it, and raw
// datagrams of each header form.
#include <string_view>

#include "corpora.hpp"

namespace vantrel::fuzz_seeds {
namespace {

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// One TLS extension: its type, a 2-byte length, the body.
void extension(Bytes& out, std::uint16_t type, const Bytes& body) {
  put16(out, type);
  put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// A ClientHello of the product profile's shape: TLS 1.3 only, the hybrid group with a share of
// the hybrid's size, Ed25519, raw public keys both ways, ALPN "vantrel/1", and QUIC transport
// parameters naming the source connection ID the target's packets carry.
Bytes client_hello() {
  Bytes ext;
  extension(ext, 0x002b, {0x02, 0x03, 0x04});
  extension(ext, 0x000a, {0x00, 0x02, 0x11, 0xec});
  extension(ext, 0x000d, {0x00, 0x02, 0x08, 0x07});
  Bytes share;
  put16(share, 4 + 1216);
  put16(share, 0x11ec);
  put16(share, 1216);
  for (std::size_t i = 0; i < 1216; ++i) share.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  extension(ext, 0x0033, share);
  const std::string_view alpn = "vantrel/1";
  Bytes a;
  put16(a, alpn.size() + 1);
  a.push_back(static_cast<std::uint8_t>(alpn.size()));
  a.insert(a.end(), alpn.begin(), alpn.end());
  extension(ext, 0x0010, a);
  extension(ext, 0x0013, {0x01, 0x02});
  extension(ext, 0x0014, {0x01, 0x02});
  Bytes params = {0x0f, 0x08, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,  // initial SCID
                  0x04, 0x04, 0x80, 0x10, 0x00, 0x00,                          // initial_max_data
                  0x08, 0x02, 0x41, 0x00};                                     // max streams
  extension(ext, 0x0039, params);
  Bytes body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0x11 * (i % 15)));
  body.push_back(0);  // no session ID
  body.insert(body.end(), {0x00, 0x04, 0x13, 0x01, 0x13, 0x03, 0x01, 0x00});
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {0x01, 0x00};
  put16(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// A CRYPTO frame at `offset` with `data`.
Bytes crypto_frame(std::size_t offset, std::span<const std::uint8_t> data) {
  Bytes f = {0x06};
  put16(f, 0x4000 | offset);
  put16(f, 0x4000 | data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The protected form: the first byte odd, the connection ID (8 bytes), then each packet's frames.
Bytes protected_flight(const std::vector<Bytes>& packets) {
  Bytes out = {0x01, 0x00, 0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  for (const auto& p : packets) {
    put16(out, p.size());
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace

void quic_seeds(Corpora& c) {
  const std::string t = "fuzz-quic-datagrams";
  const Bytes hello = client_hello();
  const std::span<const std::uint8_t> h(hello);
  c.add(t, "initial-whole", protected_flight({crypto_frame(0, h)}));
  c.add(t, "initial-split",
        protected_flight({crypto_frame(0, h.first(900)), crypto_frame(900, h.subspan(900))}));
  c.add(t, "initial-reordered",
        protected_flight({crypto_frame(900, h.subspan(900)), crypto_frame(0, h.first(900))}));
  c.add(t, "initial-ping", protected_flight({{0x01}}));
  // Raw: a long-header Initial of garbage, a short-header packet for an unknown connection (a
  // stateless reset's trigger) and a version this endpoint does not speak.
  Bytes raw = {0x00};
  Bytes initial = {0xc3, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00};
  initial.resize(1200, 0x5a);
  Bytes shorthdr = {0x43};
  shorthdr.resize(60, 0x21);
  Bytes other = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 0x08, 9, 9, 9, 9, 9, 9, 9, 9, 0x00};
  other.resize(1200, 0);
  for (const Bytes* d : {&initial, &shorthdr, &other}) {
    put16(raw, d->size());
    raw.insert(raw.end(), d->begin(), d->end());
  }
  c.add(t, "raw-headers", raw);
}

}  // namespace vantrel::fuzz_seeds
