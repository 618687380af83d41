#pragma once
// The least HTTP/3 that lets outside QUIC peers (ngtcp2's example tools, chromium) exchange a
// page with our transport: an empty SETTINGS on a control stream, QPACK with capacity 0 (static
// table references and literals only), HEADERS and DATA frames. Test support only.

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

// Answers every request on `c` with status 200, "text/html" and `body`, until the connection
// ends.
net::quic::asio::awaitable<void> serve(net::quic::Connection c, Bytes body);

}  // namespace vantrel::testing::h3
