#pragma once
// The support team's own steps on a ticket (assign, note, merge, tags): never mail, one list per
// ticket and device in "app_support" under the ticket id, published to the account's other
// devices under "support/<ticket>/<device>" (lower-case hexadecimal). A device writes only its
// own list; the others' arrive by sync and are only read. A list reads only when every entry's
// record is a team step.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/api/support/support_store.hpp"
#include "vantrel/api/support/ticket_views.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/support/team_entries.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::support {

inline constexpr std::size_t kTeamTextMax = 20'000;  // scalar values
inline constexpr std::string_view kTeamEntriesPrefix = "support/";

// "support/" + the ticket's hex + "/" + the device's hex.
std::string team_entries_key(const proto::TicketId& ticket, const proto::DeviceId& device);

// The list in `bytes` with its record check: storage_failed when it does not decode or an entry
// is no team step.
std::expected<std::vector<proto::TeamEntry>, proto::ErrorKind> read_team_entry_list(
    proto::ByteView bytes);

// This device's list of the ticket (empty without a row); storage_failed when it does not read.
// Inside a store job.
std::expected<std::vector<proto::TeamEntry>, proto::ErrorKind> load_own_team_entries(
    store::Store& store, const proto::TicketId& ticket);

// The entries of the ticket as support items from the support account `support_account`: this
// device's list, then each other device's synced list in `others`' order (one that does not read
// is skipped); entries whose record names another ticket left out. storage_failed when this
// device's list does not read. Inside a store job.
std::expected<std::vector<SupportItem>, proto::ErrorKind> gather_team_entries(
    const mail::MailState& state, store::Store& store, const proto::TicketId& ticket,
    std::span<const proto::DeviceId> others, std::string_view support_account);

// Appends one team step with its text to this device's list of the part's ticket, stores the
// list and publishes it: invalid_draft for a customer step, a text over 20,000 characters or a
// part its checks refuse; content_too_large past 200 entries or 524,288 encoded bytes;
// crypto_failed; storage_failed for an own list that does not read (left as it is). The entry
// carries the support settings' author name. Logs "support_team_event". One event at a time per
// device: the list is read, appended and written in separate steps.
rt::awaitable<KindResult<void>> record_team_event(SessionHandle session, proto::TicketPart part,
                                                  std::string text);

// This device's id and the account's other devices, in device-list order.
struct AccountDevices {
  proto::DeviceId own{};
  std::vector<proto::DeviceId> others;
};
AccountDevices account_devices(Session& session);

}  // namespace vantrel::api::support
