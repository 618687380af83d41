// The QUIC transport over ngtcp2 0.12 and our own TLS 1.3. This is the one file that includes
// ngtcp2.
//
// Threads: the endpoint's UDP socket is read on the endpoint strand, which routes each datagram
// by its destination connection ID to a connection. Every connection runs on its own strand: all
// ngtcp2 calls, its streams, timers and waiters live there. Public operations hop onto that
// strand (co_spawn) and resume on the caller's executor. Datagrams leave through sendto on the
// socket's descriptor, which any strand may call.

#include "vantrel/runtime/asio.hpp"

#include <ngtcp2/ngtcp2.h>

// GCC 12 reports Asio 1.74's coroutine frame delete as mismatched once a coroutine is inlined
// into its caller; the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "transport/quic/datagram_feed.hpp"
#include "transport/tls/handshake.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/net/detail/transport_core.hpp"
#include "vantrel/net/http/websocket.hpp"
#include "vantrel/net/tls_profile.hpp"
#include "vantrel/proto/delivery/relay_message.hpp"

namespace vantrel::net::quic {
namespace {

using detail::Strand;
using detail::WaiterList;
using detail::WaitOutcome;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// The receive windows start at the kInitial sizes, which are announced to the peer in the
// transport parameters. These two are the ceilings up to which ngtcp2 may grow them while a reader
// keeps up.
constexpr std::size_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr std::size_t kMaxConnectionWindow = 15 * 1024 * 1024;
constexpr std::size_t kInitialStreamWindow = 1024 * 1024;
constexpr std::size_t kInitialConnectionWindow = 3 * 1024 * 1024;
constexpr std::uint64_t kMaxBidiStreams = 256;
// Granted when the endpoint runs with a TLS profile given in its configuration; with the product
// profile the grant for unidirectional streams is zero.
constexpr std::uint64_t kOutsideUniStreams = 100;
// Connections waiting in unaccepted_ beyond this number are refused by new_server_connection.
constexpr std::size_t kMaxUnaccepted = 256;
constexpr std::size_t kSendBufferLimit = 4 * 1024 * 1024;  // unacknowledged bytes per stream
// The length of the connection IDs this endpoint picks for itself. Short-header packets do not
// carry the length, so on_datagram passes this constant to the decoder; an ID of another length
// would be cut at the wrong place and find no route.
constexpr std::size_t kScidLen = 16;
// Also the size of one packet slot in batch_buf_, so packet i of a burst starts at i * kMaxPacket.
constexpr std::size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// QUIC's CONNECTION_REFUSED transport error. wait_established turns the same code back into
// TransportErrc::Refused on the dialling side.
constexpr std::uint64_t kConnectionRefused = 0x2;
// The arrays in send_batch have this size too, so a burst may not grow past it without them.
constexpr std::size_t kBurst = 64;             // packets written per turn of a connection
constexpr std::size_t kMaxSegments = 64;       // the kernel's limit of packets per segmented send
constexpr std::size_t kMaxUdpPayload = 65507;  // one segmented send holds at most this

// A connection ID as a map key (at most 20 bytes).
struct CidKey {
  // The bytes past len stay zero, which is what lets the defaulted comparison look at the whole
  // array. Two IDs that differ just in trailing zeros are still told apart by len.
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;
  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n)
      : len(static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN))) {
    std::copy_n(data, len, bytes.begin());
  }
  explicit CidKey(const ngtcp2_cid& c) : CidKey(c.data, c.datalen) {}
  std::span<const std::uint8_t> view() const { return std::span(bytes.data(), len); }
  friend auto operator<=>(const CidKey&, const CidKey&) = default;
  friend bool operator==(const CidKey&, const CidKey&) = default;
};

// Every timestamp handed to ngtcp2 comes from here. arm_timer subtracts this clock from the expiry
// ngtcp2 reports, so both must count from the same epoch.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

TransportError err(TransportErrc e, std::string text = {}, std::uint64_t code = 0) {
  return TransportError{e, code, std::move(text)};
}

// Cipher tags: ngtcp2 only carries them around; our callbacks read them back.
const int kTagAes = 1;
// The address is the tag and the number stored is not read. Both objects must therefore stay
// distinct variables.
const int kTagChaCha = 2;

// Any pointer other than the ChaCha20 tag, null included, reads as AES-128-GCM. A third cipher
// needs its own tag here and in crypto_ctx_for.
crypto::PacketCipher cipher_of_tag(const void* tag) {
  return tag == &kTagChaCha ? crypto::PacketCipher::ChaCha20Poly1305
                            : crypto::PacketCipher::Aes128Gcm;
}

// Describes a cipher to ngtcp2, which has no cryptography of its own here: the handles carry the
// tag and the limits say how many packets one key may protect and how many forgeries it may
// reject. For AES-128-GCM the first limit, 2^23 packets, is within reach of a long transfer and
// makes ngtcp2 update the key; 2^62 for ChaCha20 is the size of the packet number space.
ngtcp2_crypto_ctx crypto_ctx_for(crypto::PacketCipher c) {
  ngtcp2_crypto_ctx ctx{};
  const void* tag = c == crypto::PacketCipher::Aes128Gcm ? &kTagAes : &kTagChaCha;
  ctx.aead.native_handle = const_cast<void*>(tag);
  ctx.aead.max_overhead = crypto::kPacketTagLen;
  ctx.md.native_handle = nullptr;
  ctx.hp.native_handle = const_cast<void*>(tag);
  if (c == crypto::PacketCipher::Aes128Gcm) {
    ctx.max_encryption = 1ULL << 23;
    ctx.max_decryption_failure = 1ULL << 52;
  } else {
    ctx.max_encryption = 1ULL << 62;
    ctx.max_decryption_failure = 1ULL << 36;
  }
  return ctx;
}

// ngtcp2's context handles own our packet contexts.
bool make_aead_ctx(ngtcp2_crypto_aead_ctx* out, crypto::PacketCipher c,
                   std::span<const std::uint8_t> key, bool seal) {
  // On failure nothing was allocated and `out` is left alone. A caller that starts from a zeroed
  // context can then pass it to free_aead_ctx whether or not this succeeded, as deleting null does
  // nothing.
  auto a = crypto::PacketAead::create(c, key, seal);
  if (!a) return false;
  // Owned by the raw handle from here on. It is deleted by free_aead_ctx, called either on our own
  // error paths or by ngtcp2 through the delete callback once it has taken the context over.
  out->native_handle = new crypto::PacketAead(std::move(*a));
  return true;
}
bool make_hp_ctx(ngtcp2_crypto_cipher_ctx* out, crypto::PacketCipher c,
                 std::span<const std::uint8_t> key) {
  auto h = crypto::HeaderProtection::create(c, key);
  if (!h) return false;
  out->native_handle = new crypto::HeaderProtection(std::move(*h));
  return true;
}
// Clearing the handle makes a second call harmless.
void free_aead_ctx(ngtcp2_crypto_aead_ctx* c) {
  delete static_cast<crypto::PacketAead*>(c->native_handle);
  c->native_handle = nullptr;
}
void free_hp_ctx(ngtcp2_crypto_cipher_ctx* c) {
  delete static_cast<crypto::HeaderProtection*>(c->native_handle);
  c->native_handle = nullptr;
}

