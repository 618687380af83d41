#pragma once
// What the running session does with each message the delivery engine stores as received, before
// the interface is told: support mail goes to Support, a reported sender's mail that scores as
// spam to Spam (quietly), and everything else meets the user's filter rules and automatic reply.
// The outcome's `flag` is 1 for an arrival that must not notify.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/api/session/mail_filters.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

inline constexpr std::string_view kArrivalsLogTarget = "vantrel::api::session::arrivals";

// The facts of one stored message that the arrival steps read: the sender in display form and
// name, subject, body text (the HTML's text when there is no plain text), the recipients (to,
// then cc), whether it has attachments, whether it was sent by a program. The same fields as the
// filters' message, which it is.
using ArrivalView = FilterMessage;

// Whether the address is known to the engine in the known state, which is what makes mail from
// it automated: the text reads as a user address whose contact entry in the engine's key book
// (the same address text) lists a device of kind 5 (Gateway) or a later kind; false for a text
// that does not read and for an address the book does not hold. The caller holds the book's read
// lock.
bool known_state_check(const mail::ContactKeyBook& book, std::string_view text);
// The texts of `texts` that pass `known_state_check`, in their order.
std::vector<std::string_view> known_state_select(const mail::ContactKeyBook& book,
                                                 std::span<const std::string_view> texts);

// The view of the item: its content from the store, else fetched from the own device that has
// it; none when the item is gone, its content cannot be had or read. `automated` is
// `known_state_check` of the sender over the session's key book, read-locked for the look-up.
rt::awaitable<std::optional<ArrivalView>> load_arrival_view(SessionHandle session,
                                                            proto::Id16 item);

// Support mail: from the support account (or to the support account itself, from anyone) and
// carrying a support block that reads.
bool is_support_mail(const proto::UserAddress& support, const proto::UserAddress& own,
                     const ArrivalView& view);

// The outcome's actions on the one message, in order: its labels, star, mark read, the move,
// trash. Labels are named (a label's name, else its "label:" key), so is the folder (a system
// folder's or user folder's key, else a user folder's name). One store job; an action that
// cannot be applied is skipped and logged; then the engine applies the change.
rt::awaitable<KindResult<void>> filter_actions_job(SessionHandle session, proto::Id16 item,
                                                   FilterOutcome outcome);

// The account's filters record: the stored row (the default record when there is none), and
// its save: the row in one store job, then the same bytes as the synced record "filters" for the
// own devices. A failed sync write is logged ("filters_sync_failed" with its code) and the save
// stands; a failed store job is answered. The save holds the session's filters lock.
rt::awaitable<KindResult<proto::MailFilters>> load_filters(SessionHandle session);
// The same record shared, not copied: the session's cached record, read from the row only when
// no writer has left one since the last failure (see `Session::filters_cached`).
using SharedFilters = std::shared_ptr<const proto::MailFilters>;
rt::awaitable<KindResult<SharedFilters>> current_filters(SessionHandle session);
rt::awaitable<KindResult<void>> save_filters(SessionHandle session, proto::MailFilters record);

// One load-change-save of the filters record under the session's filters lock, which every
// writer holds (the interface's save, the automatic reply's answered senders, the adoption of
// a record from an own device), so no writer undoes another's change. A refused change stores
// nothing and answers its kind; otherwise the saved record is answered.
using FiltersChange = std::function<KindResult<void>(proto::MailFilters&)>;
rt::awaitable<KindResult<proto::MailFilters>> change_filters(SessionHandle session,
                                                             FiltersChange change);
// The interface's save: `next`'s rules and automatic reply replace the stored ones as
// `records::replace_filters` says (checked; new rules numbered; the answered senders emptied
// when the reply is switched on).
rt::awaitable<KindResult<proto::MailFilters>> update_filters(SessionHandle session,
                                                             proto::MailFilters next);

// The filter screen's save: the form checked (invalid_settings), its labels and folders
// checked against the mailbox (a label or folder that is not there: not_found; drafts and
// outbox: invalid_setting), the automatic reply's HTML sanitised as a draft's, all before the
// one `update_filters`, so a refusal at any step stores nothing. Logs "mail_filters_saved".
rt::awaitable<KindResult<proto::MailFilters>> set_filters(SessionHandle session,
                                                          proto::MailFilters form);

// How `run_filters` reads the Inbox: the stored rows of up to `batch_messages` messages in one
// store job, fewer once the rows read hold `batch_bytes` of sealed records, so memory stays
// bounded whatever the Inbox holds (each batch's hand-overs to the blocking pool cost about the
// same however many messages it holds, hence the large count). `after_batch`, when set, is awaited
// after each batch's actions with the number of messages read so far (a test's hook between
// batches).
struct FilterRunOptions {
  std::size_t batch_messages = 4096;
  std::size_t batch_bytes = std::size_t{8} << 20;
  std::function<rt::awaitable<void>(std::size_t read)> after_batch;
};

// The enabled rules once over the received mail of the Inbox (in id order, taken once), each
// message's content fetched from the own device holding it when it is not here (one that cannot
// be had, or that is gone from the mailbox by the time its batch is read, is passed over), a
// matching message's actions applied as on arrival ("filter_matched" with its rules), message
// after message in id order. Answers how many messages matched (saturating); with no enabled
// rule 0 at once. A failed actions job, or a batch's store job that cannot run, ends the run
// with its kind; the messages before it keep their changes.
rt::awaitable<KindResult<std::uint32_t>> run_filters(SessionHandle session,
                                                     FilterRunOptions options = {});

// The steps in order (support, spam, filters and the automatic reply); the first that files the
// message ends them.
// Never fails: each failure is logged and processing goes on or ends.
rt::awaitable<ArrivalOutcome> handle_arrival(SessionHandle session, proto::Id16 item);

// Installs `handle_arrival` as the arrival handling of the sessions' arrival tasks, unless a
// handler is installed already; each session's bring-up calls it before its tasks start.
void install_arrival_processing();

}  // namespace vantrel::api
