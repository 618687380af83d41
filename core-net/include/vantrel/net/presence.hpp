#pragma once
// The presence client: one task per running session keeps one websocket to the presence
// service, authenticates, publishes this device's rendezvous tokens with its addresses,
// subscribes to the tokens of the peers and own devices it looks for, keeps the push
// registration, and reports every notice for one of its tokens. Mail never travels here: a
// notice only says where and when a peer can be dialled.
//
// Wall time comes from the given Clock, every wait from the runtime's timers and the random
// draws (back-off, decoys) from the given source, so a test runs it on ManualTime.

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/presence/presence_messages.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::net {

using PresenceId = std::array<std::uint8_t, 32>;
using DeviceId16 = std::array<std::uint8_t, 16>;
using RdvTokenBytes = proto::PresenceToken;

struct PresenceIdLess {
  bool operator()(const PresenceId& a, const PresenceId& b) const noexcept {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};
using PresenceIdSet = std::set<PresenceId, PresenceIdLess>;

inline constexpr std::size_t kPresenceTokenMax = 1024;
inline constexpr std::size_t kPresenceCommandQueue = 32;
inline constexpr std::size_t kPresenceEventQueue = 256;
inline constexpr std::size_t kPresenceRegistrationsKept = 8;

struct PresenceConfig {
  proto::Bytes token;  // the access token of every Authenticate
  rt::Duration keepalive_max = std::chrono::seconds(30);
  rt::Duration epoch_margin = std::chrono::seconds(3600);
  rt::Duration reconnect_base = std::chrono::seconds(1);
  rt::Duration reconnect_cap = std::chrono::seconds(300);
  rt::Duration connect_timeout = std::chrono::seconds(15);
  rt::Duration register_refresh = std::chrono::seconds(43200);
  rt::Duration probe_timeout = std::chrono::seconds(5);
  PresenceId own_digest{};  // the account's identity digest: the "own" value inside tokens
  std::uint32_t wake_days_ahead = 2;
};

// The defaults; a token over 1,024 bytes is refused.
std::expected<PresenceConfig, proto::LengthError> presence_config_new(PresenceId own_digest,
                                                                      proto::Bytes token);

// A peer whose tokens are computed: its id and the rendezvous key used for it.
struct RendezvousPeer {
  PresenceId id{};
  crypto::Key32 key;
};
using RendezvousPeerRef = std::shared_ptr<const RendezvousPeer>;

struct AnnounceRecord {
  std::vector<proto::SocketAddress> addrs;
  std::optional<std::string> relay;
  std::optional<proto::IpAddr> observed;
  friend bool operator==(const AnnounceRecord&, const AnnounceRecord&) = default;
};

// What session and engine code ask of the presence task; the order of the variants is the
// contract between the senders and presence_apply_command.
struct PresenceCommand {
  struct SetWatchList {
    std::vector<RendezvousPeerRef> peers;
  };
  struct SetSubscribedPeers {
    PresenceIdSet peers;
  };
  struct SetAnnounce {
    AnnounceRecord record;
  };
  struct SetPushRegistration {
    std::optional<proto::Bytes> registration;
  };
  struct SetExtraWakeTokens {
    std::vector<RdvTokenBytes> tokens;
  };
  struct SetOwnKey {
    std::shared_ptr<const crypto::Key32> key;  // none clears it
  };
  struct SetWatchTokenPeers {
    std::optional<PresenceIdSet> peers;  // none turns watch tokens off
  };
  struct SetDevices {
    std::vector<DeviceId16> devices;  // the account's other devices
    std::optional<DeviceId16> own_device;
  };
  struct Probe {};
  struct SetAccessToken {
    proto::Bytes token;
  };
  std::variant<SetWatchList, SetSubscribedPeers, SetAnnounce, SetPushRegistration,
               SetExtraWakeTokens, SetOwnKey, SetWatchTokenPeers, SetDevices, Probe, SetAccessToken>
      command;
};

enum class TokenKind : std::uint8_t {
  Announced = 0,
  Subscribed = 1,
  Own = 2,
  WatchSubscribed = 3,
  WatchAnnounced = 4,
};

struct PresenceEvent {
  struct Connected {
    std::optional<proto::IpAddr> observed;
  };
  struct Disconnected {};
  struct Peer {
    std::vector<proto::SocketAddress> addrs;
    std::optional<std::string> relay;
    std::optional<proto::IpAddr> observed;
    PresenceId id{};
    TokenKind kind = TokenKind::Announced;
  };
  struct Rejected {
    std::uint32_t code = 0;
  };
  std::variant<Connected, Disconnected, Peer, Rejected> event;
};

struct TokenHash {
  std::size_t operator()(const RdvTokenBytes& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.data(), sizeof h);  // tokens are MAC outputs: already uniform
    return h;
  }
};

struct TokenTarget {
  PresenceId id{};
  TokenKind kind = TokenKind::Announced;
};

// Token to target: one table with open addressing on the token's first bytes (tokens are MAC
// outputs, so already uniform), built once per token set and read for every peer notice.
class TokenMap {
 public:
  // Room for `n` tokens without growing.
  void reserve(std::size_t n);
  // Sets the target of `token`, replacing an earlier one.
  void assign(const RdvTokenBytes& token, const TokenTarget& target);
  const TokenTarget* find(const RdvTokenBytes& token) const noexcept;
  bool contains(const RdvTokenBytes& token) const noexcept { return find(token) != nullptr; }
  // Throws std::out_of_range for a token it does not hold.
  const TokenTarget& at(const RdvTokenBytes& token) const;
  std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    RdvTokenBytes token{};
    TokenTarget target;
    bool used = false;
  };
  std::size_t slot_of(const RdvTokenBytes& token) const noexcept;
  std::vector<Slot> slots_;  // a power of two in size, at most three quarters used
  std::size_t size_ = 0;
};