// An address longer than an endpoint can hold yields a default endpoint instead of writing past
// its storage. resize is needed after the copy because the endpoint keeps the length apart from
// the bytes.
udp::endpoint from_sockaddr(const ngtcp2_addr& a) {
  udp::endpoint ep;
  if (a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

bool is_loopback(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() && a.to_v6().to_v4().is_loopback();
}

class NgEndpoint;
class NgConnection;

// ---------------------------------------------------------------------------------------------
// Streams

class NgStream final : public detail::StreamState, public std::enable_shared_from_this<NgStream> {
 public:
  NgStream(std::shared_ptr<NgConnection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::int64_t id() const noexcept override { return id_; }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data,
                                             Deadline deadline) override;
  Result<void> finish() override;
  void reset(std::uint64_t code) override;
  asio::awaitable<Result<void>> flushed(Deadline deadline) override;
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out,
                                            Deadline deadline) override;
  void stop(std::uint64_t code) override;
  void send_dropped() override;
  void recv_dropped() override;
  void cancel_send() override;
  void cancel_recv() override;
  // One count per direction, so cancelling a read leaves a write or flushed in progress on the
  // same stream, and the other way round.
  detail::CancelCount send_cancels, recv_cancels;

  // Strand state.
  struct Chunk {
    Bytes data;
    std::uint64_t offset = 0;  // stream offset of data[0]
  };
  // ngtcp2 keeps pointers into these bytes for retransmission until they are acknowledged, so a
  // chunk may not be moved or changed while it is queued. A deque leaves the other elements in
  // place when one is pushed at the back or popped from the front.
  std::deque<Chunk> send_chunks;   // written, not yet acknowledged
  // Three positions in the same stream, with send_acked <= send_handed <= send_written. Written
  // minus acknowledged is what counts against kSendBufferLimit; written minus handed is what
  // write_streams still has to offer.
  std::uint64_t send_written = 0;  // bytes accepted from the application
  std::uint64_t send_handed = 0;   // bytes handed to ngtcp2
  std::uint64_t send_acked = 0;
  // Set by finish, after which write accepts no more bytes. fin_handed follows when ngtcp2 has
  // taken the fin together with the last byte.
  bool fin_wanted = false;
  bool fin_handed = false;
  bool send_closed = false;                // reset, stopped, or the connection ended
  std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING
  // Flow control holds this stream back. write_streams passes over it until ngtcp2 reports more
  // credit through extend_max_stream_data, so that one stalled stream does not keep the others
  // from sending.
  bool send_blocked = false;
  // Both our reset and the peer's STOP_SENDING end the write side. This flag tells them apart, so
  // that a stream we reset does not report StreamStopped.
  bool reset_by_us = false;

  // Received and not yet read. Its credit goes back to the peer in read, so the flow-control
  // window bounds how far this can grow when the application is slow.
  std::deque<std::uint8_t> recv_buf;
  // May be set while recv_buf still holds bytes; read hands those out first and reports the end
  // after them.
  bool recv_fin = false;
  std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
  bool recv_stopped = false;
  bool recv_done = false;  // every byte up to the fin was read

  bool closed = false;  // ngtcp2 closed the stream

  // Strong, so that a stream handle still held by the application keeps the connection object
  // alive. It is set in the constructor and not changed afterwards.
  std::shared_ptr<NgConnection> conn_;
  std::int64_t id_;
};

// ---------------------------------------------------------------------------------------------
// Connections

struct PublicState {
  // Guards reason and remote, which the application may ask for from any thread. Most of the other
  // connection state is confined to the strand and has no lock.
  mutable std::mutex mutex;
  std::optional<CloseReason> reason;
  udp::endpoint remote;
};

class NgConnection final : public detail::ConnectionCore,
                           public std::enable_shared_from_this<NgConnection> {
 public:
  NgConnection(std::shared_ptr<NgEndpoint> ep, bool server,
               std::shared_ptr<const tls::Profile> profile);
  ~NgConnection() override;

  // ConnectionCore
  const PublicKey& peer_key() const noexcept override { return peer_key_; }
  const std::string& alpn() const noexcept override { return alpn_; }
  asio::awaitable<Result<BiStream>> open_bi(Deadline deadline) override;
  asio::awaitable<Result<BiStream>> accept_bi(Deadline deadline) override;
  asio::awaitable<Result<SendStream>> open_uni(Deadline deadline) override;
  asio::awaitable<Result<std::shared_ptr<NgStream>>> open_stream(bool bidi, Deadline deadline);
  void close(std::uint64_t code, std::string_view reason) override;
  std::optional<CloseReason> close_reason() const override {
    std::lock_guard l(pub_.mutex);
    return pub_.reason;
  }
  asio::awaitable<Result<CloseReason>> closed(Deadline deadline) override;
  SelectedPath selected_path() const override { return path_->get(); }
  Watch<SelectedPath> path_watch() const override { return Watch<SelectedPath>(path_); }
  udp::endpoint remote_address() const override {
    std::lock_guard l(pub_.mutex);
    return pub_.remote;
  }
  void cancel() override {
    // The count rises before the wake is posted, so the waiters find the cancellation when they
    // look. In the other order they could look, see nothing and go back to sleep.
    cancels_.bump();
    asio::post(strand_, [self = shared_from_this()] { self->wake(); });
  }
  detail::CancelCount cancels_;

  // Set-up, on the strand.
  bool init_client(const EndpointAddr& target, const std::string& alpn, const udp::endpoint& local,
                   const udp::endpoint& remote, std::string relay_url);
  // The settings and transport parameters of a connection with `remote`; notes its initial RTT.
  void settings_towards(const udp::endpoint& remote, ngtcp2_settings& s,
                        ngtcp2_transport_params& p);
  void prepare_server(const ngtcp2_pkt_hd& hd);
  bool init_server(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote,
                   std::string relay_url);
  // A dial through a relay whose peer the relay does not know: it ends at once.
  void fail_unreachable() {
    // Once the handshake is confirmed, a report from the relay that it does not know the peer no
    // longer ends the connection.
    if (confirmed_ || closed_) return;
    // wait_established compares this very text to answer with TransportErrc::Unreachable, so both
    // places must change together.
    set_reason({CloseReason::Kind::Local, false, 0, "unreachable"});
    finish_close();
  }
  // A datagram for this connection, on the strand.
  void on_datagrams(const std::vector<std::pair<Bytes, udp::endpoint>>& batch);
  bool read_datagram(const Bytes& data, const udp::endpoint& from);  // false once closed
  // Waits (on the strand) until the handshake is confirmed or the connection ended.
  asio::awaitable<Result<void>> wait_established(Deadline deadline);
  // Closes at once without a drain: the endpoint is going away.
  void abort();
  void close_on_strand(std::optional<std::uint64_t> app_code, std::uint64_t transport_code,
                       bool transport);

  Strand& strand() { return strand_; }
  std::shared_ptr<NgStream> stream(std::int64_t id);
  void flush();
  bool is_closed() const { return closed_; }
  WaiterList& waiters() { return waiters_; }

  // Callback bodies.
  int cb_client_initial();
  int cb_recv_client_initial(const ngtcp2_cid* dcid);
  int cb_recv_crypto(ngtcp2_crypto_level level, const uint8_t* data, size_t len);
  int cb_recv_retry(const ngtcp2_pkt_hd* hd);
  int cb_update_key(uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx,
                    uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx, uint8_t* tx_iv,
                    const uint8_t* cur_rx, const uint8_t* cur_tx, size_t len);
  int cb_get_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int cb_remove_cid(const ngtcp2_cid* cid);
  int cb_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int cb_acked(int64_t id, uint64_t offset, uint64_t len);
  int cb_stream_open(int64_t id);
  int cb_stream_close(int64_t id, uint32_t flags, uint64_t code);
  int cb_stream_reset(int64_t id, uint64_t code);
  int cb_stream_stop_sending(int64_t id, uint64_t code);
  void cb_confirmed() {
    // The flag must be set before the waiters run, because wait_established tests it. A dialler
    // that came through a relay then starts looking for a direct path; for a server arm_probe
    // returns at once.
    confirmed_ = true;
    waiters_.wake_all();
    arm_probe();
  }
  void cb_path_validated(const ngtcp2_path& path, ngtcp2_path_validation_result res);
  void cb_stateless_reset() {
    // Recorded first, because finish_close would otherwise fill in a plain local close. No close
    // packet is written: the peer no longer knows the connection.
    set_reason({CloseReason::Kind::Reset, true, 0, {}});
    finish_close();
  }
  void wake() { waiters_.wake_all(); }

 private:
  friend class NgStream;
  friend class NgEndpoint;
  bool install_initial(std::span<const std::uint8_t> dcid);
  bool install_secret(tls::Level level, bool rx, const tls::Secret& secret, crypto::PacketCipher c);
  int process_tls_events();
  void set_reason(CloseReason r);
  void record_peer_close();
  void write_close(const ngtcp2_connection_close_error& ccerr);
  void finish_close();
  void arm_timer();
  void on_timer();
  // A dialled connection on a relay tries the peer's direct addresses every ten seconds and
  // moves to the first one that validates.
  void arm_probe();
  void probe_direct();
  udp::endpoint local_for(const udp::endpoint& remote) const;
  void send_packet(const uint8_t* data, std::size_t len, const ngtcp2_path& path);
  bool write_streams(std::uint8_t* buf, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                     ngtcp2_tstamp ts, std::size_t& packets);
  void fail_streams();
  void account(const std::shared_ptr<NgStream>& s, std::int64_t sid, ngtcp2_ssize datalen,
               std::uint32_t flags);
  void register_cid(const ngtcp2_cid& cid);

  // The connection keeps its endpoint alive, while the endpoint's routes_ and live_ point back
  // weakly. An entry in unaccepted_ is a strong reference the other way and lasts until it is
  // accepted or the endpoint closes.
  std::shared_ptr<NgEndpoint> ep_;
  Strand strand_;
  bool server_;
  std::shared_ptr<const tls::Profile> profile_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<tls::Handshake> tls_;
  // Serves two purposes in turn: ngtcp2's next expiry while the connection is open, and the
  // lingering time after finish_close.
  asio::steady_timer timer_;
  WaiterList waiters_;
  std::map<std::int64_t, std::shared_ptr<NgStream>> streams_;
  // IDs rather than streams: a stream may already have been closed and left streams_ before the
  // application accepts it.
  std::deque<std::int64_t> incoming_streams_;
  std::set<std::int64_t> sendable_;  // streams with data or a fin to hand to ngtcp2
  bool confirmed_ = false;
  bool handshake_done_ = false;
  bool closed_ = false;
  // The peer closed first. There is nothing left to tell it, so late datagrams are not answered
  // with close_packet_.
  bool draining_ = false;
  // The close packet as it was sent, kept so that read_datagram can repeat it to a peer that
  // missed it.
  Bytes close_packet_;
  // The after_handshake hook runs inside an ngtcp2 callback. Its verdict waits here until
  // on_datagrams has returned from reading and can write the close.
  std::optional<std::uint64_t> hook_code_;
  // The cipher for everything after the Initial packets is set once, with the first secret that
  // install_secret receives.
  bool crypto_ctx_set_ = false;
  PublicKey peer_key_{};
  std::string alpn_;
  std::string wanted_alpn_;
  // Mirrors the entries in the endpoint's route table, so that the teardown can remove exactly
  // ours.
  std::vector<CidKey> cids_;  // connection IDs routed to us
  PublicState pub_;
  std::shared_ptr<detail::WatchState<SelectedPath>> path_;
  std::uint64_t initial_rtt_ns_ = 0;
  // Chosen on the endpoint strand by prepare_server and read later by init_server on the
  // connection strand; the post between the two orders them.
  ngtcp2_cid server_scid_{};
  ngtcp2_tstamp armed_expiry_ = 0;  // the expiry the pending wait of timer_ ends at
  bool timer_armed_ = false;        // a wait for armed_expiry_ is pending
  std::uint64_t timer_generation_ = 0;
  udp::endpoint local_addr_;
  std::vector<udp::endpoint> direct_;  // a dialled peer's direct addresses
  std::size_t probe_next_ = 0;
  asio::steady_timer probe_timer_;
  // kBurst slots of kMaxPacket bytes each. batch_ holds the length and the destination of each
  // packet in the same order, and flush hands the pair to send_batch.
  std::vector<std::uint8_t> batch_buf_;
  std::vector<std::pair<std::size_t, udp::endpoint>> batch_;  // packet lengths and destinations
};

// ---------------------------------------------------------------------------------------------
// Incoming connections

class NgIncoming final : public detail::IncomingCore {
 public:
  explicit NgIncoming(std::shared_ptr<NgConnection> c, udp::endpoint remote)
      : c_(std::move(c)), remote_(remote) {}
  asio::awaitable<Result<Connection>> accept(Deadline deadline) override {
    // The copy holds the connection for as long as the coroutine runs, whatever happens to this
    // object in between.
    auto c = c_;
    auto r = co_await detail::on_strand<Result<void>>(
        c->strand(), [](auto c, Deadline deadline) -> asio::awaitable<Result<void>> {
          co_return co_await c->wait_established(deadline);
        }(c, deadline));
    if (!r) {
      // After a plain timeout the handshake would carry on with nobody to take the connection, so
      // it is closed here. The other errors report a connection that has ended already, and
      // closing one of those again changes nothing.
      if (r.error().errc == TransportErrc::TimedOut) c->close(0, {});
      co_return std::unexpected(r.error());
    }
    co_return Connection(c);
  }
  void refuse() override {
    auto c = c_;
    // Closes with a transport error, not an application code, so the dialler sees a refusal
    // instead of a failure during the handshake.
    asio::post(c->strand(), [c] { c->close_on_strand(std::nullopt, kConnectionRefused, true); });
  }
  udp::endpoint remote_address() const override { return remote_; }

 private:
  std::shared_ptr<NgConnection> c_;
  udp::endpoint remote_;
};

// ---------------------------------------------------------------------------------------------
// Endpoints

class NgEndpoint final : public detail::EndpointCore,
                         public std::enable_shared_from_this<NgEndpoint> {
  friend class NgConnection;

 public:
  NgEndpoint(asio::any_io_executor ex, const TransportConfig& cfg)
      : ex_(ex), strand_(asio::make_strand(ex)), socket_(strand_), config_(cfg) {
    // The order matters: the public key, the signing key and the product profile are all derived
    // from the seed before config_'s copy of it is wiped. Code added further down can no longer
    // read config_.secret_key. signer_ keeps what the relay login needs.
    key_ = public_key_of(config_.secret_key);
    signer_ = crypto::ed25519_keypair_from_seed(config_.secret_key);
    profile_ = config_.tls ? config_.tls : tls::product_profile(config_.secret_key, config_.alpns);
    product_ = !config_.tls;
    crypto::wipe(config_.secret_key);
    (void)crypto::random_fill(reset_key_);
    relays_ = std::make_shared<detail::WatchState<std::vector<RelayState>>>(asio::make_strand(ex),
                                                                            initial_relays());
  }

  Result<void> bind() {
    // Without a socket fd_ stays at -1, and the code that tests it falls back to relays alone:
    // start spawns no read loop, local_addresses is empty and connect skips direct addresses.
    if (config_.binding == TransportConfig::Binding::None) return {};
    udp::endpoint at = config_.binding == TransportConfig::Binding::Address
                           ? config_.bind_address
                           : udp::endpoint(asio::ip::address_v4::any(), 0);
    boost::system::error_code ec;
    socket_.open(at.protocol(), ec);
    if (!ec) socket_.bind(at, ec);
    // An address this host does not have is a setting that cannot work; anything else is a
    // failure to bind.
    if (ec == boost::system::errc::address_not_available)
      return std::unexpected(err(TransportErrc::Config, "bind address"));
    if (ec) return std::unexpected(err(TransportErrc::Bind, ec.message()));
    // Asked for after the bind because port 0 lets the kernel choose; this holds the port it
    // really gave.
    local_ = socket_.local_endpoint(ec);
    // Bursts of a full window must not overflow the kernel's queue: loss on loopback would
    // throttle the congestion controller for nothing. The kernel caps these at its own limits.
    socket_.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
    // Also governs the plain sendto and sendmmsg calls: with a full queue they fail at once and
    // the datagram counts as lost, where a blocking socket would hold up a connection's strand.
    socket_.non_blocking(true, ec);
    fd_ = socket_.native_handle();
    // Datagrams of one sender may arrive coalesced (read_loop cuts them apart); a kernel
    // without it hands them over one by one.
    const int on = 1;
    (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof(on));
    return {};
  }

  // Runs after bind, whose fd_ decides whether a socket is read, and after a shared_ptr owns the
  // endpoint, because the coroutines take shared_from_this. A link's index is its position in the
  // configured relays, and relays_ uses the same positions.
  void start() {
    for (std::size_t i = 0; i < config_.relays.size(); ++i) {
      auto link = std::make_shared<RelayLink>(ex_);
      link->index = i;
      link->url = config_.relays[i].url;
      link->token = config_.relays[i].token;
      links_.push_back(link);
      asio::co_spawn(link->strand, relay_task(shared_from_this(), link), asio::detached);
    }
    if (fd_ < 0) return;
    asio::co_spawn(strand_, read_loop(), asio::detached);
  }

  const PublicKey& public_key() const noexcept override { return key_; }
  asio::awaitable<Result<Connection>> connect(EndpointAddr target, std::string alpn,
                                              Deadline deadline) override;
  asio::awaitable<Result<Connection>> attempt(EndpointAddr target, std::string alpn,
                                              udp::endpoint local, udp::endpoint remote,
                                              std::string relay_url, Deadline deadline);
  asio::awaitable<std::optional<Incoming>> accept() override;
  std::vector<TransportAddr> addresses() const override {
    // The relay comes first when one is connected, followed by the bound address.
    std::vector<TransportAddr> out;
    if (auto home = home_relay())
      out.push_back({TransportAddr::Kind::Relay, {}, links_[*home]->url});
    for (auto& ep : local_addresses()) out.push_back({TransportAddr::Kind::Ip, ep, {}});
    return out;
  }
  // The home relay: the first listed relay that is connected.
  std::optional<std::size_t> home_relay() const {
    const auto states = relays_->get();
    for (std::size_t i = 0; i < states.size(); ++i)
      if (states[i].status == RelayStatus::Connected) return i;
    return std::nullopt;
  }
  std::vector<udp::endpoint> local_addresses() const override {
    if (fd_ < 0) return {};
    return {local_};
  }
  Watch<std::vector<RelayState>> home_relays() const override {
    return Watch<std::vector<RelayState>>(relays_);
  }
  asio::awaitable<void> close() override;
  void cancel() override {
    accept_cancels_.bump();
    asio::post(strand_, [self = shared_from_this()] { self->accept_waiters_.wake_all(); });
  }

  // Shared with connections.
  const TransportConfig& config() const { return config_; }
  const std::shared_ptr<const tls::Profile>& profile() const { return profile_; }
  bool product() const { return product_; }
  const udp::endpoint& local() const { return local_; }
  // The single-datagram way out, used for close packets and stateless resets. The made-up address
  // of a relayed peer is caught before it could reach the kernel. A failed sendto is treated like
  // a datagram lost on the way.
  void send(const uint8_t* data, std::size_t len, const udp::endpoint& to) {
    if (is_relayed(to)) {
      relay_send(to, data, len);
      return;
    }
    const SocketUse use(*this);
    if (fd_ < 0 || !use) return;
    (void)::sendto(fd_, data, len, 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // Packets i of `bufs` (each at i * stride) to their destinations, in one sendmmsg. A run of
  // packets to one destination, each as long as the first but the last, which may be shorter,
  // leaves as one message that the kernel cuts into those packets (UDP segmentation offload):
  // the wire sees the same datagrams, the stack is walked once per run. A kernel or device that
  // refuses segmentation turns it off for the endpoint and the burst leaves packet by packet.
  void send_batch(const std::uint8_t* bufs, std::size_t stride,
                  const std::vector<std::pair<std::size_t, udp::endpoint>>& b) {
    send_batch(bufs, stride, b, 0, gso_.load(std::memory_order_relaxed), true);
  }
  // From packet `from` on; relayed packets only when `relay` (the resend after a refused
  // segmentation leaves them out: they went the first time).
  void send_batch(const std::uint8_t* bufs, std::size_t stride,
                  const std::vector<std::pair<std::size_t, udp::endpoint>>& b, std::size_t from,
                  bool gso, bool relay) {
    // The arrays below hold kBurst entries, so nothing beyond that is looked at.
    const std::size_t end = std::min(b.size(), kBurst);
    if (from >= end) return;
    // While a connection migrates its burst can hold packets for both paths.
    std::array<mmsghdr, kBurst> msgs{};
    std::array<iovec, kBurst> iov{};
    std::array<udp::endpoint, kBurst> to{};
    std::array<std::size_t, kBurst> first{};  // the packet each message starts with
    // The union gives the control bytes the alignment of a cmsghdr, which a bare char array would
    // not have.
    union Control {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::array<Control, kBurst> control{};
    std::size_t n = 0;
    std::size_t segmented = 0;
    for (std::size_t i = from; i < end;) {
      if (is_relayed(b[i].second)) {
        if (relay) relay_send(b[i].second, bufs + i * stride, b[i].first);
        ++i;
        continue;
      }
      const std::size_t seg = b[i].first;
      std::size_t j = i;
      std::size_t total = 0;
      // Packets of 1200, 1200, 1200, 700 and 1200 bytes to one peer become two messages: the first
      // four with a segment size of 1200 and 4300 bytes in total, then the last alone, because
      // nothing may follow a shorter packet. The payload limit cuts runs as well: at 1452 bytes
      // each, 45 packets make 65340 bytes and a 46th would exceed 65507.
      do {
        iov[j].iov_base = const_cast<std::uint8_t*>(bufs + j * stride);
        iov[j].iov_len = b[j].first;
        total += b[j].first;
        ++j;
      } while (gso && j < end && j - i < kMaxSegments && b[j - 1].first == seg &&
               b[j].first <= seg && b[j].second == b[i].second &&
               total + b[j].first <= kMaxUdpPayload);
      // Ties a message back to its first packet, which is where the resend starts if the kernel
      // refuses segmentation.
      first[n] = i;
      to[n] = b[i].second;
      auto& h = msgs[n].msg_hdr;
      // The header keeps a pointer, so it refers to the copy in `to`, which outlives the system
      // call and does not move.
      h.msg_name = to[n].data();
      h.msg_namelen = static_cast<socklen_t>(to[n].size());
      h.msg_iov = &iov[i];
      h.msg_iovlen = j - i;
      // A lone packet goes without the control message. With gso off every message has this form.
      if (j - i > 1) {
        h.msg_control = control[n].bytes;
        h.msg_controllen = sizeof(control[n].bytes);
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
        ++segmented;
      }
      ++n;
      i = j;
    }
    // A burst that went entirely through relays leaves no message for the socket.
    if (n == 0 || fd_ < 0) return;
    const SocketUse use(*this);
    if (!use) return;
    std::size_t sent = 0;
    // sendmmsg may take just some of the messages and return their number; the loop goes on with
    // the next one.
    while (sent < n) {
      const int r = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
      // Packets before first[sent] have left already and are not repeated. The second pass builds
      // no segmented message, so this branch cannot be taken again and the recursion ends after
      // one level. Relayed packets were delivered while the messages were built, hence relay is
      // false.
      if (r < 0 && segmented > 0 &&
          (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        // Nothing turns it back on, so later bursts of the endpoint skip the failed attempt.
        gso_.store(false, std::memory_order_relaxed);
        send_batch(bufs, stride, b, first[sent], false, false);
        return;
      }
      if (r <= 0) break;  // a full queue drops the rest: QUIC retransmits what is lost
      sent += static_cast<std::size_t>(r);
    }
  }
  // Peers reached through a relay get a private address of their own
  // (fd00:7661:6e74::/48, a counter, port 1) so that ngtcp2 sees one path per peer.
  static bool is_relayed(const udp::endpoint& ep) {
    // Compares the first six bytes, the /48 prefix. relayed_address and relay_local must keep
    // writing the same prefix, or relayed traffic would be sent to the socket.
    if (!ep.address().is_v6()) return false;
    const auto b = ep.address().to_v6().to_bytes();
    return b[0] == 0xfd && b[1] == 0x00 && b[2] == 'v' && b[3] == 'a' && b[4] == 'n' && b[5] == 't';
  }
  udp::endpoint relayed_address(std::size_t relay, const PublicKey& key) {
    // A relay and key keep the address they were given first. ngtcp2 tells paths apart by address,
    // so a new one per datagram would look like a peer that keeps moving.
    std::lock_guard l(relay_mutex_);
    auto it = relayed_.find({relay, key});
    if (it != relayed_.end()) return it->second;
    asio::ip::address_v6::bytes_type b{};
    b[0] = 0xfd;
    b[2] = 'v';
    b[3] = 'a';
    b[4] = 'n';
    b[5] = 't';
    // Incremented before use, so the numbers start at 1 and the address ending in zeros stays free
    // for relay_local.
    const std::uint64_t n = ++next_relayed_;
    // Big-endian into the lower half: n = 258 puts 1 into byte 14 and 2 into byte 15.
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    const udp::endpoint ep(asio::ip::address_v6(b), 1);
    relayed_[{relay, key}] = ep;
    // The reverse map is what relay_send and relay_url_of use to find the relay and key behind an
    // address. Both maps change under one lock.
    relayed_peer_[ep] = {relay, key};
    return ep;
  }
  // The local end of every relayed path. It is constant because ngtcp2 compares both ends of a
  // path.
  static udp::endpoint relay_local() {
    asio::ip::address_v6::bytes_type b{};
    b[0] = 0xfd;
    b[2] = 'v';
    b[3] = 'a';
    b[4] = 'n';
    b[5] = 't';
    return udp::endpoint(asio::ip::address_v6(b), 1);
  }
  void relay_send(const udp::endpoint& to, const uint8_t* data, std::size_t len);
  std::string relay_url_of(const udp::endpoint& ep) {
    std::lock_guard l(relay_mutex_);
    auto it = relayed_peer_.find(ep);
    // An address that was not handed out by relayed_address gives an empty string.
    return it == relayed_peer_.end() ? std::string() : links_[it->second.first]->url;
  }
  void add_route(const CidKey& cid, const std::shared_ptr<NgConnection>& c) {
    std::lock_guard l(routes_mutex_);
    // The table holds weak pointers, so a route does not keep a connection alive. A later entry
    // for the same ID replaces the earlier one.
    routes_[cid] = c;
  }
  void remove_route(const CidKey& cid) {
    std::lock_guard l(routes_mutex_);
    routes_.erase(cid);
  }
  // The token is the first 16 bytes of an HMAC over the connection ID, under a key drawn when the
  // endpoint is constructed. It can thus be worked out again without any stored state, which is
  // what send_stateless_reset needs for IDs whose connection is gone. The tokens announced by
  // init_server and cb_get_new_cid must come from here as well.
  std::array<std::uint8_t, 16> reset_token(std::span<const std::uint8_t> cid) const {
    auto mac = crypto::hmac_sha256(reset_key_, cid);
    std::array<std::uint8_t, 16> t{};
    std::copy_n(mac.begin(), 16, t.begin());
    return t;
  }
  // A datagram from `from` that did not come through the socket; read on the endpoint strand.
  void deliver(Bytes data, const udp::endpoint& from);
  // Closes the endpoint and aborts its connections without the drain `close` gives them.
  void shut_now();
  void connection_gone(NgConnection* c) {
    std::lock_guard l(routes_mutex_);
    // Sweeps out entries whose connection has already been destroyed along with the one that is
    // leaving.
    std::erase_if(live_, [c](const std::weak_ptr<NgConnection>& w) {
      auto s = w.lock();
      return !s || s.get() == c;
    });
  }

 private:
  std::vector<RelayState> initial_relays() const {
    std::vector<RelayState> out;
    for (auto& r : config_.relays) out.push_back({r.url, RelayStatus::Connecting});
    return out;
  }
  asio::awaitable<void> read_loop();
  void drain_socket(std::vector<std::uint8_t>& buf);
  void on_datagram(Bytes data, const udp::endpoint& from);
  void new_server_connection(const ngtcp2_pkt_hd& hd, Bytes data, const udp::endpoint& from);
  void send_stateless_reset(std::span<const std::uint8_t> dcid, std::size_t trigger_len,
                            const udp::endpoint& to);

  asio::any_io_executor ex_;
  Strand strand_;
  udp::socket socket_;
  int fd_ = -1;
  // The socket's writers against its close: a send counts itself in `sending_` and writes only
  // when `closing_fd_` is not yet set; close() sets it, then waits for the count to fall to zero
  // before it closes the descriptor. A send that saw the socket open so finishes first, and no
  // datagram is written to a closed descriptor or to another socket that took its number.
  // (Sequentially consistent on both sides: either the send sees the flag or close sees the
  // count.)
  class SocketUse {
   public:
    explicit SocketUse(const NgEndpoint& e) noexcept : e_(e) {
      e_.sending_.fetch_add(1);
      held_ = !e_.closing_fd_.load();
      // A refused use takes its count back at once, so that close, which waits for zero, is not
      // held up; the destructor then leaves the count alone.
      if (!held_) e_.sending_.fetch_sub(1);
    }
    ~SocketUse() {
      if (held_) e_.sending_.fetch_sub(1);
    }
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;
    explicit operator bool() const noexcept { return held_; }

   private:
    const NgEndpoint& e_;
    bool held_ = false;
  };
  std::atomic<bool> closing_fd_{false};
  mutable std::atomic<int> sending_{0};
  std::atomic<bool> gso_{true};  // the kernel cuts runs of equal packets (UDP_SEGMENT)
  // The flag for code off the endpoint strand, such as attempt and the relay tasks. closed_ below
  // is its counterpart for code on that strand.
  std::atomic<bool> closed_flag_{false};
  udp::endpoint local_;
  TransportConfig config_;
  PublicKey key_{};
  std::shared_ptr<const tls::Profile> profile_;
  bool product_ = true;
  std::array<std::uint8_t, 32> reset_key_{};
  std::shared_ptr<detail::WatchState<std::vector<RelayState>>> relays_;

  struct RelayLink {
    explicit RelayLink(asio::any_io_executor ex) : strand(asio::make_strand(ex)), backoff(strand) {}
    std::size_t index = 0;
    std::string url;
    std::optional<std::string> token;
    Strand strand;               // the relay task runs here
    asio::steady_timer backoff;  // the wait before reconnecting; cancelled by close
    std::mutex mutex;
    std::shared_ptr<http::WebSocket> open;  // the current websocket, welcomed or not
    std::shared_ptr<http::WebSocket> ws;    // set once welcomed
    std::deque<Bytes> outgoing;             // datagrams waiting for the writer
    // True while a relay_writer runs for this link. It is tested and changed under the link's
    // mutex together with `outgoing`.
    bool writing = false;
  };
  static asio::awaitable<void> relay_writer(std::shared_ptr<http::WebSocket> ws,
                                            std::shared_ptr<RelayLink> link);

  // How one connection to a relay ended.
  enum class RelayEnd : std::uint8_t { Failed, Lost, Refused };
  static asio::awaitable<void> relay_task(std::shared_ptr<NgEndpoint> self,
                                          std::shared_ptr<RelayLink> link);
  static asio::awaitable<RelayEnd> relay_session(std::shared_ptr<NgEndpoint> self,
                                                 std::shared_ptr<RelayLink> link);
  void set_relay_status(std::size_t index, RelayStatus status) {
    // Each relay task runs on its own strand. Reading the list, changing one entry and storing it
    // must happen under one lock, or two relays changing state together could undo each other's
    // update.
    std::lock_guard l(relay_mutex_);
    auto states = relays_->get();
    if (index < states.size()) states[index].status = status;
    relays_->set(std::move(states));
  }
  void relay_datagram(std::size_t index, const PublicKey& from, Bytes data);
  void relay_unreachable(std::size_t index, const PublicKey& to);

  crypto::Ed25519KeyPair signer_;
  std::vector<std::shared_ptr<RelayLink>> links_;
  // Guards the address maps, the counter and the status updates. relay_send takes a link's mutex
  // while holding this one; taking them in the opposite order elsewhere could deadlock.
  std::mutex relay_mutex_;
  std::map<std::pair<std::size_t, PublicKey>, udp::endpoint> relayed_;
  std::map<udp::endpoint, std::pair<std::size_t, PublicKey>> relayed_peer_;
  std::uint64_t next_relayed_ = 0;

  // Guards routes_ and live_, which the endpoint strand, the connections' strands and the callers
  // of connect and close all touch.
  mutable std::mutex routes_mutex_;
  std::map<CidKey, std::weak_ptr<NgConnection>> routes_;
  std::vector<std::weak_ptr<NgConnection>> live_;

  // Endpoint strand only.
  std::vector<
      std::pair<std::shared_ptr<NgConnection>, std::vector<std::pair<Bytes, udp::endpoint>>>>
      pending_;
  std::deque<std::shared_ptr<NgIncoming>> unaccepted_;
  WaiterList accept_waiters_;
  detail::CancelCount accept_cancels_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

NgConnection* self_of(void* user_data) { return static_cast<NgConnection*>(user_data); }

int encrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const uint8_t* pt, size_t ptlen, const uint8_t* nonce, size_t noncelen,
               const uint8_t* aad, size_t aadlen) {
  // The fixed-size span further down takes exactly 12 bytes, so another nonce length must stop
  // here. ngtcp2 has already combined the IV with the packet number.
  if (noncelen != crypto::kPacketNonceLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto* a = static_cast<crypto::PacketAead*>(ctx->native_handle);
  auto r = a->seal(std::span(dest, ptlen + crypto::kPacketTagLen), std::span(pt, ptlen),
                   std::span<const std::uint8_t, 12>(nonce, 12), std::span(aad, aadlen));
  return r ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const uint8_t* ct, size_t ctlen, const uint8_t* nonce, size_t noncelen,
               const uint8_t* aad, size_t aadlen) {
  // The length test also keeps the subtraction below from wrapping on a packet shorter than its
  // tag. Reporting a decryption error makes ngtcp2 drop the packet, where a callback failure would
  // end the connection.
  if (noncelen != crypto::kPacketNonceLen || ctlen < crypto::kPacketTagLen)
    return NGTCP2_ERR_DECRYPT;
  auto* a = static_cast<crypto::PacketAead*>(ctx->native_handle);
  auto r = a->open(std::span(dest, ctlen - crypto::kPacketTagLen), std::span(ct, ctlen),
                   std::span<const std::uint8_t, 12>(nonce, 12), std::span(aad, aadlen));
  return r ? 0 : NGTCP2_ERR_DECRYPT;
}

int hp_mask_cb(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
               const uint8_t* sample) {
  auto* h = static_cast<crypto::HeaderProtection*>(ctx->native_handle);
  auto m = h->mask(std::span<const std::uint8_t, 16>(sample, 16));
  if (!m) return NGTCP2_ERR_CALLBACK_FAILURE;
  // QUIC uses five mask bytes: one for the flags in the first byte and up to four for the packet
  // number.
  std::memcpy(dest, m->data(), 5);
  return 0;
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)crypto::random_fill(std::span(dest, len));
}

void delete_aead_cb(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) { free_aead_ctx(ctx); }
void delete_cipher_cb(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) { free_hp_ctx(ctx); }

// Path validation rests on the peer being unable to guess these bytes, so a failing random source
// is reported and no predictable challenge goes out.
int path_challenge_cb(ngtcp2_conn*, uint8_t* data, void*) {
  return crypto::random_fill(std::span(data, NGTCP2_PATH_CHALLENGE_DATALEN))
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int version_negotiation_cb(ngtcp2_conn*, uint32_t version, const ngtcp2_cid*, void*) {
  // Only QUIC version 1 is spoken; its Initial keys are already installed.
  return version == NGTCP2_PROTO_VER_V1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// ngtcp2 takes plain function pointers. The lambdas capture nothing for that reason and reach the
// connection through the user data. The two sides differ in how the first keys come about: a
// client starts TLS itself, a server waits for the client's first Initial.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = [](ngtcp2_conn*, const ngtcp2_cid* dcid, void* u) {
      return self_of(u)->cb_recv_client_initial(dcid);
    };
  } else {
    cb.client_initial = [](ngtcp2_conn*, void* u) { return self_of(u)->cb_client_initial(); };
    cb.recv_retry = [](ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* u) {
      return self_of(u)->cb_recv_retry(hd);
    };
  }
  cb.recv_crypto_data = [](ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                           size_t len,
                           void* u) { return self_of(u)->cb_recv_crypto(level, data, len); };
  cb.encrypt = encrypt_cb;
  cb.decrypt = decrypt_cb;
  cb.hp_mask = hp_mask_cb;
  cb.rand = rand_cb;
  cb.delete_crypto_aead_ctx = delete_aead_cb;
  cb.delete_crypto_cipher_ctx = delete_cipher_cb;
  cb.get_path_challenge_data = path_challenge_cb;
  cb.version_negotiation = version_negotiation_cb;
  cb.update_key = [](ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                     ngtcp2_crypto_aead_ctx* rx_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx,
                     uint8_t* tx_iv, const uint8_t* cur_rx, const uint8_t* cur_tx, size_t len,
                     void* u) {
    return self_of(u)->cb_update_key(rx_secret, tx_secret, rx_ctx, rx_iv, tx_ctx, tx_iv, cur_rx,
                                     cur_tx, len);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* u) { return self_of(u)->cb_get_new_cid(cid, token, cidlen); };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return self_of(u)->cb_remove_cid(cid);
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* u,
                           void*) { return self_of(u)->cb_recv_stream_data(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u,
                                   void*) { return self_of(u)->cb_acked(id, offset, len); };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* u) { return self_of(u)->cb_stream_open(id); };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
    return self_of(u)->cb_stream_close(id, flags, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void*) {
    return self_of(u)->cb_stream_reset(id, code);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t code, void* u, void*) {
    return self_of(u)->cb_stream_stop_sending(id, code);
  };
  // Nothing is stored here: the waiters in open_stream wake, ask ngtcp2 for the number of streams
  // left and try again.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* u) {
    self_of(u)->wake();
    return 0;
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, uint64_t, void* u) {
    self_of(u)->wake();
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    // The flag is cleared before the wake. The data itself leaves with the flush that on_datagrams
    // does after the batch has been read.
    if (auto s = self_of(u)->stream(id)) s->send_blocked = false;
    self_of(u)->wake();
    return 0;
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* u) {
    self_of(u)->cb_confirmed();
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn* c, void* u) {
    // For a server, completion is confirmation.
    if (ngtcp2_conn_is_server(c)) self_of(u)->cb_confirmed();
    return 0;
  };
  cb.path_validation = [](ngtcp2_conn*, uint32_t, const ngtcp2_path* path,
                          ngtcp2_path_validation_result res, void* u) {
    self_of(u)->cb_path_validated(*path, res);
    return 0;
  };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    self_of(u)->cb_stateless_reset();
    return 0;
  };
  return cb;
}

// ---------------------------------------------------------------------------------------------
// NgConnection

NgConnection::NgConnection(std::shared_ptr<NgEndpoint> ep, bool server,
                           std::shared_ptr<const tls::Profile> profile)
    : ep_(std::move(ep)),
      strand_(asio::make_strand(ep_->strand_.get_inner_executor())),
      server_(server),
      profile_(std::move(profile)),
      timer_(strand_),
      path_(std::make_shared<detail::WatchState<SelectedPath>>(strand_, SelectedPath{})),
      probe_timer_(strand_) {}

NgConnection::~NgConnection() {
  // Deleting the ngtcp2 object runs the delete callbacks for the contexts it still owns. Those
  // callbacks do not use the user data, which matters because this object is already being
  // destroyed. conn_ is null when the set-up never got that far.
  if (conn_) ngtcp2_conn_del(conn_);
}

void NgConnection::register_cid(const ngtcp2_cid& cid) {
  // The route and cids_ are updated together; an ID missing from cids_ would keep its route after
  // the teardown. shared_from_this rules out calling this from the constructor.
  const CidKey k(cid);
  ep_->add_route(k, shared_from_this());
  cids_.push_back(k);
}

namespace {
void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportConfig& cfg,
                   bool product, std::uint64_t initial_rtt) {
  ngtcp2_settings_default(&s);
  ngtcp2_transport_params_default(&p);
  // Must come from the same clock as the later calls, since ngtcp2 measures from it.
  s.initial_ts = now_ns();
  s.initial_rtt = initial_rtt;
  s.max_window = kMaxConnectionWindow;
  s.max_stream_window = kMaxStreamWindow;
  s.max_tx_udp_payload_size = kMaxPacket;
  p.initial_max_stream_data_bidi_local = kInitialStreamWindow;
  p.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
  p.initial_max_stream_data_uni = kInitialStreamWindow;
  p.initial_max_data = kInitialConnectionWindow;
  // Without a configured grant, cb_stream_close gives the peer a new stream for each one that
  // closes, so 256 is the number open at once. A configured grant is a total: with 3, the peer can
  // open three streams in the life of the connection.
  p.initial_max_streams_bidi = cfg.bidi_stream_grant.value_or(kMaxBidiStreams);
  p.initial_max_streams_uni = product ? 0 : kOutsideUniStreams;
  // Clamped into ngtcp2's range rather than wrapped: negative means none, huge means as long
  // as the wire allows.
  const auto idle = cfg.idle_timeout.count();
  p.max_idle_timeout = idle <= 0 ? 0 : static_cast<ngtcp2_duration>(idle);
  p.active_connection_id_limit = 4;
}
}  // namespace

