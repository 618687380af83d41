/*
 * Serves message views, attachment bytes and scan results from the local mailbox first, and asks
 * the other devices through the delivery engine when the mailbox knows the item but lacks its
 * data. Local reads run as callbacks handed to the mail source and leave their findings in
 * captured optionals. A fetch without a result leaves a note: failed device ids per message and
 * attachment index, or an entry in the pending set, each under its own mutex. Later queries read
 * these notes without fetching again. A scan builds on both reads: the view supplies the
 * attachment's name, the byte read its content.
 */
#include "vantrel/api/mail/session_reader.hpp"

#include <variant>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/store/content_records.hpp"

namespace vantrel::api {

namespace {

bool fetched_from_devices(proto::MailOrigin origin) noexcept {
  return origin == proto::MailOrigin::Received || origin == proto::MailOrigin::Sent;
}

}  // namespace

SessionMailReader::SessionMailReader(std::shared_ptr<MailSource> source, mail::EngineHandle engine,
                                     rt::Handle runtime,
                                     std::shared_ptr<scan::rules::RuleState> rules,
                                     ReaderTables tables)
    : source_(std::move(source)),
      engine_(std::move(engine)),
      runtime_(std::move(runtime)),
      rules_(std::move(rules)),
      tables_(std::move(tables)) {}

std::optional<ipc::ConversationMessageView> SessionMailReader::message_view(
    const proto::Id16& message) {
  std::optional<proto::MailOrigin> origin;
  std::optional<ipc::ConversationMessageView> view;
  const auto build = [&](const std::optional<proto::MessageRecord>& fetched) {
    // The record is copied into the callback, while origin and view are captured by reference so
    // that the results outlive the read. With no fetched record the callback looks in the local
    // store.
    return [&, fetched](MailRead& r) {
      const proto::MailItem* item = mail::mailbox_find(r.state.mailbox, message);
      if (item == nullptr || item->origin == proto::MailOrigin::Draft) return;
      origin = item->origin;
      auto record = fetched ? fetched : stored_message_record(r.state.mailbox, r.store, message);
      if (record) view = message_record_view(r.store, r.rules, r.awaited, *item, record);
    };
  };
  // An origin without a view means that the item exists but no view came from the local store, the
  // one case worth a fetch. A missing item or a draft leaves origin empty and ends here.
  if (!source_->read(build(std::nullopt)) || view || !origin) return view;
  if (!engine_ || !fetched_from_devices(*origin)) return std::nullopt;
  // Not here: asked of the other devices with no lock held; a fetched record is stored by the
  // fetch, and the view is built from it as the mailbox holds the message now.
  auto fetched = mail::fetch_blocking(runtime_, engine_, message);
  if (!fetched) return std::nullopt;
  if (auto* unavailable = std::get_if<mail::fetch_result::Unavailable>(&*fetched)) {
    // The empty index marks an entry for the message itself, apart from the entries of its
    // attachments.
    remember_asked({message, std::nullopt}, std::move(unavailable->failed));
    return std::nullopt;
  }
  auto& stored = std::get<mail::fetch_result::Stored>(*fetched);
  // The item is looked up a second time because it may have been removed during the fetch; view
  // then stays empty.
  if (!source_->read(build(std::move(stored.record)))) return std::nullopt;
  return view;
}

std::optional<crypto::SecretBytes> SessionMailReader::attachment_bytes(const proto::Id16& message,
                                                                       std::uint32_t index) {
  std::optional<proto::MailOrigin> origin;
  std::optional<crypto::SecretBytes> bytes;
  bool settled = false;  // the record is here and has no such attachment
  auto read = source_->read([&](MailRead& r) {
    const proto::MailItem* item = mail::mailbox_find(r.state.mailbox, message);
    if (item == nullptr || item->origin == proto::MailOrigin::Draft) return;
    origin = item->origin;
    auto record = stored_message_record(r.state.mailbox, r.store, message);
    if (!record) return;
    // With two attachments, index 2 sets settled and no device is asked, since the record itself
    // already gives the answer.
    if (index >= record->content.attachments.size()) {
      settled = true;
      return;
    }
    const MessageAttachment attachment{message, std::move(*record), index};
    crypto::SecretBytes content;
    // A failed read leaves both bytes and settled unset, so the content is sought from the other
    // devices even though the record is here.
    if (read_message_attachment(*r.store, attachment, content)) bytes = std::move(content);
  });
  if (!read || bytes || settled || !origin) return bytes;
  if (!engine_ || !fetched_from_devices(*origin)) return std::nullopt;
  auto fetched = mail::fetch_attachment_blocking(runtime_, engine_, message, index);
  if (!fetched) return std::nullopt;
  if (auto* content = std::get_if<mail::fetch_result::Content>(&*fetched))
    return std::move(content->bytes);
  if (auto* unavailable = std::get_if<mail::fetch_result::Unavailable>(&*fetched)) {
    remember_asked({message, index}, std::move(unavailable->failed));
  } else if (std::holds_alternative<mail::fetch_result::NotYetSealed>(*fetched)) {
    // Recorded apart from the failed device ids, so a caller given no bytes can tell through
    // fetch_pending that the attachment was not yet sealed.
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(message, index);
  }
  return std::nullopt;
}

std::optional<ipc::ScanFacts> SessionMailReader::attachment_scan(const proto::Id16& message,
                                                                 std::uint32_t index) {
  if (!rules_) return std::nullopt;
  auto view = message_view(message);
  if (!view || index >= view->attachments.size()) return std::nullopt;
  const std::string name = view->attachments[index].name;
  // A kept result is returned before any bytes are read, which can save a fetch from another
  // device.
  if (auto kept = stored_scan_facts(rules_.get(), message, index, name)) return kept;
  auto bytes = attachment_bytes(message, index);
  if (!bytes) return std::nullopt;
  // The scan keeps its verdict; the plaintext is wiped as `bytes` goes.
  return attachment_scan_word(rules_.get(), message, index, *bytes, name);
}

std::uint32_t SessionMailReader::blocked_class_mask() {
  return source_->attachment_rules().blocked;
}

std::optional<std::vector<ReaderPartRecord>> SessionMailReader::cached_part_records(
    const proto::Id16& message, std::optional<std::uint32_t> index) const {
  // The ids are copied under the lock and the records are built after its release. No entry for
  // the key gives nullopt, whereas an entry with no ids gives an empty list.
  std::vector<proto::Id16> ids;
  {
    std::lock_guard lock(content_mutex_);
    auto it = asked_.find({message, index});
    if (it == asked_.end()) return std::nullopt;
    ids = it->second;
  }
  std::vector<ReaderPartRecord> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    ReaderPartRecord record{id, {}, {}};
    if (auto named = tables_.ids.find(id); named != tables_.ids.end()) {
      record.first = named->second.first;
      record.second = named->second.second;
    }
    out.push_back(std::move(record));
  }
  return out;
}

