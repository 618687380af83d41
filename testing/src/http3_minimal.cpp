/*
 * Speaks just enough HTTP/3 over a QUIC connection to fetch a page or serve one. get() and fetch()
 * send the same request through send_get(); get() collects the whole answer and then parses it,
 * while fetch() parses it as it arrives and only counts the body. serve() accepts streams and
 * gives every one its own answer() coroutine with the same body. Header fields use the QPACK
 * static table alone, so neither side keeps table state between requests.
 */
#include "vantrel/testing/http3_minimal.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace vantrel::testing::h3 {
namespace {

namespace quic = net::quic;
using quic::Result;

// The top two bits of the first byte give the length: 1, 2 or 4 bytes here. The 8-byte form is not
// written, so v must be below 2^30. For example, 300 becomes 0x41 0x2c.
void put_varint(Bytes& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 24)));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

// On a cut-off number this returns false and leaves at where it was, so the caller can retry with
// more bytes. For 0x41 0x2c the length is 1 << 1 = 2 and the value (1 << 8) | 0x2c = 300.
bool get_varint(const Bytes& in, std::size_t& at, std::uint64_t& v) {
  if (at >= in.size()) return false;
  const std::size_t len = std::size_t{1} << (in[at] >> 6);
  if (in.size() - at < len) return false;
  v = in[at] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[at + i];
  at += len;
  return true;
}

void put_frame(Bytes& out, std::uint64_t type, const Bytes& payload) {
  put_varint(out, type);
  put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// A literal field line with a static name reference and a plain (not Huffman) value.
void put_literal(Bytes& out, std::uint8_t static_index, const std::string& value) {
  out.push_back(static_cast<std::uint8_t>(0x50 | static_index));  // index < 16
  out.push_back(static_cast<std::uint8_t>(value.size()));         // value < 127 bytes
  out.insert(out.end(), value.begin(), value.end());
}

// A read of zero bytes means the peer finished the stream. The deadline is a point in time shared
// by all reads, so it bounds the whole transfer and not each turn.
quic::asio::awaitable<Result<Bytes>> read_all(quic::RecvStream& r, quic::Deadline deadline) {
  Bytes all;
  Bytes buf(256 * 1024);  // large reads: a page of many MiB arrives in few turns
  for (;;) {
    auto n = co_await r.read(buf, deadline);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Returns the stream instead of dropping it because the caller must hold it: send_get() puts it in
// Request, and serve() keeps it in its own frame.
quic::asio::awaitable<Result<quic::SendStream>> open_control(quic::Connection c) {
  auto ctrl = co_await c.open_uni();
  if (!ctrl) co_return std::unexpected(ctrl.error());
  Bytes b;
  put_varint(b, 0x00);     // control stream
  put_frame(b, 0x04, {});  // SETTINGS, all defaults: QPACK capacity 0
  auto w = co_await ctrl->write_all(b);
  if (!w) co_return std::unexpected(w.error());
  co_return std::move(*ctrl);
}

// The :status of a QPACK field section that uses the static table only.
int status_of(const Bytes& section) {
  // The first two bytes are the section's prefix, so the first field line is section[2]. A form or
  // an index that is not handled below gives 0.
  if (section.size() < 3) return 0;
  const std::uint8_t line = section[2];
  // Both high bits set mean a complete entry of the static table. 0xd9 & 0x3f = 25, which is 200,
  // the line that answer() sends.
  if ((line & 0xc0) == 0xc0) {
    switch (line & 0x3f) {
      case 24:
        return 103;
      case 25:
        return 200;
      case 26:
        return 304;
      case 27:
        return 404;
      case 28:
        return 503;
      default:
        return 0;
    }
  }
  // A literal value after a static name: the length is in section[3], the text follows. The bytes
  // 0x58 0x03 "404" give 404. A set high bit in the length marks Huffman coding, which is not
  // decoded here.
  if ((line & 0xf0) == 0x50 && section.size() >= 5) {
    const std::size_t len = section[3] & 0x7f;
    if (section.size() < 4 + len || (section[3] & 0x80)) return 0;
    return std::stoi(
        std::string(section.begin() + 4, section.begin() + 4 + static_cast<std::ptrdiff_t>(len)));
  }
  return 0;
}

// A GET sent on a new stream, with the control stream it needs, which must stay open for as
// long as the connection is used (closing it is a connection error in HTTP/3).
struct Request {
  quic::SendStream control;
  quic::BiStream stream;
};

quic::asio::awaitable<Result<Request>> send_get(quic::Connection c, std::string authority,
                                                std::string path, quic::Deadline deadline) {
  auto control = co_await open_control(c);
  if (!control) co_return std::unexpected(control.error());
  auto st = co_await c.open_bi(deadline);
  if (!st) co_return std::unexpected(st.error());
  Bytes fields = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  put_literal(fields, 0, authority);
  // Static entry 1 is the full field ":path: /", so one byte is enough. Other paths borrow just
  // its name and carry their own value.
  if (path == "/")
    fields.push_back(0xc1);
  else
    put_literal(fields, 1, path);
  Bytes req;
  put_frame(req, 0x01, fields);
  if (auto w = co_await st->send.write_all(req, deadline); !w) co_return std::unexpected(w.error());
  // Ends the request side. answer() reads up to this end before it replies, so without it both
  // sides would wait until a deadline.
  if (auto f = st->send.finish(); !f) co_return std::unexpected(f.error());
  co_return Request{std::move(*control), std::move(*st)};
}

}  // namespace

quic::asio::awaitable<Result<Response>> get(quic::Connection c, std::string authority,
                                            std::string path, quic::Deadline deadline) {
  auto req = co_await send_get(c, authority, path, deadline);
  if (!req) co_return std::unexpected(req.error());
  auto all = co_await read_all(req->stream.recv, deadline);
  if (!all) co_return std::unexpected(all.error());
  Response resp;
  resp.body.reserve(all->size());
  std::size_t at = 0;
  while (at < all->size()) {
    std::uint64_t type = 0, len = 0;
    // The length is checked against the bytes left before iterators are formed from it, so a cut
    // or overlong frame becomes an error.
    if (!get_varint(*all, at, type) || !get_varint(*all, at, len) || all->size() - at < len)
      co_return std::unexpected(
          quic::TransportError{quic::TransportErrc::Internal, 0, "malformed HTTP/3 frame"});
    const auto from = all->begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = from + static_cast<std::ptrdiff_t>(len);
    at += len;
    // Later HEADERS frames, such as trailers, do not replace a status already found. Frames of
    // other types are skipped by their length.
    if (type == 0x01 && resp.status == 0) resp.status = status_of(Bytes(from, to));
    if (type == 0x00) resp.body.insert(resp.body.end(), from, to);
  }
  co_return resp;
}

// Suits large pages: the payload is counted and not stored, so memory use does not grow with the
// body.
quic::asio::awaitable<Result<Fetched>> fetch(quic::Connection c, std::string authority,
                                             std::string path, quic::Deadline deadline) {
  auto req = co_await send_get(c, authority, path, deadline);
  if (!req) co_return std::unexpected(req.error());
  // Frames are taken apart as they arrive: a frame head is gathered byte by byte (it may be cut
  // between reads), a payload is counted (DATA) or kept (the first HEADERS) in blocks.
  Fetched out;
  Bytes buf(256 * 1024);
  Bytes head, section;
  std::uint64_t type = 0, left = 0;
  bool in_payload = false, have_status = false;
  for (;;) {
    auto n = co_await req->stream.recv.read(buf, deadline);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    std::size_t at = 0;
    while (at < *n) {
      if (in_payload) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, *n - at));
        if (type == 0x00) out.body_bytes += k;
        if (type == 0x01 && !have_status)
          section.insert(section.end(), buf.begin() + static_cast<std::ptrdiff_t>(at),
                         buf.begin() + static_cast<std::ptrdiff_t>(at + k));
        at += k;
        left -= k;
      } else {
        // The head is parsed again from its start after each byte until both numbers are complete.
        // With 0x00 0x41 0x2c the first two bytes are not enough; the third gives type 0 and left
        // = 300.
        head.push_back(buf[at++]);
        std::size_t h = 0;
        if (!get_varint(head, h, type) || !get_varint(head, h, left)) continue;
        head.clear();
        in_payload = true;
      }
      // Also reached directly after a head, so a frame of length zero ends here without needing
      // another byte.
      if (in_payload && left == 0) {
        in_payload = false;
        if (type == 0x01 && !have_status) {
          out.status = status_of(section);
          have_status = true;
        }
      }
    }
  }
  // The stream may end only between frames; an unfinished payload or head is an error, even if a
  // status was already read.
  if (in_payload || !head.empty())
    co_return std::unexpected(
        quic::TransportError{quic::TransportErrc::Internal, 0, "malformed HTTP/3 frame"});
  co_return out;
}