void NgConnection::settings_towards(const udp::endpoint& remote, ngtcp2_settings& s,
                                    ngtcp2_transport_params& p) {
  const auto& cfg = ep_->config();
  // A configured value wins. Otherwise loopback starts from 10 ms and other peers from ngtcp2's
  // default. The estimate sets the first retransmission timers until a real sample replaces it.
  initial_rtt_ns_ = cfg.initial_rtt
                        ? static_cast<std::uint64_t>(cfg.initial_rtt->count())
                        : (is_loopback(remote) ? 10'000'000ULL : NGTCP2_DEFAULT_INITIAL_RTT);
  fill_settings(s, p, cfg, ep_->product(), initial_rtt_ns_);
}

bool NgConnection::init_client(const EndpointAddr& target, const std::string& alpn,
                               const udp::endpoint& local_at, const udp::endpoint& remote,
                               std::string relay_url) {
  wanted_alpn_ = alpn;
  // Kept just for a dial through a relay, so that arm_probe has something to try. On a direct
  // connection the list stays empty and no probing starts.
  if (!relay_url.empty()) direct_ = target.direct;
  local_addr_ = local_at;
  // The first destination ID is made up by the client. Both sides derive the Initial keys from it,
  // and the server replaces it with an ID of its own in its reply.
  std::array<std::uint8_t, 18> dcid_bytes{};
  std::array<std::uint8_t, kScidLen> scid_bytes{};
  (void)crypto::random_fill(dcid_bytes);
  (void)crypto::random_fill(scid_bytes);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes.data(), dcid_bytes.size());
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  settings_towards(remote, s, p);
  udp::endpoint local = local_addr_;
  udp::endpoint rem = remote;
  ngtcp2_path path{
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
       static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(rem.data()), static_cast<ngtcp2_socklen>(rem.size())},
      nullptr};
  auto cb = make_callbacks(false);
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                             this) != 0)
    return false;
  // The target type is unsigned, so a negative setting is raised to zero first; converted as it
  // stands it would become an enormous timeout.
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(std::max<std::int64_t>(
                                                0, ep_->config().keep_alive.count())));
  // The Retry integrity tag is checked with AES-128-GCM under the fixed key of QUIC version 1.
  static constexpr std::array<std::uint8_t, 16> kRetryKey = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66,
                                                             0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54,
                                                             0xe3, 0x68, 0xc8, 0x4e};
  ngtcp2_crypto_aead_ctx retry_ctx{};
  // The key stays the same for every connection of QUIC version 1. Once set below, the context
  // belongs to ngtcp2 and is freed through the delete callback.
  if (!make_aead_ctx(&retry_ctx, crypto::PacketCipher::Aes128Gcm, kRetryKey, true)) return false;
  const auto ictx = crypto_ctx_for(crypto::PacketCipher::Aes128Gcm);
  ngtcp2_conn_set_retry_aead(conn_, &ictx.aead, &retry_ctx);
  // Before the first flush, so that the server's answer, which is addressed to this ID, already
  // finds the connection.
  register_cid(scid);
  {
    // remote_address may be called from another thread, hence the lock even during set-up.
    std::lock_guard l(pub_.mutex);
    pub_.remote = remote;
  }
  // The path shown to the application follows from relay_url: empty means direct with an address,
  // otherwise the relay's URL and no address, since the relayed peer's address is one we made up.
  path_->set(relay_url.empty() ? SelectedPath{PathKind::Direct, remote, {}}
                               : SelectedPath{PathKind::Relay, {}, std::move(relay_url)});
  return true;
}

