// The in-memory seam. All state of one hub sits behind one mutex; waits run on the hub's strand
// (the seam's wait_until), and every change posts a wake-up of the hub's waiters there.

#include "vantrel/testing/memory_transport.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "vantrel/net/detail/transport_core.hpp"

namespace vantrel::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace net::quic;
using detail::on_strand;
using detail::Strand;
using detail::wait_until;
using detail::WaiterList;

namespace {

// QUIC's transport error code for a refused connection; a dialler gets it both when the target
// refuses the attempt and when its queue is full.
constexpr std::uint64_t kConnectionRefused = 0x2;
constexpr std::uint64_t kNoApplicationProtocol = 120;  // TLS alert
// Bounds one endpoint's queue of attempts that its accept() has not taken yet. With 256 waiting,
// the next dial ends at once as Refused; attempts already handed out as Incoming no longer count.
constexpr std::size_t kIncomingLimit = 256;

TransportError err(TransportErrc e, std::string text = {}, std::uint64_t code = 0) {
  return TransportError{e, code, std::move(text)};
}

// Test settings for one endpoint key. They are looked up by the endpoint's real key, even when
// `shown` makes peers see another one. A `piece` of 0 leaves reads unlimited.
struct Knobs {
  std::size_t piece = 0;
  bool stall = false;
  std::optional<TransportError> dial_failure;
  std::optional<PublicKey> shown;
};

// One direction of a stream. The writing side sets `fin` and `reset`, the reading side sets
// `stop`. `buf` holds bytes written but not yet read, and they stay readable after `fin`.
struct Pipe {
  std::deque<std::uint8_t> buf;
  bool fin = false;
  std::optional<std::uint64_t> reset;
  std::optional<std::uint64_t> stop;
};

// The two pipes are named from the opener's point of view, so both sides can share one pair and
// each MemStream picks its own direction. `announced` keeps the pair from being queued twice for
// the peer.
struct StreamPair {
  std::int64_t id = 0;
  Pipe from_opener;
  Pipe to_opener;
  bool announced = false;
};

class MemEndpoint;

}  // namespace

struct MemoryHub::State : std::enable_shared_from_this<MemoryHub::State> {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), executor(ex) {}
  Strand strand;
  asio::any_io_executor executor;
  // Guards the plain fields below, and also the links, streams, attempts and endpoint fields that
  // belong to this hub. It is not recursive, so nothing that locks it may be called while it is
  // held.
  mutable std::mutex m;
  WaiterList waiters;  // strand only
  // Weak, so the hub does not keep endpoints alive. Lookups must lock each entry and skip those
  // that are gone or closed.
  std::vector<std::weak_ptr<MemEndpoint>> endpoints;
  std::map<PublicKey, Knobs> knobs;
  // Counted by the key the dialler asked for, which need not be the key of the endpoint that was
  // reached.
  std::map<PublicKey, std::size_t> dials;
  // Limit on the unread bytes of one pipe, so each direction of a stream has its own allowance.
  // Writes read it anew each time, so a change also applies to streams already open.
  std::size_t capacity = 256 * 1024;
  std::function<void()> write_hook;
  std::uint16_t next_port = 40000;

  // Posting keeps `waiters` on the strand, whichever thread made the change, and the captured
  // pointer keeps the state alive until the handler has run. Make the change under the lock first,
  // then call this: woken waiters lock the mutex to test their conditions.
  void wake() {
    asio::post(strand, [self = shared_from_this()] { self->waiters.wake_all(); });
  }
  // The caller holds the lock. The result is a copy, so it stays usable after unlocking, and
  // asking for an unknown key adds no entry.
  Knobs knobs_of(const PublicKey& k) const {
    auto it = knobs.find(k);
    return it == knobs.end() ? Knobs{} : it->second;
  }
};

namespace {

using HubState = MemoryHub::State;

// One connection between two endpoints: side 0 dialled, side 1 accepted.
struct Link {
  // Keeps the hub's state, and so its mutex and strand, alive for as long as a connection or
  // stream handle holds the link.
  std::shared_ptr<HubState> hub;
  bool closed = false;
  // Indexed by side, and meaningful only once `closed` is true.
  CloseReason reason[2];
  std::deque<std::shared_ptr<StreamPair>> pending[2];  // streams side i has not accepted yet
  // Each side steps its own counter by 4, as QUIC numbers bidirectional streams: the dialler opens
  // 0, 4, 8 and the acceptor 1, 5, 9, so ids never clash between the sides.
  std::int64_t next_id[2] = {0, 1};
  // Entry i is the address of side i itself; what side i sees as remote is entry 1 - i. Fixed
  // before the link is shared, hence read without the lock.
  udp::endpoint addr[2];
  // Copied from the knobs when the connection is accepted, so later changes to the knobs do not
  // reach existing links.
  std::size_t piece[2] = {0, 0};
  std::shared_ptr<detail::WatchState<SelectedPath>> path[2];
};

// Under the hub's lock.
void close_link(Link& l, int side, std::uint64_t code, std::string_view reason) {
  // The first close wins; a later one must not overwrite the code and reason that either side may
  // already have read.
  if (l.closed) return;
  l.closed = true;
  // The same event seen from both ends. If side 0 closes with code 7, side 0 reads a Local reason
  // and side 1 an Application one, both with code 7. Pipes and pending streams are left alone, so
  // what was already sent can still be read and accepted.
  l.reason[side] = CloseReason{CloseReason::Kind::Local, false, code, std::string(reason)};
  l.reason[1 - side] = CloseReason{CloseReason::Kind::Application, true, code, std::string(reason)};
}

// One side's handle on a stream, shared by its SendStream and RecvStream. Operations that wait hop
// to the hub's strand and run in a static coroutine that owns a reference to the stream; the
// others change the pipe under the lock and then wake the waiters.
class MemStream final : public detail::StreamState, public std::enable_shared_from_this<MemStream> {
 public:
  MemStream(std::shared_ptr<Link> link, std::shared_ptr<StreamPair> sp, bool opener, int side)
      : link_(std::move(link)), sp_(std::move(sp)), opener_(opener), side_(side) {}

