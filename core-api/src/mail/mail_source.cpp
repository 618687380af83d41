/*
 * Answers single questions about the mailbox, such as a message's content, an attachment's bytes
 * or a draft's due time. Most lookups run a callback through `read`, the one step a source must
 * supply, and copy or move the answer out before the read ends. The session's source runs that
 * read as a blocking job of the engine's store; the empty source runs it over its own blank
 * mailbox with no store. `session_mail_source` builds the former, with the other devices known at
 * that moment.
 */
#include "vantrel/api/mail/mail_source.hpp"

#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

namespace {

// Runs `look` over the read, its answer (none when the read fails) handed back.
template <class T, class Look>
std::optional<T> look_up(MailSource& source, Look look) {
  // A read that fails and a look that finds nothing both come back as none, so a caller can't tell
  // them apart here.
  std::optional<T> out;
  if (!source.read([&](MailRead& r) { out = look(r); })) return std::nullopt;
  return out;
}

// The message's index entry; none for a draft or an unknown id.
const proto::MailItem* message_item(const MailRead& r, const proto::Id16& message) {
  // The pointer leads into the mailbox, so it is used only inside the read that found it.
  const proto::MailItem* item = mail::mailbox_find(r.state.mailbox, message);
  if (item == nullptr || item->origin == proto::MailOrigin::Draft) return nullptr;
  return item;
}

// The stored attachment `index` of the message, none when the message or its record is not here
// or the index is past its attachments.
std::optional<MessageAttachment> stored_attachment(const MailRead& r, const proto::Id16& message,
                                                   std::uint64_t index) {
  // The store is checked here, so a caller that gets an attachment back may dereference `r.store`
  // without a check of its own.
  if (r.store == nullptr || message_item(r, message) == nullptr) return std::nullopt;
  auto record = stored_message_record(r.state.mailbox, r.store, message);
  // The stored items and the described attachments are two lists, and a reader indexes both, so
  // the index must lie inside each.
  if (!record || index >= record->attachment_items.items().size() ||
      index >= record->content.attachments.items().size())
    return std::nullopt;
  return MessageAttachment{message, std::move(*record), static_cast<std::uint32_t>(index)};
}

// No awaited device gives none rather than an empty list.
std::optional<std::vector<HoldingDevice>> holders(std::span<const ipc::AwaitedDeviceView> awaited) {
  if (awaited.empty()) return std::nullopt;
  return std::vector<HoldingDevice>(awaited.begin(), awaited.end());
}

}  // namespace

std::expected<void, mail::DeliveryError> MailSource::mailbox(
    const std::function<void(const mail::Mailbox&)>& visit) {
  // The mailbox reference holds for the length of the visit; what is wanted later must be copied
  // out.
  return read([&](MailRead& r) { visit(r.state.mailbox); });
}

std::optional<proto::MessageContent> MailSource::message_content(const proto::Id16& message) {
  return look_up<proto::MessageContent>(*this, [&](MailRead& r) {
    std::optional<proto::MessageContent> out;
    // Drafts stop here, though `stored_message_record` itself does not ask whether an item is one.
    if (message_item(r, message) == nullptr) return out;
    if (auto record = stored_message_record(r.state.mailbox, r.store, message))
      out = std::move(record->content);
    return out;
  });
}

std::optional<crypto::SecretBytes> MailSource::attachment_bytes(const proto::Id16& message,
                                                                std::uint64_t index) {
  return look_up<crypto::SecretBytes>(*this, [&](MailRead& r) {
    std::optional<crypto::SecretBytes> out;
    auto attachment = stored_attachment(r, message, index);
    crypto::SecretBytes content;
    // Content is handed over only when the whole read succeeds; after a failed one `out` stays
    // none.
    if (attachment && read_message_attachment(*r.store, *attachment, content))
      out = std::move(content);
    return out;
  });
}

std::optional<scan::rules::ScanVerdict> MailSource::attachment_verdict(const proto::Id16& message,
                                                                       std::uint64_t index) {
  return look_up<scan::rules::ScanVerdict>(
      *this, [&](MailRead& r) -> std::optional<scan::rules::ScanVerdict> {
        if (r.rules == nullptr) return std::nullopt;
        // Only the cache is asked and nothing is scanned. Whether the extra source is active is
        // part of the key, so a verdict kept under the other setting is not taken for this one.
        auto entry = r.rules->cache_get({message, index, r.rules->extra_source_active()});
        if (!entry) return std::nullopt;
        return std::move(entry->verdict);
      });
}

std::optional<std::vector<RecipientDelivery>> MailSource::delivery_states(
    const proto::Id16& message) {
  return look_up<std::vector<RecipientDelivery>>(
      *this, [&](MailRead& r) { return delivery_views(r.state.outbox, message); });
}

// A source without a policy blocks no types; the session's source overrides this.
AttachmentRules MailSource::attachment_rules() { return {}; }

std::optional<std::uint8_t> MailSource::attachment_reputation(const proto::Id16& message,
                                                              std::uint64_t index) {
  return look_up<std::uint8_t>(*this, [&](MailRead& r) -> std::optional<std::uint8_t> {
    if (r.rules == nullptr) return std::nullopt;
    return scan::rules::attachment_reputation(*r.rules, message, index);
  });
}