void NgConnection::prepare_server(const ngtcp2_pkt_hd& hd) {
  // Routed at once, before the connection's strand runs, so that the client's next Initial
  // (its ClientHello rarely fits one datagram) finds this connection.
  std::array<std::uint8_t, kScidLen> scid_bytes{};
  (void)crypto::random_fill(scid_bytes);
  ngtcp2_cid_init(&server_scid_, scid_bytes.data(), scid_bytes.size());
  register_cid(server_scid_);
  // The client goes on using the ID it invented until it has read our first answer, so its packets
  // may carry either of the two.
  register_cid(hd.dcid);
}

bool NgConnection::init_server(const ngtcp2_pkt_hd& hd, const udp::endpoint& local_at,
                               const udp::endpoint& remote, std::string relay_url) {
  // The ID that prepare_server has already routed. Drawing a new one here would send the client's
  // packets nowhere.
  const ngtcp2_cid scid = server_scid_;
  local_addr_ = local_at;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  settings_towards(remote, s, p);
  s.token = hd.token;
  // The client compares these two parameters with the IDs it saw during the handshake and gives up
  // if they differ, so they must be the ID from its first packet and the one we answer with.
  p.original_dcid = hd.dcid;
  p.initial_scid = scid;
  p.stateless_reset_token_present = 1;
  auto tok = ep_->reset_token(std::span(scid.data, scid.datalen));
  std::memcpy(p.stateless_reset_token, tok.data(), tok.size());
  udp::endpoint local = local_addr_;
  udp::endpoint rem = remote;
  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(rem.data()), static_cast<ngtcp2_socklen>(rem.size())},
      nullptr};
  auto cb = make_callbacks(true);
  // The client's source ID becomes our destination ID, which is why hd.scid stands in the place of
  // the remote ID.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                             this) != 0)
    return false;
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(std::max<std::int64_t>(
                                                0, ep_->config().keep_alive.count())));
  {
    std::lock_guard l(pub_.mutex);
    pub_.remote = remote;
  }
  path_->set(relay_url.empty() ? SelectedPath{PathKind::Direct, remote, {}}
                               : SelectedPath{PathKind::Relay, {}, std::move(relay_url)});
  return true;
}

bool NgConnection::install_initial(std::span<const std::uint8_t> dcid) {
  const auto secrets = tls::quic_initial_secrets(dcid);
  const auto c = crypto::PacketCipher::Aes128Gcm;
  // Each side reads with the other's secret: a server opens with the client's and seals with its
  // own.
  const auto& rx_secret = server_ ? secrets.client : secrets.server;
  const auto& tx_secret = server_ ? secrets.server : secrets.client;
  auto rx = tls::quic_packet_keys(c, rx_secret);
  auto tx = tls::quic_packet_keys(c, tx_secret);
  ngtcp2_crypto_aead_ctx rx_a{}, tx_a{};
  ngtcp2_crypto_cipher_ctx rx_h{}, tx_h{};
  // The chain stops at the first failure and leaves the remaining contexts zeroed, so the cleanup
  // below may free all four regardless. AES-128 uses the first 16 bytes of the key buffer.
  const bool ok = make_aead_ctx(&rx_a, c, std::span(rx.key.view()).first(16), false) &&
                  make_aead_ctx(&tx_a, c, std::span(tx.key.view()).first(16), true) &&
                  make_hp_ctx(&rx_h, c, std::span(rx.hp.view()).first(16)) &&
                  make_hp_ctx(&tx_h, c, std::span(tx.hp.view()).first(16));
  if (ok) {
    const auto ictx = crypto_ctx_for(c);
    ngtcp2_conn_set_initial_crypto_ctx(conn_, &ictx);
    // On success ngtcp2 owns the four contexts and they must not be freed here; on failure they
    // are still ours.
    if (ngtcp2_conn_install_initial_key(conn_, &rx_a, rx.iv.data(), &rx_h, &tx_a, tx.iv.data(),
                                        &tx_h, 12) == 0)
      return true;
  }
  free_aead_ctx(&rx_a);
  free_aead_ctx(&tx_a);
  free_hp_ctx(&rx_h);
  free_hp_ctx(&tx_h);
  return false;
}

bool NgConnection::install_secret(tls::Level level, bool rx, const tls::Secret& secret,
                                  crypto::PacketCipher c) {
  // One cipher suite is negotiated per connection and covers both directions and both later
  // levels, so the first secret settles it. ngtcp2 needs the context before the first key that
  // relies on it.
  if (!crypto_ctx_set_) {
    const auto ctx = crypto_ctx_for(c);
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
    crypto_ctx_set_ = true;
  }
  auto k = tls::quic_packet_keys(c, secret);
  ngtcp2_crypto_aead_ctx a{};
  ngtcp2_crypto_cipher_ctx h{};
  // The last argument picks sealing or opening: a key for receiving must open, so it is !rx.
  if (!make_aead_ctx(&a, c, std::span(k.key.view()).first(k.key_len), !rx) ||
      !make_hp_ctx(&h, c, std::span(k.hp.view()).first(k.key_len))) {
    free_aead_ctx(&a);
    free_hp_ctx(&h);
    return false;
  }
  int rv;
  // The handshake keys are installed without their secret. The application keys come with it
  // because a later key update derives the next secret from the current one in cb_update_key.
  if (level == tls::Level::Handshake) {
    rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn_, &a, k.iv.data(), 12, &h)
            : ngtcp2_conn_install_tx_handshake_key(conn_, &a, k.iv.data(), 12, &h);
  } else {
    rv = rx ? ngtcp2_conn_install_rx_key(conn_, secret.data(), 32, &a, k.iv.data(), 12, &h)
            : ngtcp2_conn_install_tx_key(conn_, secret.data(), 32, &a, k.iv.data(), 12, &h);
  }
  // ngtcp2 takes ownership just when the install succeeds.
  if (rv != 0) {
    free_aead_ctx(&a);
    free_hp_ctx(&h);
    return false;
  }
  return true;
}

// Runs when the client writes its first packet. The Initial keys come first, then our transport
// parameters are encoded for the ClientHello, and starting TLS produces that ClientHello as an
// event which process_tls_events hands to ngtcp2.
int NgConnection::cb_client_initial() {
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  if (!install_initial(std::span(dcid->data, dcid->datalen))) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::array<std::uint8_t, 256> tp{};
  const auto n = ngtcp2_conn_encode_local_transport_params(conn_, tp.data(), tp.size());
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The endpoint's profile is shared by its connections and const, so the offer is narrowed to the
  // one wanted protocol in a copy.
  auto profile = std::make_shared<tls::Profile>(*profile_);
  profile->alpns = {wanted_alpn_};
  tls_ = tls::Handshake::client(profile, Bytes(tp.begin(), tp.begin() + n));
  if (auto r = tls_->start(); !r) return NGTCP2_ERR_CALLBACK_FAILURE;
  return process_tls_events();
}

int NgConnection::cb_recv_client_initial(const ngtcp2_cid* dcid) {
  if (!install_initial(std::span(dcid->data, dcid->datalen))) return NGTCP2_ERR_CALLBACK_FAILURE;
  // A server starts without transport parameters because its own are encoded after the client's
  // have been read; the callback below does both when TLS reaches that point.
  tls_ = tls::Handshake::server(profile_, {});
  // Capturing `this` is enough because tls_ is a member and ends with the connection.
  tls_->exchange_parameters =
      [this](std::span<const std::uint8_t> peer) -> std::expected<Bytes, tls::Alert> {
    if (ngtcp2_conn_decode_remote_transport_params(conn_, peer.data(), peer.size()) != 0)
      return std::unexpected(tls::Alert::IllegalParameter);
    std::array<std::uint8_t, 256> tp{};
    const auto n = ngtcp2_conn_encode_local_transport_params(conn_, tp.data(), tp.size());
    if (n < 0) return std::unexpected(tls::Alert::InternalError);
    return Bytes(tp.begin(), tp.begin() + n);
  };
  return 0;
}

// The Initial keys depend on the destination ID. After a Retry the client addresses the ID the
// server chose, hd->scid, and needs keys derived from that one.
int NgConnection::cb_recv_retry(const ngtcp2_pkt_hd* hd) {
  return install_initial(std::span(hd->scid.data, hd->scid.datalen)) ? 0
                                                                     : NGTCP2_ERR_CALLBACK_FAILURE;
}

int NgConnection::cb_recv_crypto(ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
  // A server has no TLS object until cb_recv_client_initial has run.
  if (!tls_) return NGTCP2_ERR_CALLBACK_FAILURE;
  tls::Level l;
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      l = tls::Level::Initial;
      break;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      l = tls::Level::Handshake;
      break;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
      l = tls::Level::Application;
      break;
    default:
      ngtcp2_conn_set_tls_alert(conn_, static_cast<uint8_t>(tls::Alert::UnexpectedMessage));
      return NGTCP2_ERR_CRYPTO;
  }
  if (auto r = tls_->receive(l, std::span(data, len)); !r) {
    // The alert is left with ngtcp2 while the error code travels up through ngtcp2_conn_read_pkt.
    // read_datagram fetches it again and closes with 0x100 plus the alert.
    ngtcp2_conn_set_tls_alert(conn_, static_cast<uint8_t>(r.error().alert));
    return NGTCP2_ERR_CRYPTO;
  }
  return process_tls_events();
}

// Carries out what TLS asked for, in the order of its events: handshake bytes go to ngtcp2,
// secrets become packet keys, and the completion is checked with the application. It runs inside
// ngtcp2 callbacks, so it returns an ngtcp2 error and does not close the connection itself.
int NgConnection::process_tls_events() {
  for (auto& e : tls_->take_events()) {
    switch (e.kind) {
      case tls::Event::Kind::Send: {
        const auto lvl = e.level == tls::Level::Initial     ? NGTCP2_CRYPTO_LEVEL_INITIAL
                         : e.level == tls::Level::Handshake ? NGTCP2_CRYPTO_LEVEL_HANDSHAKE
                                                            : NGTCP2_CRYPTO_LEVEL_APPLICATION;
        if (ngtcp2_conn_submit_crypto_data(conn_, lvl, e.data.data(), e.data.size()) != 0)
          return NGTCP2_ERR_CALLBACK_FAILURE;
        break;
      }
      case tls::Event::Kind::RxSecret:
      case tls::Event::Kind::TxSecret:
        if (!install_secret(e.level, e.kind == tls::Event::Kind::RxSecret, e.secret, e.cipher))
          return NGTCP2_ERR_CALLBACK_FAILURE;
        break;
      case tls::Event::Kind::PeerParameters:
        if (ngtcp2_conn_decode_remote_transport_params(conn_, e.data.data(), e.data.size()) != 0) {
          ngtcp2_conn_set_tls_alert(conn_, static_cast<uint8_t>(tls::Alert::IllegalParameter));
          return NGTCP2_ERR_CRYPTO;
        }
        break;
      case tls::Event::Kind::Complete: {
        alpn_ = tls_->alpn();
        // A peer that showed no Ed25519 key leaves peer_key_ zeroed.
        if (auto k = tls_->peer().ed25519_key) peer_key_ = *k;
        // The hook is asked on the accepting side, with the key taken over just above. A returned
        // code rejects the peer; no value lets the handshake finish.
        if (server_ && ep_->config().after_handshake) {
          if (auto code = ep_->config().after_handshake(peer_key_)) {
            // Rejected before HANDSHAKE_DONE: the dialler sees our application close.
            hook_code_ = *code;
            // Leaves before ngtcp2_conn_handshake_completed, so the connection is not confirmed
            // and no accept hands it out.
            break;
          }
        }
        handshake_done_ = true;
        ngtcp2_conn_handshake_completed(conn_);
        break;
      }
    }
  }
  return 0;
}

