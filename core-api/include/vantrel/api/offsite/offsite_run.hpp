#pragma once
// One offsite pass: guard, plan, queueing in one transaction, at most 200 due messages exported
// one by one with a record written after each, local deletion, the records of vanished messages
// dropped, and the status. What the pass reads of its session (the store, the policy, the
// mailbox, the destination) comes in through `PassSources`; the pass blocks its calling thread
// (the pass thread's, or a command's blocking-pool thread) and awaits uploads on the runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/offsite/offsite_pass.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::offsite {

template <class T>
using PassAnswer = std::expected<T, proto::ErrorKind>;

struct PassSources {
  std::string owner;  // the account's address text
  // Runs the body as one store job; an error kind when it failed or did not run.
  using StoreBody = std::function<StoreResult<void>(Store&)>;
  std::function<PassAnswer<void>(const StoreBody&)> run_store;
  std::function<proto::PolicyDocument()> policy;  // the default document without one
  std::function<std::uint64_t()> now;             // Unix seconds
  std::function<std::uint64_t()> random;
  // Every message of the mailbox with its selection by the plan's rules; a mailbox that cannot
  // be read ends the pass with its kind (an empty list would drop every record as vanished).
  std::function<PassAnswer<std::vector<QueueCandidate>>(const OffsitePlan&)> messages;
  // One due message read for export: none when it is gone from the mailbox, ContentUnavailable
  // when its content cannot be had; `now` and `random` are the pass's to fill.
  using Read = std::optional<std::expected<ExportInput, OffsiteOutcome>>;
  std::function<Read(const proto::Id16&, const OffsitePlan&)> read_message;
  std::function<std::expected<std::shared_ptr<Destination>, DestinationError>(
      const OffsitePlan&, const proto::Digest32&)>
      open_destination;
  // Deletes the local messages the plan's delete-after days allow; the count deleted.
  std::function<PassAnswer<std::uint32_t>(const OffsitePlan&, const CopyMap&,
                                          const proto::Digest32&, std::uint64_t)>
      delete_local;
};

// Runs `load` (Store& -> StoreResult<T>) as one store job through `run_store` and answers its
// value; internal when the job produced nothing.
template <class T, class Load>
PassAnswer<T> store_value(const decltype(PassSources::run_store)& run_store, Load load) {
  std::optional<T> out;
  auto ran = run_store([&](Store& store) -> StoreResult<void> {
    auto r = load(store);
    if (!r) return std::unexpected(std::move(r.error()));
    out.emplace(std::move(*r));
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  if (!out) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*out);
}

enum class PassState : std::uint8_t { Busy, Idle, Done };
struct PassResult {
  PassState state = PassState::Idle;
  PassSummary summary;
};

// The outcome an opening failure is recorded as: "auth" becomes "credentials_missing".
OffsiteOutcome open_outcome_of(DestinationError error) noexcept;

// Busy without waiting when `guard` is held by another pass. Uploads are awaited on `runtime`. A
// failed store job ends the pass with its kind; the records written so far stay and the status
// is not written.
PassAnswer<PassResult> offsite_run_pass(const PassSources& sources, rt::Handle runtime,
                                        std::mutex& guard);

}  // namespace vantrel::api::offsite
