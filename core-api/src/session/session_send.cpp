#include "vantrel/api/session/session_send.hpp"

#include <optional>
#include <shared_mutex>
#include <utility>

#include "session/static_slot.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/keys/contact_keys_check.hpp"
#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/display_names.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/recipient_check.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

detail::StaticSlot<SendStepHook>& send_hook() {
  static detail::StaticSlot<SendStepHook> slot;
  return slot;
}

void run_send_hook(std::string_view step, const DraftId& id) {
  if (const SendStepHook hook = send_hook().get()) hook(step, id);
}

template <std::size_t N>
std::expected<proto::BoundedString<N>, ErrorKind> bounded(std::string_view text, ErrorKind kind) {
  auto b = proto::BoundedString<N>::copy(text);
  if (!b) return std::unexpected(kind);
  return std::move(*b);
}

std::expected<proto::MailParty, ErrorKind> party_of(const records::NamedRecipient& r) {
  proto::MailParty p;
  auto id = bounded<47>(r.address, ErrorKind::InvalidUserId);
  if (!id) return std::unexpected(id.error());
  auto name = bounded<64>(r.name, ErrorKind::InvalidDraft);
  if (!name) return std::unexpected(name.error());
  p.user_id = std::move(*id);
  p.display_name = std::move(*name);
  return p;
}

std::expected<proto::MailPartyList, ErrorKind> parties_of(
    const std::vector<records::NamedRecipient>& list) {
  std::vector<proto::MailParty> parties;
  for (const auto& r : list) {
    auto p = party_of(r);
    if (!p) return std::unexpected(p.error());
    parties.push_back(std::move(*p));
  }
  auto out = proto::MailPartyList::from(std::move(parties));
  if (!out) return std::unexpected(ErrorKind::TooManyRecipients);
  return std::move(*out);
}

// The checked outgoing draft in the engine's message form.
std::expected<crypto::OutgoingMessage, ErrorKind> message_of(
    const records::OutgoingDraft& d, std::vector<proto::AttachmentRef> attachments) {
  crypto::OutgoingMessage m;
  auto from = party_of(d.sender);
  if (!from) return std::unexpected(from.error());
  m.content.from = std::move(*from);
  auto to = parties_of(d.to);
  if (!to) return std::unexpected(to.error());
  m.content.to = std::move(*to);
  auto cc = parties_of(d.cc);
  if (!cc) return std::unexpected(cc.error());
  m.content.cc = std::move(*cc);
  for (const auto& r : d.bcc) {
    auto p = party_of(r);
    if (!p) return std::unexpected(p.error());
    m.bcc.push_back(std::move(*p));
  }
  auto subject = bounded<proto::kMailSubjectMaxLen>(d.subject, ErrorKind::InvalidDraft);
  if (!subject) return std::unexpected(subject.error());
  m.content.subject = std::move(*subject);
  auto html = proto::MailBody::copy(d.html);
  auto text = proto::MailBody::copy(d.text);
  if (!html || !text) return std::unexpected(ErrorKind::ContentTooLarge);
  m.content.html_body = std::move(*html);
  m.content.text_body = std::move(*text);
  m.content.time = d.stamp;
  m.content.in_reply_to = d.in_reply_to;
  auto refs = proto::MailIdList::from(d.references);
  if (!refs) return std::unexpected(ErrorKind::InvalidDraft);
  m.content.references = std::move(*refs);
  m.content.options.hide_if_forwarded = d.hide_if_forwarded;
  m.content.options.read_receipt = d.read_receipt;
  m.content.options.disappear_after_secs = d.disappear_after;
  auto list = proto::AttachmentRefList::from(std::move(attachments));
  if (!list) return std::unexpected(ErrorKind::AttachmentTooLarge);
  m.content.attachments = std::move(*list);
  return m;
}

// What the draft's forward record names of the forwarded message (its sender, date and id), as
// the message's origin; none without a record or a reference in it, and none for texts past the
// party's bounds (a record this program writes is taken from a party, so it always fits).
std::optional<proto::ArchivedReplyRef> origin_of(
    const std::optional<proto::ForwardRecord>& record) {
  if (!record || !record->forward) return std::nullopt;
  const proto::ForwardRef& f = *record->forward;
  proto::ArchivedReplyRef origin;
  auto id = decltype(origin.sender.user_id)::copy(f.text1);
  auto name = decltype(origin.sender.display_name)::copy(f.text2);
  if (!id || !name) return std::nullopt;
  origin.sender.user_id = std::move(*id);
  origin.sender.display_name = std::move(*name);
  if (f.opt_text) {
    auto email = decltype(origin.sender.org_address)::value_type::copy(*f.opt_text);
    if (!email) return std::nullopt;
    origin.sender.org_address = std::move(*email);
  }
  origin.at = f.value;
  origin.message_id = f.ref_id;
  return origin;
}

