#include "vantrel/api/contacts/contact_extras.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/api/contacts/contact_notes.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/own_state/profile.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/mail/export/vcard.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api {

rt::awaitable<std::vector<ContactSnapshotEntry>> contacts_snapshot(const ContactsService& service,
                                                                   bool pictures) {
  std::vector<ContactSnapshotEntry> out;
  auto state = co_await service.shared()->state.read();
  out.reserve(state->contacts.size());
  for (const auto& [text, record] : state->contacts) {
    ContactSnapshotEntry e;
    e.user_id = text;
    e.display_name = std::string(record.card.display_name.view());
    if (pictures && record.card.avatar) {
      const auto bytes = record.card.avatar->view();
      e.picture.emplace(bytes.begin(), bytes.end());
    }
    out.push_back(std::move(e));
  }
  co_return out;
}

rt::awaitable<KindResult<void>> save_contact_note(std::shared_ptr<Session> session,
                                                  std::string user_id, std::string nickname,
                                                  std::string notes) {
  auto service = session_contacts_service(session);
  if (service == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  const auto contacts = co_await contacts_snapshot(*service);
  if (std::none_of(contacts.begin(), contacts.end(),
                   [&](const ContactSnapshotEntry& c) { return c.user_id == user_id; }))
    co_return std::unexpected(proto::ErrorKind::NotFound);
  auto notes_held = co_await session->contact_notes_lock.lock();
  auto record = co_await load_contact_notes(*session);
  if (!record) co_return std::unexpected(record.error());
  auto set = set_contact_note(*record, user_id, nickname, notes, session_now_secs(*session));
  if (!set) co_return std::unexpected(set.error());
  auto saved = co_await save_and_sync_record(*session, *record);
  if (!saved) co_return std::unexpected(saved.error());
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<std::vector<ipc::ContactExtrasView>>> contact_extras(
    std::shared_ptr<Session> session) {
  auto service = session_contacts_service(session);
  if (service == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  auto record = co_await load_contact_notes(*session);
  if (!record) co_return std::unexpected(record.error());
  auto contacts = co_await contacts_snapshot(*service);
  std::vector<ipc::ContactExtrasView> out;
  out.reserve(contacts.size());
  for (auto& c : contacts) {
    ipc::ContactExtrasView v;
    v.user_id = std::move(c.user_id);
    v.display_name = std::move(c.display_name);
    if (const auto it = record->entries.find(v.user_id); it != record->entries.end()) {
      v.nickname = it->second.nickname;
      v.notes = it->second.notes;
    }
    if (c.picture) v.avatar = own_state::avatar_data_url_screened(*c.picture);
    out.push_back(std::move(v));
  }
  co_return out;
}

rt::awaitable<KindResult<void>> remove_contact_and_note(std::shared_ptr<Session> session,
                                                        std::string user_id) {
  auto service = session_contacts_service(session);
  if (service == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  if (auto removed = service->contact_remove(user_id); !removed)
    co_return std::unexpected(removed.error());
  auto notes_held = co_await session->contact_notes_lock.lock();
  auto record = co_await load_contact_notes(*session);
  if (!record) co_return std::unexpected(record.error());
  if (record->entries.contains(user_id)) {
    auto emptied = set_contact_note(*record, user_id, "", "", session_now_secs(*session));
    if (!emptied) co_return std::unexpected(emptied.error());
    auto saved = co_await save_and_sync_record(*session, *record);
    if (!saved) co_return std::unexpected(saved.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::api::contacts", "contact_removed");
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<std::string>> contacts_vcard_text(std::shared_ptr<Session> session) {
  auto service = session_contacts_service(session);
  if (service == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  auto record = co_await load_contact_notes(*session);
  if (!record) co_return std::unexpected(record.error());
  auto contacts = co_await contacts_snapshot(*service);
  std::vector<mail::VCardEntry> cards;
  cards.reserve(contacts.size());
  for (auto& c : contacts) {
    mail::VCardEntry card;
    card.name = c.display_name.empty() ? c.user_id : c.display_name;
    if (const auto it = record->entries.find(c.user_id); it != record->entries.end()) {
      card.nickname = it->second.nickname;
      card.note = it->second.notes;
    }
    card.id = c.user_id;
    if (c.picture) {
      if (auto image = scan::images::reencode_image(*c.picture))
        card.photo = std::move(image->bytes);
    }
    cards.push_back(std::move(card));
  }
  co_return mail::write_vcards(cards);
}

rt::awaitable<KindResult<ipc::VcardImportResult>> import_vcard_text(
    std::shared_ptr<Session> session, std::string text) {
  if (text.size() > kVcardFileMax) co_return std::unexpected(proto::ErrorKind::InvalidImport);
  auto service = session_contacts_service(session);
  if (service == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  const auto contacts = co_await contacts_snapshot(*service);
  auto notes_held = co_await session->contact_notes_lock.lock();
  auto record = co_await load_contact_notes(*session);
  if (!record) co_return std::unexpected(record.error());
  auto cards = mail::parse_vcards(text);
  if (!cards) co_return std::unexpected(proto::ErrorKind::InvalidImport);
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  ipc::VcardImportResult result;
  result.cards = static_cast<std::uint32_t>(std::min<std::size_t>(cards->size(), kMax));
  const std::uint64_t now = session_now_secs(*session);
  for (const auto& card : *cards) {
    const bool known = card.id && std::any_of(contacts.begin(), contacts.end(),
                                              [&](const auto& c) { return c.user_id == *card.id; });
    if (!known) {
      if (result.not_contacts < kMax) ++result.not_contacts;
      continue;
    }
    proto::ContactNote current;
    if (const auto it = record->entries.find(*card.id); it != record->entries.end())
      current = it->second;
    const std::string nickname =
        card.nickname.empty() ? current.nickname : proto::clean_text(card.nickname, 64);
    const std::string notes =
        card.note.empty() ? current.notes : proto::take_chars(card.note, 4000);
    if (nickname == current.nickname && notes == current.notes) continue;
    auto set = set_contact_note(*record, *card.id, nickname, notes, now);
    if (!set) co_return std::unexpected(set.error());
    if (result.updated < kMax) ++result.updated;
  }
  if (result.updated > 0) {
    auto saved = co_await save_and_sync_record(*session, *record);
    if (!saved) co_return std::unexpected(saved.error());
  }
  co_return result;
}

}  // namespace vantrel::api