struct RendezvousTokenSet {
  std::vector<std::uint32_t> epochs;
  std::vector<RdvTokenBytes> announce;   // sorted, unique, at most 5,000
  std::vector<RdvTokenBytes> subscribe;  // sorted, unique, at most 5,000
  std::vector<RdvTokenBytes> own;        // sorted
  std::vector<RdvTokenBytes> watch;      // sorted, unique
  TokenMap map;                          // every token but the decoys
};

using PresenceDecoys = std::map<std::uint32_t, std::vector<RdvTokenBytes>>;

struct LastAnnounce {
  std::vector<RdvTokenBytes> tokens;
  AnnounceRecord record;
  friend bool operator==(const LastAnnounce&, const LastAnnounce&) = default;
};
struct LastRegister {
  proto::Bytes registration;
  std::vector<RdvTokenBytes> tokens;
};

// Everything the task knows; owned by the task alone.
struct PresenceState {
  PresenceConfig config;
  std::vector<RendezvousPeerRef> peers;
  AnnounceRecord announce;
  std::vector<RdvTokenBytes> extra_wake_tokens;
  std::vector<DeviceId16> devices;
  std::optional<DeviceId16> own_device;
  std::vector<proto::Bytes> previous_registrations;  // oldest first, at most 8, no repeats
  std::optional<proto::Bytes> registration;
  RendezvousTokenSet token_set;
  std::optional<LastAnnounce> last_announce;
  std::optional<std::vector<RdvTokenBytes>> last_subscribe;
  std::optional<LastRegister> last_register;
  std::optional<rt::Instant> last_register_at;
  PresenceIdSet subscribed;
  PresenceDecoys decoys;
  std::shared_ptr<const crypto::Key32> own_key;
  std::optional<PresenceIdSet> watch_token_peers;
  bool dirty = false;
  std::uint32_t attempt = 0;
  // The back-off draw and the decoys; never null inside the task.
  std::shared_ptr<crypto::RandomSource> random;
};

PresenceState presence_state_new(PresenceConfig config,
                                 std::shared_ptr<crypto::RandomSource> random);

// The command sender (room for 32), the task and the event receiver (room for 256). The sender
// and the receiver may be held apart; the task ends when every sender is gone.
struct PresenceHandle {
  // From the two channel ends a caller holds: the task's (start_presence) or a test's, which
  // plays the task on the other ends. `task` may be empty when no task is behind them.
  PresenceHandle(rt::Sender<PresenceCommand> commands_tx, rt::Receiver<PresenceEvent> events_rx,
                 std::shared_ptr<rt::TaskHandle<void>> task_handle = nullptr)
      : commands(std::move(commands_tx)),
        task(std::move(task_handle)),
        events(std::move(events_rx)) {}

  rt::Sender<PresenceCommand> commands;
  std::shared_ptr<rt::TaskHandle<void>> task;
  rt::Receiver<PresenceEvent> events;
};

// The operating system's generator (crypto::random_fill).
std::shared_ptr<crypto::RandomSource> system_random_source();