std::optional<std::uint64_t> MailSource::draft_due_at(const proto::Id16& draft) {
  return look_up<std::uint64_t>(*this, [&](MailRead& r) -> std::optional<std::uint64_t> {
    if (r.store == nullptr) return std::nullopt;
    // This goes round `message_item`, which would answer none for any draft.
    return stored_draft_due(r.state.mailbox, *r.store, draft);
  });
}

bool MailSource::is_automated_sender(std::string_view) { return false; }

bool SessionMailSource::is_automated_sender(std::string_view user_id) {
  // With no contacts in the engine there are no keys to ask, and the sender counts as not
  // automated.
  if (engine_->contacts == nullptr) return false;
  auto keys = engine_->contacts->keys.read_blocking();
  return known_state_check(*keys, user_id);
}

std::optional<std::vector<HoldingDevice>> MailSource::not_available_on(
    const proto::Id16& message, std::optional<std::uint64_t> index) {
  return look_up<std::vector<HoldingDevice>>(
      *this, [&](MailRead& r) -> std::optional<std::vector<HoldingDevice>> {
        const proto::MailItem* item = message_item(r, message);
        if (item == nullptr || r.store == nullptr) return std::nullopt;
        auto record = stored_message_record(r.state.mailbox, r.store, message);
        // Without an index the question is about the message itself: none when its record is here,
        // else the devices it may come from.
        if (!index) return record ? std::nullopt : holders(r.awaited);
        // With an index the record must be here first. Attachments that were removed are awaited
        // from nobody, so they answer none too.
        if (!record || attachments_not_kept(*item) ||
            *index >= record->attachment_items.items().size() ||
            *index >= record->content.attachments.items().size())
          return std::nullopt;
        const auto& items = record->attachment_items.items();
        auto tracker = mail::start_chunk_tracker(
            *r.store, store::ItemId{items[*index]},
            record->content.attachments.items()[static_cast<std::size_t>(*index)]);
        // A tracker that can't be started counts as content not yet in, so the devices are still
        // named.
        if (tracker && mail::all_chunks_done(*tracker)) return std::nullopt;
        return holders(r.awaited);
      });
}

// The index goes unused because removal is noted on the message and covers its attachments
// together. A failed read answers false.
bool MailSource::attachment_not_kept(const proto::Id16& message, std::uint64_t) {
  return look_up<bool>(*this,
                       [&](MailRead& r) {
                         const proto::MailItem* item = message_item(r, message);
                         return item != nullptr && attachments_not_kept(*item);
                       })
      .value_or(false);
}

AttachmentRules SessionMailSource::attachment_rules() {
  AttachmentRules rules;
  const auto guard = engine_->policy_view.read_blocking();
  const auto& policy = *guard;
  // Without a policy in force the mask stays as a fresh `AttachmentRules` has it.
  if (!policy) return rules;
  for (const auto type : policy->policy.content.blocked_types)
    rules.blocked |= static_cast<std::uint16_t>(1U << (static_cast<std::uint8_t>(type) % 16));
  return rules;
}

EmptyMailSource::EmptyMailSource() { state_.mailbox = mail::new_mailbox({}, {}); }

std::expected<void, mail::DeliveryError> EmptyMailSource::read(const MailReader& reader) {
  // The reader gets the shared state itself and may build indexes into its mailbox, so readers run
  // one at a time.
  std::lock_guard lock(mutex_);
  // The null store makes lookups that need stored content answer none.
  MailRead r{state_, nullptr, 0};
  reader(r);
  return {};
}

std::expected<void, mail::DeliveryError> SessionMailSource::read(const MailReader& reader) {
  auto ctx = mail::engine_job_context(engine_);
  ctx.on_change = {};  // a read changes nothing
  // The body borrows `reader` and this source by reference, which holds because the job is waited
  // for below.
  auto body = [&](mail::MailState& state, store::Store& store,
                  const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
    MailRead r{state, &store, env.now, rules_.get(), awaited_};
    reader(r);
    return true;
  };
  auto result = mail::run_store_job_blocking(ctx, body);
  // Only a failure of the job is reported; the reader returns nothing and must keep its own
  // result.
  if (!result.outcome) return std::unexpected(std::move(result.outcome.error()));
  return {};
}

std::vector<ipc::AwaitedDeviceView> other_devices(const proto::DeviceList& list,
                                                  const proto::DeviceId& own) {
  std::vector<ipc::AwaitedDeviceView> out;
  for (const auto& d : list.devices) {
    // This device is left out, as content missing here can't be awaited from itself.
    if (d.device_id == own) continue;
    out.push_back({id_text(d.device_id), kind_view_text(d.kind), platform_view_text(d.platform)});
  }
  return out;
}

std::shared_ptr<MailSource> session_mail_source(Session& session) {
  const auto& engine = session_engine(session);
  std::vector<ipc::AwaitedDeviceView> awaited;
  {
    // The lock covers just the copying. The source keeps that copy, so a device added later is
    // seen only by a source made afterwards.
    std::lock_guard lock(session.device_list_mutex);
    awaited = other_devices(session.device_list, engine->own_device);
  }
  return std::make_shared<SessionMailSource>(engine, session_scan_rules(session),
                                             std::move(awaited));
}

}  // namespace vantrel::api