  std::int64_t id() const noexcept override { return sp_->id; }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data,
                                             Deadline deadline) override {
    // The copy lives in this coroutine's frame, so the hub and its strand last until the call
    // ends, whatever happens to the other handles.
    auto hub = link_->hub;
    const auto cancel = co_await detail::cancel_point(send_cancels_);
    auto waited = co_await on_strand<Result<std::size_t>>(
        hub->strand, write_on_strand(shared_from_this(), data, deadline, cancel));
    cancel.end_if_aborted(waited);
    co_return waited;
  }
  Result<void> finish() override {
    auto& hub = *link_->hub;
    {
      std::lock_guard lock(hub.m);
      auto& p = out();
      // A reset is final, so finishing afterwards leaves the pipe as it is and still reports
      // success. Finishing an opened stream without writing also announces it, and the peer then
      // accepts a stream that is already at its end.
      if (!p.reset) p.fin = true;
      announce();
    }
    hub.wake();
    return {};
  }
  void reset(std::uint64_t code) override {
    auto& hub = *link_->hub;
    {
      std::lock_guard lock(hub.m);
      auto& p = out();
      // Only the first reset counts, and none after the connection has closed. A reset after
      // finish() still takes effect and discards whatever the peer has not read.
      if (link_->closed || p.reset) return;
      p.reset = code;
      p.buf.clear();
      // Lets the peer accept a stream that was reset before any byte was sent, and so learn the
      // code.
      announce();
    }
    hub.wake();
  }
  // Waits until the peer has read every buffered byte, not merely until the bytes are in the pipe.
  // It does not need finish() to have been called.
  asio::awaitable<Result<void>> flushed(Deadline deadline) override {
    auto hub = link_->hub;
    const auto cancel = co_await detail::cancel_point(send_cancels_);
    auto waited = co_await on_strand<Result<void>>(
        hub->strand, flushed_on_strand(shared_from_this(), deadline, cancel));
    cancel.end_if_aborted(waited);
    co_return waited;
  }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf,
                                            Deadline deadline) override {
    auto hub = link_->hub;
    const auto cancel = co_await detail::cancel_point(recv_cancels_);
    auto waited = co_await on_strand<Result<std::size_t>>(
        hub->strand, read_on_strand(shared_from_this(), buf, deadline, cancel));
    cancel.end_if_aborted(waited);
    co_return waited;
  }
  void stop(std::uint64_t code) override {
    auto& hub = *link_->hub;
    {
      std::lock_guard lock(hub.m);
      auto& p = in();
      if (link_->closed || p.stop) return;
      // The peer's writes and flushes fail with this code from now on. Unread bytes go too, as
      // this side has given them up.
      p.stop = code;
      p.buf.clear();
    }
    hub.wake();
  }
  // A cancelled wait ends as timed out and takes nothing, as on the QUIC transport.
  void cancel_send() override {
    // The count goes up before the wake-up, so that a waiter roused by it finds the cancellation.
    send_cancels_.bump();
    link_->hub->wake();
  }
  void cancel_recv() override {
    recv_cancels_.bump();
    link_->hub->wake();
  }
  // Letting go of the sending half ends the stream normally: the reader gets the remaining bytes
  // and then the end, unless the stream was reset.
  void send_dropped() override { (void)finish(); }
  void recv_dropped() override {
    auto& hub = *link_->hub;
    {
      std::lock_guard lock(hub.m);
      auto& p = in();
      // A stream that has already ended for the reader needs no stop. With `fin` set and 3 bytes
      // unread it has not ended, so the bytes are dropped and the writer sees a stop with code 0.
      if (link_->closed || p.stop || p.reset || (p.fin && p.buf.empty())) return;
      p.stop = 0;
      p.buf.clear();
    }
    hub.wake();
  }

 private:
  detail::CancelCount send_cancels_, recv_cancels_;

  // The direction follows from who opened the stream, not from the side: either side of a
  // connection can open one.
  Pipe& out() { return opener_ ? sp_->from_opener : sp_->to_opener; }
  Pipe& in() { return opener_ ? sp_->to_opener : sp_->from_opener; }
  // Under the lock: the peer sees the stream once something was sent on it.
  void announce() {
    // Opening alone tells the peer nothing; the first non-empty write, finish or reset does. The
    // accepting side has nothing to announce, since the opener already holds the stream.
    if (sp_->announced || !opener_) return;
    sp_->announced = true;
    link_->pending[1 - side_].push_back(sp_);
  }

  static asio::awaitable<Result<std::size_t>> write_on_strand(std::shared_ptr<MemStream> self,
                                                              std::span<const std::uint8_t> data,
                                                              Deadline deadline,
                                                              detail::CancelPoint cancel) {
    auto& hub = *self->link_->hub;
    // The condition also holds for every state in which writing can no longer succeed, so a writer
    // blocked on a full pipe does not sleep through a stop, a reset or a close.
    const auto outcome = co_await wait_until(
        hub.strand, hub.waiters, deadline,
        [&] {
          std::lock_guard lock(hub.m);
          auto& p = self->out();
          return self->link_->closed || p.stop || p.fin || p.reset || p.buf.size() < hub.capacity;
        },
        cancel);
    if (outcome == detail::WaitOutcome::Cancelled)
      co_return std::unexpected(err(TransportErrc::TimedOut));
    Result<std::size_t> r;
    {
      // The predicate's lock was released, so the state is read again here. The order decides the
      // error: a stop comes before a close, so its code is not lost, and a pipe that is still full
      // means the deadline passed.
      std::lock_guard lock(hub.m);
      auto& p = self->out();
      if (p.stop) {
        r = std::unexpected(err(TransportErrc::StreamStopped, {}, *p.stop));
      } else if (self->link_->closed || p.fin || p.reset) {
        r = std::unexpected(err(TransportErrc::Closed));
      } else if (p.buf.size() >= hub.capacity) {
        r = std::unexpected(err(TransportErrc::TimedOut));
      } else {
        // Writes may be partial: with a capacity of 10, 8 bytes buffered and 5 offered, 2 are
        // taken and the caller must send the other 3. The check above keeps the subtraction from
        // wrapping, even if the capacity was lowered below what is buffered.
        const std::size_t n = std::min(data.size(), hub.capacity - p.buf.size());
        p.buf.insert(p.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        if (n > 0) self->announce();
        r = n;
      }
    }
    hub.wake();
    if (r && *r > 0) {
      std::function<void()> hook;
      {
        std::lock_guard lock(hub.m);
        // Copied under the lock but called after it is released, so the hook can call methods of
        // the hub without deadlocking. It runs before the write returns to its caller, and only if
        // bytes were taken.
        hook = hub.write_hook;
      }
      if (hook) hook();
    }
    co_return r;
  }

  static asio::awaitable<Result<void>> flushed_on_strand(std::shared_ptr<MemStream> self,
                                                         Deadline deadline,
                                                         detail::CancelPoint cancel) {
    auto& hub = *self->link_->hub;
    const auto outcome = co_await wait_until(
        hub.strand, hub.waiters, deadline,
        [&] {
          std::lock_guard lock(hub.m);
          auto& p = self->out();
          return self->link_->closed || p.buf.empty() || p.stop || p.reset;
        },
        cancel);
    if (outcome == detail::WaitOutcome::Cancelled)
      co_return std::unexpected(err(TransportErrc::TimedOut));
    std::lock_guard lock(hub.m);
    auto& p = self->out();
    // Must come before the test for an empty buffer. A stop clears the buffer, so a stopped stream
    // would otherwise count as flushed.
    if (p.stop) co_return std::unexpected(err(TransportErrc::StreamStopped, {}, *p.stop));
    // A reset empties the buffer as well, hence the second condition. Bytes that were all read
    // count as flushed even if the connection has closed since.
    if (p.buf.empty() && !p.reset) co_return Result<void>{};
    if (self->link_->closed || p.reset) co_return std::unexpected(err(TransportErrc::Closed));
    co_return std::unexpected(err(TransportErrc::TimedOut));
  }

  static asio::awaitable<Result<std::size_t>> read_on_strand(std::shared_ptr<MemStream> self,
                                                             std::span<std::uint8_t> buf,
                                                             Deadline deadline,
                                                             detail::CancelPoint cancel) {
    auto& hub = *self->link_->hub;
    const auto outcome = co_await wait_until(
        hub.strand, hub.waiters, deadline,
        [&] {
          std::lock_guard lock(hub.m);
          auto& p = self->in();
          return !p.buf.empty() || p.fin || p.reset || self->link_->closed;
        },
        cancel);
    if (outcome == detail::WaitOutcome::Cancelled)
      co_return std::unexpected(err(TransportErrc::TimedOut));
    Result<std::size_t> r;
    {
      std::lock_guard lock(hub.m);
      auto& p = self->in();
      // A reset overrides everything else. Buffered bytes come next, ahead of `fin` and `closed`,
      // so data sent before a finish or a close is still delivered.
      if (p.reset) {
        r = std::unexpected(err(TransportErrc::StreamReset, {}, *p.reset));
      } else if (!p.buf.empty()) {
        std::size_t n = std::min(buf.size(), p.buf.size());
        // Pieces of 1, 2, ..., n bytes in turn.
        const std::size_t piece = self->link_->piece[self->side_];
        // The remainder is taken before the 1 is added. With a piece of 3, 10 bytes buffered and a
        // large `buf`, successive reads return 1, 2, 3, 1, 2 and 1 bytes. The counter belongs to
        // this handle and moves only on reads that find data.
        if (piece != 0) n = std::min(n, 1 + self->reads_++ % piece);
        std::copy_n(p.buf.begin(), n, buf.begin());
        p.buf.erase(p.buf.begin(), p.buf.begin() + static_cast<std::ptrdiff_t>(n));
        r = n;
      } else if (p.fin) {
        // Zero bytes mark the end of the stream, reached once the pipe has been drained.
        r = std::size_t{0};
      } else if (self->link_->closed) {
        r = std::unexpected(err(TransportErrc::Closed));
      } else {
        r = std::unexpected(err(TransportErrc::TimedOut));
      }
    }
    // Reading frees room, which may let a blocked writer go on or complete a flush.
    hub.wake();
    co_return r;
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<StreamPair> sp_;
  bool opener_;
  int side_;               // the side of the connection this handle belongs to
  std::size_t reads_ = 0;  // under the hub's lock
};

// One side's handle on a Link. `side_` indexes the link's arrays: own data sits at `side_`, the
// peer's at 1 - `side_`. Both sides' handles share the link, so a close by one is seen by the
// other at once.
class MemConnection final : public detail::ConnectionCore,
                            public std::enable_shared_from_this<MemConnection> {
 public:
  MemConnection(std::shared_ptr<Link> link, int side, PublicKey peer, std::string alpn)
      : link_(std::move(link)), side_(side), peer_(peer), alpn_(std::move(alpn)) {}

  const PublicKey& peer_key() const noexcept override { return peer_; }
  const std::string& alpn() const noexcept override { return alpn_; }
  // Never waits, so the deadline is unused. The peer's accept_bi does not return this stream until
  // something is sent on it.
  asio::awaitable<Result<BiStream>> open_bi(Deadline) override {
    std::shared_ptr<StreamPair> sp;
    {
      std::lock_guard lock(link_->hub->m);
      if (link_->closed) co_return std::unexpected(err(TransportErrc::Closed));
      sp = std::make_shared<StreamPair>();
      sp->id = link_->next_id[side_];
      link_->next_id[side_] += 4;
    }
    auto s = std::make_shared<MemStream>(link_, sp, true, side_);
    co_return BiStream{SendStream(s), RecvStream(s)};
  }
  asio::awaitable<Result<BiStream>> accept_bi(Deadline deadline) override {
    auto hub = link_->hub;
    co_return co_await on_strand<Result<BiStream>>(hub->strand,
                                                   accept_on_strand(shared_from_this(), deadline));
  }
  asio::awaitable<Result<SendStream>> open_uni(Deadline) override {
    co_return std::unexpected(err(TransportErrc::Internal, "no unidirectional streams"));
  }
  // Harmless to repeat, as close_link keeps the first reason.
  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(link_->hub->m);
      close_link(*link_, side_, code, reason);
    }
    link_->hub->wake();
  }
  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lock(link_->hub->m);
    if (!link_->closed) return std::nullopt;
    return link_->reason[side_];
  }
  asio::awaitable<Result<CloseReason>> closed(Deadline deadline) override {
    auto hub = link_->hub;
    co_return co_await on_strand<Result<CloseReason>>(
        hub->strand, closed_on_strand(shared_from_this(), deadline));
  }
  SelectedPath selected_path() const override { return link_->path[side_]->get(); }
  Watch<SelectedPath> path_watch() const override {
    return Watch<SelectedPath>(link_->path[side_]);
  }
  udp::endpoint remote_address() const override { return link_->addr[1 - side_]; }

 private:
  static asio::awaitable<Result<BiStream>> accept_on_strand(std::shared_ptr<MemConnection> self,
                                                            Deadline deadline) {
    // The references stay valid across the wait because `self`, held in the coroutine's frame,
    // owns the link and the link owns the hub.
    auto& l = *self->link_;
    auto& hub = *l.hub;
    co_await wait_until(hub.strand, hub.waiters, deadline, [&] {
      std::lock_guard lock(hub.m);
      return l.closed || !l.pending[self->side_].empty();
    });
    std::shared_ptr<StreamPair> sp;
    {
      std::lock_guard lock(hub.m);
      // The queue is looked at before `closed`, so streams announced before a close can still be
      // accepted. With neither a stream nor a close, the wait can only have run out of time.
      if (!l.pending[self->side_].empty()) {
        sp = l.pending[self->side_].front();
        l.pending[self->side_].pop_front();
      } else if (l.closed) {
        co_return std::unexpected(err(TransportErrc::Closed));
      } else {
        co_return std::unexpected(err(TransportErrc::TimedOut));
      }
    }
    // False marks this handle as the accepting one, which swaps its pipes: it writes to
    // `to_opener` and reads from `from_opener`.
    auto s = std::make_shared<MemStream>(self->link_, sp, false, self->side_);
    co_return BiStream{SendStream(s), RecvStream(s)};
  }
  static asio::awaitable<Result<CloseReason>> closed_on_strand(std::shared_ptr<MemConnection> self,
                                                               Deadline deadline) {
    auto& l = *self->link_;
    auto& hub = *l.hub;
    co_await wait_until(hub.strand, hub.waiters, deadline, [&] {
      std::lock_guard lock(hub.m);
      return l.closed;
    });
    std::lock_guard lock(hub.m);
    if (!l.closed) co_return std::unexpected(err(TransportErrc::TimedOut));
    co_return l.reason[self->side_];
  }

  std::shared_ptr<Link> link_;
  int side_;
  PublicKey peer_;
  std::string alpn_;
};

