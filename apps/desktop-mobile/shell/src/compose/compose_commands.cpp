/*
 * Registers the compose commands and carries the helpers they share. A handler moves its arguments
 * into an operation for run_compose, which passes it the compose store and a time in seconds; the
 * answer comes back as an awaitable. Wrappers around that awaitable add what the store's answer
 * lacks: the refused part of the input, the policy check before a send, or the forward flag of a
 * view. Attaching a file takes a path of its own, because its content arrives as a raw body with a
 * header and not as arguments. The session is looked up through the Drafts state at each use, so
 * it may be absent.
 */
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/own_state/adoption.hpp"
#include "vantrel/api/own_state/settings_sync.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

namespace compose = api::compose;
using ipc::CommandError;

// A system clock set before 1970 gives a negative count, which the cast would turn into a huge
// unsigned time: -1 would become 18446744073709551615. Such a clock reads as 0 instead.
std::uint64_t compose_clock_now() noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Null stands for three cases alike: no session cell, a cell without a slot, and a slot with no
// current app session. Callers have to test the result each time and decide what the absence means
// for them.
api::SessionHandle compose_session(const Drafts& drafts) {
  if (drafts.cell == nullptr) return nullptr;
  auto slot = drafts.cell->get();
  if (slot == nullptr) return nullptr;
  api::AppSessionHandle app = api::slot_current(*slot);
  return app != nullptr ? app->session : nullptr;
}

