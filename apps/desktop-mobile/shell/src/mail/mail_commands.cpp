#include "vantrel/shell/mail/mail_commands.hpp"

#include <exception>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using MailReply = std::expected<T, ipc::CommandError>;

template <class T>
MailReply<T> refuse(proto::ErrorKind kind) {
  return std::unexpected(ipc::CommandError::from_kind(kind));
}

// One mail job: `f(MailRead&)` answers std::expected<T, ErrorKind> on a blocking-pool thread,
// over the source current when the job runs. A job that throws answers internal.
template <class T, class F>
rt::awaitable<MailReply<T>> mail_job(const Mail& mail, F f) {
  // The state outlives the invocation that awaits this job.
  const Mail* state = &mail;
  auto job = [state, f = std::move(f)]() mutable -> MailReply<T> {
    std::optional<std::expected<T, proto::ErrorKind>> out;
    auto read = state->current()->read([&](MailRead& r) { out.emplace(f(r)); });
    if (!read) return refuse<T>(mail::delivery_error_kind(read.error()));
    if (!out) return refuse<T>(proto::ErrorKind::Internal);
    if (!*out) return refuse<T>(out->error());
    return std::move(**out);
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return refuse<T>(proto::ErrorKind::Internal);
  }
}

// One store job of the running session's engine; not_initialized without a session. The
// session reference is taken once, before the job: a lock while it runs changes nothing.
template <class T, class F>
rt::awaitable<MailReply<T>> session_job(const Mail& mail, F f) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<T>(proto::ErrorKind::NotInitialized);
  auto engine = api::session_engine(*app->session);
  auto body = [f = std::move(f)](mail::MailState& state, store::Store& store,
                                 const mail::StoreJobEnv& env)
      -> std::expected<std::expected<T, proto::ErrorKind>, mail::DeliveryError> {
    MailRead r{state, &store, env.now};
    return f(r);
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  if (!r) co_return refuse<T>(mail::delivery_error_kind(r.error()));
  if (!*r) co_return refuse<T>(r->error());
  co_return std::move(**r);
}

rt::awaitable<MailReply<ipc::FolderListing>> list_body(const Mail& mail, std::string folder,
                                                       std::uint32_t offset, std::uint32_t limit,
                                                       ipc::ListOptions options) {
  auto f = [folder = std::move(folder), offset, limit, options](MailRead& r) {
    auto listing = api::list_folder(r.state.mailbox, r.store, folder, offset, limit, options);
    if (listing) api::fill_listing_delivery(*listing, r.state.mailbox, r.state.outbox);
    return listing;
  };
  co_return co_await mail_job<ipc::FolderListing>(mail, std::move(f));
}

rt::awaitable<MailReply<ipc::ConversationView>> conversation_body(const Mail& mail,
                                                                  std::string id) {
  auto app = mail.running();
  auto f = [id = std::move(id)](MailRead& r) {
    auto view = api::build_conversation_view(r.state.mailbox, r.store, id, r.rules, r.awaited);
    if (view) api::fill_conversation_delivery(*view, r.state.outbox);
    return view;
  };
  auto view = co_await mail_job<ipc::ConversationView>(mail, std::move(f));
  if (view && app != nullptr && app->session != nullptr) fill_org_addresses(*app->session, *view);
  co_return view;
}

// The target resolved and the action applied in one store job with its commit; the copies of
// what changed come back for the undo log. Then the index job: the refiled messages' documents
// rewritten (nothing when the mailbox refused). An index failure is the reply, the change stays
// committed and announced.
rt::awaitable<MailReply<api::AppliedAction>> apply_action(const api::SessionHandle& session,
                                                          ipc::Target target,
                                                          ipc::MailAction action) {
  auto engine = api::session_engine(*session);
  auto clock = engine->clock;
  auto change = [target = std::move(target), action = std::move(action), clock](
                    mail::Mailbox& m, std::vector<proto::Id16>& reindex)
      -> std::expected<api::AppliedAction, proto::ErrorKind> {
    auto ids = api::resolve_action_target(m, target, action);
    if (!ids) return std::unexpected(ids.error());
    auto op = api::action_operation(m, action, clock ? clock->now_unix_secs() : 0);
    if (!op) return std::unexpected(op.error());
    auto applied = api::snapshot_and_apply(m, *ids, *op);
    if (applied) reindex = applied->refiled;
    return applied;
  };
  auto r = co_await mail::mailbox_index_call(engine, std::move(change));
  if (!r) co_return refuse<api::AppliedAction>(mail::delivery_error_kind(r.error()));
  if (!*r) co_return refuse<api::AppliedAction>(r->error());
  co_return std::move(**r);
}