// An attempt goes from Pending to Accepting and then to Established or Rejected. Refused is
// reached only from Pending; Gone is set by the dialler when it stops waiting without an answer.
// Each change is made under the hub's lock.
enum class AttemptState : std::uint8_t { Pending, Accepting, Established, Refused, Rejected, Gone };

// Shared by the waiting dialler, the target's queue and the MemIncoming made from it, which talk
// through `state`. The endpoints are held weakly, so an unanswered attempt keeps neither alive.
struct Attempt {
  std::weak_ptr<MemEndpoint> dialler;
  std::weak_ptr<MemEndpoint> target;
  PublicKey dialler_shown{};
  PublicKey target_shown{};
  udp::endpoint dialler_addr;
  std::string alpn;
  AttemptState state = AttemptState::Pending;
  std::uint64_t reject_code = 0;
  std::shared_ptr<Link> link;
};

// Dials, accepts and holds the per-endpoint state, which the hub's mutex guards because other
// endpoints reach into it: a dialler pushes into its peer's `incoming_`, and an accept adds the
// link to both ends.
class MemEndpoint final : public detail::EndpointCore,
                          public std::enable_shared_from_this<MemEndpoint> {
 public:
  MemEndpoint(std::shared_ptr<HubState> hub, TransportConfig config,
              std::optional<udp::endpoint> local)
      : hub_(std::move(hub)),
        config_(std::move(config)),
        key_(public_key_of(config_.secret_key)),
        local_(local) {
    std::vector<RelayState> states;
    for (const auto& r : config_.relays) states.push_back({r.url, RelayStatus::Connected});
    relays_ = std::make_shared<detail::WatchState<std::vector<RelayState>>>(hub_->strand,
                                                                            std::move(states));
    // The public key has been derived by now, and nothing here uses the secret afterwards.
    config_.secret_key.fill(0);
  }

  const PublicKey& public_key() const noexcept override { return key_; }
  asio::awaitable<Result<Connection>> connect(EndpointAddr target, std::string alpn,
                                              Deadline deadline) override {
    auto hub = hub_;
    co_return co_await on_strand<Result<Connection>>(
        hub->strand,
        connect_on_strand(shared_from_this(), std::move(target), std::move(alpn), deadline));
  }
  asio::awaitable<std::optional<Incoming>> accept() override;
  std::vector<TransportAddr> addresses() const override {
    std::vector<TransportAddr> out;
    if (local_) out.push_back({TransportAddr::Kind::Ip, *local_, {}});
    for (const auto& r : relays_->get()) {
      if (r.status != RelayStatus::Connected) continue;
      out.push_back({TransportAddr::Kind::Relay, {}, r.url});
      // Only the first connected relay is advertised, after the local address if there is one.
      break;
    }
    return out;
  }
  std::vector<udp::endpoint> local_addresses() const override {
    if (!local_) return {};
    return {*local_};
  }
  Watch<std::vector<RelayState>> home_relays() const override {
    return Watch<std::vector<RelayState>>(relays_);
  }
  asio::awaitable<void> close() override {
    {
      std::lock_guard lock(hub_->m);
      closed_ = true;
      for (auto& [weak, side] : links_) {
        // The stored side makes the close Local for this endpoint and remote for its peer. Links
        // no longer held by any handle are skipped.
        if (auto l = weak.lock()) close_link(*l, side, 0, {});
      }
      links_.clear();
      for (auto& a : incoming_) {
        // Diallers still in the queue get Refused. An attempt already taken out by accept() is not
        // touched here; its dialler notices the closed peer and gets Closed instead.
        if (a->state == AttemptState::Pending) a->state = AttemptState::Refused;
      }
      incoming_.clear();
    }
    relays_->close();
    hub_->wake();
    co_return;
  }

  // Under the hub's lock.
  bool closed_locked() const { return closed_; }
  const std::optional<udp::endpoint>& local() const { return local_; }
  const TransportConfig& config() const { return config_; }
  std::deque<std::shared_ptr<Attempt>>& incoming() { return incoming_; }
  void add_link(const std::shared_ptr<Link>& l, int side) { links_.emplace_back(l, side); }
  void set_relays(std::vector<RelayState> s) { relays_->set(std::move(s)); }
  // Looks at the configured relays, not the published states. set_relays therefore changes what
  // addresses() and watchers show, but not which endpoints a dial can reach.
  bool has_relay(const std::string& url) const {
    return std::any_of(config_.relays.begin(), config_.relays.end(),
                       [&](const RelayEntry& r) { return r.url == url; });
  }

 private:
  static asio::awaitable<Result<Connection>> connect_on_strand(std::shared_ptr<MemEndpoint> self,
                                                               EndpointAddr target,
                                                               std::string alpn, Deadline deadline);
  // Defined after MemIncoming, because it has to construct one.
  static asio::awaitable<std::optional<Incoming>> accept_on_strand(
      std::shared_ptr<MemEndpoint> self);

  std::shared_ptr<HubState> hub_;
  TransportConfig config_;
  // Must stay below `config_`: members are initialised in order of declaration, and this one is
  // computed from the secret key in it.
  PublicKey key_;
  std::optional<udp::endpoint> local_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Attempt>> incoming_;
  // Weak references with the side this endpoint has on each link, so that close() can end them all
  // without keeping any alive.
  std::vector<std::pair<std::weak_ptr<Link>, int>> links_;
  std::shared_ptr<detail::WatchState<std::vector<RelayState>>> relays_;
};