namespace {

constexpr std::string_view kAttachmentPart = "attachment";

// The volatile writes keep the compiler from dropping stores to memory that is about to be
// released. They have to come before clear(), which sets size() to 0 and would leave the loop
// nothing to overwrite.
void wipe_bytes(std::vector<std::uint8_t>& bytes) noexcept {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
  bytes.shrink_to_fit();
}

template <class T>
using ComposeReply = rt::awaitable<std::expected<T, CommandError>>;

// An invalid_draft answer names the part of the input whose check refused it, as the operation
// found it (`refused` is filled inside the operation, with the operation's own time).
template <class T>
ComposeReply<T> naming_part(rt::awaitable<std::expected<T, CommandError>> pending,
                            std::shared_ptr<std::string_view> refused) {
  // The part is read only after this await, because the operation writes it while it runs. Errors
  // with another code pass through with their part untouched.
  auto r = co_await std::move(pending);
  if (!r && r.error().code == proto::error_code(proto::ErrorKind::InvalidDraft)) {
    r.error().part = *refused;
  }
  co_return r;
}

// A device its organisation's policy locks (a wipe order, a revoked device, an app too old, a
// policy left unconfirmed) sends nothing: the send is answered policy_locked before it is queued.
ComposeReply<ipc::SendScheduled> unless_locked(Drafts& d, ComposeReply<ipc::SendScheduled> send) {
  // Without a session there is no policy to ask, so the send goes on and the store's own answer
  // decides.
  if (const api::SessionHandle session = compose_session(d)) {
    if (api::send_policy_check(*session))
      co_return std::unexpected(CommandError::from_kind(proto::ErrorKind::PolicyLocked));
  }
  // The pending send is awaited on this path only; a locked device leaves above without awaiting
  // it.
  co_return co_await std::move(send);
}

// A draft's view as the compose frame answered it; with a session, "forward" says whether the
// account keeps a forward record for it (every forward made from a stored message has one).
// Without a session no draft has one.
ComposeReply<ipc::DraftView> with_forward_flag(Drafts& d, std::string id,
                                               ComposeReply<ipc::DraftView> view_call) {
  // The id is a by-value parameter because it is read after this suspension, when a caller's
  // string could be gone. The Drafts reference is used after it too, so that state has to outlive
  // the reply.
  auto view = co_await std::move(view_call);
  if (!view) co_return view;
  // Looked up after the view has arrived, so the forward question goes to the session current at
  // that moment and not to one fetched before the wait.
  const api::SessionHandle session = compose_session(d);
  if (session == nullptr) co_return view;
  const auto draft = compose::read_draft_id(id);
  if (!draft) co_return std::unexpected(CommandError::from_kind(proto::ErrorKind::NotFound));
  auto forward_call = compose::draft_is_forward(session, *draft);
  auto forward = co_await std::move(forward_call);
  // A failed lookup fails the whole reply rather than answering the view with a flag nobody
  // confirmed.
  if (!forward) co_return std::unexpected(CommandError::from_kind(forward.error()));
  view->forward = *forward;
  co_return view;
}

// The draft's view, as stored.
ComposeReply<ipc::DraftView> load_draft(Drafts& d, std::string id) {
  // The operation captures its own copy of the id, since the string itself is moved into
  // with_forward_flag afterwards. Capturing by reference would leave the operation reading a
  // moved-from string.
  auto view_call = run_compose<ipc::DraftView>(
      d, [id](auto& s, std::uint64_t) { return compose::draft_view(s, id); });
  return with_forward_flag(d, std::move(id), std::move(view_call));
}

// The draft's view once its due time is taken away: a forward reopens as a forward.
ComposeReply<ipc::DraftView> undo_draft_send(Drafts& d, std::string id) {
  // The undo is judged by the time run_compose hands in, together with the store's own
  // sent_lately(), so both come from the same run of the operation.
  auto view_call = run_compose<ipc::DraftView>(d, [id](auto& s, std::uint64_t now) {
    return compose::undo_send(s, id, now, s.sent_lately());
  });
  return with_forward_flag(d, std::move(id), std::move(view_call));
}

// Runs as a bare task without the argument and reply handling of async_command, so each way out
// has to answer the invocation itself, once. The checks go from cheap to costly: the state, the
// header, the size, then the store. A refusal before the content is taken wipes the body first,
// since the file's bytes are still in it.
rt::awaitable<void> compose_attach_task(Invocation inv) {
  Drafts* drafts = inv.states() != nullptr ? inv.states()->find<Drafts>() : nullptr;
  if (drafts == nullptr) {
    if (RawBody* b = inv.raw_body()) b->bytes.wipe();
    answer_direct(inv, state_failure_text("drafts", inv.command()));
    co_return;
  }
  auto meta = read_attach_meta(inv);
  RawBody* body = inv.raw_body();
  // A missing body already makes read_attach_meta fail, so both cases end in the same
  // invalid_draft answer. The pointer is tested again because only an existing body can be wiped.
  if (!meta || body == nullptr) {
    if (body != nullptr) body->bytes.wipe();
    CommandError refused = CommandError::from_kind(proto::ErrorKind::InvalidDraft);
    refused.part = kAttachmentPart;
    reply_error(inv, refused);
    co_return;
  }
  // A body of exactly kComposeAttachBodyMax bytes still passes. The test stands before take(), so
  // an oversized file is refused without being joined into one block of memory.
  if (body->bytes.size() > kComposeAttachBodyMax) {
    body->bytes.wipe();
    reply_error(inv, CommandError::from_kind(proto::ErrorKind::AttachmentTooLarge));
    co_return;
  }
  // The store takes the file in one piece: the body's chunks are joined here, on the worker.
  auto content = std::make_shared<std::vector<std::uint8_t>>(body->bytes.take());
  // The content is held by a shared pointer because the operation is moved into run_compose while
  // this task still needs the bytes for the wipe below. The operation moves out of both the
  // metadata's neighbour and the shared vector, so it can deliver the file once only.
  ComposeOp<ipc::DraftAttachmentView> op = [m = std::move(*meta), content](compose::ComposeStore& s,
                                                                           std::uint64_t) {
    return compose::attachment_from_bytes(s, m.draft_id, m.name, m.mime, std::move(*content),
                                          m.inline_shown);
  };
  auto pending = run_compose<ipc::DraftAttachmentView>(*drafts, std::move(op));
  auto r = co_await std::move(pending);
  // Whatever the operation did not keep is wiped (the lock was poisoned, or it never ran).
  wipe_bytes(*content);
  // Every part of this command's input is the one file, and so is the organisation's refusal of
  // it (its size limit or a blocked type).
  if (!r && (r.error().code == proto::error_code(proto::ErrorKind::InvalidDraft) ||
             r.error().code == proto::error_code(proto::ErrorKind::PolicyRestricted))) {
    r.error().part = kAttachmentPart;
  }
  glue_detail::answer_result(inv, std::move(r));
}

}  // namespace

// Every failure gives the same InvalidDraft, whether the body, the header or a readable value is
// missing; the caller adds which part of the input was meant.
std::expected<ipc::AttachMeta, proto::ErrorKind> read_attach_meta(Invocation& inv) {
  const RawBody* body = inv.raw_body();
  if (body == nullptr) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const auto text = body->header(kComposeAttachHeader);
  // Length and characters are checked before parsing, so read_header only sees a header of at most
  // kComposeAttachHeaderMax bytes that passed header_text_ok.
  if (!text || text->size() > kComposeAttachHeaderMax || !ipc::header_text_ok(*text))
    return std::unexpected(proto::ErrorKind::InvalidDraft);
  auto meta = ipc::read_header<ipc::AttachMeta>(*text);
  if (!meta) return std::unexpected(proto::ErrorKind::InvalidDraft);
  return std::move(*meta);
}