std::uint32_t saturate_count(std::uint64_t v) noexcept {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

std::uint64_t session_now(const api::Session& session) {
  const auto& clock = api::session_engine(session)->clock;
  return clock ? clock->now_unix_secs() : 0;
}

rt::awaitable<MailReply<std::uint32_t>> action_body(Mail& mail, ipc::Target target,
                                                    ipc::MailAction action) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<std::uint32_t>(proto::ErrorKind::NotInitialized);
  auto session = app->session;
  auto r = co_await apply_action(session, std::move(target), std::move(action));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return saturate_count(r->changed);
}

rt::awaitable<MailReply<ipc::UndoableActionResult>> undoable_body(Mail& mail, ipc::Target target,
                                                                  ipc::MailAction action) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<ipc::UndoableActionResult>(proto::ErrorKind::NotInitialized);
  auto session = app->session;
  auto r = co_await apply_action(session, std::move(target), std::move(action));
  if (!r) co_return std::unexpected(std::move(r.error()));
  ipc::UndoableActionResult out;
  out.changed = saturate_count(r->changed);
  if (r->changed > 0 && !r->undo.before.empty()) {
    out.undo = mail.undo_log(session)->push(std::move(r->undo), session_now(*session));
  }
  co_return out;
}

rt::awaitable<MailReply<std::uint32_t>> undo_body(Mail& mail, std::string token) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<std::uint32_t>(proto::ErrorKind::NotInitialized);
  auto session = app->session;
  auto record = mail.undo_log(session)->take(token, session_now(*session));
  if (!record) co_return refuse<std::uint32_t>(proto::ErrorKind::NotFound);
  auto engine = api::session_engine(*session);
  auto change = [record = std::move(*record)](mail::Mailbox& m, std::vector<proto::Id16>& reindex) {
    return api::restore_undo_record(m, record, &reindex);
  };
  auto r = co_await mail::mailbox_index_call(engine, std::move(change));
  if (!r) co_return refuse<std::uint32_t>(mail::delivery_error_kind(r.error()));
  co_return saturate_count(*r);
}

// A received message whose sender asked for a read receipt: where the receipt goes.
struct ReceiptAsked {
  proto::AddressText peer;
  proto::Id16 device{};
  proto::Id16 message_id{};
  store::RowId content_row{};
};

// Whether the received message `id` asked for a read receipt, from its stored record; a record
// that is missing or cannot be read asks for none.
std::optional<ReceiptAsked> receipt_asked(mail::MailState& state, store::Store& store,
                                          const proto::Id16& id) {
  const auto* item = mail::mailbox_find(state.mailbox, id);
  if (item == nullptr || item->origin != proto::MailOrigin::Received) return std::nullopt;
  const auto ref = state.mailbox.refs.find(id);
  if (ref == state.mailbox.refs.end() || !ref->second.content_id) return std::nullopt;
  auto record = mail::load_message_record(state.mailbox, store, id);
  if (!record || !*record || !(*record)->content.options.read_receipt) return std::nullopt;
  auto peer = proto::AddressText::copy((*record)->sender.view());
  if (!peer) return std::nullopt;
  return ReceiptAsked{std::move(*peer), (*record)->sender_device, (*record)->message_id,
                      *ref->second.content_id};
}