// Deletes the items a failed send stored its attachments in; a failure here is only logged.
rt::awaitable<void> drop_attachment_items(const mail::EngineHandle& engine,
                                          std::vector<store::ItemId> items) {
  if (items.empty()) co_return;
  auto body = [items = std::move(items)](mail::MailState&, store::Store& store,
                                         const mail::StoreJobEnv&) -> JobResult<void> {
    if (auto d = store::delete_items(store, items); !d) {
      return std::unexpected(mail::DeliveryError::storage(std::move(d.error())));
    }
    return {};
  };
  auto dropped = co_await mail::engine_job(engine, std::move(body));
  if (!dropped) {
    VANTREL_EVENT(rt::log::Level::Warn, kSendLogTarget, "attachment_cleanup_failed",
                  rt::log::code(session_error_kind(dropped.error())));
  }
}

std::vector<std::string> recipient_texts(const proto::AppDraft& d) {
  std::vector<std::string> texts;
  texts.reserve(d.to.size() + d.cc.size() + d.bcc.size());
  texts.insert(texts.end(), d.to.begin(), d.to.end());
  texts.insert(texts.end(), d.cc.begin(), d.cc.end());
  texts.insert(texts.end(), d.bcc.begin(), d.bcc.end());
  return texts;
}

// The sender's organisation address: the first that the own-address table holds for the own
// address with nothing pending, none when there is none or it passes the field's bound. A table
// that no longer decodes names none; the message goes out from the own address alone.
std::optional<proto::BoundedString<254>> sender_org_address(Session& session,
                                                            std::string_view own_text) {
  std::shared_lock lock(session_own_addresses(session));
  auto pins = own_state::decode_own_addresses(session.own_addresses);
  if (!pins) return std::nullopt;
  const std::vector<std::string> addresses = mail::addresses_of_user(*pins, own_text);
  if (addresses.empty()) return std::nullopt;
  auto bounded = proto::BoundedString<254>::from(addresses.front());
  if (!bounded) return std::nullopt;
  return std::move(*bounded);
}

}  // namespace

void set_send_step_hook(SendStepHook hook) { send_hook().set(std::move(hook)); }

rt::awaitable<KindResult<proto::Id16>> send_one_draft(Session& session, const DraftId& id,
                                                      const LoadedDraft& draft) {
  using Result = KindResult<proto::Id16>;
  const mail::EngineHandle& engine = session_engine(session);
  // 1. The references of the message answered.
  std::optional<std::vector<proto::Id16>> inherited;
  if (draft.draft.in_reply_to) {
    auto refs = co_await mail::engine_job(engine, reply_references_job(*draft.draft.in_reply_to));
    if (!refs) co_return Result(std::unexpected(session_error_kind(refs.error())));
    inherited = std::move(*refs);
  }
  // 2. Sender and names.
  const std::string own_text = proto::fmt_user_address(session.own_address);
  records::NameList names = co_await session_names(session);
  auto sender = records::named_recipient(own_text, names);
  if (!sender) co_return Result(std::unexpected(sender.error()));
  // 3. The message, checked.
  auto outgoing =
      records::draft_to_outgoing(draft.draft, *sender, names, inherited, session_now_secs(session));
  if (!outgoing) co_return Result(std::unexpected(outgoing.error()));
  // 4. The forward record must read; what it names goes out as the message's origin.
  std::optional<proto::ArchivedReplyRef> origin;
  {
    auto forward = co_await records::load_forward_job(mail::engine_job_context(engine), id);
    if (!forward.outcome)
      co_return Result(std::unexpected(session_error_kind(forward.outcome.error())));
    origin = origin_of(*forward.outcome);
  }
  // 6. Attachments, each under its own item, against the message's one budget.
  std::vector<store::ItemId> items;
  std::vector<proto::AttachmentRef> descriptors;
  crypto::AttachmentBudget budget;
  for (const records::LoadedAttachment& a : draft.attachments) {
    auto stored = co_await mail::engine_job(
        engine, store_attachment_job(a.content, a.attachment.name, a.attachment.mime, budget));
    std::optional<ErrorKind> failed;
    if (!stored) {
      failed = session_error_kind(stored.error());
    } else if (!*stored) {
      failed = stored->error();
    }
    if (failed) {
      co_await drop_attachment_items(engine, std::move(items));
      co_return Result(std::unexpected(*failed));
    }
    items.push_back((*stored)->item);
    descriptors.push_back(std::move((*stored)->descriptor));
    budget = (*stored)->budget;
  }
  auto message = message_of(*outgoing, std::move(descriptors));
  if (!message) {
    co_await drop_attachment_items(engine, std::move(items));
    co_return Result(std::unexpected(message.error()));
  }
  message->content.from.org_address = sender_org_address(session, own_text);
  message->content.origin = std::move(origin);
  // 8. The send entry; the queueing transaction deletes the draft's item.
  std::vector<proto::Id16> item_ids;
  for (const auto& i : items) item_ids.push_back(i.bytes);
  run_send_hook("before_queue", id);
  auto queued = co_await mail::enqueue_outgoing_message(
      engine, std::move(*message), std::move(item_ids), std::nullopt, own_text, id);
  if (!queued) {
    co_await drop_attachment_items(engine, std::move(items));
    co_return Result(std::unexpected(session_error_kind(queued.error())));
  }
  run_send_hook("queued", id);
  co_return Result(*queued);
}