namespace {
// The body is shared by every answer and written as it is, after its frame head.
quic::asio::awaitable<void> answer(quic::BiStream st, std::shared_ptr<const Bytes> body) {
  // The request's contents are not looked at: every path gets the same page. Reading to the end
  // only waits for the client to finish.
  auto request = co_await read_all(st.recv, quic::Clock::now() + std::chrono::seconds(10));
  if (!request) co_return;
  Bytes out;
  put_frame(
      out, 0x01,
      Bytes{0x00, 0x00, 0xd9 /* :status 200 */, 0xf4 /* content-type text/html; charset=utf-8 */});
  // The DATA head is written by hand because put_frame() would copy the whole body into out.
  put_varint(out, 0x00);
  put_varint(out, body->size());
  // The stream is finished only if both writes worked. The wait for flushed() then keeps st alive
  // while the data is still on its way.
  if (co_await st.send.write_all(out) && co_await st.send.write_all(*body)) (void)st.send.finish();
  (void)co_await st.send.flushed(quic::Clock::now() + std::chrono::seconds(10));
}
}  // namespace

quic::asio::awaitable<void> serve(quic::Connection c, std::shared_ptr<const Bytes> body) {
  auto control = co_await open_control(c);
  if (!control) co_return;
  auto ex = co_await quic::asio::this_coro::executor;
  for (;;) {
    auto st = co_await c.accept_bi();
    if (!st) co_return;
    // Detached, so a slow client stream does not hold up accepting the next one. The copied
    // shared_ptr keeps the body alive for answers that outlast this loop.
    quic::asio::co_spawn(ex, answer(std::move(*st), body), quic::asio::detached);
  }
}

quic::asio::awaitable<void> serve(quic::Connection c, Bytes body) {
  co_await serve(std::move(c), std::make_shared<const Bytes>(std::move(body)));
}

}  // namespace vantrel::testing::h3
