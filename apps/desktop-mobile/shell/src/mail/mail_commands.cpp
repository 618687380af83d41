/*
 * Answers the interface's mail commands over the shared Mail state: reading, searching and
 * changing mail, undoing a change, opening links, and saving or opening attachments. The handlers
 * registered at the end pass their decoded arguments to coroutines, which read the current mail
 * source in a blocking-pool job, await an operation on the running session, or do both. Failures
 * they report travel as an ipc::CommandError made from an error kind. Undoable actions and undo
 * share the log that Mail keeps for a session: the action pushes a record, and the token it
 * answers with later takes that record out again.
 */
#include "vantrel/shell/mail/mail_commands.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "vantrel/api/app/session_search.hpp"
#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/mail/mail_search.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/display_names.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/archive/archive_commands.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using MailReply = std::expected<T, ipc::CommandError>;

// T cannot be deduced from the kind, so callers name it: refuse<std::uint32_t>(kind) gives a reply
// that holds no count, only the error.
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
  // Runs on a pool thread, so it owns f and reaches the source through the pointer. current() is
  // called here and not before queueing, which is what makes the job see the source of the moment
  // it runs.
  auto job = [state, f = std::move(f)]() mutable -> MailReply<T> {
    // read() reports only whether the read itself worked, so f's own answer comes out through this
    // optional. It stays empty when the callback was not run.
    std::optional<std::expected<T, proto::ErrorKind>> out;
    auto read = state->current()->read([&](MailRead& r) { out.emplace(f(r)); });
    // The order of the three checks matters: a failed read is mapped from the session error, an
    // empty optional answers internal, and only then may *out be looked into for f's own refusal.
    if (!read) return refuse<T>(api::session_error_kind(read.error()));
    if (!out) return refuse<T>(proto::ErrorKind::Internal);
    if (!*out) return refuse<T>(out->error());
    // The first star opens the optional and the second the expected; both are known to hold a
    // value here.
    return std::move(**out);
  };
  try {
    // The await has to stand inside the try, since an exception thrown by the job surfaces when
    // this coroutine resumes.
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    // An aborted task is passed on as such. Without this handler ahead of the catch-all, an abort
    // would be answered as an internal error.
    throw;
  } catch (...) {
    co_return refuse<T>(proto::ErrorKind::Internal);
  }
}

// Serves both mail_list and mail_list_with. The folder is taken by value because it must live in
// the coroutine's frame until the job owns it.
rt::awaitable<MailReply<ipc::FolderListing>> list_body(const Mail& mail, std::string folder,
                                                       std::uint32_t offset, std::uint32_t limit,
                                                       ipc::ListOptions options) {
  auto f = [folder = std::move(folder), offset, limit, options](MailRead& r) {
    return api::read_folder_listing(r, folder, offset, limit, options);
  };
  co_return co_await mail_job<ipc::FolderListing>(mail, std::move(f));
}

// Builds the view in stages: the conversation is read in a mail job, then addresses and delivery
// names are filled in from the session, then automated senders are marked in a second blocking
// job. Without a session the middle stage is skipped and the view is still answered, marked but
// without those additions.
rt::awaitable<MailReply<ipc::ConversationView>> conversation_body(const Mail& mail,
                                                                  std::string id) {
  // Fetched before the first await, so the session used for names is the one that was running when
  // the request came in, even if another takes its place during the read.
  auto app = mail.running();
  auto f = [id = std::move(id)](MailRead& r) { return api::read_conversation(r, id); };
  auto view = co_await mail_job<ipc::ConversationView>(mail, std::move(f));
  if (!view) co_return view;
  if (app != nullptr && app->session != nullptr) {
    api::fill_org_addresses(*app->session, *view);
    // The names are awaited out here because the read callback is a plain function on a pool
    // thread and cannot await.
    const auto names = co_await api::session_names(*app->session);
    api::name_deliveries(*view, names);
  }
  // Which senders send automated mail is read from the key book, with no mail state held.
  auto marked = [source = mail.current(), v = std::move(*view)]() mutable {
    // Changes the captured view in place, which is why the lambda is mutable. The source was
    // fetched when the lambda was built, after the names were awaited, so it can be newer than the
    // one the conversation was read from.
    api::mark_automated_senders(*source, v);
    return std::move(v);
  };
  co_return co_await rt::spawn_blocking(std::move(marked));
}