rt::awaitable<KindResult<std::vector<proto::Id16>>> session_send(const SessionHandle& session) {
  using Result = KindResult<std::vector<proto::Id16>>;
  if (auto locked = send_policy_check(*session)) {
    co_return Result(std::unexpected(ErrorKind::PolicyLocked));
  }
  const std::uint64_t now = session_now_secs(*session);
  std::size_t due = 0;
  {
    auto guard = co_await session->loaded_state.lock();
    due = due_draft_count(*guard, now);
  }
  if (due == 0) co_return Result(std::vector<proto::Id16>{});
  // The contacts' keys are brought in step first (at its own spacings), so that a key change
  // found now stops the drafts to that contact below.
  co_await maybe_check_contact_keys(*session);
  const mail::EngineHandle& engine = session_engine(*session);
  auto guard = co_await session->loaded_state.lock();
  auto copies = due_drafts(*guard, now);
  std::vector<proto::Id16> sent;
  for (auto& [id, draft] : copies) {
    std::optional<ErrorKind> failed =
        co_await check_recipients(*session->contact_records, recipient_texts(draft.draft));
    if (!failed) {
      auto queued = co_await send_one_draft(*session, id, draft);
      // A contact just added is in the book before the engine's peer tables, which follow the
      // book from its background save: the recipients passed the book's check, so a refusal of
      // a recipient as no contact means the tables lag. They are brought in step and the draft
      // is tried once more, rather than left unsent.
      if (!queued && queued.error() == ErrorKind::NotAContact &&
          co_await mail::refresh_contact_directory(engine)) {
        queued = co_await send_one_draft(*session, id, draft);
      }
      if (queued) {
        // The draft is gone from the store with the queueing commit: it leaves the cache now,
        // so that a failing step below never sends it again.
        remove_draft(*guard, id);
        compose::note_sent_draft(*session, id, now);
        auto change = co_await mail::engine_job(engine, mailbox_meta_remove_job(id, now, *queued));
        if (!change) co_return Result(std::unexpected(session_error_kind(change.error())));
        auto applied = co_await mail::engine_apply(engine, std::move(change->removed), 0);
        if (!applied) co_return Result(std::unexpected(session_error_kind(applied.error())));
        VANTREL_EVENT(rt::log::Level::Info, kSendLogTarget, "message_queued");
        sent.push_back(*queued);
        continue;
      }
      failed = queued.error();
    }
    VANTREL_EVENT(rt::log::Level::Warn, kSendLogTarget, "send_failed", rt::log::code(*failed));
    auto snap = unschedule_draft(*guard, id);
    std::vector<records::DraftChange> changes;
    for (auto& item : snap.items) {
      if (!item.draft) continue;
      changes.push_back(
          records::DraftChange{item.id, std::move(item.attachment_index), std::move(item.draft)});
    }
    auto saved = co_await mail::engine_job(engine, drafts_save_job(std::move(changes)));
    if (!saved) co_return Result(std::unexpected(session_error_kind(saved.error())));
    own_state_merge(*guard, std::move(*saved));
  }
  co_return Result(std::move(sent));
}

}  // namespace vantrel::api