int NgConnection::cb_update_key(uint8_t* rx_secret, uint8_t* tx_secret,
                                ngtcp2_crypto_aead_ctx* rx_ctx, uint8_t* rx_iv,
                                ngtcp2_crypto_aead_ctx* tx_ctx, uint8_t* tx_iv,
                                const uint8_t* cur_rx, const uint8_t* cur_tx, size_t len) {
  // Both supported ciphers go with SHA-256, so their secrets are 32 bytes long.
  if (len != 32) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The callback is not told the cipher; the tag that install_secret gave to ngtcp2 brings it
  // back.
  const auto c = cipher_of_tag(ngtcp2_conn_get_crypto_ctx(conn_)->aead.native_handle);
  tls::Secret rx_cur, tx_cur;
  std::memcpy(rx_cur.data(), cur_rx, 32);
  std::memcpy(tx_cur.data(), cur_tx, 32);
  const auto rx_next = tls::quic_next_secret(rx_cur);
  const auto tx_next = tls::quic_next_secret(tx_cur);
  // ngtcp2 keeps these and passes them back as cur_rx and cur_tx at the next update, so each
  // generation is derived from the one before.
  std::memcpy(rx_secret, rx_next.data(), 32);
  std::memcpy(tx_secret, tx_next.data(), 32);
  // No header protection context is made: in QUIC that key stays the same across key updates.
  auto rk = tls::quic_packet_keys(c, rx_next);
  auto tk = tls::quic_packet_keys(c, tx_next);
  if (!make_aead_ctx(rx_ctx, c, std::span(rk.key.view()).first(rk.key_len), false))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!make_aead_ctx(tx_ctx, c, std::span(tk.key.view()).first(tk.key_len), true)) {
    // ngtcp2 does not take the contexts over when this fails, so the receiving one made just above
    // has to be released here.
    free_aead_ctx(rx_ctx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::memcpy(rx_iv, rk.iv.data(), 12);
  std::memcpy(tx_iv, tk.iv.data(), 12);
  return 0;
}

int NgConnection::cb_get_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> b{};
  if (cidlen > b.size() || !crypto::random_fill(std::span(b.data(), cidlen)))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_cid_init(cid, b.data(), cidlen);
  auto t = ep_->reset_token(std::span(b.data(), cidlen));
  // The token goes to the peer with the ID and must match what send_stateless_reset computes
  // later, so it comes from the same function.
  std::memcpy(token, t.data(), t.size());
  // Routed before the peer can learn the ID, since its next packet may already use it.
  register_cid(*cid);
  return 0;
}

int NgConnection::cb_remove_cid(const ngtcp2_cid* cid) {
  // The reverse of register_cid: the route and the local record go together.
  const CidKey k(*cid);
  ep_->remove_route(k);
  std::erase(cids_, k);
  return 0;
}

std::shared_ptr<NgStream> NgConnection::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int NgConnection::cb_stream_open(int64_t id) {
  // Bidirectional streams only reach the application; the outside peers' unidirectional ones
  // are read and dropped.
  auto s = std::make_shared<NgStream>(shared_from_this(), id);
  streams_[id] = s;
  // Bit 0x2 of a stream ID marks a unidirectional stream and bit 0x1 one opened by the server.
  // Stream 4 is bidirectional from the client, stream 6 unidirectional from the client.
  if ((id & 0x2) == 0) {
    incoming_streams_.push_back(id);
    waiters_.wake_all();
  }
  return 0;
}

int NgConnection::cb_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto s = stream(id);
  if (!s) return 0;
  if ((id & 0x2) != 0 || s->recv_stopped) {
    // Nobody reads it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
  } else {
    // No credit is given back here; read does that as the application takes the bytes, which is
    // what slows down a sender that is too fast.
    s->recv_buf.insert(s->recv_buf.end(), data, data + len);
  }
  // The fin may come with the last bytes or alone with len 0, so it is handled apart from the
  // data.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  waiters_.wake_all();
  return 0;
}

int NgConnection::cb_acked(int64_t id, uint64_t offset, uint64_t len) {
  auto s = stream(id);
  if (!s) return 0;
  // Chunks are freed whole. With two chunks of 65536 bytes, an acknowledgement up to 70000
  // releases the first and keeps the second until 131072 is reached. The wake below lets write use
  // the freed room and flushed see its progress.
  s->send_acked = std::max(s->send_acked, offset + len);
  while (!s->send_chunks.empty() &&
         s->send_chunks.front().offset + s->send_chunks.front().data.size() <= s->send_acked)
    s->send_chunks.pop_front();
  waiters_.wake_all();
  return 0;
}

int NgConnection::cb_stream_close(int64_t id, uint32_t flags, uint64_t code) {
  auto s = stream(id);
  if (s) {
    // ngtcp2 0.12 tells the code of a peer's STOP_SENDING only here.
    // A send side that was neither finished and acknowledged nor reset by us was ended by the
    // peer's STOP_SENDING.
    const bool sent_all = s->fin_handed && s->send_acked == s->send_written;
    if (!s->reset_by_us && !sent_all && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->stop_code = code;
    // Set before the stream leaves the tables: handles and waiting calls still hold the object and
    // learn from these flags that it is over.
    s->closed = true;
    s->send_closed = true;
    s->send_chunks.clear();
    sendable_.erase(id);
    streams_.erase(id);
  }
  // The stream was opened by the peer if its initiator bit differs from our role. For a server,
  // stream 4 has the bit clear, which means a client opened it: (false) != true.
  const bool remote = ((id & 0x1) != 0) != server_;
  if (remote) {
    if ((id & 0x2) == 0) {
      // Replaces the closed stream in the peer's allowance. With a configured grant this is left
      // out, so the number in the transport parameters stays the total.
      if (!ep_->config().bidi_stream_grant) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  waiters_.wake_all();
  return 0;
}

int NgConnection::cb_stream_reset(int64_t id, uint64_t code) {
  // Bytes already buffered are overridden too: read looks at reset_code before recv_buf.
  if (auto s = stream(id)) s->reset_code = code;
  waiters_.wake_all();
  return 0;
}

int NgConnection::cb_stream_stop_sending(int64_t, uint64_t) {
  // ngtcp2 calls this when this side stops reading; nothing more to do.
  return 0;
}

// The first reason stays. Callers therefore record the specific cause before finish_close, which
// offers a plain local close for the case that nothing was noted.
void NgConnection::set_reason(CloseReason r) {
  std::lock_guard l(pub_.mutex);
  if (!pub_.reason) pub_.reason = std::move(r);
}

void NgConnection::record_peer_close() {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  CloseReason r;
  r.by_peer = true;
  r.code = cc.error_code;
  // Copied into a string because the pointer refers to memory held by ngtcp2.
  if (cc.reason && cc.reasonlen)
    r.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      r.kind = CloseReason::Kind::Application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      r.kind = CloseReason::Kind::Idle;
      break;
    // Covers the plain transport close and any other type ngtcp2 reports.
    default:
      r.kind = CloseReason::Kind::Transport;
      break;
  }
  set_reason(std::move(r));
}

void NgConnection::send_packet(const uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  ep_->send(data, len, from_sockaddr(path.remote));
}

void NgConnection::write_close(const ngtcp2_connection_close_error& ccerr) {
  // There may be no ngtcp2 object after a failed set-up. In the closing or draining period a close
  // has already been sent or received, and another one would be out of order.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  std::array<std::uint8_t, kMaxPacket> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                    &ccerr, now_ns());
  // If no packet could be written, close_packet_ stays empty and the teardown goes on without
  // telling the peer.
  if (n > 0) {
    close_packet_.assign(buf.begin(), buf.begin() + n);
    send_packet(buf.data(), static_cast<std::size_t>(n), ps.path);
  }
}

// Marks the streams as ended but wakes nobody; finish_close does that when its state is complete.
// recv_buf is left alone, so a reader can still take what arrived before the end.
void NgConnection::fail_streams() {
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->send_closed = true;
    s->send_chunks.clear();
  }
  sendable_.clear();
}

void NgConnection::finish_close() {
  // Makes the teardown run once, however many paths lead here: a local close, a peer's close, a
  // timeout or the endpoint's abort.
  if (closed_) return;

  closed_ = true;
  set_reason({CloseReason::Kind::Local, false, 0, {}});
  fail_streams();
  // Streams keep a reference to us; dropping the table breaks the cycle.
  streams_.clear();
  // Keep answering retransmissions with our close for three probe timeouts, then go.
  const auto linger = conn_ ? std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_))
                            : std::chrono::nanoseconds(0);
  // With a probe timeout of 100 ms this waits 300 ms; with 2 s it is cut to 3 s. Setting the timer
  // also cancels a pending ngtcp2 expiry, whose handler returns on the error.
  timer_.expires_after(std::min<std::chrono::nanoseconds>(linger, std::chrono::seconds(3)));
  // The error code is ignored on purpose: abort cancels the timer to run this at once. The strong
  // reference keeps the connection alive until its routes are gone, and until then read_datagram
  // can answer late packets.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
    for (auto& c : self->cids_) self->ep_->remove_route(c);
    self->cids_.clear();
    self->ep_->connection_gone(self.get());
  });
  probe_timer_.cancel();
  path_->close();
  // Last, so that the calls waiting for streams, data or the end of the connection see the
  // finished state.
  waiters_.wake_all();
}

// ngtcp2 identifies a path by both ends, so relayed peers need the fixed relay address here, not
// the socket's.
udp::endpoint NgConnection::local_for(const udp::endpoint& remote) const {
  return NgEndpoint::is_relayed(remote) ? NgEndpoint::relay_local() : ep_->local();
}

void NgConnection::arm_probe() {
  // Just a dialler that came through a relay and has a socket goes looking for a direct path.
  if (server_ || direct_.empty() || ep_->fd_ < 0 || closed_) return;
  probe_timer_.expires_after(std::chrono::seconds(10));
  // Weak, so that a pending probe does not keep a connection alive that nobody uses any more.
  probe_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->probe_direct();
  });
}

void NgConnection::probe_direct() {
  // Once a direct path has been chosen the rounds end here.
  if (closed_ || path_->get().kind != PathKind::Relay) return;
  // One address per round; a validation still running (or failed) is simply retried later.
  udp::endpoint local = ep_->local();
  // Wraps around: with three addresses the rounds try 0, 1, 2 and then 0 again.
  udp::endpoint remote = direct_[probe_next_++ % direct_.size()];
  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
       static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
  // The flush sends the path challenge now and does not leave it to the next timer. The traffic
  // may move when cb_path_validated reports success.
  if (ngtcp2_conn_initiate_migration(conn_, &path, now_ns()) == 0) flush();
  arm_probe();
}

void NgConnection::cb_path_validated(const ngtcp2_path& path, ngtcp2_path_validation_result res) {
  // A failed validation changes nothing here; the published path stays and a dialler's next probe
  // tries another address.
  if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return;
  // The validated path is the one ngtcp2 now sends on (ours after a migration we started, the
  // peer's after it moved).
  const auto remote = from_sockaddr(path.remote);
  {
    std::lock_guard l(pub_.mutex);
    pub_.remote = remote;
  }
  if (NgEndpoint::is_relayed(remote)) {
    path_->set(SelectedPath{PathKind::Relay, {}, ep_->relay_url_of(remote)});
  } else {
    // Publishing a direct path also ends the probing.
    path_->set(SelectedPath{PathKind::Direct, remote, {}});
    probe_timer_.cancel();
  }
}

// Closes from our side in a fixed order: note the reason, write the close packet while the ngtcp2
// object still accepts it, then tear down. With `transport` false, app_code must hold a value
// because it is dereferenced.
void NgConnection::close_on_strand(std::optional<std::uint64_t> app_code,
                                   std::uint64_t transport_code, bool transport) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (transport) {
    ngtcp2_connection_close_error_set_transport_error(&cc, transport_code, nullptr, 0);
    set_reason({CloseReason::Kind::Transport, false, transport_code, {}});
  } else {
    ngtcp2_connection_close_error_set_application_error(&cc, *app_code, nullptr, 0);
    set_reason({CloseReason::Kind::Application, false, *app_code, {}});
  }
  write_close(cc);
  finish_close();
}

void NgConnection::close(std::uint64_t code, std::string_view) {
  auto self = shared_from_this();
  // Posted, so the caller returns before anything has closed. An open connection is found closed
  // later through closed() or close_reason().
  asio::post(strand_, [self, code] { self->close_on_strand(code, 0, false); });
}

void NgConnection::abort() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    // A connection that is already lingering ends now, because its handler runs on cancellation
    // too. An open one goes through finish_close without a close packet.
    self->timer_.cancel();
    self->finish_close();
  });
}

void NgConnection::on_datagrams(const std::vector<std::pair<Bytes, udp::endpoint>>& batch) {
  for (const auto& [data, from] : batch) {
    // The rest of the batch is dropped once a datagram has ended the connection.
    if (!read_datagram(data, from)) return;
  }
  // The handshake hook rejected the peer during the reading above. The close is written now that
  // ngtcp2 is no longer on the call stack.
  if (hook_code_) {
    close_on_strand(*hook_code_, 0, false);
    return;
  }
  // One flush for the whole batch, so several packets can be acknowledged together.
  flush();
}

bool NgConnection::read_datagram(const Bytes& data, const udp::endpoint& from) {
  if (closed_) {
    // Repeats the close to a peer whose datagrams show that it missed the first one. This needs
    // the route, which stays until the lingering time is over.
    if (!close_packet_.empty() && !draining_)
      ep_->send(close_packet_.data(), close_packet_.size(), from);
    return false;
  }
  udp::endpoint local = local_for(from);
  udp::endpoint rem = from;
  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(rem.data()), static_cast<ngtcp2_socklen>(rem.size())},
      nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ns());
  if (rv != 0) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    switch (rv) {
      // The peer closed. Its reason must be fetched before finish_close records a local one.
      case NGTCP2_ERR_DRAINING:
        draining_ = true;
        record_peer_close();
        finish_close();
        return false;
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        // ngtcp2 cannot start a connection from this packet (its ClientHello arrived from the
        // middle, after a loss): forget it without a word, so that the client's retransmission
        // starts a fresh one.
        finish_close();
        for (auto& cid : cids_) ep_->remove_route(cid);
        cids_.clear();
        return false;
      case NGTCP2_ERR_CRYPTO: {
        const auto alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
        // QUIC carries a TLS alert as 0x100 plus its number: handshake_failure, 40, becomes 0x128.
        // wait_established subtracts the base again.
        set_reason({CloseReason::Kind::Transport, false, 0x100u + alert, {}});
        break;
      }
      // Costs this datagram and not the connection; the next one in the batch is still read.
      case NGTCP2_ERR_DISCARD_PKT:
        return true;
      default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        set_reason({CloseReason::Kind::Transport, false, cc.error_code, {}});
        break;
    }
    write_close(cc);
    finish_close();
    return false;
  }
  return true;
}

