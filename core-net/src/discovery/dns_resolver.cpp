/*
 * Resolves DNS names through libunbound and parses the addresses and record data that go with it.
 * libunbound resolves on its own thread; one reader task per resolver waits on its descriptor and
 * calls ub_process, which runs on_result, which in turn wakes the waiting lookup through a oneshot
 * channel. Context, pending queries and reader sit in a State whose mutex is held around lookups'
 * calls into libunbound and around ub_process. A lookup that ends early cancels its query, so each
 * Query has one owner to free it.
 */
#include "vantrel/net/discovery/dns_resolver.hpp"

#include <unbound.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <set>

#include "vantrel/runtime/oneshot.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::net {

namespace asio = boost::asio;

namespace {

// What the callback copies out of a libunbound result.
struct RawResult {
  // Separate from rcode: this one says that libunbound itself failed, while rcode comes from the
  // DNS answer.
  int error = 0;  // libunbound's own error code (0: a result)
  int rcode = 0;
  bool havedata = false;
  bool nxdomain = false;
  bool secure = false;
  bool bogus = false;
  std::vector<Bytes> records;
  std::string why;
};

struct State;

// Passed to libunbound as a raw pointer. It is freed by on_result, by a successful cancel in
// lookup, or by the State destructor, whichever comes first; membership in pending tells which are
// still open.
struct Query {
  rt::OneshotSender<RawResult> tx;
  State* state;
};

// Shared by the resolver, its reader task and every running lookup, so the context outlives the
// last of them.
struct State {
  std::mutex mutex;
  ub_ctx* ctx = nullptr;
  std::set<Query*> pending;  // handed to libunbound, callback not yet run
  bool reader_started = false;
  std::optional<rt::TaskHandle<void>> reader;

  ~State() {
    // The context must go first: once it is deleted nothing can call back with a Query, and the
    // ones left over can be freed.
    if (ctx) ub_ctx_delete(ctx);  // runs no callbacks
    for (Query* q : pending) delete q;
  }
};

// Runs inside ub_process, with the state's mutex held by the reader.
void on_result(void* data, int err, ub_result* result) {
  auto* q = static_cast<Query*>(data);
  // Taken out of pending before it is freed, so a lookup that ends now no longer finds it and
  // leaves it alone.
  q->state->pending.erase(q);
  RawResult raw;
  raw.error = err;
  if (result) {
    raw.rcode = result->rcode;
    raw.havedata = result->havedata != 0;
    raw.nxdomain = result->nxdomain != 0;
    raw.secure = result->secure != 0;
    raw.bogus = result->bogus != 0;
    if (result->why_bogus) raw.why = result->why_bogus;
    // The data array ends with a null pointer. The bytes are copied because ub_resolve_free below
    // releases them.
    for (int i = 0; result->data && result->data[i]; ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(result->data[i]);
      raw.records.emplace_back(p, p + result->len[i]);
    }
    ub_resolve_free(result);
  }
  (void)q->tx.send(std::move(raw));
  delete q;
}

// Turns Asio's cancellation code into the runtime's own abort exception; other errors are left to
// the caller.
void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw rt::TaskAborted{};
}

// The one task per resolver that waits on libunbound's descriptor and hands out results.
rt::awaitable<void> read_results(std::shared_ptr<State> state, int fd) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor, fd);
  auto guard = co_await rt::cancel_on_abort(descriptor);
  for (;;) {
    boost::system::error_code ec;
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    if (ec) co_return;
    // Locked only after the wait and released at the end of each round, so lookups can get the
    // mutex while the reader is idle.
    std::lock_guard lock(state->mutex);
    if (ub_process(state->ctx) != 0) co_return;
  }
}

std::string ub_error_text(int err) { return ub_strerror(err); }

}  // namespace

struct DnsResolver::Impl {
  std::shared_ptr<State> state = std::make_shared<State>();
  Millis timeout = kDnsQueryTimeout;
  bool validate = true;

  // The reader holds a State pointer of its own and would wait on forever; aborting it lets the
  // State go.
  ~Impl() {
    std::lock_guard lock(state->mutex);
    if (state->reader) state->reader->abort();
  }
};

// Parses "address:port" and wants brackets around IPv6 only. For "[::1]:53" the bracket closes at
// index 4, so the host is "::1" and the port is "53".
std::optional<DnsServer> parse_dns_server(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    // A second colon without brackets is refused, since "::1:53" does not show where the address
    // ends.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  // Refuses both a bracketed IPv4 address and a bare IPv6 one.
  if (ec || (text.starts_with('[') != address.is_v6())) return std::nullopt;
  std::uint16_t number = 0;
  auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole port text must be digits within 16 bits: "53x", "65536" and an empty port all fail.
  if (err != std::errc{} || p != port.data() + port.size() || port.empty()) return std::nullopt;
  return DnsServer{address.to_string(), number};
}

