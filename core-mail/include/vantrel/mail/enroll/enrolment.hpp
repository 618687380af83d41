#pragma once
// Device enrolment over the peer transport: the enrolling device dials the joining device that
// its pairing code names from a temporary endpoint, and the two run the exchange of
// vantrel/crypto/device/enrollment.hpp on one stream, one `EnrollMessage` per frame:
//
//   enrolling device (enroll_initiate)       joining device (await_enrolment)
//   Begin                          ------>
//                                  <------   Request
//   Sealed                         ------>
//                                  <------   Confirm (enroll_finish, once the account is in)
//
// Every failure is one `crypto::EnrollError` code; `net::enroll_error_kind` maps it to the
// interface's error kind. Every wait for a message is on the runtime's clock: the enrolling
// device's the `message_wait` of its transport (60 s unless set), the joining device's 60 s.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/enrollment.hpp"
#include "vantrel/mail/enroll/enroll_wait.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/device/enrollment.hpp"
#include "vantrel/proto/device/pairing_code.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

using crypto::EnrollError;
template <class T>
using EnrollOutcome = std::expected<T, EnrollError>;

// --- Frames ---

// Writes one message as one frame (format byte and encoding); answers the payload bytes
// written. ProtocolViolation when it does not encode, TransportFailed when the write fails,
// TimedOut after `wait`.
rt::awaitable<EnrollOutcome<proto::Bytes>> send_enroll_message(
    net::FrameStream& stream, const proto::EnrollMessage& m,
    std::chrono::milliseconds wait = kEnrollMessageWait);

// A message and the payload bytes it was read from.
struct ReceivedEnrollMessage {
  proto::EnrollMessage message;
  proto::Bytes payload;
};
// The next message. TimedOut after `wait`; ProtocolViolation for a payload that does not decode
// and for an Abort; TransportFailed when the stream fails or ends before a frame.
rt::awaitable<EnrollOutcome<ReceivedEnrollMessage>> recv_enroll_message(
    net::FrameStream& stream, std::chrono::milliseconds wait = kEnrollMessageWait);

// --- Addresses and the peer filter ---

// A pairing code's addresses as a dial target for `key` (a relay the deployment refuses is left
// out), and an endpoint's own dial target as a pairing code or payload carries it.
net::PeerAddr peer_addr_of_endpoint(const net::PublicKey& key, const proto::PeerEndpoint& at);
proto::PeerEndpoint peer_endpoint_of(const net::PeerAddr& addr);

// Admits the pairing code's endpoint key and refuses every other peer.
std::shared_ptr<const net::PeerPolicy> link_peer_filter(const proto::PairingCode& code);

// The joining device's own entry: its identity key, the X25519 public key of its key set, the
// kind, platform and key time given, no attestation.
EnrollOutcome<proto::DeviceListEntry> offer_device_entry(const crypto::DeviceKeySet& keys,
                                                         proto::DeviceKind kind,
                                                         proto::Platform platform,
                                                         std::uint64_t key_time);

// The pairing code's secrets as the exchange takes them.
crypto::PairingSecrets pairing_secrets_of(const proto::PairingCode& code);

// --- The enrolling device ---

// How the temporary endpoint binds (the tests bind over the in-memory transport), and how long
// the run waits for each message of the exchange (at least 1 s: a wait of 0 would fail every
// run before the peer could answer).
struct EnrollTransport {
  net::TransportOptions options = net::transport_options_default();
  net::EndpointEnvironment environment;
  std::chrono::seconds message_wait = kEnrollMessageWait;
};

// The result of a run: the new list, the new device's entry as added, and its bundle for the
// account, verified.
struct EnrolledDevice {
  proto::DeviceList device_list;
  proto::DeviceListEntry entry;
  proto::PreKeyBundle prekeys;
};

// Runs the enrolling side once. `account.device_list` is the current, verified list;
// `allowed_kinds` the organisation's list of admitted kinds (none: no restriction); `now` the
// time of the run in whole seconds. A fresh identity keys a temporary endpoint that admits only
// the code's key; the checks that need no peer (CodeExpired, own device missing: VerifyFailed,
// AlreadyEnrolled, TooManyDevices) come before any dial; the endpoint is closed on every path.
// A failed bind is EndpointUnbound. The account's keys are referenced: they outlive the run.
rt::awaitable<EnrollOutcome<EnrolledDevice>> enroll_initiate(
    crypto::EnrollingAccount account, proto::PairingCode code,
    std::optional<std::vector<proto::DeviceKind>> allowed_kinds, std::uint64_t now,
    EnrollTransport transport = {});

// --- The joining device ---

// What one successful exchange leaves: the connection and its stream (for enroll_finish), the
// checked account, the exchange's keys and the second bundle (signed for the account).
struct JoinExchange {
  net::Connection connection;
  net::FrameStream stream;
  crypto::EnrolledAccount account;
  crypto::EnrollExchangeKeys keys;
  proto::PreKeyBundle account_bundle;
};

// One exchange on one accepted connection: the stream within 60 s (TimedOut, nothing sent),
// Begin, the Request sent and its bytes kept, the Sealed opened and checked. A failure after the
// stream was accepted sends an Abort and finishes the stream.
rt::awaitable<EnrollOutcome<JoinExchange>> enroll_exchange(net::Connection connection,
                                                           const JoinState& join,
                                                           const proto::PairingCode& code,
                                                           std::uint64_t now);

// The join deadline of a pairing code on the calling task's runtime clock: now plus the smaller
// of 600 s and the time left to its expiry (`now` in Unix seconds).
rt::Instant join_deadline(const proto::PairingCode& code, std::uint64_t now);

// Takes the endpoint's accepted connections one after another and runs an exchange on each,
// until one succeeds or the deadline passes (TimedOut); each exchange is raced against the
// deadline too. A failed attempt never ends the wait; a closed accept queue is TransportFailed.
rt::awaitable<EnrollOutcome<JoinExchange>> await_enrolment(net::Endpoint endpoint,
                                                           const JoinState& join,
                                                           const proto::PairingCode& code,
                                                           std::uint64_t now, rt::Instant deadline);

// Sends the Confirm of the decision (the second bundle with an acceptance), finishes the stream
// and waits at most 60 s for the enrolling device to close the connection (not reported).
rt::awaitable<EnrollOutcome<void>> enroll_finish(JoinExchange& exchange, bool accepted);

}  // namespace vantrel::mail