// Records what ngtcp2 took of a stream's bytes (and its fin) in one write.
void NgConnection::account(const std::shared_ptr<NgStream>& s, std::int64_t sid,
                           ngtcp2_ssize datalen, std::uint32_t flags) {
  // ngtcp2 leaves datalen at -1 when the packet took nothing from the stream.
  if (!s || datalen < 0) return;
  s->send_handed += static_cast<std::uint64_t>(datalen);
  // The fin was offered with the last bytes, but ngtcp2 may have taken fewer of them. It counts as
  // sent just when nothing is left behind it.
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send_handed == s->send_written)
    s->fin_handed = true;
  // A stream stays in sendable_ while it has bytes or a fin to hand over, and write or finish put
  // it back in later.
  if (s->send_handed == s->send_written && (!s->fin_wanted || s->fin_handed)) sendable_.erase(sid);
}

// Returns true when the caller should call again, either because a packet was finished or because
// something changed that lets another stream go on. False means nothing more can be sent now or
// the connection closed. `packets` rises just with a finished packet.
bool NgConnection::write_streams(std::uint8_t* buf, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                 ngtcp2_tstamp ts, std::size_t& packets) {
  // One packet per call; streams with data go first, round robin by id.
  std::int64_t sid = -1;
  std::shared_ptr<NgStream> s;
  std::array<ngtcp2_vec, 16> vecs{};
  std::size_t nvec = 0;
  // Lets ngtcp2 keep a packet open for further stream data and answer NGTCP2_ERR_WRITE_MORE. The
  // next call must then pass the same buffer, which holds because the slot in flush depends on
  // `packets` and that did not change.
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  // The set is ordered by ID, so this finds the lowest one that may send. Ended streams are
  // removed on the way and blocked ones stay for later.
  for (auto it = sendable_.begin(); it != sendable_.end();) {
    auto cand = stream(*it);
    if (!cand || cand->send_closed) {
      it = sendable_.erase(it);
      continue;
    }
    if (cand->send_blocked) {
      ++it;
      continue;
    }
    s = cand;
    sid = *it;
    break;
  }
  if (s) {
    // Gather the bytes not yet handed over.
    std::uint64_t at = s->send_handed;
    for (auto& ch : s->send_chunks) {
      const auto end = ch.offset + ch.data.size();
      // With 70000 bytes handed over and chunks of 65536, the first chunk is skipped and the
      // second starts at its byte 4464.
      if (end <= at) continue;
      // Sixteen chunks of at most 64 KiB are far more than a packet takes; the rest is offered in
      // later calls.
      if (nvec == vecs.size()) break;
      const auto from = at - ch.offset;
      vecs[nvec].base = ch.data.data() + from;
      vecs[nvec].len = ch.data.size() - from;
      at = end;
      ++nvec;
    }
    // Compares with what was gathered, not with what was written, so the fin is not offered while
    // the list above was cut short.
    const bool all = at == s->send_written;
    if (s->fin_wanted && !s->fin_handed && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize datalen = -1;
  // Without a stream sid is -1, and ngtcp2 still writes acknowledgements, handshake data and other
  // frames, or completes the packet that was kept open.
  const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, kMaxPacket, &datalen, flags,
                                           sid, nvec ? vecs.data() : nullptr, nvec, ts);
  if (n < 0) {
    switch (n) {
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        if (s) s->send_blocked = true;
        // True, so that the loop comes back and gives the other streams their turn.
        return true;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        if (s) {
          // Not reset by us: the peer asked us to stop (its code follows with the close).
          if (!s->reset_by_us && !s->stop_code) s->stop_code = 0;
          s->send_closed = true;
          sendable_.erase(sid);
        }
        return true;
      case NGTCP2_ERR_WRITE_MORE:
        // The bytes are in the unfinished packet already and must be counted now, or the next call
        // would offer them again.
        account(s, sid, datalen, flags);
        return true;
      default: {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr,
                                                                 0);
        set_reason({CloseReason::Kind::Transport, false, cc.error_code, {}});
        write_close(cc);
        finish_close();
        return false;
      }
    }
  }
  account(s, sid, datalen, flags);
  // Nothing to send, or congestion control and pacing do not allow it at the moment; the timer or
  // the next acknowledgement brings us back.
  if (n == 0) return false;
  // The destination is kept for each packet because a burst can mix two paths during a migration.
  batch_.push_back({static_cast<std::size_t>(n), from_sockaddr(ps.path.remote)});
  ++packets;
  return true;
}

void NgConnection::flush() {
  // Called after whatever may have produced something to send: a read batch, a write, a timer or a
  // new migration. It belongs on the strand and outside ngtcp2's callbacks. A set-up that failed
  // leaves conn_ null.
  if (closed_ || !conn_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ns();
  std::size_t packets = 0;
  // A bounded burst per turn lets reads and other connections on this thread run in between;
  // the burst leaves in one system call. It is at most ngtcp2's send quantum, what its pacer
  // lets leave at once: larger bursts overrun the peer's receive queue and the losses throttle
  // the congestion controller.
  const std::size_t mtu =
      std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1);
  // A quantum of 12000 bytes with 1200-byte packets allows ten. A quantum smaller than one packet
  // still allows one, since a limit of zero would stop the sending for good.
  const std::size_t limit =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / mtu, 1, kBurst);
  batch_buf_.resize(kBurst * kMaxPacket);
  batch_.clear();
  while (packets < limit && !closed_) {
    if (!write_streams(batch_buf_.data() + packets * kMaxPacket, ps, pi, ts, packets)) break;
  }
  // Also reached when the loop ended in a close, so the packets finished before it still leave.
  ep_->send_batch(batch_buf_.data(), kMaxPacket, batch_);
  batch_.clear();
  if (closed_) return;
  // Tells the pacer when this burst left, from which it works out when the next one may.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // A full burst suggests there is more. Posting lets other work on the strand go first.
  if (packets == limit) {
    asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  }
  arm_timer();
}

void NgConnection::arm_timer() {
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  // Re-arming costs a system call and a handler for the cancelled wait, and most turns move the
  // expiry later (each packet pushes the loss and idle timers out): a pending wait that ends no
  // later than the new expiry is kept. When it fires it finds nothing due, and the flush after
  // it arms the expiry of that moment.
  if (timer_armed_ && expiry >= armed_expiry_) return;
  // ngtcp2's way of saying that no timer is needed.
  if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) return;
  armed_expiry_ = expiry;
  timer_armed_ = true;
  const std::uint64_t generation = ++timer_generation_;
  const auto now = now_ns();
  // An expiry that has already passed must not be subtracted, as the unsigned difference would
  // wrap; it fires at once instead.
  const auto wait =
      expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  timer_.expires_after(wait);
  // Weak, so that an armed timer does not hold on to the connection.
  timer_.async_wait([w = weak_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      // A wait that expired just before a re-arm still runs; the newer wait stays armed.
      if (self->timer_generation_ == generation) self->timer_armed_ = false;
      self->on_timer();
    }
  });
}

void NgConnection::on_timer() {
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv != 0) {
    // An idle timeout ends the connection in silence: the peer has given up by its own timer as
    // well, so no close packet is written.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      set_reason({CloseReason::Kind::Idle, false, 0, {}});
      finish_close();
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    set_reason({CloseReason::Kind::Transport, false, cc.error_code, {}});
    write_close(cc);
    finish_close();
    return;
  }
  // The expiry may have made a retransmission or a probe due, and this also arms the timer again.
  flush();
}

asio::awaitable<Result<void>> NgConnection::wait_established(Deadline deadline) {
  auto outcome = co_await detail::wait_until(strand_, waiters_, deadline,
                                             [this] { return confirmed_ || closed_; });
  // Both are tested because the connection may have been confirmed and closed again before this
  // coroutine resumed.
  if (confirmed_ && !closed_) co_return Result<void>{};
  if (outcome == WaitOutcome::TimedOut && !closed_)
    co_return std::unexpected(err(TransportErrc::TimedOut));
  // From here on the connection has ended, and the recorded reason is translated for the caller.
  // connect depends on the distinction: Handshake and Refused mean that the peer answered, so it
  // does not try further addresses.
  auto r = close_reason().value_or(CloseReason{});
  // The range holds one value for each possible TLS alert, and the alert's own number is handed on
  // as the code.
  if (r.kind == CloseReason::Kind::Transport && r.code >= 0x100 && r.code < 0x200)
    co_return std::unexpected(err(TransportErrc::Handshake, "TLS alert", r.code - 0x100));
  if (r.kind == CloseReason::Kind::Transport && r.code == kConnectionRefused)
    co_return std::unexpected(err(TransportErrc::Refused, "connection refused", r.code));
  // The peer's after_handshake hook rejected us; its application code is passed on.
  if (r.kind == CloseReason::Kind::Application && r.by_peer)
    co_return std::unexpected(err(TransportErrc::Refused, "application close", r.code));
  if (r.kind == CloseReason::Kind::Idle)
    co_return std::unexpected(err(TransportErrc::TimedOut, "idle"));
  if (r.kind == CloseReason::Kind::Local && r.reason == "unreachable")
    co_return std::unexpected(err(TransportErrc::Unreachable, "the relay does not know the peer"));
  co_return std::unexpected(err(TransportErrc::Closed, "connection closed", r.code));
}