// Narrows a 64-bit count for the reply without wrapping: 4294967296 becomes 4294967295, where a
// plain cast would give 0 and look as if nothing had changed.
std::uint32_t saturate_count(std::uint64_t v) noexcept {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Applies the action and answers only the number of changes. The undo record that comes with the
// result is dropped, so an action sent this way has no token; undoable_body is the variant that
// keeps it.
rt::awaitable<MailReply<std::uint32_t>> action_body(Mail& mail, ipc::Target target,
                                                    ipc::MailAction action) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<std::uint32_t>(proto::ErrorKind::NotInitialized);
  // A copy of the session handle kept in the frame, so that the session reference given to the
  // call below goes through this local for the whole await.
  auto session = app->session;
  auto r = co_await api::apply_mail_action(*session, std::move(target), std::move(action));
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  co_return saturate_count(r->changed);
}

// Takes the same path as action_body, then files the undo record and answers its token beside the
// count.
rt::awaitable<MailReply<ipc::UndoableActionResult>> undoable_body(Mail& mail, ipc::Target target,
                                                                  ipc::MailAction action) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<ipc::UndoableActionResult>(proto::ErrorKind::NotInitialized);
  auto session = app->session;
  auto r = co_await api::apply_mail_action(*session, std::move(target), std::move(action));
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  ipc::UndoableActionResult out;
  out.changed = saturate_count(r->changed);
  // A record is pushed only if something changed and there is earlier state to restore. With
  // changed at 0, or an empty before, out.undo keeps its default and the log is left as it was.
  if (r->changed > 0 && !r->undo.before.empty()) {
    // The log is picked by session and the time comes from that session's engine. undo_body has to
    // use the same pair, or the token would be looked up in another log or against another clock.
    // r->undo is moved from after this.
    out.undo = mail.undo_log(session)->push(std::move(r->undo), api::engine_now_secs(*session));
  }
  co_return out;
}

// Takes the record stored under the token and restores the state it holds, answering how many
// items were restored.
rt::awaitable<MailReply<std::uint32_t>> undo_body(Mail& mail, std::string token) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<std::uint32_t>(proto::ErrorKind::NotInitialized);
  auto session = app->session;
  // Log and clock match those of the push in undoable_body, so a token from an action done in
  // another session is looked up in this session's log.
  auto record = mail.undo_log(session)->take(token, api::engine_now_secs(*session));
  // A token without a record is answered as not found, and nothing is restored.
  if (!record) co_return refuse<std::uint32_t>(proto::ErrorKind::NotFound);
  auto r = co_await api::restore_mail_undo(*session, std::move(*record));
  if (!r) co_return refuse<std::uint32_t>(r.error());
  co_return saturate_count(*r);
}

// The conversation's unread messages in order: each received one whose sender asked for a read
// receipt opened on its own (the receipt queued), the others marked read in one job.
rt::awaitable<MailReply<std::uint32_t>> open_body(Mail& mail, std::string id) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<std::uint32_t>(proto::ErrorKind::NotInitialized);
  // Parsed only after the session check, so a malformed id sent without a running session is
  // answered not_initialized and not with the parse error.
  auto parsed = api::parse_id_text(id);
  if (!parsed) co_return refuse<std::uint32_t>(parsed.error());
  auto count = co_await api::open_conversation_read(*app->session, *parsed);
  if (!count) co_return refuse<std::uint32_t>(count.error());
  co_return saturate_count(*count);
}

// The caller names a link by message and index and does not pass an address: the address opened is
// the one read_link finds in the stored message. The monostate stands for success without a value
// and becomes a void reply in the registered handler.
rt::awaitable<MailReply<std::monostate>> open_link_body(Mail& mail, std::string id,
                                                        std::uint32_t index, bool confirmed) {
  // An unconfirmed request ends here, before the message is read, and gets the same kind as
  // something that does not exist.
  if (!confirmed) co_return refuse<std::monostate>(proto::ErrorKind::NotFound);
  auto f = [id = std::move(id), index](MailRead& r) { return api::read_link(r, id, index); };
  auto href = co_await mail_job<std::string>(mail, std::move(f));
  if (!href) co_return std::unexpected(std::move(href.error()));
  // The null test comes first so that open_url is not called without an opener. A missing opener
  // and one that reports failure both answer internal.
  if (mail.opener == nullptr || !mail.opener->open_url(*href))
    co_return refuse<std::monostate>(proto::ErrorKind::Internal);
  co_return std::monostate{};
}

