// The seam's handles: each forwards to the transport behind it.

#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/net/detail/transport_core.hpp"

namespace vantrel::net::quic {

// The switch has no default, so a value outside the listed enumerators leaves it and comes back as
// "unknown" instead of being undefined. The returned view points at a string literal and stays
// valid for the whole run.
std::string_view transport_errc_name(TransportErrc e) noexcept {
  switch (e) {
    case TransportErrc::TimedOut:
      return "timed out";
    case TransportErrc::Closed:
      return "closed";
    case TransportErrc::Refused:
      return "refused";
    case TransportErrc::Handshake:
      return "handshake failed";
    case TransportErrc::Unreachable:
      return "unreachable";
    case TransportErrc::Config:
      return "configuration";
    case TransportErrc::Bind:
      return "bind failed";
    case TransportErrc::InvalidKey:
      return "invalid peer key";
    case TransportErrc::StreamReset:
      return "stream reset";
    case TransportErrc::StreamStopped:
      return "stream stopped";
    case TransportErrc::Internal:
      return "internal";
  }
  return "unknown";
}

// Derives the whole Ed25519 key pair and keeps just the public half, so the same seed gives the
// same key each time. NgEndpoint's constructor uses it for the identity it reports through
// public_key().
PublicKey public_key_of(std::span<const std::uint8_t, 32> secret_seed) {
  return crypto::ed25519_keypair_from_seed(secret_seed).public_key;
}

// The stream held so far must hear that its sending handle is gone before s_ is overwritten, or it
// would stay unfinished. The self check keeps an assignment to itself from ending the stream it
// holds.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    if (s_) s_->send_dropped();
    s_ = std::move(o.s_);
  }
  return *this;
}
// Dropping the handle does not reset the stream: in the ngtcp2 transport send_dropped queues a fin
// behind whatever was already written.
SendStream::~SendStream() {
  if (s_) s_->send_dropped();
}
asio::awaitable<Result<std::size_t>> SendStream::write(std::span<const std::uint8_t> data,
                                                       Deadline deadline) {
  return s_->write(data, deadline);
}
asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data,
                                                    Deadline deadline) {
  // The copy keeps the stream state alive across each suspension even if this handle is moved from
  // or destroyed meanwhile. The bytes behind `data` are not copied here, so the caller's buffer
  // must live until the coroutine ends.
  auto s = s_;
  // One write takes no more than the stream's send buffer has room for. With 10 MiB to send and a
  // limit of 4 MiB it takes at least three turns. The deadline is a point in time and so bounds
  // the whole loop, and an empty span succeeds without touching the stream. On an error an unknown
  // part of the data may already have been accepted.
  while (!data.empty()) {
    auto n = co_await s->write(data, deadline);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}
Result<void> SendStream::finish() { return s_->finish(); }
void SendStream::reset(std::uint64_t code) { s_->reset(code); }
asio::awaitable<Result<void>> SendStream::flushed(Deadline deadline) {
  return s_->flushed(deadline);
}
// cancel and id accept an empty handle; write, finish, reset and flushed dereference s_ and need a
// live one.
void SendStream::cancel() {
  if (s_) s_->cancel_send();
}
std::int64_t SendStream::id() const noexcept { return s_ ? s_->id() : -1; }

// The counterpart of the sending side: the old stream's recv_dropped asks the peer to stop sending
// unless the data was already read to its end.
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (s_) s_->recv_dropped();
    s_ = std::move(o.s_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (s_) s_->recv_dropped();
}
asio::awaitable<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> out,
                                                      Deadline deadline) {
  return s_->read(out, deadline);
}
void RecvStream::stop(std::uint64_t code) { s_->stop(code); }
void RecvStream::cancel() {
  if (s_) s_->cancel_recv();
}
std::int64_t RecvStream::id() const noexcept { return s_ ? s_->id() : -1; }

const PublicKey& Connection::peer_key() const noexcept { return c_->peer_key(); }
const std::string& Connection::alpn() const noexcept { return c_->alpn(); }
asio::awaitable<Result<BiStream>> Connection::open_bi(Deadline deadline) {
  return c_->open_bi(deadline);
}
asio::awaitable<Result<BiStream>> Connection::accept_bi(Deadline deadline) {
  return c_->accept_bi(deadline);
}
asio::awaitable<Result<SendStream>> Connection::open_uni(Deadline deadline) {
  return c_->open_uni(deadline);
}
void Connection::close(std::uint64_t code, std::string_view reason) { c_->close(code, reason); }
std::optional<CloseReason> Connection::close_reason() const { return c_->close_reason(); }
asio::awaitable<Result<CloseReason>> Connection::closed(Deadline deadline) const {
  return c_->closed(deadline);
}
SelectedPath Connection::selected_path() const { return c_->selected_path(); }
Watch<SelectedPath> Connection::path_watch() const { return c_->path_watch(); }
asio::ip::udp::endpoint Connection::remote_address() const { return c_->remote_address(); }
void Connection::cancel() {
  if (c_) c_->cancel();
}

asio::awaitable<Result<Connection>> Incoming::accept(Deadline deadline) {
  return c_->accept(deadline);
}
void Incoming::refuse() { c_->refuse(); }
asio::ip::udp::endpoint Incoming::remote_address() const { return c_->remote_address(); }

const PublicKey& Endpoint::public_key() const noexcept { return c_->public_key(); }
asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr target, std::string alpn,
                                                      Deadline deadline) {
  return c_->connect(std::move(target), std::move(alpn), deadline);
}
asio::awaitable<std::optional<Incoming>> Endpoint::accept() { return c_->accept(); }
std::vector<TransportAddr> Endpoint::addresses() const { return c_->addresses(); }
std::vector<asio::ip::udp::endpoint> Endpoint::local_addresses() const {
  return c_->local_addresses();
}
Watch<std::vector<RelayState>> Endpoint::home_relays() const { return c_->home_relays(); }
asio::awaitable<void> Endpoint::close() { return c_->close(); }
void Endpoint::cancel() {
  if (c_) c_->cancel();
}

}  // namespace vantrel::net::quic
