#pragma once
// Follow-up reminders on messages: set, cleared and listed over the account's synced
// "follow_ups" record, so that every own device shows the same reminders. A reminder ends when
// it is cleared, when its message leaves the mailbox, or when a later message is received in its
// conversation; the listing stores such stale reminders as cleared.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/proto/account/own_state.hpp"

namespace vantrel::api {

// The most reminders the record keeps, live and cleared together.
inline constexpr std::size_t kFollowUpsKept = 1000;
// The latest due time a reminder may have: 366 days after now.
inline constexpr std::uint64_t kFollowUpAheadMaxSecs = 31'622'400;

// Puts `entry` under `key` (replacing what was there, stamped one past the replaced entry's time,
// or past the key's removal in the removed map, which it then leaves, when it is not later
// already), then, while more than 1,000 entries are held, drops one other entry: a cleared one
// first (the longest cleared, then the smallest key; kept in the removed map with its time, at
// most 2,000 there), else the live one due earliest (then the smallest key). The entry just put
// never leaves, and a live reminder leaves only when every other entry is live too.
void follow_ups_insert(proto::FollowUps& record, const std::string& key, proto::FollowUp entry);

// A reminder on the mailbox's message `id` (32 hexadecimal digits, else not_found) due at `due`,
// which must lie after now and at most 366 days ahead (invalid_setting); not_found for a message
// the mailbox lacks. The record's own kinds pass unchanged.
rt::awaitable<KindResult<void>> follow_up_set(SessionHandle session, std::string id,
                                              std::uint64_t due);
// Clears the live reminder on `id`; no reminder (or a cleared one) stores nothing. The message
// need not exist.
rt::awaitable<KindResult<void>> follow_up_clear(SessionHandle session, std::string id);
// The live reminders by due time, then by the message's date. With no live reminder the mailbox
// is not read. Stale reminders are stored as cleared before the list is answered; when that
// fails its kind is the answer.
rt::awaitable<KindResult<std::vector<ipc::FollowUpView>>> follow_ups_list(SessionHandle session);

}  // namespace vantrel::api