// The target's handle on one attempt. The first accept() claims it by moving it to Accepting;
// after that a second accept() gets Closed and refuse() changes nothing.
class MemIncoming final : public detail::IncomingCore,
                          public std::enable_shared_from_this<MemIncoming> {
 public:
  MemIncoming(std::shared_ptr<HubState> hub, std::shared_ptr<Attempt> a)
      : hub_(std::move(hub)), a_(std::move(a)) {}
  asio::awaitable<Result<Connection>> accept(Deadline deadline) override {
    auto hub = hub_;
    co_return co_await on_strand<Result<Connection>>(
        hub->strand, accept_on_strand(shared_from_this(), deadline));
  }
  void refuse() override {
    {
      std::lock_guard lock(hub_->m);
      if (a_->state == AttemptState::Pending) a_->state = AttemptState::Refused;
    }
    hub_->wake();
  }
  udp::endpoint remote_address() const override { return a_->dialler_addr; }

 private:
  static asio::awaitable<Result<Connection>> accept_on_strand(std::shared_ptr<MemIncoming> self,
                                                              Deadline deadline) {
    auto& hub = *self->hub_;
    auto& a = *self->a_;
    std::shared_ptr<MemEndpoint> target;
    Knobs knobs;
    {
      std::lock_guard lock(hub.m);
      target = a.target.lock();
      if (a.state != AttemptState::Pending || !target || target->closed_locked())
        co_return std::unexpected(err(TransportErrc::Closed));
      a.state = AttemptState::Accepting;
      // Read once, together with the claim, so a later change of the knobs does not affect this
      // handshake on the target's side.
      knobs = hub.knobs_of(target->public_key());
    }
    // A stalled handshake never yields a connection: it ends in Closed or TimedOut. On a timeout
    // the attempt stays Accepting, so the dialler goes on waiting for its own deadline.
    if (knobs.stall) {
      co_await wait_until(hub.strand, hub.waiters, deadline, [&] {
        std::lock_guard lock(hub.m);
        return a.state == AttemptState::Gone || target->closed_locked();
      });
      std::lock_guard lock(hub.m);
      if (a.state == AttemptState::Gone || target->closed_locked())
        co_return std::unexpected(err(TransportErrc::Closed));
      co_return std::unexpected(err(TransportErrc::TimedOut));
    }
    std::optional<std::uint64_t> rejected;
    if (target->config().after_handshake)
      rejected = target->config().after_handshake(a.dialler_shown);
    Result<Connection> r;
    {
      std::lock_guard lock(hub.m);
      auto dialler = a.dialler.lock();
      // The lock was free during the callback, so the dialler may have given up or either endpoint
      // closed. Without this second look, a link could be set up with no one at the other end.
      if (a.state != AttemptState::Accepting || !dialler || dialler->closed_locked() ||
          target->closed_locked()) {
        r = std::unexpected(err(TransportErrc::Closed));
      } else if (rejected) {
        a.state = AttemptState::Rejected;
        // Both ends learn the code: the acceptor through the Closed error below, the dialler
        // through a Refused one.
        a.reject_code = *rejected;
        r = std::unexpected(err(TransportErrc::Closed, "connection closed", *rejected));
      } else {
        auto l = std::make_shared<Link>();
        l->hub = self->hub_;
        l->addr[0] = a.dialler_addr;
        l->addr[1] = target->local().value_or(udp::endpoint{});
        l->piece[0] = hub.knobs_of(dialler->public_key()).piece;
        l->piece[1] = knobs.piece;
        for (int side = 0; side < 2; ++side) {
          // Each side sees the other's address. The path is Direct even when the dialler found its
          // target through a relay.
          l->path[side] = std::make_shared<detail::WatchState<SelectedPath>>(
              hub.strand, SelectedPath{PathKind::Direct, l->addr[1 - side], {}});
        }
        // Registering with both endpoints lets a close of either one end the link. It happens
        // under the same lock as the move to Established, so no close can slip in between.
        dialler->add_link(l, 0);
        target->add_link(l, 1);
        a.link = l;
        a.state = AttemptState::Established;
        r = Connection(std::make_shared<MemConnection>(l, 1, a.dialler_shown, a.alpn));
      }
    }
    hub.wake();
    co_return r;
  }

  std::shared_ptr<HubState> hub_;
  std::shared_ptr<Attempt> a_;
};