// The attachment released for saving, the user's path asked on the blocking pool, the marked
// file written there; true when a file was written, false when the user cancelled. The bytes
// are wiped when the job ends either way.
rt::awaitable<MailReply<bool>> save_attachment_body(Mail& mail, std::string id, std::uint32_t index,
                                                    bool acknowledged) {
  // The purpose and the user's acknowledgement go to the api call, which decides on the release.
  // If it refuses, the function returns before a dialog is shown.
  auto f = [id = std::move(id), index, acknowledged](MailRead& r) {
    return api::read_released_attachment(r, id, index, api::AttachmentPurpose::Save, acknowledged);
  };
  auto released = co_await mail_job<api::ReleasedAttachment>(mail, std::move(f));
  if (!released) co_return std::unexpected(std::move(released.error()));
  // Shared between this frame and the job, so the bytes stay alive for whichever of the two ends
  // last.
  auto file = std::make_shared<api::ReleasedAttachment>(std::move(*released));
  auto job = [dialogs = mail.dialogs, file]() -> std::expected<bool, proto::ErrorKind> {
    if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
    // The dialog waits for the user, which is why it runs in the blocking job and not in the
    // coroutine. The suggested name is the attachment's safe_name.
    auto path = dialogs->save_file(file->safe_name, host::FileFilter{});
    // No path means the user cancelled. That is a successful answer of false and not an error.
    if (!path) return false;
    if (!mark_of_the_web(*path, file->content)) return std::unexpected(proto::ErrorKind::Internal);
    return true;
  };
  // Declared outside the try because it is read after it. The initial false is never answered as
  // it stands: the await replaces it, or the function leaves through a handler.
  std::expected<bool, proto::ErrorKind> saved = false;
  try {
    saved = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return refuse<bool>(proto::ErrorKind::Internal);
  }
  // Gives up this frame's share before logging and replying, so the attachment does not stay in
  // memory through the rest of the coroutine.
  file.reset();
  // has_value() must be tested before the value is read. A written file gives ok true and
  // cancelled false, a closed dialog ok true and cancelled true, a failed write ok false and
  // cancelled false. The event carries neither the file's name nor its path.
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
    return api::read_released_attachment(r, id, index, api::AttachmentPurpose::Open, acknowledged);
  };
  auto released = co_await mail_job<api::ReleasedAttachment>(mail, std::move(f));
  if (!released) co_return std::unexpected(std::move(released.error()));
  // Found before the bytes are handed to a job, so a missing folder is refused without touching
  // the disk copies.
  auto folder = opened_attachments_dir(mail.app_identifier);
  if (!folder) co_return refuse<std::monostate>(folder.error());
  auto file = std::make_shared<api::ReleasedAttachment>(std::move(*released));
  auto job = [opener = mail.opener, file,
              folder = *folder]() -> std::expected<void, proto::ErrorKind> {
    // Sweeping comes before writing, so the copy made for this request is not among the files the
    // sweep looks at.
    sweep_opened_attachments(folder, kOpenedCopyMaxAgeSecs);
    auto copy = write_opened_copy(folder, file->safe_name, file->content);
    // Emptied before the result of the write is checked, so it happens on a failed write too, and
    // the content is no longer held while the opener runs.
    file->content.clear();
    if (!copy) return std::unexpected(copy.error());
    if (opener == nullptr || !opener->open_path(copy->string()))
      return std::unexpected(proto::ErrorKind::Internal);
    return {};
  };
  // A default-made expected<void> means success. It is read only after the await has assigned the
  // job's result, since both handlers leave the function.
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

// Where a message lies, in a store job of the running session's engine; not_initialized without
// a session. The session reference is taken once, before the job: a lock while it runs changes
// nothing.
rt::awaitable<MailReply<ipc::MailLocation>> locate_body(const Mail& mail, std::string id) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return refuse<ipc::MailLocation>(proto::ErrorKind::NotInitialized);
  // Keeps the handle in the frame while locate_in_session works on the reference.
  auto session = app->session;
  auto located = co_await api::locate_in_session(*session, std::move(id));
  if (!located) co_return refuse<ipc::MailLocation>(located.error());
  co_return std::move(*located);
}

