#pragma once
// The archive gate: whether the organisation archives this account's mail, whether the engine
// may rely on an archive arrangement (the node card the policy names, its confirmation window
// kept by the oldest waiting item), and the queue of items waiting for their archive copy.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::mail {

// The organisation policy as the engine holds it: the document, the own address text, the
// organisation's id, whether an archive binding was present when the view was built, and whether
// the archive the policy asks for is ready (false until the policy step says so).
struct PolicyView {
  proto::PolicyDocument policy;
  std::string own_address;
  std::array<std::uint8_t, 32> org_id{};
  bool archived = false;
  bool archive_ready = false;
};

// The archive arrangement the account may rely on: the organisation, the node card copied from
// the policy when it was built, the keep days, the confirmation window in seconds, and the
// account's archive proof, presented to the node when it does not take a connection.
struct ArchiveBinding {
  ArchiveSettings settings;
  std::uint64_t confirm_seconds = 86'400;
  std::optional<proto::ArchiveProof> proof;
};

// An item waiting for its archive copy; the gate reads its `queued_at`.
using ArchiveEntry = QueuedArchiveCopy;

struct ArchiveQueue {
  std::mutex mutex;
  std::map<std::uint64_t, ArchiveEntry> entries;  // by position
};

enum class ArchiveRefusal : std::uint8_t { Unbound = 3, Overdue = 4 };

// The confirmation window of a policy's archive section: its hours times 3,600, 24 hours at 0.
std::uint64_t archive_confirm_seconds(const proto::ArchiveSection& archive) noexcept;

// Whether the section archives `address`: enabled, and all accounts or the address on the list,
// byte for byte.
bool archive_covers(const proto::ArchiveSection& archive, std::string_view address) noexcept;

// True when the held policy archives the own address; false without a policy.
rt::awaitable<bool> archive_state_check(DeliveryEngine& engine);

// Nothing when no archiving applies, the binding when it matches the policy's node card and no
// item is past its window; else Unbound (no binding, no node in the policy, a card that differs)
// or Overdue (the oldest queued_at plus the window, saturating, is before now). Only items of
// the bound organisation count: copies made for an earlier organisation stay stored and queued
// but never hold up the current one.
using ArchiveSnapshot = std::expected<std::shared_ptr<const ArchiveBinding>, ArchiveRefusal>;
rt::awaitable<ArchiveSnapshot> archive_state_snapshot(DeliveryEngine& engine);

// Stores the entry under its position (replacing one held there) and starts the copy task
// (`archive_state_reset`).
void archive_queue_put(DeliveryEngine& engine, std::uint64_t position, ArchiveEntry entry);

}  // namespace vantrel::mail