bool SessionMailReader::reader_text_listed(std::string_view text) const {
  return tables_.texts.contains(text);
}

std::optional<std::uint64_t> SessionMailReader::reader_id_value(const proto::Id16& id) const {
  auto it = tables_.values.find(id);
  if (it == tables_.values.end()) return std::nullopt;
  return it->second;
}

bool SessionMailReader::fetch_pending(const proto::Id16& message, std::uint32_t index) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains({message, index});
}

void SessionMailReader::remember_asked(ReaderContentKey key, std::vector<proto::Id16> devices) {
  // A newer answer for the same key replaces the older list rather than adding to it.
  std::lock_guard lock(content_mutex_);
  asked_.insert_or_assign(key, std::move(devices));
}

std::shared_ptr<SessionMailReader> session_mail_reader(Session& session) {
  ReaderTables tables;
  const auto& engine = session_engine(session);
  {
    // The lock covers just the copying of the list. The reader keeps this snapshot, so devices
    // added later are not in its ids table.
    std::lock_guard lock(session.device_list_mutex);
    for (const auto& d : session.device_list.devices) {
      if (d.device_id == engine->own_device) continue;
      tables.ids.emplace(d.device_id,
                         std::pair(kind_view_text(d.kind), platform_view_text(d.platform)));
    }
  }
  return std::make_shared<SessionMailReader>(session_mail_source(session), engine, session.runtime,
                                             session_scan_rules(session), std::move(tables));
}

}  // namespace vantrel::api
