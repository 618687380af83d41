#pragma once
// The least HTTP/3 that lets outside QUIC peers (ngtcp2's example tools, chromium) exchange a
// page with our transport: an empty SETTINGS on a control stream, QPACK with capacity 0 (static
// table references and literals only), HEADERS and DATA frames. Test support only.

#include <memory>
#include <string>

#include "vantrel/net/quic_transport.hpp"

namespace vantrel::testing::h3 {

using net::quic::Bytes;

struct Response {
  int status = 0;
  Bytes body;
};

// GETs `path` on a connection whose protocol is "h3".
net::quic::asio::awaitable<net::quic::Result<Response>> get(net::quic::Connection c,
                                                            std::string authority, std::string path,
                                                            net::quic::Deadline deadline);

// The same GET, with the body counted as it arrives and not kept: what a bulk download costs
// without the memory that holding it takes.
struct Fetched {
  int status = 0;
  std::uint64_t body_bytes = 0;
};
net::quic::asio::awaitable<net::quic::Result<Fetched>> fetch(net::quic::Connection c,
                                                             std::string authority,
                                                             std::string path,
                                                             net::quic::Deadline deadline);

// Answers every request on `c` with status 200, "text/html" and `body`, until the connection
// ends.
net::quic::asio::awaitable<void> serve(net::quic::Connection c, Bytes body);
// The same with a body shared by several connections.
net::quic::asio::awaitable<void> serve(net::quic::Connection c, std::shared_ptr<const Bytes> body);

}  // namespace vantrel::testing::h3