asio::awaitable<Result<std::shared_ptr<NgStream>>> NgConnection::open_stream(bool bidi,
                                                                             Deadline deadline) {
  auto self = shared_from_this();
  // Taken before the hop to the strand, so that a cancel arriving during the hop is still noticed.
  const auto cancel = co_await detail::cancel_point(cancels_);
  auto waited = co_await detail::on_strand<Result<std::shared_ptr<NgStream>>>(
      strand_,
      [](auto self, bool bidi, Deadline deadline,
         detail::CancelPoint cancel) -> asio::awaitable<Result<std::shared_ptr<NgStream>>> {
        // Several callers may wake for one newly allowed stream. The one that loses finds itself
        // blocked again and goes back to waiting.
        for (;;) {
          if (cancel.cancelled()) co_return std::unexpected(err(TransportErrc::TimedOut));
          if (self->closed_) co_return std::unexpected(err(TransportErrc::Closed));
          std::int64_t id = -1;
          const int rv = bidi ? ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr)
                              : ngtcp2_conn_open_uni_stream(self->conn_, &id, nullptr);
          if (rv == 0) {
            auto s = std::make_shared<NgStream>(self, id);
            // Entered at once, since ngtcp2's callbacks look the stream up by its ID.
            self->streams_[id] = s;
            co_return s;
          }
          if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return std::unexpected(err(TransportErrc::Internal, "open stream"));
          // Wait for the peer to allow another stream.
          auto out = co_await detail::wait_until(
              self->strand_, self->waiters_, deadline,
              [&] {
                return self->closed_ || (bidi ? ngtcp2_conn_get_streams_bidi_left(self->conn_)
                                              : ngtcp2_conn_get_streams_uni_left(self->conn_)) > 0;
              },
              cancel);
          if (out != WaitOutcome::Ready) co_return std::unexpected(err(TransportErrc::TimedOut));
        }
      }(self, bidi, deadline, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

asio::awaitable<Result<BiStream>> NgConnection::open_bi(Deadline deadline) {
  auto s = co_await open_stream(true, deadline);
  if (!s) co_return std::unexpected(s.error());
  // Both halves share one NgStream. Dropping one handle ends its own direction and leaves the
  // other working.
  co_return BiStream{SendStream(*s), RecvStream(*s)};
}

asio::awaitable<Result<SendStream>> NgConnection::open_uni(Deadline deadline) {
  auto s = co_await open_stream(false, deadline);
  if (!s) co_return std::unexpected(s.error());
  co_return SendStream(*s);
}

asio::awaitable<Result<BiStream>> NgConnection::accept_bi(Deadline deadline) {
  auto self = shared_from_this();
  const auto cancel = co_await detail::cancel_point(cancels_);
  auto waited = co_await detail::on_strand<Result<BiStream>>(
      strand_,
      [](auto self, Deadline deadline,
         detail::CancelPoint cancel) -> asio::awaitable<Result<BiStream>> {
        auto out = co_await detail::wait_until(
            self->strand_, self->waiters_, deadline,
            [&] { return self->closed_ || !self->incoming_streams_.empty(); }, cancel);
        if (out == WaitOutcome::Cancelled) co_return std::unexpected(err(TransportErrc::TimedOut));
        // Looked at before closed_, so that streams which arrived before the end are still handed
        // out.
        if (!self->incoming_streams_.empty()) {
          const auto id = self->incoming_streams_.front();
          self->incoming_streams_.pop_front();
          auto s = self->stream(id);
          if (!s) s = std::make_shared<NgStream>(self, id);  // already closed: reads give its end
          co_return BiStream{SendStream(s), RecvStream(s)};
        }
        if (self->closed_) co_return std::unexpected(err(TransportErrc::Closed));
        co_return std::unexpected(err(TransportErrc::TimedOut));
      }(self, deadline, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

asio::awaitable<Result<CloseReason>> NgConnection::closed(Deadline deadline) {
  auto self = shared_from_this();
  const auto cancel = co_await detail::cancel_point(cancels_);
  auto waited = co_await detail::on_strand<Result<CloseReason>>(
      strand_,
      [](auto self, Deadline deadline,
         detail::CancelPoint cancel) -> asio::awaitable<Result<CloseReason>> {
        const auto out = co_await detail::wait_until(
            self->strand_, self->waiters_, deadline, [&] { return self->closed_; }, cancel);
        // A cancellation is reported as TimedOut as well, as in the other waiting calls.
        if (out != WaitOutcome::Ready) co_return std::unexpected(err(TransportErrc::TimedOut));
        co_return self->close_reason().value_or(CloseReason{});
      }(self, deadline, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

// ---------------------------------------------------------------------------------------------
// NgStream

asio::awaitable<Result<std::size_t>> NgStream::write(std::span<const std::uint8_t> data,
                                                     Deadline deadline) {
  auto self = shared_from_this();
  auto conn = conn_;
  if (!conn) co_return std::unexpected(err(TransportErrc::Closed));
  const auto cancel = co_await detail::cancel_point(send_cancels);
  auto waited = co_await detail::on_strand<Result<std::size_t>>(
      conn->strand(),
      [](auto self, auto conn, std::span<const std::uint8_t> data, Deadline deadline,
         detail::CancelPoint cancel) -> asio::awaitable<Result<std::size_t>> {
        // Unacknowledged bytes count as occupied even after they were sent, because they are kept
        // for retransmission.
        auto room = [&] { return self->send_written - self->send_acked < kSendBufferLimit; };
        const auto out = co_await detail::wait_until(
            conn->strand(), conn->waiters(), deadline,
            [&] { return self->send_closed || self->fin_wanted || room(); }, cancel);
        if (out == WaitOutcome::Cancelled) co_return std::unexpected(err(TransportErrc::TimedOut));
        // Ahead of the general test, since a stopped stream is closed for sending too and the
        // caller would lose the peer's code.
        if (self->stop_code)
          co_return std::unexpected(err(TransportErrc::StreamStopped, {}, *self->stop_code));
        if (self->send_closed || self->fin_wanted || conn->is_closed())
          co_return std::unexpected(err(TransportErrc::Closed));
        if (!room()) co_return std::unexpected(err(TransportErrc::TimedOut));
        // An empty write returns 0, but after the tests above, so it still reports a stream that
        // is stopped or closed.
        if (data.empty()) co_return std::size_t{0};
        // Takes what fits: with 3 MiB outstanding, a write of 2 MiB accepts 1 MiB and returns that
        // number. write_all repeats with the rest.
        const std::size_t n = std::min<std::size_t>(
            data.size(), kSendBufferLimit - (self->send_written - self->send_acked));
        // Chunks of at most 64 KiB keep each ngtcp2 vector short.
        std::size_t done = 0;
        while (done < n) {
          const std::size_t k = std::min<std::size_t>(n - done, 65536);
          NgStream::Chunk ch;
          ch.offset = self->send_written;
          // Copied, so the caller may reuse its buffer as soon as write returns.
          ch.data.assign(data.begin() + static_cast<std::ptrdiff_t>(done),
                         data.begin() + static_cast<std::ptrdiff_t>(done + k));
          self->send_written += k;
          self->send_chunks.push_back(std::move(ch));
          done += k;
        }
        conn->sendable_.insert(self->id_);
        // Sends right away; otherwise the bytes would wait for the next datagram or timer.
        conn->flush();
        co_return n;
      }(self, conn, data, deadline, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

Result<void> NgStream::finish() {
  auto conn = conn_;
  if (!conn) return std::unexpected(err(TransportErrc::Closed));
  // Success says that the fin has been queued, not that it was delivered. The test inside makes
  // repeated calls harmless, which matters because dropping the handle calls finish again.
  asio::post(conn->strand(), [self = shared_from_this(), conn] {
    if (self->send_closed || self->fin_wanted) return;
    self->fin_wanted = true;
    // Needed even if all bytes have been handed over: write_streams then sends the fin alone.
    conn->sendable_.insert(self->id_);
    conn->flush();
  });
  return {};
}

void NgStream::reset(std::uint64_t code) {
  auto conn = conn_;
  if (!conn) return;
  asio::post(conn->strand(), [self = shared_from_this(), conn, code] {
    if (self->closed || conn->is_closed()) return;
    // Later writes fail, and bytes that were accepted but not delivered are given up. flushed
    // called afterwards does not count them as arrived.
    self->send_closed = true;
    self->reset_by_us = true;
    self->send_chunks.clear();
    conn->sendable_.erase(self->id_);
    ngtcp2_conn_shutdown_stream_write(conn->conn_, self->id_, code);
    conn->flush();
  });
}

asio::awaitable<Result<void>> NgStream::flushed(Deadline deadline) {
  auto self = shared_from_this();
  auto conn = conn_;
  if (!conn) co_return std::unexpected(err(TransportErrc::Closed));
  const auto cancel = co_await detail::cancel_point(send_cancels);
  auto waited = co_await detail::on_strand<Result<void>>(
      conn->strand(),
      [](auto self, auto conn, Deadline deadline,
         detail::CancelPoint cancel) -> asio::awaitable<Result<void>> {
        const auto out = co_await detail::wait_until(
            conn->strand(), conn->waiters(), deadline,
            [&] {
              // Waits for the bytes, not for the fin. Nothing written counts as flushed at once.
              return self->closed || self->send_closed || self->send_acked == self->send_written;
            },
            cancel);
        if (out == WaitOutcome::Cancelled) co_return std::unexpected(err(TransportErrc::TimedOut));
        // Before the test for a closed stream: a stream that closed after everything was
        // acknowledged is a success.
        if (self->send_acked == self->send_written && !self->stop_code) co_return Result<void>{};
        if (self->stop_code)
          co_return std::unexpected(err(TransportErrc::StreamStopped, {}, *self->stop_code));
        if (self->closed || self->send_closed)
          co_return std::unexpected(err(TransportErrc::Closed));
        co_return std::unexpected(err(TransportErrc::TimedOut));
      }(self, conn, deadline, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

asio::awaitable<Result<std::size_t>> NgStream::read(std::span<std::uint8_t> out,
                                                    Deadline deadline) {
  auto self = shared_from_this();
  auto conn = conn_;
  if (!conn) {
    if (reset_code) co_return std::unexpected(err(TransportErrc::StreamReset, {}, *reset_code));
    if (recv_fin && recv_buf.empty()) co_return std::size_t{0};
    co_return std::unexpected(err(TransportErrc::Closed));
  }
  const auto cancel = co_await detail::cancel_point(recv_cancels);
  auto waited = co_await detail::on_strand<Result<std::size_t>>(
      conn->strand(),
      [](auto self, auto conn, std::span<std::uint8_t> out, Deadline deadline,
         detail::CancelPoint cancel) -> asio::awaitable<Result<std::size_t>> {
        const auto outcome = co_await detail::wait_until(
            conn->strand(), conn->waiters(), deadline,
            [&] {
              // The end of the stream, a reset and the end of the connection must all wake the
              // reader, or it would wait on data that cannot come any more.
              return !self->recv_buf.empty() || self->recv_fin || self->reset_code ||
                     self->closed || conn->is_closed();
            },
            cancel);
        if (outcome == WaitOutcome::Cancelled)
          co_return std::unexpected(err(TransportErrc::TimedOut));
        // A reset takes precedence over bytes still buffered, which are then not handed out.
        if (self->reset_code)
          co_return std::unexpected(err(TransportErrc::StreamReset, {}, *self->reset_code));
        if (!self->recv_buf.empty()) {
          // Given a buffer with room, a result of 0 stands for the end of the stream; an empty
          // buffer gives 0 as well, without meaning that.
          if (out.empty()) co_return std::size_t{0};
          const std::size_t n = std::min(out.size(), self->recv_buf.size());
          std::copy_n(self->recv_buf.begin(), n, out.begin());
          self->recv_buf.erase(self->recv_buf.begin(),
                               self->recv_buf.begin() + static_cast<std::ptrdiff_t>(n));
          if (!conn->is_closed()) {
            // Credit returns for exactly the bytes taken, on the stream and on the connection. The
            // flush lets the peer hear of it now, as it may be waiting for it.
            ngtcp2_conn_extend_max_stream_offset(conn->conn_, self->id_, n);
            ngtcp2_conn_extend_max_offset(conn->conn_, n);
            conn->flush();
          }
          co_return n;
        }
        if (self->recv_fin) {
          // recv_dropped looks at this to leave a stream alone that was read to its end.
          self->recv_done = true;
          co_return std::size_t{0};
        }
        if (self->closed || conn->is_closed())
          co_return std::unexpected(err(TransportErrc::Closed));
        co_return std::unexpected(err(TransportErrc::TimedOut));
      }(self, conn, out, deadline, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

void NgStream::stop(std::uint64_t code) {
  auto conn = conn_;
  if (!conn) return;
  asio::post(conn->strand(), [self = shared_from_this(), conn, code] {
    if (self->closed || conn->is_closed() || self->recv_stopped) return;
    self->recv_stopped = true;
    const auto pending = self->recv_buf.size();
    self->recv_buf.clear();
    ngtcp2_conn_shutdown_stream_read(conn->conn_, self->id_, code);
    // The discarded bytes no longer reach read, which would have returned their credit. Without
    // this the window shared by all streams of the connection would shrink with each stopped
    // stream.
    ngtcp2_conn_extend_max_offset(conn->conn_, pending);
    conn->flush();
  });
}

void NgStream::send_dropped() {
  // What was written still arrives: an unfinished stream is finished.
  if (!conn_) return;
  (void)finish();
}

void NgStream::cancel_send() {
  // Raised before the wake for the same reason as in NgConnection::cancel. Waking touches all
  // waiters of the connection; those not cancelled test their condition and go on waiting.
  send_cancels.bump();
  if (auto conn = conn_) asio::post(conn->strand(), [conn] { conn->wake(); });
}

void NgStream::cancel_recv() {
  recv_cancels.bump();
  if (auto conn = conn_) asio::post(conn->strand(), [conn] { conn->wake(); });
}

void NgStream::recv_dropped() {
  if (!conn_) return;
  auto conn = conn_;
  asio::post(conn->strand(), [self = shared_from_this(), conn] {
    // Tested on the strand, where the receive state may be read. A stream whose data was all taken
    // needs no STOP_SENDING.
    if (self->recv_done || (self->recv_fin && self->recv_buf.empty())) return;
    self->stop(0);
  });
}

// ---------------------------------------------------------------------------------------------
// NgEndpoint

// Takes whatever is queued without another trip through the reactor.
void NgEndpoint::drain_socket(std::vector<std::uint8_t>& buf) {
  // Bounded, so that a steady flood cannot keep read_loop from passing on what it has gathered.
  // What remains in the kernel makes the next wait return at once.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage name{};
    iovec iov{buf.data(), buf.size()};
    union {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr h{};
    h.msg_name = &name;
    h.msg_namelen = sizeof(name);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.bytes;
    h.msg_controllen = sizeof(control.bytes);
    const auto n = ::recvmsg(fd_, &h, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // ICMP errors and the like reach us as failed reads
    }
    udp::endpoint from;
    // The kernel reports the true length of the address, which must fit before it is copied.
    if (h.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), &name, h.msg_namelen);
    from.resize(h.msg_namelen);
    // Without a control message the whole buffer is one datagram.
    std::size_t seg = static_cast<std::size_t>(n);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
        if (size > 0) seg = static_cast<std::size_t>(size);
      }
    }
    const auto len = static_cast<std::size_t>(n);
    // An empty datagram still arrives as one (and is dropped by on_datagram).
    std::size_t at = 0;
    do {
      // A buffer of 3000 bytes with a segment size of 1200 gives datagrams of 1200, 1200 and 600.
      const std::size_t k = std::min(seg, len - at);
      on_datagram(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(at),
                        buf.begin() + static_cast<std::ptrdiff_t>(at + k)),
                  from);
      at += k;
    } while (at < len);
  }
}

asio::awaitable<void> NgEndpoint::read_loop() {
  auto self = shared_from_this();
  // With UDP_GRO the kernel may hand over several datagrams of one sender as one buffer, with
  // their size in a control message; they are cut apart again here.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    // Waits until the socket is readable without reading anything; drain_socket then does the
    // reads with recvmsg, which also gives it the control messages.
    co_await socket_.async_wait(udp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    drain_socket(buf);
    // One handler per batch. A strand runs its handlers in the order they were posted, so a
    // connection sees its datagrams as they came in.
    for (auto& [c, batch] : pending_)
      asio::post(c->strand(), [c = c, batch = std::move(batch)] { c->on_datagrams(batch); });
    pending_.clear();
  }
}

void NgEndpoint::on_datagram(Bytes data, const udp::endpoint& from) {
  // An empty datagram is nothing (ngtcp2's header reader must not be handed one).
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv != 0) return;  // version negotiation is not offered: only version 1 is spoken
  const CidKey dcid(vc.dcid, vc.dcidlen);
  std::shared_ptr<NgConnection> c;
  {
    std::lock_guard l(routes_mutex_);
    // lock() gives null for a connection that no longer exists, and the datagram is then handled
    // like one without a route.
    if (auto it = routes_.find(dcid); it != routes_.end()) c = it->second.lock();
  }
  if (c) {
    // Datagrams drained in one turn go to their connection together, which reads them all
    // before it answers once.
    if (pending_.empty() || pending_.back().first != c) pending_.push_back({c, {}});
    // Only neighbours are joined: datagrams for A, A, B, A become three batches, and the order
    // within A is kept.
    pending_.back().second.push_back({std::move(data), from});
    return;
  }
  // Comes after the routing, so connections that are closing still get their datagrams while new
  // ones are no longer taken.
  if (closed_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) == 0) {
    new_server_connection(hd, std::move(data), from);
    return;
  }
  // The top bit is clear in short-header packets, which belong to a connection that should exist
  // already. Those get a stateless reset; a long header that starts nothing is ignored.
  if (!(data[0] & 0x80)) send_stateless_reset(dcid.view(), data.size(), from);
}

void NgEndpoint::send_stateless_reset(std::span<const std::uint8_t> dcid, std::size_t trigger_len,
                                      const udp::endpoint& to) {
  // Smaller than what triggered it, so two endpoints cannot loop; too small to be one: nothing.
  if (trigger_len <= 41) return;
  // A trigger of 100 bytes gets 43 back and one of 42 bytes gets 41. Of these, the last 16 are the
  // token and the rest before it is filled with random bytes.
  const std::size_t len = std::min<std::size_t>(trigger_len - 1, 43);
  std::array<std::uint8_t, 64> rand{};
  std::array<std::uint8_t, 64> out{};
  (void)crypto::random_fill(rand);
  const auto token = reset_token(dcid);
  const auto n =
      ngtcp2_pkt_write_stateless_reset(out.data(), len, token.data(), rand.data(), len - 16);
  if (n > 0) send(out.data(), static_cast<std::size_t>(n), to);
}

void NgEndpoint::new_server_connection(const ngtcp2_pkt_hd& hd, Bytes data,
                                       const udp::endpoint& from) {
  auto c = std::make_shared<NgConnection>(shared_from_this(), true, profile_);
  {
    std::lock_guard l(routes_mutex_);
    // Listed before any handler of the connection runs, so close and shut_now can reach it from
    // the start.
    live_.push_back(c);
  }
  c->prepare_server(hd);
  // Decided here on the endpoint strand, which owns unaccepted_, and carried into the handler
  // below.
  const bool over = unaccepted_.size() >= kMaxUnaccepted;
  auto incoming = std::make_shared<NgIncoming>(c, from);
  if (!over) {
    unaccepted_.push_back(incoming);
    accept_waiters_.wake_all();
  }
  // The header refers to bytes of the datagram, such as the token. Moving the vector keeps its
  // buffer in place, so those references still hold inside the handler.
  asio::post(c->strand(), [c, hd, data = std::move(data), from, over] {
    std::string relay_url;
    udp::endpoint local = c->ep_->local();
    if (NgEndpoint::is_relayed(from)) {
      local = NgEndpoint::relay_local();
      relay_url = c->ep_->relay_url_of(from);
    }
    if (!c->init_server(hd, local, from, std::move(relay_url))) return;
    // The first packet is read even for a connection that is to be refused: the close that carries
    // the refusal needs the keys that reading it sets up.
    c->on_datagrams({{std::move(data), from}});
    // Too many connections wait to be taken on: refuse this one.
    if (over) c->close_on_strand(std::nullopt, kConnectionRefused, true);
  });
}

asio::awaitable<std::optional<Incoming>> NgEndpoint::accept() {
  auto self = shared_from_this();
  const auto cancel = co_await detail::cancel_point(accept_cancels_);
  auto waited = co_await detail::on_strand<std::optional<Incoming>>(
      strand_,
      [](auto self, detail::CancelPoint cancel) -> asio::awaitable<std::optional<Incoming>> {
        const auto out = co_await detail::wait_until(
            self->strand_, self->accept_waiters_, std::nullopt,
            [&] { return self->closed_ || !self->unaccepted_.empty(); }, cancel);
        // An empty result tells the caller that the wait was cancelled or that the endpoint has
        // closed and no further connection will come.
        if (out == WaitOutcome::Cancelled || self->unaccepted_.empty()) co_return std::nullopt;
        auto in = self->unaccepted_.front();
        self->unaccepted_.pop_front();
        co_return Incoming(in);
      }(self, cancel));
  cancel.end_if_aborted(waited);
  co_return waited;
}

asio::awaitable<Result<Connection>> NgEndpoint::attempt(EndpointAddr target, std::string alpn,
                                                        udp::endpoint local, udp::endpoint remote,
                                                        std::string relay_url, Deadline deadline) {
  auto c = std::make_shared<NgConnection>(shared_from_this(), false, profile_);
  {
    std::lock_guard l(routes_mutex_);
    // Tested under the mutex that close() holds while it sets the flag and collects live_. Either
    // this dial sees the flag or close() sees the connection, so none is left behind.
    if (closed_flag_.load()) co_return std::unexpected(err(TransportErrc::Closed));
    live_.push_back(c);
  }
  auto r = co_await detail::on_strand<Result<void>>(
      c->strand(),
      [](auto c, EndpointAddr target, std::string alpn, udp::endpoint local, udp::endpoint remote,
         std::string relay_url, Deadline deadline) -> asio::awaitable<Result<void>> {
        if (!c->init_client(target, alpn, local, remote, std::move(relay_url)))
          co_return std::unexpected(err(TransportErrc::Internal, "client"));
        // Writes the first Initial packet; without it there would be nothing for the peer to
        // answer.
        c->flush();
        co_return co_await c->wait_established(deadline);
      }(c, target, alpn, local, remote, relay_url, deadline));
  if (!r) {
    // Whatever went wrong, the connection must not go on trying by itself. Closing one that has
    // already ended does nothing.
    c->close(0, {});
    co_return std::unexpected(r.error());
  }
  co_return Connection(c);
}

asio::awaitable<Result<Connection>> NgEndpoint::connect(EndpointAddr target, std::string alpn,
                                                        Deadline deadline) {
  // Only this endpoint's own relays carry its traffic.
  std::optional<std::size_t> relay;
  if (target.relay_url)
    for (const auto& l : links_)
      if (l->url == *target.relay_url) relay = l->index;
  // An endpoint without a socket cannot reach an address even if the target lists some.
  const bool direct = fd_ >= 0 && !target.direct.empty();
  if (!direct && !relay)
    co_return std::unexpected(
        err(TransportErrc::Unreachable,
            target.relay_url ? "relay not among this endpoint's" : "no usable address"));
  if (direct) {
    // Direct addresses first; with a relay to fall back on they get one second in all.
    const Deadline window =
        relay ? std::optional(std::min(deadline.value_or(Clock::time_point::max()),
                                       Clock::now() + std::chrono::seconds(1)))
              : deadline;
    // The answer if the time was up before the first attempt could start.
    Result<Connection> r = std::unexpected(err(TransportErrc::Unreachable));
    for (const auto& addr : target.direct) {
      if (window && Clock::now() >= *window) break;
      r = co_await attempt(target, alpn, local_, addr, {}, window);
      if (r) co_return r;
      // A peer that answered (a TLS alert, a refusal) is not tried again elsewhere.
      if (r.error().errc == TransportErrc::Handshake || r.error().errc == TransportErrc::Refused)
        co_return r;
    }
    // Without a relay the error of the last direct attempt is the result. Past this point relay
    // holds a value in every case, which the next line relies on.
    if (!relay) co_return r;
  }
  if (relays_->get()[*relay].status != RelayStatus::Connected)
    co_return std::unexpected(err(TransportErrc::Unreachable, "relay not connected"));
  co_return co_await attempt(target, alpn, relay_local(), relayed_address(*relay, target.key),
                             *target.relay_url, deadline);
}

asio::awaitable<void> NgEndpoint::close() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<NgConnection>> live;
  {
    std::lock_guard l(routes_mutex_);
    // Set together with the collection of live_ under one lock; attempt makes the matching test.
    closed_flag_ = true;
    for (auto& w : live_)
      if (auto c = w.lock()) live.push_back(c);
  }
  // New arrivals are turned off before the existing connections are closed. Clearing the queue
  // drops the endpoint's references to connections nobody accepted, and waiting accept calls
  // return empty.
  co_await detail::on_strand<int>(strand_, [](auto self) -> asio::awaitable<int> {
    self->closed_ = true;
    self->unaccepted_.clear();
    self->accept_waiters_.wake_all();
    co_return 0;
  }(self));
  for (auto& c : live) c->close(0, {});
  // Give the closes 100 ms to leave, then abort whatever is left.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(100));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (auto& c : live) c->abort();
  co_await detail::on_strand<int>(strand_, [](auto self) -> asio::awaitable<int> {
    // On the endpoint strand, where the socket is also read. After the flag is set no new sender
    // gets past SocketUse, so the count below can only drain.
    self->closing_fd_ = true;
    // The sends that took the socket before the flag finish first (SocketUse).
    while (self->sending_.load() != 0) std::this_thread::yield();
    boost::system::error_code ignored;
    // Ends the wait in read_loop, which then returns and gives up its reference to the endpoint.
    self->socket_.close(ignored);
    for (auto& link : self->links_) {
      {
        std::lock_guard l(link->mutex);
        // Makes the session's pending receive end. `open` is used because `ws` is not yet set
        // while the login is under way.
        if (link->open) link->open->close();
      }
      // The relay task checks the closed flag before each wait, on this strand.
      asio::post(link->strand, [link] { link->backoff.cancel(); });
    }
    self->relays_->close();
    co_return 0;
  }(self));
}

void NgEndpoint::relay_send(const udp::endpoint& to, const uint8_t* data, std::size_t len) {
  std::shared_ptr<http::WebSocket> ws;
  std::shared_ptr<RelayLink> link;
  PublicKey key{};
  {
    std::lock_guard l(relay_mutex_);
    auto it = relayed_peer_.find(to);
    if (it == relayed_peer_.end()) return;
    key = it->second.second;
    link = links_[it->second.first];
    // The inner lock of the pair. Both are released at the end of this block, so the encoding
    // below does not hold up other senders.
    std::lock_guard ll(link->mutex);
    ws = link->ws;
  }
  // Without a welcomed relay, or with a packet too large for one record, the datagram is dropped
  // as a network would drop it, and QUIC makes up for the loss.
  if (!ws || len > proto::kRelayDatagramMax) return;
  auto datagram = proto::BoundedBytes<proto::kRelayDatagramMax>::copy(std::span(data, len));
  if (!datagram) return;
  auto bytes =
      proto::encode_relay_message(proto::RelayMessage{proto::RelaySend{key, std::move(*datagram)}});
  if (!bytes) return;
  // One writer per relay keeps datagrams in the order they were sent: a ClientHello split over
  // two datagrams must not arrive back to front.
  {
    std::lock_guard l(link->mutex);
    if (link->outgoing.size() >= 1024) return;  // a relay that cannot keep up loses datagrams
    link->outgoing.push_back(std::move(*bytes));
    // A running writer will reach this datagram. Starting a second one could send it ahead of
    // earlier ones.
    if (link->writing) return;
    link->writing = true;
  }
  asio::co_spawn(ex_, relay_writer(ws, link), asio::detached);
}

asio::awaitable<void> NgEndpoint::relay_writer(std::shared_ptr<http::WebSocket> ws,
                                               std::shared_ptr<RelayLink> link) {
  for (;;) {
    Bytes next;
    {
      std::lock_guard l(link->mutex);
      // The queue is found empty and the flag cleared under one lock. A sender therefore either
      // adds its datagram while this writer still looks, or finds the flag clear and starts a new
      // writer; none is left lying.
      if (link->outgoing.empty()) {
        link->writing = false;
        co_return;
      }
      next = std::move(link->outgoing.front());
      link->outgoing.pop_front();
    }
    (void)co_await ws->send(std::move(next));
  }
}

void NgEndpoint::relay_datagram(std::size_t index, const PublicKey& from, Bytes data) {
  // The sender's key becomes its made-up address, and from there on the datagram takes the same
  // way as one from the socket.
  deliver(std::move(data), relayed_address(index, from));
}

void NgEndpoint::deliver(Bytes data, const udp::endpoint& from) {
  // Hops to the endpoint strand, which owns pending_, and passes the batches on as read_loop does.
  // The caller may be a relay's strand or feed_datagrams.
  asio::post(strand_, [self = shared_from_this(), from, data = std::move(data)]() mutable {
    self->on_datagram(std::move(data), from);
    for (auto& [c, batch] : self->pending_)
      asio::post(c->strand(), [c = c, batch = std::move(batch)] { c->on_datagrams(batch); });
    self->pending_.clear();
  });
}

void NgEndpoint::shut_now() {
  std::vector<std::shared_ptr<NgConnection>> live;
  {
    std::lock_guard l(routes_mutex_);
    closed_flag_ = true;
    for (auto& w : live_)
      if (auto c = w.lock()) live.push_back(c);
  }
  // Nothing here waits: the work is posted and runs when the executor gets to it, so the caller
  // has to keep the executor running for a moment.
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->unaccepted_.clear();
    self->accept_waiters_.wake_all();
    self->relays_->close();
  });
  for (auto& c : live) c->abort();
}

void NgEndpoint::relay_unreachable(std::size_t index, const PublicKey& to) {
  // The relay names a key; the connections are searched by the address which stands for that key
  // on that relay.
  const auto addr = relayed_address(index, to);
  std::vector<std::shared_ptr<NgConnection>> live;
  {
    std::lock_guard l(routes_mutex_);
    for (auto& w : live_)
      if (auto c = w.lock()) live.push_back(c);
  }
  for (auto& c : live)
    if (c->remote_address() == addr) asio::post(c->strand(), [c] { c->fail_unreachable(); });
}

// The next record from a relay; none when the connection ended or sent something unreadable.
asio::awaitable<std::optional<proto::RelayMessage>> next_relay_message(
    std::shared_ptr<http::WebSocket> ws) {
  auto m = co_await ws->receive();
  if (!m) co_return std::nullopt;
  auto r = proto::decode_relay_message(*m);
  // An undecodable record is treated like the end of the connection, so the session does not go on
  // with a relay it cannot understand.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// The wait before reconnecting after `attempt` failed connections in a row: uniformly random
// between half and all of min(1 s x 2^attempt, 60 s), so that endpoints that lost one relay at
// the same moment do not come back together.
std::chrono::milliseconds relay_backoff(unsigned attempt) {
  // The exponent stops at 6, where 64 s is already above the cap. After three failures the ceiling
  // is 8 s and the wait falls between 4 and 8 s; from six on it is between 30 and 60 s.
  const std::uint64_t ceiling = std::min<std::uint64_t>(60'000, 1'000ULL << std::min(attempt, 6u));
  std::uint64_t r = 0;
  (void)crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  return std::chrono::milliseconds(ceiling / 2 + r % (ceiling / 2 + 1));
}

asio::awaitable<void> NgEndpoint::relay_task(std::shared_ptr<NgEndpoint> self,
                                             std::shared_ptr<RelayLink> link) {
  // Connecting -> Connected on Welcome; Failed when the websocket fails or ends, then Connecting
  // again after a back-off. A refusal (bad token or signature, malformed) is final: the same
  // credentials would be refused again.
  unsigned attempt = 0;
  for (;;) {
    const RelayEnd end = co_await relay_session(self, link);
    if (self->closed_flag_.load()) break;
    self->set_relay_status(link->index, RelayStatus::Failed);
    if (end == RelayEnd::Refused) break;
    // The relay had welcomed us, so the row of failures is broken and the next wait starts again
    // from the shortest.
    if (end == RelayEnd::Lost) attempt = 0;
    link->backoff.expires_after(relay_backoff(attempt));
    attempt = std::min(attempt + 1, 16u);
    boost::system::error_code ec;
    co_await link->backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // close() cancels the back-off, which ends the wait early, and this test keeps the task from
    // connecting again.
    if (self->closed_flag_.load()) break;
    self->set_relay_status(link->index, RelayStatus::Connecting);
  }
}

asio::awaitable<NgEndpoint::RelayEnd> NgEndpoint::relay_session(std::shared_ptr<NgEndpoint> self,
                                                                std::shared_ptr<RelayLink> link) {
  http::WebSocketOptions opts;
  opts.ca_file = self->config_.relay_ca_file;
  opts.max_message = 4096;
  auto connecting = http::connect_websocket(self->ex_, link->url + "/v1/relay", opts);
  auto opened = co_await std::move(connecting);
  if (!opened) co_return RelayEnd::Failed;
  auto ws = *opened;
  {
    std::lock_guard l(link->mutex);
    // Published before the login begins, so that close() can end the websocket at any stage.
    link->open = ws;
  }
  // Closes the websocket and forgets it on every way out.
  struct Forget {
    RelayLink& link;
    std::shared_ptr<http::WebSocket> ws;
    ~Forget() {
      ws->close();
      std::lock_guard l(link.mutex);
      link.open.reset();
      link.ws.reset();
    }
  } forget{*link, ws};
  // close() sets the flag before it looks at link->open. If it came too early to find this
  // websocket, the flag is seen here.
  if (self->closed_flag_.load()) co_return RelayEnd::Failed;
  // The relay speaks first: its challenge holds the nonce that our signature has to cover.
  auto first = co_await next_relay_message(ws);
  const auto* challenge = first ? std::get_if<proto::RelayChallenge>(&first->message) : nullptr;
  if (!challenge) co_return RelayEnd::Failed;
  proto::RelayClientAuth auth;
  auth.key = self->key_;
  if (link->token) {
    auto t = proto::BoundedString<proto::kRelayTokenMax>::copy(*link->token);
    if (!t) co_return RelayEnd::Refused;  // a token the protocol cannot carry
    auth.token = std::move(*t);
  }
  // Signing the nonce together with the relay's host ties the proof to this login at this relay,
  // so it does not fit another one.
  auth.signature = crypto::ed25519_sign(
      self->signer_.secret,
      proto::relay_auth_signed_bytes(challenge->nonce, http::url_host(link->url)));
  auto bytes = proto::encode_relay_message(proto::RelayMessage{std::move(auth)});
  if (!bytes) co_return RelayEnd::Refused;
  if (!co_await ws->send(std::move(*bytes))) co_return RelayEnd::Failed;
  auto answer = co_await next_relay_message(ws);
  if (!answer) co_return RelayEnd::Failed;
  if (std::holds_alternative<proto::RelayRefused>(answer->message)) co_return RelayEnd::Refused;
  if (!std::holds_alternative<proto::RelayWelcome>(answer->message)) co_return RelayEnd::Failed;
  {
    std::lock_guard l(link->mutex);
    // From here on relay_send finds the websocket. It is set before the status changes, so a dial
    // that sees the relay as connected does not have its packets dropped for want of it.
    link->ws = ws;
  }
  self->set_relay_status(link->index, RelayStatus::Connected);
  for (;;) {
    auto m = co_await next_relay_message(ws);
    if (!m) break;
    if (auto* recv = std::get_if<proto::RelayRecv>(&m->message)) {
      self->relay_datagram(link->index, recv->from, recv->datagram.bytes());
    } else if (auto* gone = std::get_if<proto::RelayUnreachable>(&m->message)) {
      self->relay_unreachable(link->index, gone->to);
    } else {
      // Any other record at this stage breaks the protocol and ends the session.
      break;
    }
  }
  co_return RelayEnd::Lost;
}

}  // namespace

void feed_datagrams(std::span<const std::vector<std::uint8_t>> datagrams) {
  asio::io_context io;
  TransportConfig cfg;
  // A fixed seed gives the endpoint the same identity in each run.
  cfg.secret_key.fill(7);
  cfg.binding = TransportConfig::Binding::None;
  auto ep = std::make_shared<NgEndpoint>(io.get_executor(), cfg);
  if (!ep->bind()) return;
  ep->start();
  const udp::endpoint from(asio::ip::make_address_v4("127.0.0.1"), 4433);
  for (const auto& d : datagrams) {
    // The datagram is copied, so the caller's data stays as it was.
    ep->deliver(d, from);
    // Runs what is ready without waiting for timers, so each datagram is worked through before the
    // next arrives and the outcome does not depend on real time passing.
    io.poll();
  }
  ep->shut_now();
  // Lets the aborts posted by shut_now run before the executor goes away.
  io.poll();
  // Timers still armed (lingering closes) are dropped with the executor.
}

Result<Endpoint> bind_endpoint(asio::any_io_executor executor, TransportConfig config) {
  // The caller's copy of the key is the caller's; this one is wiped on every path out.
  crypto::ScopedWipe wipe_key(config.secret_key);
  // Without a protocol no handshake could agree on one, so this is reported as a setting before a
  // socket is opened.
  if (config.alpns.empty())
    return std::unexpected(err(TransportErrc::Config, "application protocols"));
  // The host must be present because the relay login signs it, and the scheme because the relay is
  // spoken to over TLS.
  for (const auto& r : config.relays)
    if (r.url.rfind("https://", 0) != 0 || http::url_host(r.url).empty())
      return std::unexpected(err(TransportErrc::Config, "relay URL"));
  // The endpoint has its own copy of the configuration and wipes the seed in it once its keys are
  // derived.
  auto ep = std::make_shared<NgEndpoint>(executor, config);
  if (auto r = ep->bind(); !r) return std::unexpected(r.error());
  ep->start();
  return Endpoint(ep);
}

}  // namespace vantrel::net::quic
