#pragma once
// The peer transport seam in memory: endpoints in one hub, found by their local address or, over
// a relay both sides list, by key. Streams are byte pipes with a bounded buffer; finish, reset,
// stop and application close codes travel as the QUIC transport carries them. Test support for
// the layers above the seam; it passes the seam's contract tests.
//
// Knobs, per endpoint key: reads that deliver 1 to n bytes at a time, incoming handshakes
// that never end, dials to the key that fail, an endpoint that proves another key than its own,
// and the home-relay states it reports.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/net/quic_transport.hpp"

namespace vantrel::testing {

namespace quic = net::quic;

class MemoryHub {
 public:
  explicit MemoryHub(boost::asio::any_io_executor ex);
  ~MemoryHub();
  MemoryHub(const MemoryHub&) = delete;
  MemoryHub& operator=(const MemoryHub&) = delete;

  // Binds an endpoint in this hub, as quic::bind_endpoint does on the network. Config for an
  // unusable setting, Bind for a local address already taken.
  quic::Result<quic::Endpoint> bind(quic::TransportConfig config);
  // The same, in the form of the seam's binder.
  std::function<quic::Result<quic::Endpoint>(boost::asio::any_io_executor, quic::TransportConfig)>
  binder();

  // Reads on the streams of the endpoint with this key deliver 1, 2, ..., `n` bytes in turn
  // (0: as much as there is).
  void set_read_piece(const quic::PublicKey& endpoint, std::size_t n);
  // Incoming connections at this endpoint never finish their handshake.
  void set_handshake_stalls(const quic::PublicKey& endpoint, bool on);
  // Dials towards this key fail at once with `error` (none: dial normally).
  void set_dial_failure(const quic::PublicKey& target, std::optional<quic::TransportError> error);
  // The endpoint with this key proves `shown` to its peers instead.
  void set_shown_key(const quic::PublicKey& endpoint, const quic::PublicKey& shown);
  // The home-relay states this endpoint reports (every configured relay starts Connected).
  void set_relay_states(const quic::PublicKey& endpoint, std::vector<quic::RelayState> states);
  // Bytes a stream direction buffers before a write waits (default 256 KiB).
  void set_stream_capacity(std::size_t bytes);
  // Called on the hub's strand after each write that took bytes, before the writer resumes
  // (none: no hook). What a test needs to act exactly between two writes of one send.
  void set_write_hook(std::function<void()> hook);

  // Dials that reached the hub towards this key (failed ones included).
  std::size_t dial_attempts(const quic::PublicKey& target) const;

  struct State;

 private:
  explicit MemoryHub(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace vantrel::testing
