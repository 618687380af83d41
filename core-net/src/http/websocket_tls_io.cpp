// The websocket connection over TLS over TCP: its reads, writes and close (websocket_tls.cpp
// opens it).

#include "websocket_stream_io.hpp"

namespace vantrel::net::http::detail {

template asio::awaitable<std::expected<void, std::string>>
BeastWebSocket<TlsStream>::send_on_strand(std::shared_ptr<BeastWebSocket<TlsStream>> self,
                                          std::vector<std::uint8_t> message);
template asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
BeastWebSocket<TlsStream>::receive_on_strand(std::shared_ptr<BeastWebSocket<TlsStream>> self);
template asio::awaitable<std::expected<void, std::string>>
BeastWebSocket<TlsStream>::close_on_strand(std::shared_ptr<BeastWebSocket<TlsStream>> self);

}  // namespace vantrel::net::http::detail