// The first open of a message that asked for a receipt: the receipt, signed with the device's
// key, queued for its sender while the account sends read receipts, then the message marked
// read. Answers the count marked and whether a receipt was queued.
rt::awaitable<std::expected<std::pair<std::uint64_t, bool>, mail::DeliveryError>> first_open(
    mail::EngineHandle engine, proto::Id16 id, ReceiptAsked asked) {
  auto keys = co_await engine->key_set.get();
  auto queue = [keys, asked](
                   mail::MailState& state, store::Store& store,
                   const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
    if (!state.mailbox.privacy.read_receipts) return false;
    auto receipt = crypto::sign_receipt(keys->identity, asked.message_id, env.own_device,
                                        proto::ReceiptKind::Read, env.now);
    if (!receipt)
      return std::unexpected(
          mail::DeliveryError{mail::delivery_error::CryptoFailed{receipt.error()}});
    auto queued = mail::queue_receipt_row(
        store, asked.content_row, proto::PendingReceipt{asked.peer, asked.device, *receipt});
    if (!queued) return std::unexpected(mail::DeliveryError::mail(std::move(queued.error())));
    return true;
  };
  auto queued = co_await mail::engine_job(engine, std::move(queue));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  if (*queued) {
    // The receipt leaves at once: the change watcher learns of it and a sender runs for the peer.
    mail::signal_change(*engine);
    (void)mail::ensure_sender(engine, std::string(asked.peer.view()));
  }
  std::vector<proto::Id16> one{id};
  auto marked = co_await engine_mark_read(engine, std::move(one));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return std::pair{*marked, *queued};
}

// The conversation's unread messages in order: each received one whose sender asked for a read
// receipt opened on its own (the receipt queued), the others marked read in one job.
rt::awaitable<MailReply<std::uint32_t>> open_body(Mail& mail, std::string id) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<std::uint32_t>(proto::ErrorKind::NotInitialized);
  auto parsed = api::parse_id_text(id);
  if (!parsed) co_return refuse<std::uint32_t>(parsed.error());
  auto engine = api::session_engine(*app->session);
  // The unread messages and, for each, whether its sender asked for a receipt: one job.
  using Unread = std::vector<std::pair<proto::Id16, std::optional<ReceiptAsked>>>;
  auto list = [target = *parsed](
                  mail::MailState& state, store::Store& store,
                  const mail::StoreJobEnv&) -> std::expected<Unread, mail::DeliveryError> {
    Unread out;
    for (const auto& message : api::open_unread(state.mailbox, target))
      out.emplace_back(message, receipt_asked(state, store, message));
    return out;
  };
  auto unread = co_await mail::engine_job(engine, std::move(list));
  if (!unread) co_return refuse<std::uint32_t>(mail::delivery_error_kind(unread.error()));
  std::uint64_t count = 0;
  std::vector<proto::Id16> batch;
  for (auto& [message, asked] : *unread) {
    if (!asked) {
      batch.push_back(message);
      continue;
    }
    auto opened = co_await first_open(engine, message, std::move(*asked));
    if (!opened) co_return refuse<std::uint32_t>(mail::delivery_error_kind(opened.error()));
    count += opened->first;
  }
  if (!batch.empty()) {
    auto marked = co_await engine_mark_read(engine, std::move(batch));
    if (!marked) co_return refuse<std::uint32_t>(mail::delivery_error_kind(marked.error()));
    count += *marked;
  }
  co_return saturate_count(count);
}

rt::awaitable<MailReply<std::monostate>> open_link_body(Mail& mail, std::string id,
                                                        std::uint32_t index, bool confirmed) {
  if (!confirmed) co_return refuse<std::monostate>(proto::ErrorKind::NotFound);
  auto f = [id = std::move(id), index](MailRead& r) {
    return api::link_lookup(r.state.mailbox, r.store, id, index);
  };
  auto href = co_await mail_job<std::string>(mail, std::move(f));
  if (!href) co_return std::unexpected(std::move(href.error()));
  if (mail.opener == nullptr || !mail.opener->open_url(*href))
    co_return refuse<std::monostate>(proto::ErrorKind::Internal);
  co_return std::monostate{};
}

// The attachment released for saving, the user's path asked on the blocking pool, the marked
// file written there; true when a file was written, false when the user cancelled. The bytes
// are wiped when the job ends either way.
rt::awaitable<MailReply<bool>> save_attachment_body(Mail& mail, std::string id, std::uint32_t index,
                                                    bool acknowledged) {
  auto f = [id = std::move(id), index, acknowledged](MailRead& r) {
    return api::attachment_release(r.state.mailbox, r.store, id, index,
                                   api::AttachmentPurpose::Save, acknowledged, r.rules);
  };
  auto released = co_await mail_job<api::ReleasedAttachment>(mail, std::move(f));
  if (!released) co_return std::unexpected(std::move(released.error()));
  auto file = std::make_shared<api::ReleasedAttachment>(std::move(*released));
  auto job = [dialogs = mail.dialogs, file]() -> std::expected<bool, proto::ErrorKind> {
    if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
    auto path = dialogs->save_file(file->safe_name, host::FileFilter{});
    if (!path) return false;
    if (!mark_of_the_web(*path, file->content)) return std::unexpected(proto::ErrorKind::Internal);
    return true;
  };
  std::expected<bool, proto::ErrorKind> saved = false;
  try {
    saved = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return refuse<bool>(proto::ErrorKind::Internal);
  }
  file.reset();
  const bool cancelled = saved.has_value() && !*saved;
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::attachments", "attachment_saved",
                {"ok", saved ? "true" : "false"}, {"cancelled", cancelled ? "true" : "false"});
  if (!saved) co_return refuse<bool>(saved.error());
  co_return *saved;
}

