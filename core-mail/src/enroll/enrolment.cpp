/*
 * Runs device enrolment over a direct connection, for both ends. The enrolling device binds a
 * temporary endpoint, dials the key in the pairing code and drives Begin, Request, Sealed and
 * Confirm. The joining device accepts connections until a deadline, answers up to Sealed, and
 * sends Confirm in a separate call once the decision is known. State machines on each side judge
 * the messages, while the code here supplies framing, time limits and closing, and maps failures
 * to enrolment error codes.
 */
#include "vantrel/mail/enroll/enrolment.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::mail {

namespace {

EnrollError enroll_code(std::uint8_t c) { return EnrollError{c}; }

// How long the last frames of a run may take to be acknowledged before the connection closes.
constexpr std::chrono::seconds kEnrollFlushWait{2};

// One transport wait under a runtime timer of `d`: the wait is cancelled when the timer wins,
// and takes nothing then. None when the time ran out.
template <class Io, class T>
rt::awaitable<std::optional<T>> within(Io& io, rt::awaitable<T> op, rt::Duration d) {
  auto r = co_await rt::with_timeout(rt::cancellable(io, std::move(op)), d);
  // An empty result means the timer won; a failure of the operation itself comes back inside the
  // value, so callers test both layers.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// The wait left until `deadline` on the runtime's clock (never negative).
rt::Duration left_until(rt::Instant deadline) {
  const auto now = rt::now();
  return deadline > now ? deadline - now : rt::Duration::zero();
}

proto::SocketAddress socket_address_of(const net::udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return proto::SocketAddress::v4(a.to_v4().to_bytes(), e.port());
  return proto::SocketAddress::v6(a.to_v6().to_bytes(), e.port());
}

net::udp::endpoint udp_of(const proto::SocketAddress& s) {
  return std::visit(
      [](const auto& a) -> net::udp::endpoint {
        // The address variant is resolved at compile time: what is not the V4 alternative is built
        // as V6.
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, proto::SocketAddressV4>) {
          return {net::asio::ip::make_address_v4(a.octets), a.port};
        } else {
          return {net::asio::ip::make_address_v6(a.octets), a.port};
        }
      },
      s.addr);
}

// Admits a single peer key, the one in the pairing code, and refuses the others. It holds its own
// copy of the key, so it does not depend on the code staying alive.
class LinkFilter final : public net::PeerPolicy {
 public:
  explicit LinkFilter(const net::PublicKey& key) : key_(key) {}
  net::PeerAdmission admission(const net::PublicKey& peer) const override {
    return crypto::constant_time_eq(peer, key_) ? net::PeerAdmission::Admit
                                                : net::PeerAdmission::Refuse;
  }

