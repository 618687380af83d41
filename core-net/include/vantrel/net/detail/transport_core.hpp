#pragma once
// The interfaces behind the seam's handles. Each transport (the ngtcp2 one, the in-memory twin)
// implements them; the handles in quic_transport.hpp only forward.

#include "vantrel/net/quic_transport.hpp"

namespace vantrel::net::quic::detail {

class StreamState {
 public:
  virtual ~StreamState() = default;
  virtual std::int64_t id() const noexcept = 0;
  virtual asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data,
                                                     Deadline deadline) = 0;
  virtual Result<void> finish() = 0;
  virtual void reset(std::uint64_t code) = 0;
  virtual asio::awaitable<Result<void>> flushed(Deadline deadline) = 0;
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out,
                                                    Deadline deadline) = 0;
  virtual void stop(std::uint64_t code) = 0;
  // The handle of one direction was dropped.
  virtual void send_dropped() = 0;
  virtual void recv_dropped() = 0;
  // Ends the waits of one direction then pending (write and flushed; read) as timed out.
  virtual void cancel_send() {}
  virtual void cancel_recv() {}
};

class ConnectionCore {
 public:
  virtual ~ConnectionCore() = default;
  virtual const PublicKey& peer_key() const noexcept = 0;
  virtual const std::string& alpn() const noexcept = 0;
  virtual asio::awaitable<Result<BiStream>> open_bi(Deadline deadline) = 0;
  virtual asio::awaitable<Result<BiStream>> accept_bi(Deadline deadline) = 0;
  virtual asio::awaitable<Result<SendStream>> open_uni(Deadline deadline) = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  virtual std::optional<CloseReason> close_reason() const = 0;
  virtual asio::awaitable<Result<CloseReason>> closed(Deadline deadline) = 0;
  virtual SelectedPath selected_path() const = 0;
  virtual Watch<SelectedPath> path_watch() const = 0;
  virtual asio::ip::udp::endpoint remote_address() const = 0;
  // Ends the waits then pending on the connection itself (opening and accepting streams, the
  // closed wait) as timed out.
  virtual void cancel() {}
};

class IncomingCore {
 public:
  virtual ~IncomingCore() = default;
  virtual asio::awaitable<Result<Connection>> accept(Deadline deadline) = 0;
  virtual void refuse() = 0;
  virtual asio::ip::udp::endpoint remote_address() const = 0;
};

class EndpointCore {
 public:
  virtual ~EndpointCore() = default;
  virtual const PublicKey& public_key() const noexcept = 0;
  virtual asio::awaitable<Result<Connection>> connect(EndpointAddr target, std::string alpn,
                                                      Deadline deadline) = 0;
  virtual asio::awaitable<std::optional<Incoming>> accept() = 0;
  virtual std::vector<TransportAddr> addresses() const = 0;
  virtual std::vector<asio::ip::udp::endpoint> local_addresses() const = 0;
  virtual Watch<std::vector<RelayState>> home_relays() const = 0;
  virtual asio::awaitable<void> close() = 0;
  // Ends the accept waits then pending with none.
  virtual void cancel() {}
};

}  // namespace vantrel::net::quic::detail