asio::awaitable<std::optional<Incoming>> MemEndpoint::accept() {
  auto hub = hub_;
  co_return co_await on_strand<std::optional<Incoming>>(hub->strand,
                                                        accept_on_strand(shared_from_this()));
}

asio::awaitable<std::optional<Incoming>> MemEndpoint::accept_on_strand(
    std::shared_ptr<MemEndpoint> self) {
  auto& hub = *self->hub_;
  // There is no deadline; an idle accept ends only when the endpoint is closed, and then gives
  // nullopt.
  co_await wait_until(hub.strand, hub.waiters, std::nullopt, [&] {
    std::lock_guard lock(hub.m);
    return self->closed_ || !self->incoming_.empty();
  });
  std::lock_guard lock(hub.m);
  if (self->closed_ || self->incoming_.empty()) co_return std::nullopt;
  auto a = self->incoming_.front();
  self->incoming_.pop_front();
  co_return Incoming(std::make_shared<MemIncoming>(self->hub_, std::move(a)));
}

asio::awaitable<Result<Connection>> MemEndpoint::connect_on_strand(
    std::shared_ptr<MemEndpoint> self, EndpointAddr target, std::string alpn, Deadline deadline) {
  auto& hub = *self->hub_;
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lock(hub.m);
    if (self->closed_) co_return std::unexpected(err(TransportErrc::Closed));
    // Counts every dial from an open endpoint, including those that fail in the checks below.
    ++hub.dials[target.key];
    if (auto f = hub.knobs_of(target.key).dial_failure) co_return std::unexpected(*f);
    std::shared_ptr<MemEndpoint> peer;
    // Gives the first open endpoint that matches, as a strong pointer. The hub's lock must be
    // held.
    auto live = [&](auto pred) -> std::shared_ptr<MemEndpoint> {
      for (auto& w : hub.endpoints) {
        auto e = w.lock();
        if (e && !e->closed_ && pred(*e)) return e;
      }
      return nullptr;
    };
    for (const auto& d : target.direct) {
      // Only the address is compared, not the key. If another endpoint listens there the dial
      // reaches it, and peer_key() shows the caller which key answered.
      peer = live([&](const MemEndpoint& e) { return e.local_ && *e.local_ == d; });
      if (peer) break;
    }
    // Tried only if no direct address matched. Both ends must have the relay configured, and here
    // the key must match, since a relay address alone does not pick out an endpoint.
    if (!peer && target.relay_url && self->has_relay(*target.relay_url)) {
      peer = live([&](const MemEndpoint& e) {
        return e.key_ == target.key && e.has_relay(*target.relay_url);
      });
    }
    if (!peer) co_return std::unexpected(err(TransportErrc::Unreachable, "no usable address"));
    const auto& alpns = peer->config_.alpns;
    if (std::find(alpns.begin(), alpns.end(), alpn) == alpns.end())
      co_return std::unexpected(err(TransportErrc::Handshake, "TLS alert", kNoApplicationProtocol));
    if (peer->incoming_.size() >= kIncomingLimit)
      co_return std::unexpected(
          err(TransportErrc::Refused, "connection refused", kConnectionRefused));
    a = std::make_shared<Attempt>();
    a->dialler = self;
    a->target = peer;
    // Shown keys are fixed at the time of the dial, so a later set_shown_key does not alter an
    // attempt under way.
    a->dialler_shown = hub.knobs_of(self->key_).shown.value_or(self->key_);
    a->target_shown = hub.knobs_of(peer->key_).shown.value_or(peer->key_);
    a->dialler_addr = self->local_.value_or(udp::endpoint{});
    a->alpn = alpn;
    peer->incoming_.push_back(a);
  }
  hub.wake();
  // Accepting does not end the wait, so a slow or stalled handshake holds the dialler until its
  // deadline. A closed or destroyed peer does end it.
  co_await wait_until(hub.strand, hub.waiters, deadline, [&] {
    std::lock_guard lock(hub.m);
    auto peer = a->target.lock();
    return a->state == AttemptState::Established || a->state == AttemptState::Refused ||
           a->state == AttemptState::Rejected || self->closed_ || !peer || peer->closed_;
  });
  std::lock_guard lock(hub.m);
  // A decided attempt counts even if the deadline passed in the meantime. The target has already
  // built its side of an established link, so the dialler must take up side 0.
  switch (a->state) {
    case AttemptState::Established:
      co_return Connection(std::make_shared<MemConnection>(a->link, 0, a->target_shown, a->alpn));
    case AttemptState::Refused:
      co_return std::unexpected(
          err(TransportErrc::Refused, "connection refused", kConnectionRefused));
    case AttemptState::Rejected:
      co_return std::unexpected(err(TransportErrc::Refused, "application close", a->reject_code));
    default:
      break;
  }
  // Set under the lock, so an accept still in progress finds it and gives Closed. The attempt also
  // leaves the queue, so that it takes up no place there; if it was already taken out, the erase
  // finds nothing.
  a->state = AttemptState::Gone;
  if (auto peer = a->target.lock()) std::erase(peer->incoming(), a);
  if (self->closed_) co_return std::unexpected(err(TransportErrc::Closed));
  // Time left over means the wait ended because the peer went away. With a deadline 5 seconds off
  // and a peer closing after 2, the result is Closed, not TimedOut.
  if (!deadline || std::chrono::steady_clock::now() < *deadline)
    co_return std::unexpected(err(TransportErrc::Closed, "connection closed"));
  co_return std::unexpected(err(TransportErrc::TimedOut));
}

}  // namespace