// The attachment released for opening, then on the blocking pool: the opened-attachments folder
// swept of copies an hour old, a stamped sub-folder with the marked copy, and the copy handed to
// the desktop's opener. The bytes are wiped when the job ends either way.
rt::awaitable<MailReply<std::monostate>> open_attachment_body(Mail& mail, std::string id,
                                                              std::uint32_t index,
                                                              bool acknowledged) {
  auto f = [id = std::move(id), index, acknowledged](MailRead& r) {
    return api::attachment_release(r.state.mailbox, r.store, id, index,
                                   api::AttachmentPurpose::Open, acknowledged, r.rules);
  };
  auto released = co_await mail_job<api::ReleasedAttachment>(mail, std::move(f));
  if (!released) co_return std::unexpected(std::move(released.error()));
  auto folder = opened_attachments_dir(mail.app_identifier);
  if (!folder) co_return refuse<std::monostate>(folder.error());
  auto file = std::make_shared<api::ReleasedAttachment>(std::move(*released));
  auto job = [opener = mail.opener, file,
              folder = *folder]() -> std::expected<void, proto::ErrorKind> {
    sweep_opened_attachments(folder, kOpenedCopyMaxAgeSecs);
    auto copy = write_opened_copy(folder, file->safe_name, file->content);
    file->content.clear();
    if (!copy) return std::unexpected(copy.error());
    if (opener == nullptr || !opener->open_path(copy->string()))
      return std::unexpected(proto::ErrorKind::Internal);
    return {};
  };
  std::expected<void, proto::ErrorKind> opened;
  try {
    opened = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return refuse<std::monostate>(proto::ErrorKind::Internal);
  }
  file.reset();
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::attachments", "attachment_opened",
                {"ok", opened ? "true" : "false"});
  if (!opened) co_return refuse<std::monostate>(opened.error());
  co_return std::monostate{};
}

}  // namespace

rt::awaitable<std::expected<std::uint64_t, mail::DeliveryError>> engine_mark_read(
    mail::EngineHandle engine, std::vector<proto::Id16> ids) {
  auto clock = engine->clock;
  auto change = [ids = std::move(ids), clock](mail::Mailbox& m) {
    return mail::mark_read_at(m, ids, clock ? clock->now_unix_secs() : 0);
  };
  co_return co_await mail::mailbox_call(std::move(engine), std::move(change));
}

void fill_org_addresses(api::Session& session, ipc::ConversationView& view) {
  std::shared_lock lock(api::session_own_addresses(session));
  if (session.own_addresses.empty()) return;
  auto pins = mail::decode_org_pins(session.own_addresses);
  if (!pins) return;
  auto fill = [&](ipc::RecipientView& p) {
    auto addresses = mail::addresses_of_user(*pins, p.user_id);
    if (addresses.empty()) {
      p.org_address.reset();
    } else {
      p.org_address = std::move(addresses.front());
    }
  };
  for (auto& m : view.messages) {
    fill(m.from);
    for (auto& p : m.to) fill(p);
    for (auto& p : m.cc) fill(p);
  }
}