// Handlers take their inputs by value and move them into the operation, which must own them
// because it can run after the handler has returned. The sources listed for async_command match
// the handler's parameters by position, so the two lists have to change together. The names given
// to arg are the keys the caller uses.
void add_compose_commands(CommandRegistry& registry) {
  // The drafts and groups these commands push are adopted on the other devices by the same task:
  // every app session the program brings up reconciles the account's own records.
  api::own_state::install_own_state_event_starter();
  // The settings the commands save go to the other devices through the command task.
  api::own_state::install_own_state_command_starter();
  registry.add(
      "compose_save_draft",
      async_command(state<Drafts>("drafts"), arg<ipc::DraftInput>("draft"),
                    [](Drafts& d, ipc::DraftInput input) -> ComposeReply<ipc::DraftSaved> {
                      // Shared by the operation, which writes the refused part, and naming_part,
                      // which reads it once the operation has answered. A local variable would be
                      // gone by then, as this handler returns before the reply is awaited.
                      auto refused = std::make_shared<std::string_view>();
                      return naming_part(
                          run_compose<ipc::DraftSaved>(
                              d,
                              [input = std::move(input), refused](auto& s, std::uint64_t now) {
                                // The input is passed on without being moved, because a refusal
                                // has it examined a second time to find the part at fault.
                                auto r = compose::save_draft(s, input, now);
                                if (!r) *refused = compose::refused_draft_part(input);
                                return r;
                              }),
                          refused);
                    }));
  registry.add(
      "compose_drafts",
      async_command(state<Drafts>("drafts"),
                    [](Drafts& d) -> ComposeReply<std::vector<ipc::DraftSummaryView>> {
                      return run_compose<std::vector<ipc::DraftSummaryView>>(
                          d, [](auto& s, std::uint64_t) {
                            // The list is a plain value with no failure of its own; wrapping it in
                            // ComposeResult gives the operation the result type that run_compose
                            // works with.
                            return compose::ComposeResult<std::vector<ipc::DraftSummaryView>>(
                                compose::list_draft_summaries(s));
                          });
                    }));
  registry.add("compose_load_draft",
               async_command(state<Drafts>("drafts"), arg<std::string>("id"), load_draft));
  registry.add("compose_delete_draft",
               async_command(state<Drafts>("drafts"), arg<std::string>("id"),
                             [](Drafts& d, std::string id) -> ComposeReply<void> {
                               return run_compose<void>(
                                   d, [id = std::move(id)](auto& s, std::uint64_t) {
                                     return compose::delete_draft(s, id);
                                   });
                             }));
  registry.add(
      "compose_send",
      async_command(
          state<Drafts>("drafts"), arg<ipc::DraftInput>("draft"), arg<ipc::SendRequest>("request"),
          [](Drafts& d, ipc::DraftInput input,
             ipc::SendRequest request) -> ComposeReply<ipc::SendScheduled> {
            auto refused = std::make_shared<std::string_view>();
            // The policy check is the outermost wrapper, so a locked device gets policy_locked
            // even when the draft has an invalid part too. Among the commands here only this one
            // goes through that check.
            return unless_locked(
                d,
                naming_part(
                    run_compose<ipc::SendScheduled>(
                        d,
                        [input = std::move(input), request, refused](auto& s, std::uint64_t now) {
                          // The same now serves the build and the search for the refused part.
                          // With a second clock reading, a requested time that was just past in
                          // the first call could be judged differently in the other.
                          auto r = compose::build_outgoing_message(s, input, request, now);
                          if (!r) {
                            *refused = compose::refused_send_part(input, request, now);
                          }
                          return r;
                        }),
                    refused));
          }));
  registry.add("compose_undo_send",
               async_command(state<Drafts>("drafts"), arg<std::string>("id"),
                             [](Drafts& d, std::string id) -> ComposeReply<ipc::DraftView> {
                               return undo_draft_send(d, std::move(id));
                             }));
  {
    // Built by hand because compose_attach_task needs the whole invocation: it reads the raw body
    // and sends its own reply. The invocation is moved into the task, which then owns it until it
    // has answered.
    Handler attach;
    attach.route = Route::Async;
    attach.task = [](Invocation inv) { return compose_attach_task(std::move(inv)); };
    registry.add("compose_attach", std::move(attach));
  }
  registry.add(
      "compose_detach",
      async_command(
          state<Drafts>("drafts"), arg<std::string>("draftId"), arg<std::uint32_t>("attachmentId"),
          [](Drafts& d, std::string id, std::uint32_t number) -> ComposeReply<void> {
            return run_compose<void>(d, [id = std::move(id), number](auto& s, std::uint64_t) {
              return compose::remove_attachment(s, id, number);
            });
          }));
  registry.add("compose_normalize",
               async_command(state<Drafts>("drafts"), arg<std::string>("html"),
                             [](Drafts& d, std::string html) -> ComposeReply<ipc::NormalizedBody> {
                               // The store parameter stays unnamed because the result depends on
                               // the html alone; the call still goes through run_compose like the
                               // other commands and shares its error handling.
                               return run_compose<ipc::NormalizedBody>(
                                   d, [html = std::move(html)](auto&, std::uint64_t) {
                                     return compose::normalize_body(html);
                                   });
                             }));
  registry.add(
      "compose_groups",
      async_command(state<Drafts>("drafts"),
                    [](Drafts& d) -> ComposeReply<std::vector<ipc::ContactGroupView>> {
                      return run_compose<std::vector<ipc::ContactGroupView>>(
                          d, [](auto& s, std::uint64_t) {
                            return compose::ComposeResult<std::vector<ipc::ContactGroupView>>(
                                compose::groups_view(s));
                          });
                    }));
  // The id may be left out, and save_group then receives an empty optional. Zero is not used for a
  // missing id, so an id of 0 sent by the caller arrives as a 0.
  registry.add(
      "compose_save_group",
      async_command(state<Drafts>("drafts"), opt_arg<std::uint32_t>("id"), arg<std::string>("name"),
                    arg<std::vector<std::string>>("members"),
                    [](Drafts& d, std::optional<std::uint32_t> id, std::string name,
                       std::vector<std::string> members) -> ComposeReply<ipc::ContactGroupView> {
                      return run_compose<ipc::ContactGroupView>(
                          d, [id, name = std::move(name), members = std::move(members)](
                                 auto& s, std::uint64_t) {
                            return compose::save_group(s, id, name, members);
                          });
                    }));
  registry.add("compose_delete_group",
               async_command(state<Drafts>("drafts"), arg<std::uint32_t>("id"),
                             [](Drafts& d, std::uint32_t id) -> ComposeReply<void> {
                               return run_compose<void>(d, [id](auto& s, std::uint64_t) {
                                 return compose::remove_group(s, id);
                               });
                             }));
  registry.add(
      "compose_snippets",
      async_command(state<Drafts>("drafts"), [](Drafts& d) -> ComposeReply<ipc::SnippetsView> {
        return run_compose<ipc::SnippetsView>(d, [](auto& s, std::uint64_t) {
          return compose::ComposeResult<ipc::SnippetsView>(compose::snippets_view(s));
        });
      }));
  // A snippet is addressed by kind and name together, with no number, and the delete command uses
  // the same pair. Name and html are both strings, so swapping them in one of the two lists would
  // still compile.
  registry.add("compose_save_snippet",
               async_command(state<Drafts>("drafts"), arg<ipc::SnippetKind>("kind"),
                             arg<std::string>("name"), arg<std::string>("html"),
                             [](Drafts& d, ipc::SnippetKind kind, std::string name,
                                std::string html) -> ComposeReply<ipc::SignatureItemView> {
                               return run_compose<ipc::SignatureItemView>(
                                   d, [kind, name = std::move(name), html = std::move(html)](
                                          auto& s, std::uint64_t) {
                                     return compose::save_snippet(s, kind, name, html);
                                   });
                             }));
  registry.add("compose_delete_snippet",
               async_command(
                   state<Drafts>("drafts"), arg<ipc::SnippetKind>("kind"), arg<std::string>("name"),
                   [](Drafts& d, ipc::SnippetKind kind, std::string name) -> ComposeReply<void> {
                     return run_compose<void>(
                         d, [kind, name = std::move(name)](auto& s, std::uint64_t) {
                           return compose::remove_snippet(s, kind, name);
                         });
                   }));
  registry.add(
      "compose_contacts",
      async_command(
          state<Drafts>("drafts"), arg<std::string>("query"),
          [](Drafts& d, std::string query) -> ComposeReply<std::vector<ipc::RecipientView>> {
            return run_compose<std::vector<ipc::RecipientView>>(
                d, [query = std::move(query)](auto& s, std::uint64_t) {
                  return compose::ComposeResult<std::vector<ipc::RecipientView>>(
                      compose::suggest_recipients(s, query));
                });
          }));
}

// The state holds the cell and no session, so a session that starts or ends later is seen by the
// next command without rebuilding this object. A null cell is accepted here and makes
// compose_session answer null.
std::shared_ptr<Drafts> drafts_state_new(std::shared_ptr<SessionCell> cell) {
  return std::make_shared<Drafts>(Drafts{.cell = std::move(cell)});
}

}  // namespace vantrel::shell