MemoryHub::MemoryHub(asio::any_io_executor ex) : s_(std::make_shared<State>(ex)) {}
MemoryHub::~MemoryHub() = default;

Result<Endpoint> MemoryHub::bind(TransportConfig config) {
  for (const auto& r : config.relays) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (r.url.rfind("https://", 0) != 0)
      return std::unexpected(err(TransportErrc::Config, "relay URL"));
  }
  std::optional<udp::endpoint> local;
  {
    std::lock_guard lock(s_->m);
    // Closed or destroyed endpoints do not count, so their address can be bound again at once.
    auto in_use = [&](const udp::endpoint& e) {
      return std::any_of(s_->endpoints.begin(), s_->endpoints.end(), [&](const auto& w) {
        auto p = w.lock();
        return p && !p->closed_locked() && p->local() && *p->local() == e;
      });
    };
    switch (config.binding) {
      case TransportConfig::Binding::None:
        // Without a local address the endpoint cannot be dialled directly, only through a shared
        // relay.
        break;
      case TransportConfig::Binding::Default:
        local = udp::endpoint(asio::ip::make_address("127.0.0.1"), s_->next_port++);
        break;
      case TransportConfig::Binding::Address: {
        const auto& want = config.bind_address;
        if (want.address().is_multicast())
          return std::unexpected(err(TransportErrc::Config, "bind address"));
        udp::endpoint e = want;
        // Port 0 takes the next number from the hub's own counter, shared with the default
        // binding; no real socket is opened.
        if (e.port() == 0) e.port(s_->next_port++);
        if (in_use(e)) return std::unexpected(err(TransportErrc::Bind, "address in use"));
        local = e;
        break;
      }
    }
  }
  auto ep = std::make_shared<MemEndpoint>(s_, std::move(config), local);
  {
    std::lock_guard lock(s_->m);
    // Entries of destroyed endpoints are dropped here, so the list does not grow with every
    // endpoint ever bound.
    std::erase_if(s_->endpoints, [](const auto& w) { return w.expired(); });
    s_->endpoints.push_back(ep);
  }
  return Endpoint(ep);
}