 private:
  net::PublicKey key_;
};

// Asked in both senses before a dial: this device has to be on the account's list, and the joining
// one must not be.
bool lists_device(const proto::DeviceList& list, const proto::DeviceId& id) {
  return std::any_of(list.devices.begin(), list.devices.end(),
                     [&](const proto::DeviceListEntry& e) { return e.device_id == id; });
}

// Begin, Request, Sealed, Confirm through the enrolling side's state machine, each message
// within `wait`.
rt::awaitable<EnrollOutcome<EnrolledDevice>> run_enrolling_side(crypto::EnrollingSide& side,
                                                                net::FrameStream& stream,
                                                                std::chrono::milliseconds wait) {
  auto begin = side.begin();
  if (!begin) co_return std::unexpected(begin.error().error);
  if (auto sent = co_await send_enroll_message(stream, *begin, wait); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto request = co_await recv_enroll_message(stream, wait);
  if (!request) co_return std::unexpected(request.error());
  // The state machine takes the payload as received along with the decoded message, which is why
  // receiving returns both. The joining side keeps the same bytes from its send, so neither end
  // has to encode the Request again.
  auto sealed = side.on_request(request->message, request->payload);
  if (!sealed) co_return std::unexpected(sealed.error().error);
  if (auto sent = co_await send_enroll_message(stream, *sealed, wait); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto confirm = co_await recv_enroll_message(stream, wait);
  if (!confirm) co_return std::unexpected(confirm.error());
  auto bundle = side.on_confirm(confirm->message);
  if (!bundle) co_return std::unexpected(bundle.error().error);
  // List and entry are read from the side only after the Confirm was accepted; a refusal or a
  // failed check returns above and hands out neither.
  co_return EnrolledDevice{side.new_device_list(), side.new_device_entry(), std::move(*bundle)};
}

// The run on the bound temporary endpoint: the checks, the dial, the exchange, the close.
rt::awaitable<EnrollOutcome<EnrolledDevice>> initiate_on(
    net::Endpoint endpoint, crypto::EnrollingAccount account, proto::PairingCode code,
    std::optional<std::vector<proto::DeviceKind>> allowed_kinds, std::uint64_t now,
    std::chrono::milliseconds wait) {
  // These four checks come before the dial, so a run that cannot succeed opens no connection. They
  // also have to precede the construction of the state machine, which takes the account and its
  // list by move.
  if (!proto::pairing_code_valid(code, now))
    co_return std::unexpected(enroll_code(EnrollError::kCodeExpired));
  if (!lists_device(account.device_list, crypto::device_id(account.own_keys)))
    co_return std::unexpected(enroll_code(EnrollError::kVerifyFailed));
  if (lists_device(account.device_list, code.device_id))
    co_return std::unexpected(enroll_code(EnrollError::kAlreadyEnrolled));
  // The joining device needs a slot of its own, so a list already at the limit is refused, not
  // just one above it.
  if (account.device_list.devices.size() >= proto::kDeviceListMaxDevices)
    co_return std::unexpected(enroll_code(EnrollError::kTooManyDevices));

  auto connection = co_await net::open_connection(
      endpoint, peer_addr_of_endpoint(code.endpoint_key, code.addresses));
  if (!connection) {
    // The transport refuses a connection whose key is not the dialled one: the same check as
    // the one below, so the same answer.
    const auto& e = connection.error();
    const bool other_key =
        e.kind == net::NetError::Kind::Protocol && e.text == net::kPeerKeyDiffers;
    co_return std::unexpected(
        enroll_code(other_key ? EnrollError::kVerifyFailed : EnrollError::kTransportFailed));
  }
  // The key is compared again on the open connection, so the pairing does not rest on the dial
  // alone. Nothing has been sent on a stream yet at this point.
  if (!crypto::constant_time_eq(net::connection_peer_key(*connection), code.endpoint_key)) {
    connection->quic().close(net::kCloseProtocol);
    co_return std::unexpected(enroll_code(EnrollError::kVerifyFailed));
  }
  auto stream = co_await net::open_stream(*connection);
  if (!stream) {
    connection->quic().close(net::kCloseNotice);
    co_return std::unexpected(enroll_code(EnrollError::kTransportFailed));
  }

  crypto::EnrollingSide side(pairing_secrets_of(code), std::move(account), std::move(allowed_kinds),
                             now);
  auto result = co_await run_enrolling_side(side, *stream, wait);
  // The peer is told with an Abort, except in two cases. A decline came from the peer itself, and
  // a received Abort is reported as ProtocolViolation, so answering that code would send an Abort
  // in reply to an Abort.
  if (!result && result.error().code != EnrollError::kDeclined &&
      result.error().code != EnrollError::kProtocolViolation) {
    (void)co_await send_enroll_message(*stream, proto::EnrollMessage{proto::EnrollAbort{}}, wait);
  }
  // Finished, given a moment to reach the peer (a close drops what was not sent yet), then the
  // connection's closing notice with code 0.
  (void)net::stream_finish(*stream);
  (void)co_await stream->send.stream.flushed(net::deadline_after(kEnrollFlushWait));
  co_await net::close_with_notice(*connection, 0);
  co_return result;
}

// The joining side's exchange on an accepted stream.
rt::awaitable<EnrollOutcome<void>> run_joining_side(crypto::NewDeviceSide& side,
                                                    net::FrameStream& stream) {
  auto begin = co_await recv_enroll_message(stream);
  if (!begin) co_return std::unexpected(begin.error());
  auto request = side.on_begin(begin->message);
  if (!request) co_return std::unexpected(request.error().error);
  // The send returns the encoded Request, kept in `offer` because on_sealed needs those exact
  // bytes below.
  auto offer = co_await send_enroll_message(stream, *request);
  if (!offer) co_return std::unexpected(offer.error());
  auto sealed = co_await recv_enroll_message(stream);
  if (!sealed) co_return std::unexpected(sealed.error());
  if (auto opened = side.on_sealed(sealed->message, *offer); !opened) {
    co_return std::unexpected(opened.error().error);
  }
  // Success here means Sealed was opened, not that the enrolment is complete: Confirm is still
  // owed and goes out in enroll_finish.
  co_return EnrollOutcome<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

rt::awaitable<EnrollOutcome<proto::Bytes>> send_enroll_message(net::FrameStream& stream,
                                                               const proto::EnrollMessage& m,
                                                               std::chrono::milliseconds wait) {
  // Encoding happens before any wait, so a message that cannot be encoded leaves the stream
  // untouched.
  auto payload = proto::encode_enroll_message(m);
  if (!payload) co_return std::unexpected(enroll_code(EnrollError::kProtocolViolation));
  auto sent = co_await within(stream.send.stream, net::send_frame(stream.send, *payload), wait);
  // Time can run out in two places, in the timer around the operation or in the transport itself;
  // both give kTimedOut. This test must come before failed(), which reads the value the timer
  // leaves empty.
  if (!sent || sent->timed_out()) co_return std::unexpected(enroll_code(EnrollError::kTimedOut));
  if (sent->failed()) co_return std::unexpected(enroll_code(EnrollError::kTransportFailed));
  co_return std::move(*payload);
}

rt::awaitable<EnrollOutcome<ReceivedEnrollMessage>> recv_enroll_message(
    net::FrameStream& stream, std::chrono::milliseconds wait) {
  auto frame = co_await within(stream.recv.stream, net::recv_frame(stream.recv), wait);
  if (!frame || frame->timed_out()) co_return std::unexpected(enroll_code(EnrollError::kTimedOut));
  if (frame->failed()) {
    // A frame over the limit is the peer's fault, not the transport's.
    const bool wire = frame->error().kind == net::NetError::Kind::Wire;
    co_return std::unexpected(
        enroll_code(wire ? EnrollError::kProtocolViolation : EnrollError::kTransportFailed));
  }
  // The read succeeded but brought no frame, so there is no message to decode; it counts as a
  // transport failure.
  if (!frame->value()) co_return std::unexpected(enroll_code(EnrollError::kTransportFailed));
  proto::Bytes payload = std::move(*frame->value());
  auto message = proto::decode_enroll_message(payload);
  // Undecodable bytes and an Abort share one code, so a caller cannot tell from it whether the
  // peer gave up or sent something malformed.
  if (!message || std::holds_alternative<proto::EnrollAbort>(message->message)) {
    co_return std::unexpected(enroll_code(EnrollError::kProtocolViolation));
  }
  // The raw payload travels with the decoded message for the step that needs the bytes as they
  // arrived.
  co_return ReceivedEnrollMessage{std::move(*message), std::move(payload)};
}

// ---------------------------------------------------------------------------------------------
// Addresses, filter, entry

net::PeerAddr peer_addr_of_endpoint(const net::PublicKey& key, const proto::PeerEndpoint& at) {
  net::PeerAddr addr = net::peer_addr_new(key);
  for (const auto& s : at.direct_addresses)
    addr = net::peer_addr_with_direct(std::move(addr), udp_of(s));
  if (at.relay_url) {
    // `addr` is passed without a move, so if the relay URL is refused the address built so far
    // remains usable and the dial goes ahead with the direct addresses alone.
    if (auto with_relay = net::peer_addr_with_relay(addr, at.relay_url->view())) {
      addr = std::move(*with_relay);
    }
  }
  return addr;
}

proto::PeerEndpoint peer_endpoint_of(const net::PeerAddr& addr) {
  proto::PeerEndpoint out;
  std::vector<proto::SocketAddress> direct;
  for (const auto& d : addr.direct) {
    // Addresses past the limit are dropped in order, the first ones being kept. The value() call
    // below relies on this cap, as it would throw on a refused list.
    if (direct.size() == proto::kDirectAddressesMax) break;
    direct.push_back(socket_address_of(d));
  }
  out.direct_addresses = decltype(out.direct_addresses)::from(std::move(direct)).value();
  if (addr.relay_url) {
    // A relay URL too long for the field is left out and the direct addresses still go into the
    // result.
    if (auto relay = proto::BoundedString<proto::kRelayUrlMaxLen>::copy(addr.relay_url->text)) {
      out.relay_url = std::move(*relay);
    }
  }
  return out;
}

std::shared_ptr<const net::PeerPolicy> link_peer_filter(const proto::PairingCode& code) {
  return std::make_shared<LinkFilter>(code.endpoint_key);
}

EnrollOutcome<proto::DeviceListEntry> offer_device_entry(const crypto::DeviceKeySet& keys,
                                                         proto::DeviceKind kind,
                                                         proto::Platform platform,
                                                         std::uint64_t key_time) {
  proto::X25519PublicKey dh;
  // Only public halves go into the entry: the DH key is derived from the secret here and the
  // secret stays in the key set.
  dh.bytes = crypto::x25519_public_key(keys.identity_dh_secret.view());
  return crypto::device_list_entry(keys.identity.public_key(), dh, kind, platform, key_time,
                                   std::nullopt);
}

// Both sides build their state machine from this, so they start from the same values of one code.
// The addresses are left behind, as they serve the dial only.
crypto::PairingSecrets pairing_secrets_of(const proto::PairingCode& code) {
  crypto::PairingSecrets p;
  p.device_id = code.device_id;
  p.endpoint_key = code.endpoint_key;
  p.expires_at = code.expires_at;
  p.pairing_secret = crypto::Key32(code.pairing_secret.view());
  return p;
}

// ---------------------------------------------------------------------------------------------
// The enrolling device

rt::awaitable<EnrollOutcome<EnrolledDevice>> enroll_initiate(
    crypto::EnrollingAccount account, proto::PairingCode code,
    std::optional<std::vector<proto::DeviceKind>> allowed_kinds, std::uint64_t now,
    EnrollTransport transport) {
  // A fresh identity for each run, used for nothing but the seed of the temporary endpoint; the
  // account's own keys are not used to bind it.
  auto identity = crypto::generate_identity_key();
  if (!identity) co_return std::unexpected(enroll_code(EnrollError::kCryptoFailed));
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(identity->seeds().data(), seed.size(), seed.begin());
  // The filter is made from `code` here, before the code is moved into the run below.
  auto endpoint = co_await net::bind_endpoint(
      std::move(transport.options), seed, link_peer_filter(code), std::move(transport.environment));
  // Wiped before the result is tested, so the seed is cleared whether or not the bind succeeded.
  crypto::wipe(seed.data(), seed.size());
  if (!endpoint) co_return std::unexpected(enroll_code(EnrollError::kEndpointUnbound));
  // At least one second for each message: a setting of 0 s becomes 1000 ms, and 5 s becomes 5000
  // ms.
  const std::chrono::milliseconds wait = std::max(transport.message_wait, std::chrono::seconds(1));
  auto result = co_await initiate_on(*endpoint, std::move(account), std::move(code),
                                     std::move(allowed_kinds), now, wait);
  // Reached on success and failure alike, since initiate_on returns its errors as values; an early
  // return between bind and here would leave the endpoint open.
  co_await net::close_endpoint(*endpoint);
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// The joining device

rt::awaitable<EnrollOutcome<JoinExchange>> enroll_exchange(net::Connection connection,
                                                           const JoinState& join,
                                                           const proto::PairingCode& code,
                                                           std::uint64_t now) {
  auto quic = connection.quic();
  auto accepted = co_await within(quic, net::accept_data_stream(connection), kEnrollMessageWait);
  // The outer layer is the timer and the inner one the accept, hence two tests with different
  // codes.
  if (!accepted) co_return std::unexpected(enroll_code(EnrollError::kTimedOut));
  if (!*accepted) co_return std::unexpected(enroll_code(EnrollError::kTransportFailed));
  net::FrameStream stream = std::move(**accepted);

  auto entry = offer_device_entry(join.keys, join.kind, join.platform, join.created_at);
  std::optional<crypto::NewDeviceSide> side;
  // Starts as a failure, so when the device entry cannot be built the code falls into the same
  // Abort path as a failed exchange.
  EnrollOutcome<void> ran = std::unexpected(enroll_code(EnrollError::kCryptoFailed));
  if (entry) {
    // `join` is const and its keys are copied in, which lets a later connection try again with the
    // same state.
    side.emplace(pairing_secrets_of(code), join.keys, std::move(*entry), now);
    ran = co_await run_joining_side(*side, stream);
  }
  if (!ran) {
    (void)co_await send_enroll_message(stream, proto::EnrollMessage{proto::EnrollAbort{}});
    (void)net::stream_finish(stream);
    co_return std::unexpected(ran.error());
  }
  // The side's account, keys and bundle are dereferenced without a test, which is sound only after
  // Sealed was accepted; keep this below the failure branch.
  co_return JoinExchange{std::move(connection), std::move(stream), std::move(*side->account()),
                         *side->keys(), *side->account_bundle()};
}

rt::Instant join_deadline(const proto::PairingCode& code, std::uint64_t now) {
  // Compared before subtracting, because the unsigned difference would wrap for an expired code.
  // Expiry 1000 at time 940 leaves 60 seconds; at time 1000 or later it leaves 0, and the wait
  // ends at once.
  const std::uint64_t left = code.expires_at > now ? code.expires_at - now : 0;
  // Capped, so a code with a far-off expiry cannot keep the device waiting beyond the normal
  // validity.
  const auto window =
      std::chrono::seconds(std::min<std::uint64_t>(left, proto::kPairingValiditySecs));
  return rt::now() + window;
}

rt::awaitable<EnrollOutcome<JoinExchange>> await_enrolment(net::Endpoint endpoint,
                                                           const JoinState& join,
                                                           const proto::PairingCode& code,
                                                           std::uint64_t now,
                                                           rt::Instant deadline) {
  for (;;) {
    // Worked out anew on each round against one fixed deadline, so failed attempts use up the time
    // and do not extend it.
    const auto wait = left_until(deadline);
    if (wait == rt::Duration::zero())
      co_return std::unexpected(enroll_code(EnrollError::kTimedOut));
    auto item = co_await rt::with_timeout(net::endpoint_accept(endpoint), wait);
    if (!item) co_return std::unexpected(enroll_code(EnrollError::kTimedOut));
    // An accept that yields no item ends the whole wait, unlike a failed exchange, which only ends
    // that attempt.
    if (!*item) co_return std::unexpected(enroll_code(EnrollError::kTransportFailed));
    auto* connection = std::get_if<net::Connection>(&**item);
    if (connection == nullptr) continue;  // a request-only item carries no connection
    // The exchange gets a copy of the connection handle, so the one here can still close it when
    // the deadline cuts the exchange short.
    auto exchange = co_await rt::with_timeout(enroll_exchange(*connection, join, code, now),
                                              left_until(deadline));
    if (!exchange) {
      connection->quic().close(net::kCloseNotice);
      co_return std::unexpected(enroll_code(EnrollError::kTimedOut));
    }
    if (*exchange) co_return std::move(**exchange);
    // A failed attempt: wait for the next connection with the same code. The connection is left
    // to the enrolling device to close, so that the Abort reaches it.
  }
}

rt::awaitable<EnrollOutcome<void>> enroll_finish(JoinExchange& exchange, bool accepted) {
  // The account's bundle goes back only with an acceptance; a refusal carries none. The keys are
  // those the exchange agreed on, so this needs a JoinExchange from a successful run.
  const proto::EnrollMessage confirm = crypto::enroll_confirm_message(
      exchange.keys, accepted,
      accepted ? std::optional<proto::PreKeyBundle>(exchange.account_bundle) : std::nullopt);
  if (auto sent = co_await send_enroll_message(exchange.stream, confirm); !sent) {
    co_return std::unexpected(sent.error());
  }
  (void)net::stream_finish(exchange.stream);
  // The joining side waits for the peer to close, because closing first could drop a Confirm still
  // on its way. The outcome is ignored: once Confirm was sent, a peer that never closes costs only
  // the wait.
  auto quic = exchange.connection.quic();
  (void)co_await within(quic, net::wait_closed(exchange.connection, net::Deadline{}),
                        kEnrollMessageWait);
  co_return EnrollOutcome<void>{};
}

}  // namespace vantrel::mail