namespace {

// Creates and configures the context. The settings have to be in place before the first query,
// because libunbound fixes its configuration then. A null anchors pointer selects the root key
// file.
std::expected<std::shared_ptr<DnsResolver::Impl>, std::string> build(
    const DnsResolverSettings& settings, const std::vector<std::string>* anchors) {
  auto impl = std::make_shared<DnsResolver::Impl>();
  impl->timeout = settings.query_timeout;
  impl->validate = settings.validate;
  ub_ctx* ctx = ub_ctx_create();
  if (!ctx) return std::unexpected(std::string("ub_ctx_create failed"));
  // Handed to the State at once, so each early return below frees the context through the State
  // destructor.
  impl->state->ctx = ctx;
  auto check = [](int err, std::string_view what) -> std::expected<void, std::string> {
    if (err == 0) return {};
    return std::unexpected(std::string(what) + ": " + ub_error_text(err));
  };
  // Threaded mode: resolution runs on libunbound's thread, results arrive on ub_fd.
  if (auto r = check(ub_ctx_async(ctx, 1), "async"); !r) return std::unexpected(r.error());
  if (settings.servers.empty()) {
    if (auto r = check(ub_ctx_resolvconf(ctx, nullptr), "resolv.conf"); !r)
      return std::unexpected(r.error());
  } else {
    // Forwarders on loopback (tests, local resolvers) must be allowed.
    if (auto r = check(ub_ctx_set_option(ctx, "do-not-query-localhost:", "no"), "option"); !r)
      return std::unexpected(r.error());
    for (const DnsServer& server : settings.servers) {
      // libunbound expects the port after an "@", not after a colon.
      const std::string spec = server.address + "@" + std::to_string(server.port);
      if (auto r = check(ub_ctx_set_fwd(ctx, spec.c_str()), "forwarder " + spec); !r)
        return std::unexpected(r.error());
    }
  }
  // When validation is off no trust anchor is loaded, and answers then come back as insecure.
  if (settings.validate) {
    if (anchors) {
      for (const std::string& anchor : *anchors) {
        if (auto r = check(ub_ctx_add_ta(ctx, anchor.c_str()), "trust anchor"); !r)
          return std::unexpected(r.error());
      }
    } else {
      const std::string file(kRootKeyFile);
      if (auto r = check(ub_ctx_add_ta_file(ctx, file.c_str()), "root key"); !r)
        return std::unexpected(r.error());
    }
  }
  return impl;
}

}  // namespace

std::expected<DnsResolver, std::string> DnsResolver::create(const DnsResolverSettings& settings) {
  auto impl = build(settings, nullptr);
  if (!impl) return std::unexpected(impl.error());
  return DnsResolver(std::move(*impl));
}

std::expected<DnsResolver, std::string> DnsResolver::with_anchors(
    const DnsResolverSettings& settings, const std::vector<std::string>& anchors) {
  auto impl = build(settings, &anchors);
  if (!impl) return std::unexpected(impl.error());
  return DnsResolver(std::move(*impl));
}

bool DnsResolver::validates() const noexcept { return impl_->validate; }
Millis DnsResolver::query_timeout() const noexcept { return impl_->timeout; }

