#pragma once
// What the contact book asks of the session: the contacts operations over the session's
// contacts state, and the background runs they start.
//
// A persistence run (`contacts_persist_task`) brings the engine's peer tables and the presence
// watch list in step with the book and saves the book. Runs are numbered by the state's run
// counter; the work lock holds the number of the last finished run, so a run whose number is not
// above it (a newer run got there first) does nothing. The runs' handles are kept by the state
// (finished ones are dropped at the next spawn) so that the session's stop can finish them
// before the store closes (`finish_contact_runs`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/contacts/request_queue.hpp"
#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

inline constexpr std::string_view kContactsTarget = "vantrel::api::session::contacts";

class ContactsOps {
 public:
  explicit ContactsOps(std::shared_ptr<ContactsState> state) : state_(std::move(state)) {}

  // Slot 1: takes the next run number and spawns its persistence run; never waits and never
  // takes the book's locks (it is called under them). Answers the run number.
  std::uint64_t save_hook(const mail::ContactsState& book) const;
  // Slots 2, 3 and 5: the target's form tells them apart.
  KindResult<void> submit_network_request(ContactRequestTarget target, proto::Bytes text) const {
    return api::submit_network_request(state_, std::move(target), std::move(text));
  }
  // Slot 4.
  KindResult<void> no_operation() const { return {}; }
  // Slot 6: the introduction's task is started; answers at once.
  KindResult<void> queue_introduction(proto::UserAddress address,
                                      proto::IntroducedCardBody record) const {
    api::queue_introduction(state_, std::move(address), std::move(record));
    return {};
  }
  // Slot 7.
  std::optional<std::uint8_t> request_state_of(const std::string& address) const;

  const std::shared_ptr<ContactsState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<ContactsState> state_;
};

// The session's contacts operations.
ContactsOps contacts_ops_of(const Session& session);

// The persistence run `run`: the work lock; nothing when the lock's value is not below `run`;
// else the peer tables rebuilt from the book and then the presence watch list, in a task of their
// own beside the book's save with the keep set (the key book's devices and the own devices);
// once both have ended, each still open recipient's reach
// settled against the devices the peer tables record for it, the change signal, the presence
// status update and the status publisher's wake-up, then the archive notices due to the book's
// contacts (`archive_sync_job`). A failed save logs "contacts_not_saved" and skips the
// recipients. The lock's value becomes `run` either way.
rt::awaitable<void> contacts_persist_task(std::shared_ptr<ContactsState> state, std::uint64_t run);

// The engine's peer tables and the presence watch list brought in step with the book, under the
// work lock (so after a run in progress, and never beside one), with nothing saved: for a caller
// that saved the key book itself.
rt::awaitable<void> refresh_contact_tables(std::shared_ptr<ContactsState> state);

// The handles of the runs started so far, taken out of the state.
std::vector<rt::TaskHandle<void>> take_contact_runs(ContactsState& state);
// Blocks until every run started so far has ended, for tools and tests that read what a run
// did; never called on a runtime thread.
void wait_contact_runs_blocking(ContactsState& state);

// For the session's stop, before the store closes: takes the work lock (the run holding it ends
// first), saves the book once more when a save hook ran after the last finished run, and aborts
// the runs still waiting.
rt::awaitable<void> finish_contact_runs(ContactsState& state);

}  // namespace vantrel::api