std::function<Result<Endpoint>(asio::any_io_executor, TransportConfig)> MemoryHub::binder() {
  // Captures the shared state rather than the hub, so the function still works after this
  // MemoryHub is gone. The executor it is given is ignored: endpoints run on the hub's own.
  return [s = s_](asio::any_io_executor, TransportConfig config) {
    MemoryHub view(s);
    return view.bind(std::move(config));
  };
}

MemoryHub::MemoryHub(std::shared_ptr<State> s) : s_(std::move(s)) {}

void MemoryHub::set_read_piece(const PublicKey& endpoint, std::size_t n) {
  std::lock_guard lock(s_->m);
  s_->knobs[endpoint].piece = n;
}
void MemoryHub::set_handshake_stalls(const PublicKey& endpoint, bool on) {
  std::lock_guard lock(s_->m);
  s_->knobs[endpoint].stall = on;
}
void MemoryHub::set_dial_failure(const PublicKey& target, std::optional<TransportError> error) {
  std::lock_guard lock(s_->m);
  s_->knobs[target].dial_failure = std::move(error);
}
void MemoryHub::set_shown_key(const PublicKey& endpoint, const PublicKey& shown) {
  std::lock_guard lock(s_->m);
  s_->knobs[endpoint].shown = shown;
}
void MemoryHub::set_relay_states(const PublicKey& endpoint, std::vector<RelayState> states) {
  std::lock_guard lock(s_->m);
  for (auto& w : s_->endpoints) {
    auto e = w.lock();
    if (e && e->public_key() == endpoint) e->set_relays(states);
  }
}
void MemoryHub::set_stream_capacity(std::size_t bytes) {
  std::lock_guard lock(s_->m);
  // At least 1, since with a capacity of 0 no pipe would ever have room and every write would wait
  // for its deadline.
  s_->capacity = std::max<std::size_t>(bytes, 1);
}
void MemoryHub::set_write_hook(std::function<void()> hook) {
  std::lock_guard lock(s_->m);
  s_->write_hook = std::move(hook);
}
std::size_t MemoryHub::dial_attempts(const PublicKey& target) const {
  std::lock_guard lock(s_->m);
  auto it = s_->dials.find(target);
  return it == s_->dials.end() ? 0 : it->second;
}

}  // namespace vantrel::testing
