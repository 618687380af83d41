/*
 * Keeps the support team's internal entries on tickets and shares them between the devices of the
 * support account. Each device stores its own list per ticket in one row and publishes that whole
 * list under a key of its own; reading combines the own row with the lists the other devices
 * published. Recording therefore rewrites this device's list only, first in the store and then in
 * the synced record. Gathered entries are turned into the same items as extracted mail, so the
 * ticket views treat both alike.
 */
#include "vantrel/api/support/team_entries.hpp"

#include <utility>

#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/support/support_kinds.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::support {

namespace {

using proto::ErrorKind;

constexpr std::string_view kTeamLogTarget = "vantrel::api::support";

// The ticket id serves as the row id, so there is one row per ticket, holding this device's whole
// list.
store::RowId ticket_row(const proto::TicketId& ticket) { return ticket; }

// Counts characters by skipping UTF-8 continuation bytes: in C3 A9 the first byte counts and the
// second, whose top bits are 10, does not, which gives 1.
std::size_t scalar_values(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

// The device is part of the key, so two devices that write on the same ticket do not overwrite
// each other's list.
std::string team_entries_key(const proto::TicketId& ticket, const proto::DeviceId& device) {
  std::string key(kTeamEntriesPrefix);
  key += proto::id16_to_hex(ticket);
  key += '/';
  key += proto::id16_to_hex(device);
  return key;
}

// Accepts a list as a whole or not at all: one record that does not parse, or whose kind fails the
// check, refuses every entry.
std::expected<std::vector<proto::TeamEntry>, ErrorKind> read_team_entry_list(
    proto::ByteView bytes) {
  auto list = proto::decode_team_entry_list(bytes);
  if (!list) return std::unexpected(ErrorKind::StorageFailed);
  for (const auto& entry : *list) {
    auto part = proto::support_ticket_parse(entry.record.view());
    if (!part || !proto::support_entry_kind_check(*part))
      return std::unexpected(ErrorKind::StorageFailed);
  }
  return std::move(*list);
}

std::expected<std::vector<proto::TeamEntry>, ErrorKind> load_own_team_entries(
    store::Store& store, const proto::TicketId& ticket) {
  auto row = store::store_get_row(store, proto::kTeamEntriesTable, ticket_row(ticket));
  if (!row) return std::unexpected(ErrorKind::StorageFailed);
  // No row means no entry was recorded here yet, which is an empty list and not a failure.
  if (!*row) return std::vector<proto::TeamEntry>{};
  // The payload buffer wipes itself as the row goes.
  return read_team_entry_list(proto::ByteView((*row)->payload.data(), (*row)->payload.size()));
}

// Strict about the own list, lenient about the others: an unreadable own row fails the call,
// because it is this device's data.
std::expected<std::vector<SupportItem>, ErrorKind> gather_team_entries(
    const mail::MailState& state, store::Store& store, const proto::TicketId& ticket,
    std::span<const proto::DeviceId> others, std::string_view support_account) {
  auto own = load_own_team_entries(store, ticket);
  if (!own) return std::unexpected(own.error());
  std::vector<proto::TeamEntry> entries = std::move(*own);
  // Without sync state the result is made of the own entries alone.
  if (state.sync) {
    for (const auto& device : others) {
      const auto value = mail::path_value(*state.sync, team_entries_key(ticket, device));
      if (!value) continue;
      auto theirs = read_team_entry_list(*value);
      if (!theirs) continue;  // another device's list that does not read is left out
      entries.insert(entries.end(), std::make_move_iterator(theirs->begin()),
                     std::make_move_iterator(theirs->end()));
    }
  }
  std::vector<SupportItem> out;
  for (auto& entry : entries) {
    auto part = proto::support_ticket_parse(entry.record.view());
    // The ticket inside the record has to match too; an entry listed under this ticket's key but
    // naming another is dropped.
    if (!part || part->ticket != ticket) continue;
    SupportItem item;
    // Filled as if the support account had sent it. With `outgoing` set, written_by_support takes
    // it for the support side, and it never counts as unread.
    item.from = std::string(support_account);
    item.from_name = entry.author.str();
    item.message_id = entry.id;
    item.at = entry.at;
    item.part = std::move(*part);
    item.text = entry.text.str();
    item.outgoing = true;
    item.read = true;
    out.push_back(std::move(item));
  }
  return out;
}

// Returns copies, so the mutex is released on return and no caller holds it across a co_await.
AccountDevices account_devices(Session& session) {
  AccountDevices out;
  out.own = session_engine(session)->own_device;
  std::lock_guard lock(session.device_list_mutex);
  for (const auto& d : session.device_list.devices)
    if (d.device_id != out.own) out.others.push_back(d.device_id);
  return out;
}

// Checks the entry, appends it to the stored list in an engine job, then publishes the list. An
// error from the last step means the entry is stored here but not published yet.
rt::awaitable<KindResult<void>> record_team_event(SessionHandle session, proto::TicketPart part,
                                                  std::string text) {
  if (!proto::support_entry_kind_check(part)) co_return std::unexpected(ErrorKind::InvalidDraft);
  // This limit counts characters. The bounded copy below sets a second limit, and the text has to
  // meet both.
  if (scalar_values(text) > kTeamTextMax) co_return std::unexpected(ErrorKind::InvalidDraft);
  auto record = proto::support_part_json(part);
  if (!record) co_return std::unexpected(ErrorKind::InvalidDraft);
  proto::TeamEntry entry;
  auto record_text = proto::BoundedString<4096>::copy(*record);
  auto entry_text = proto::BoundedString<80000>::copy(text);
  if (!record_text || !entry_text) co_return std::unexpected(ErrorKind::InvalidDraft);
  entry.record = std::move(*record_text);
  entry.text = std::move(*entry_text);
  auto id = family::random16();
  if (!id) co_return std::unexpected(id.error());
  entry.id = *id;
  entry.at = engine_now_secs(*session);

  const mail::EngineHandle& engine = session_engine(*session);
  const proto::TicketId ticket = part.ticket;
  // Set at the end of a successful job, which is what makes the dereference after the checks
  // valid.
  std::optional<proto::Bytes> published;
  // The result has two layers: the outer error is a failed store write or lookup, the inner one a
  // refusal such as a full list. Both are tested after the wait.
  auto written = co_await mail::engine_job(
      engine,
      [&](mail::MailState&, store::Store& store,
          const mail::StoreJobEnv&) -> std::expected<KindResult<void>, mail::DeliveryError> {
        auto settings = load_support_settings(store);
        if (!settings) return KindResult<void>(std::unexpected(settings.error()));
        entry.author = settings->author;
        auto list = load_own_team_entries(store, ticket);
        if (!list) return KindResult<void>(std::unexpected(list.error()));
        // A full list refuses the new entry; older ones are not pushed out.
        if (list->size() >= proto::kTeamEntriesMax)
          return KindResult<void>(std::unexpected(ErrorKind::ContentTooLarge));
        list->push_back(entry);
        auto encoded = proto::encode_team_entry_list(*list);
        if (!encoded) return KindResult<void>(std::unexpected(encoded.error()));
        const store::RowId row = ticket_row(ticket);
        // Whether the row exists decides the write: an update needs the row alone, while an insert
        // first needs a new item to attach it to.
        auto present = store::store_get_row(store, proto::kTeamEntriesTable, row);
        if (!present)
          return std::unexpected(mail::DeliveryError::storage(std::move(present.error())));
        if (*present) {
          auto updated = store::store_update_row(store, proto::kTeamEntriesTable, row, *encoded);
          if (!updated)
            return std::unexpected(mail::DeliveryError::storage(std::move(updated.error())));
        } else {
          auto item = store::store_create_item_txn(store);
          if (!item) return std::unexpected(mail::DeliveryError::storage(std::move(item.error())));
          auto inserted =
              store::store_insert_row(store, proto::kTeamEntriesTable, row, *item, *encoded);
          if (!inserted)
            return std::unexpected(mail::DeliveryError::storage(std::move(inserted.error())));
        }
        // Moved out only after the write, so the bytes published are exactly those stored.
        published = std::move(*encoded);
        return KindResult<void>{};
      });
  if (!written) co_return std::unexpected(session_error_kind(written.error()));
  if (!*written) co_return std::unexpected(written->error());
  // Stored here first: a list not published now goes out whole with the next event.
  const AccountDevices devices = account_devices(*session);
  auto synced = co_await write_synced_record(*session, team_entries_key(ticket, devices.own),
                                             std::move(*published));
  if (!synced) co_return std::unexpected(synced.error());
  VANTREL_EVENT(rt::log::Level::Info, kTeamLogTarget, "support_team_event");
  co_return KindResult<void>{};
}

}  // namespace vantrel::api::support