void add_mail_commands(CommandRegistry& registry) {
  registry.add(
      "mail_list",
      async_command(state<Mail>("mail"), arg<std::string>("folder"), arg<std::uint32_t>("offset"),
                    arg<std::uint32_t>("limit"),
                    [](Mail& mail, std::string folder, std::uint32_t offset, std::uint32_t limit) {
                      return list_body(mail, std::move(folder), offset, limit, {});
                    }));
  registry.add(
      "mail_list_with",
      async_command(state<Mail>("mail"), arg<std::string>("folder"), arg<std::uint32_t>("offset"),
                    arg<std::uint32_t>("limit"), arg<ipc::ListOptions>("options"),
                    [](Mail& mail, std::string folder, std::uint32_t offset, std::uint32_t limit,
                       ipc::ListOptions options) {
                      return list_body(mail, std::move(folder), offset, limit, options);
                    }));
  registry.add("mail_folders", async_command(state<Mail>("mail"), [](Mail& mail) {
                 auto f = [](MailRead& r) -> std::expected<ipc::FoldersView, proto::ErrorKind> {
                   return api::folders_view(r.state.mailbox);
                 };
                 return mail_job<ipc::FoldersView>(mail, std::move(f));
               }));
  registry.add("mail_conversation", async_command(state<Mail>("mail"), arg<std::string>("id"),
                                                  [](Mail& mail, std::string id) {
                                                    return conversation_body(mail, std::move(id));
                                                  }));
  registry.add(
      "mail_action",
      async_command(state<Mail>("s"), arg<ipc::Target>("target"), arg<ipc::MailAction>("action"),
                    [](Mail& mail, ipc::Target target, ipc::MailAction action) {
                      return action_body(mail, std::move(target), std::move(action));
                    }));
  registry.add(
      "mail_action_undoable",
      async_command(state<Mail>("s"), arg<ipc::Target>("target"), arg<ipc::MailAction>("action"),
                    [](Mail& mail, ipc::Target target, ipc::MailAction action) {
                      return undoable_body(mail, std::move(target), std::move(action));
                    }));
  registry.add("mail_open_conversation", async_command(state<Mail>("s"), arg<std::string>("id"),
                                                       [](Mail& mail, std::string id) {
                                                         return open_body(mail, std::move(id));
                                                       }));
  registry.add("mail_open_link",
               async_command(app(), state<Mail>("mail"), arg<std::string>("messageId"),
                             arg<std::uint32_t>("index"), arg<bool>("confirmed"),
                             [](App&, Mail& mail, std::string id, std::uint32_t index,
                                bool confirmed) -> rt::awaitable<MailReply<void>> {
                               auto r =
                                   co_await open_link_body(mail, std::move(id), index, confirmed);
                               if (!r) co_return std::unexpected(std::move(r.error()));
                               co_return MailReply<void>{};
                             }));
  registry.add(
      "mail_attachment_save",
      async_command(app(), state<Mail>("mail"), arg<std::string>("messageId"),
                    arg<std::uint32_t>("index"), arg<bool>("acknowledged"),
                    [](App&, Mail& mail, std::string id, std::uint32_t index, bool acknowledged) {
                      return save_attachment_body(mail, std::move(id), index, acknowledged);
                    }));
  registry.add("mail_attachment_open",
               async_command(app(), state<Mail>("mail"), arg<std::string>("messageId"),
                             arg<std::uint32_t>("index"), arg<bool>("acknowledged"),
                             [](App&, Mail& mail, std::string id, std::uint32_t index,
                                bool acknowledged) -> rt::awaitable<MailReply<void>> {
                               auto r = co_await open_attachment_body(mail, std::move(id), index,
                                                                      acknowledged);
                               if (!r) co_return std::unexpected(std::move(r.error()));
                               co_return MailReply<void>{};
                             }));
  registry.add(
      "mail_attachment_preview",
      async_command(state<Mail>("mail"), arg<std::string>("messageId"), arg<std::uint32_t>("index"),
                    [](Mail& mail, std::string id, std::uint32_t index) {
                      auto f = [id = std::move(id), index](MailRead& r) {
                        return api::attachment_preview_build(r.state.mailbox, r.store, r.rules, id,
                                                             index, r.awaited);
                      };
                      return mail_job<ipc::AttachmentPreview>(mail, std::move(f));
                    }));
  registry.add("mail_undo", async_command(state<Mail>("s"), arg<std::string>("token"),
                                          [](Mail& mail, std::string token) {
                                            return undo_body(mail, std::move(token));
                                          }));
  registry.add(
      "mail_locate",
      async_command(state<Mail>("s"), arg<std::string>("id"), [](Mail& mail, std::string id) {
        auto f = [id = std::move(id)](MailRead& r) {
          return api::locate_message(r.state.mailbox, id);
        };
        return session_job<ipc::MailLocation>(mail, std::move(f));
      }));
}

}  // namespace vantrel::shell