// The search over the source current when the job runs, with the handle the running session
// hands out for it (asked afresh for every request) and the people its contact book names by the
// query's "from:" and "to:" words; without a session the empty store is scanned.
rt::awaitable<MailReply<ipc::SearchResults>> search_body(const Mail& mail,
                                                         proto::SearchRequest request) {
  auto app = mail.running();
  // Decided once, so that the handle and the party names agree on whether there is a session.
  const bool in_session = app != nullptr && app->session != nullptr;
  std::shared_ptr<search::SearchHandle> handle =
      in_session ? api::session_search_handle(*app->session) : search::scanning_search_handle();
  search::PartyNames names;
  // Reads request.query, so it has to stay ahead of the lambda below, which moves the request
  // away. Without a session the names stay empty.
  if (in_session) names = co_await api::session_party_names(app->session, request.query);
  // Not one mail job: the index's handle reads the mailbox in steps and queries the index
  // between them, with no lock of the engine held (api::search_mail over the source).
  const Mail* state = &mail;
  auto job = [state, handle = std::move(handle), request = std::move(request),
              names = std::move(names)]() -> MailReply<ipc::SearchResults> {
    // The source is asked for inside the job, while the handle and names were settled before it
    // was queued.
    auto found = api::search_mail(*state->current(), *handle, request, names);
    if (!found) return refuse<ipc::SearchResults>(found.error());
    return std::move(*found);
  };
  // Repeats mail_job's handling of exceptions, because this job does not go through mail_job: an
  // abort is passed on, anything else answers internal.
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return refuse<ipc::SearchResults>(proto::ErrorKind::Internal);
  }
}

}  // namespace

// Registers the mail commands and then those of the neighbouring groups. The text given to arg is
// the key the interface sends, while the handler receives the values by position, so the order of
// the args must match the lambda's parameters; "messageId", for example, arrives as id.
void add_mail_commands(CommandRegistry& registry) {
  registry.add(
      "mail_list",
      async_command(state<Mail>("mail"), arg<std::string>("folder"), arg<std::uint32_t>("offset"),
                    arg<std::uint32_t>("limit"),
                    [](Mail& mail, std::string folder, std::uint32_t offset, std::uint32_t limit) {
                      // The empty braces are default ListOptions, so this command equals
                      // mail_list_with sent with default options.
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
  registry.add("search_messages",
               async_command(state<Mail>("state"), arg<proto::SearchRequest>("request"),
                             [](Mail& mail, proto::SearchRequest request) {
                               return search_body(mail, std::move(request));
                             }));
  registry.add("mail_folders", async_command(state<Mail>("mail"), [](Mail& mail) {
                 // The return type is written out so that the result has the expected type
                 // mail_job stores and takes apart.
                 auto f = [](MailRead& r) -> std::expected<ipc::FoldersView, proto::ErrorKind> {
                   return api::read_folders(r);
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
  // Takes the same arguments as mail_action but answers the count together with the undo token
  // that mail_undo accepts.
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
  // This handler is itself a coroutine and captures nothing. Its parameters live in its own frame,
  // whereas captures would be read from the closure object and depend on that outliving each
  // suspension.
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
  // Goes straight to mail_job, and unlike saving and opening it passes no acknowledgement and no
  // purpose.
  registry.add(
      "mail_attachment_preview",
      async_command(state<Mail>("mail"), arg<std::string>("messageId"), arg<std::uint32_t>("index"),
                    [](Mail& mail, std::string id, std::uint32_t index) {
                      auto f = [id = std::move(id), index](MailRead& r) {
                        return api::read_attachment_preview(r, id, index);
                      };
                      return mail_job<ipc::AttachmentPreview>(mail, std::move(f));
                    }));
  registry.add("mail_undo", async_command(state<Mail>("s"), arg<std::string>("token"),
                                          [](Mail& mail, std::string token) {
                                            return undo_body(mail, std::move(token));
                                          }));
  registry.add("mail_locate", async_command(state<Mail>("s"), arg<std::string>("id"),
                                            [](Mail& mail, std::string id) {
                                              return locate_body(mail, std::move(id));
                                            }));
  // Calling add_mail_commands is enough to get these groups as well, the reply and filter commands
  // among them; a further group of mail commands needs its own call here.
  add_mail_change_commands(registry);
  add_mail_filter_commands(registry);
  add_mail_transfer_commands(registry);
  add_mail_extra_commands(registry);
  add_contact_note_commands(registry);
  add_safety_commands(registry);
  add_archive_commands(registry);
}

}  // namespace vantrel::shell
