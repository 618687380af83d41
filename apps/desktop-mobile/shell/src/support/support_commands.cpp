/*
 * Registers the support commands and holds the coroutine that answers each one. For most commands
 * on_session_slot runs a body on the session slot; the body reads the current session from it,
 * calls the support API and turns the result into a value or a UiError. Several bodies first await
 * fetch_support_contact and only then read the slot, so that they work on the session that is
 * current after the wait. The email command is the exception: it needs no session and is
 * registered without a slot.
 */
#include "vantrel/shell/support/support_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/support/diagnostics.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/api/support/support_mail.hpp"
#include "vantrel/api/support/support_tickets.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
namespace support = api::support;

template <class T>
using SupportReply = std::expected<T, ipc::UiError>;

// T cannot be deduced from the argument, so each caller names the value type of its reply.
// std::unexpect builds the error in place, which works for fail<void> as well.
template <class T>
SupportReply<T> fail(ErrorKind kind) {
  return SupportReply<T>(std::unexpect, ipc::UiError::from_kind(kind));
}

// The record names the program's own version (its identity's), the one About shows.
rt::awaitable<SupportReply<ipc::Diagnostics>> diagnostics_body(api::SessionSlot& slot,
                                                               std::string locale,
                                                               std::string version) {
  // An empty handle and a handle without a session both answer NotInitialized. The handle is
  // tested first, so app->session is not read through an empty one.
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<ipc::Diagnostics>(ErrorKind::NotInitialized);
  // Sampled once before the await; a change in the slot during the call does not alter the flag
  // passed on.
  const bool deliver_while_locked = api::has_running_session(slot);
  co_return co_await support::session_diagnostics(*app, std::move(locale), deliver_while_locked,
                                                  std::move(version));
}

rt::awaitable<SupportReply<ipc::SupportStatusView>> status_body(api::SessionSlot& slot) {
  co_await support::fetch_support_contact(support::support_directory_url());
  // Read only after the await: the slot may have changed while this coroutine was suspended, and a
  // handle taken earlier could belong to a session that is no longer current.
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<ipc::SupportStatusView>(ErrorKind::NotInitialized);
  co_return co_await support::support_status_view(app->session);
}

rt::awaitable<SupportReply<ipc::SupportContactResult>> request_contact_body(
    api::SessionSlot& slot) {
  co_await support::fetch_support_contact(support::support_directory_url());
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<ipc::SupportContactResult>(ErrorKind::NotInitialized);
  auto r = co_await support::request_support_contact(app->session);
  if (!r) co_return fail<ipc::SupportContactResult>(r.error());
  co_return std::move(*r);
}

rt::awaitable<SupportReply<ipc::ExchangeAcceptView>> contact_text_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<ipc::ExchangeAcceptView>(ErrorKind::NotInitialized);
  auto r = co_await support::make_support_contact_text(app->session);
  if (!r) co_return fail<ipc::ExchangeAcceptView>(r.error());
  // The user id and the text come from the API; the last two members are fixed to none and false
  // for this command.
  co_return ipc::ExchangeAcceptView{std::move(r->user_id), std::move(r->text), std::nullopt, false};
}

// The ticket is taken by value and moved on, so the coroutine owns it and does not refer to an
// argument of a caller that has already returned.
rt::awaitable<SupportReply<std::string>> open_body(api::SessionSlot& slot, ipc::NewTicket ticket) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<std::string>(ErrorKind::NotInitialized);
  auto id = co_await support::open_support_ticket(app->session, std::move(ticket));
  if (!id) co_return fail<std::string>(id.error());
  co_return proto::id16_to_hex(*id);
}

rt::awaitable<SupportReply<std::vector<ipc::TicketItemView>>> tickets_body(api::SessionSlot& slot) {
  co_await support::fetch_support_contact(support::support_directory_url());
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session)
    co_return fail<std::vector<ipc::TicketItemView>>(ErrorKind::NotInitialized);
  // Only an error from load_ticket_list becomes a UiError; an empty list goes out as a success.
  auto r = co_await support::load_ticket_list(app->session);
  if (!r) co_return fail<std::vector<ipc::TicketItemView>>(r.error());
  co_return std::move(*r);
}

rt::awaitable<SupportReply<ipc::TicketDetailView>> ticket_body(api::SessionSlot& slot,
                                                               std::string id) {
  co_await support::fetch_support_contact(support::support_directory_url());
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<ipc::TicketDetailView>(ErrorKind::NotInitialized);
  auto r = co_await support::open_ticket(app->session, std::move(id));
  if (!r) co_return fail<ipc::TicketDetailView>(r.error());
  co_return std::move(*r);
}

// Both id and action live in the coroutine's frame and are moved into act_on_ticket, so neither
// holds its value after that call.
rt::awaitable<SupportReply<void>> act_body(api::SessionSlot& slot, std::string id,
                                           ipc::TicketAction action) {
  co_await support::fetch_support_contact(support::support_directory_url());
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return fail<void>(ErrorKind::NotInitialized);
  auto r = co_await support::act_on_ticket(app->session, std::move(id), std::move(action));
  if (!r) co_return fail<void>(r.error());
  // A default-constructed expected<void> is the success reply; there is no data to send back.
  co_return SupportReply<void>{};
}

// Takes no slot, so it answers with or without a session. support_email is called after the await,
// once the fetch is done.
rt::awaitable<std::expected<std::string, ipc::UiError>> email_body() {
  co_await support::fetch_support_contact(support::support_directory_url());
  co_return support::support_email();
}

}  // namespace

// The command names and the arg names are what callers use, so renaming one here needs the same
// change on the calling side. The lambda receives the slot first and then the arguments in the
// order of the arg entries, and on_session_slot gets them in the order the body declares them.
void add_support_commands(CommandRegistry& registry) {
  registry.add("support_diagnostics", async_command(state<Slot>("s"), arg<std::string>("locale"),
                                                    [](const Slot& s, std::string locale) {
                                                      return on_session_slot(
                                                          s, diagnostics_body, std::move(locale),
                                                          std::string(kVersionText));
                                                    }));
  registry.add("support_status", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, status_body);
               }));
  registry.add("support_email", glue_task_command([]() { return email_body(); }));
  registry.add("support_request_contact", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, request_contact_body);
               }));
  registry.add("support_contact_text", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, contact_text_body);
               }));
  registry.add("support_tickets", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, tickets_body);
               }));
  registry.add(
      "support_ticket",
      async_command(state<Slot>("s"), arg<std::string>("id"), [](const Slot& s, std::string id) {
        return on_session_slot(s, ticket_body, std::move(id));
      }));
  registry.add(
      "support_act",
      async_command(state<Slot>("s"), arg<std::string>("id"), arg<ipc::TicketAction>("action"),
                    [](const Slot& s, std::string id, ipc::TicketAction action) {
                      return on_session_slot(s, act_body, std::move(id), std::move(action));
                    }));
  registry.add("support_open", async_command(state<Slot>("s"), arg<ipc::NewTicket>("ticket"),
                                             [](const Slot& s, ipc::NewTicket ticket) {
                                               return on_session_slot(s, open_body,
                                                                      std::move(ticket));
                                             }));
}

}  // namespace vantrel::shell