// Spawns the task on the calling thread's runtime (or `runtime`) and returns at once. Without a
// runtime no task runs: the task handle answers Shutdown and both channels are closed.
PresenceHandle start_presence(PresenceConfig config, PresenceConnector connector,
                              std::shared_ptr<const proto::Clock> clock,
                              std::shared_ptr<crypto::RandomSource> random = nullptr);
PresenceHandle start_presence(const rt::Handle& runtime, PresenceConfig config,
                              PresenceConnector connector,
                              std::shared_ptr<const proto::Clock> clock,
                              std::shared_ptr<crypto::RandomSource> random = nullptr);

enum class PresenceSendError { Closed };
using PresenceSendResult = std::expected<void, PresenceSendError>;

// Waits for room, then queues; Closed (the command is dropped) once the task has ended.
rt::awaitable<PresenceSendResult> presence_send(rt::Sender<PresenceCommand> commands,
                                                PresenceCommand command);
// The same operation: queued is accepted.
rt::awaitable<PresenceSendResult> presence_request(rt::Sender<PresenceCommand> commands,
                                                   PresenceCommand command);
rt::awaitable<PresenceSendResult> presence_set_watch_list(rt::Sender<PresenceCommand> commands,
                                                          std::vector<RendezvousPeer> peers);
rt::awaitable<PresenceSendResult> presence_set_subscribed_peers(
    rt::Sender<PresenceCommand> commands, PresenceIdSet peers);
rt::awaitable<PresenceSendResult> presence_set_push_registration(
    rt::Sender<PresenceCommand> commands, std::optional<proto::Bytes> registration);
rt::awaitable<PresenceSendResult> presence_set_extra_wake_tokens(
    rt::Sender<PresenceCommand> commands, std::vector<RdvTokenBytes> tokens);
rt::awaitable<PresenceSendResult> presence_set_own_key(rt::Sender<PresenceCommand> commands,
                                                       std::optional<crypto::Key32> key);
rt::awaitable<PresenceSendResult> presence_set_watch_token_peers(
    rt::Sender<PresenceCommand> commands, std::optional<PresenceIdSet> peers);
rt::awaitable<PresenceSendResult> presence_set_devices(rt::Sender<PresenceCommand> commands,
                                                       std::vector<DeviceId16> devices,
                                                       std::optional<DeviceId16> own_device);
rt::awaitable<PresenceSendResult> presence_set_access_token(rt::Sender<PresenceCommand> commands,
                                                            proto::Bytes token);

// Applies one command to the state (Probe changes nothing).
void presence_apply_command(PresenceState& state, PresenceCommand command);

// 1 s, then up to 2 s, 4 s, ... and at most the cap (defaults), at millisecond granularity;
// counts the attempt.
rt::Duration presence_reconnect_delay(PresenceState& state);

// When the set of rendezvous epochs next changes: the wall-clock second to wake at.
std::uint64_t presence_rollover_at(std::uint64_t now_secs, rt::Duration epoch_margin);

// The epochs whose tokens are used now: one day, or three within `margin_secs` of midnight.
std::vector<std::uint32_t> epoch_set(std::uint64_t now_secs, std::uint64_t margin_secs);

enum class PresenceSyncError { Random, Encode, Closed };

std::expected<RendezvousTokenSet, PresenceSyncError> rendezvous_token_set(
    const PresenceId& own_digest, const crypto::Key32* own_key,
    const PresenceIdSet* watch_token_peers, const std::vector<RendezvousPeerRef>& peers,
    const PresenceIdSet& subscribed, const std::vector<std::uint32_t>& epochs,
    PresenceDecoys& decoys, crypto::RandomSource& random);

// Append the wake tokens of this device (for the push registration) or of the account's other
// devices (for the subscription), skipping tokens the list already holds.
void own_wake_tokens(const PresenceState& state, std::uint32_t current_epoch,
                     std::vector<RdvTokenBytes>& into);
void device_wake_tokens(const PresenceState& state, std::vector<RdvTokenBytes>& into);

// The synchronisation step: recomputes the tokens when needed, then sends Announce, Subscribe,
// Unregister and Register, each only when it differs from what was last sent.
rt::awaitable<std::expected<void, PresenceSyncError>> presence_sync(
    PresenceState* state, rt::Sender<PresenceBytes> outgoing, const proto::Clock* clock);

enum class PresenceSent { Sent, Closed, Encode };
rt::awaitable<PresenceSent> send_client_message(rt::Sender<PresenceBytes> outgoing,
                                                proto::PresenceClientMessage message);

}  // namespace vantrel::net