// Starts a query and waits for its result at most as long as the time-out. Name errors and empty
// answers both end as NoRecords, while a bogus answer that still has data is returned with its
// proof set to Bogus, so callers must look at the proof.
Task<std::expected<DnsAnswer, DnsLookupError>> DnsResolver::lookup(std::string name,
                                                                   std::uint16_t type) const {
  using Result = std::expected<DnsAnswer, DnsLookupError>;
  using Kind = DnsLookupError::Kind;
  auto fail = [](Kind kind, std::string detail, int rcode = 0) {
    return Result(std::unexpected(DnsLookupError{kind, rcode, std::move(detail)}));
  };
  // Both values are copied out of impl_, which the lookup does not touch again after this.
  const std::shared_ptr<State> state = impl_->state;
  const Millis timeout = impl_->timeout;
  auto [tx, rx] = rt::oneshot<RawResult>();
  Query* query = nullptr;
  int id = 0;
  {
    // Held from submitting the query until it is in pending. Otherwise the reader could run
    // on_result first and free a Query that is inserted afterwards.
    std::lock_guard lock(state->mutex);
    // The reader starts with the first lookup because it needs a running runtime. If the start
    // fails the flag stays false, and the next lookup tries again.
    if (!state->reader_started) {
      const auto handle = rt::Handle::current();
      if (!handle) co_return fail(Kind::Transport, "not on a runtime");
      // The stream descriptor closes what it is given, so it gets a duplicate and libunbound keeps
      // its own.
      const int fd = ::dup(ub_fd(state->ctx));
      if (fd < 0) co_return fail(Kind::Transport, "ub_fd");
      state->reader.emplace(handle->spawn("dns-results", read_results(state, fd)));
      state->reader_started = true;
    }
    query = new Query{std::move(tx), state.get()};
    const int err = ub_resolve_async(state->ctx, name.c_str(), type, 1, query, &on_result, &id);
    if (err != 0) {
      // The query was not accepted, so no callback will come to free it.
      delete query;
      co_return fail(Kind::Transport, ub_error_text(err));
    }
    state->pending.insert(query);
  }
  // Whatever ends this wait before the result (time-out or abort) cancels the query.
  struct CancelOnExit {
    std::shared_ptr<State> state;
    Query* query;
    int id;
    bool armed = true;
    ~CancelOnExit() {
      if (!armed) return;
      std::lock_guard lock(state->mutex);
      // The pointer may already be freed, so it is looked up in pending before use. After a
      // successful cancel the callback will not run, and the Query is freed here; otherwise it
      // stays with the callback.
      if (state->pending.contains(query) && ub_cancel(state->ctx, id) == 0) {
        state->pending.erase(query);
        delete query;
      }
    }
  } cancel_on_exit{state, query, id};

  auto receive = rx.recv();
  auto waited = co_await rt::with_timeout(std::move(receive), timeout);
  if (!waited) co_return fail(Kind::TimedOut, "no answer within the query time-out");
  // The wait ended without a time-out, so there is no query left to cancel.
  cancel_on_exit.armed = false;
  if (!*waited) co_return fail(Kind::Transport, "resolver closed");
  RawResult raw = std::move(**waited);
  if (raw.error != 0) co_return fail(Kind::Transport, ub_error_text(raw.error));
  // Tested before the response codes, or a failed validation would be reported as a missing name
  // or a server error.
  if (raw.bogus && !raw.havedata) co_return fail(Kind::Bogus, raw.why, raw.rcode);
  if (raw.rcode == 3 || (raw.rcode == 0 && !raw.havedata)) {
    co_return fail(Kind::NoRecords, raw.nxdomain ? "NXDOMAIN" : "NODATA", raw.rcode);
  }
  if (raw.rcode != 0)
    co_return fail(Kind::ErrorResponse, "rcode " + std::to_string(raw.rcode), raw.rcode);
  DnsAnswer answer;
  answer.records = std::move(raw.records);
  answer.proof = raw.bogus ? DnsProof::Bogus : raw.secure ? DnsProof::Secure : DnsProof::Insecure;
  co_return Result(std::move(answer));
}

// Joins the length-prefixed strings of a TXT record with nothing between them: 3 "abc" 2 "de"
// gives "abcde". A length running past the end rejects the record; empty data gives an empty
// result.
std::optional<Bytes> txt_strings_joined(ByteView rdata) {
  Bytes out;
  std::size_t i = 0;
  while (i < rdata.size()) {
    const std::size_t len = rdata[i++];
    if (len > rdata.size() - i) return std::nullopt;
    out.insert(out.end(), rdata.begin() + static_cast<std::ptrdiff_t>(i),
               rdata.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  return out;
}

std::optional<SrvRecord> parse_srv_record(ByteView rdata) {
  // Three 16-bit fields and the closing zero byte of the name make 7 bytes the shortest possible
  // record.
  if (rdata.size() < 7) return std::nullopt;
  auto u16 = [&](std::size_t at) {
    // The high byte comes first: 0x14 0x66 gives 5222.
    return static_cast<std::uint16_t>((rdata[at] << 8) | rdata[at + 1]);
  };
  SrvRecord srv{u16(0), u16(2), u16(4), {}};
  std::size_t i = 6;
  for (;;) {
    if (i >= rdata.size()) return std::nullopt;
    const std::size_t len = rdata[i++];
    // The zero byte ends the name. If it comes first the target stays empty, which is how the root
    // name "." appears here.
    if (len == 0) break;
    if (len > 63 || len > rdata.size() - i) return std::nullopt;  // no compression in RDATA
    if (!srv.target.empty()) srv.target += '.';
    srv.target.append(reinterpret_cast<const char*>(rdata.data() + i), len);
    i += len;
  }
  // Bytes after the name make the record malformed.
  if (i != rdata.size()) return std::nullopt;
  return srv;
}

}  // namespace vantrel::net
