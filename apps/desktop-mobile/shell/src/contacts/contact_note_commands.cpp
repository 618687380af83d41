// The contact screens' own texts about contacts: `contacts_set_note` and `contacts_extras`, over
// the running session (the `Mail` state's, as the other mail-screen commands) and core-api's
// contact notes operations.

#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contact_extras.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using NoteReply = std::expected<T, ipc::CommandError>;

// `op(session)` on the running session's core; not_initialized without one.
template <class T, class Op>
rt::awaitable<NoteReply<T>> on_core(const Mail& mail, Op op) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr)
    co_return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::NotInitialized));
  auto r = co_await op(app->session);
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  if constexpr (std::is_void_v<T>) {
    co_return NoteReply<void>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace

void add_contact_note_commands(CommandRegistry& registry) {
  using Text = std::string;
  registry.add(
      "contacts_set_note",
      async_command(state<Mail>("s"), arg<Text>("userId"), arg<Text>("nickname"),
                    arg<Text>("notes"), [](Mail& mail, Text user_id, Text nickname, Text notes) {
                      return on_core<void>(
                          mail, [user_id = std::move(user_id), nickname = std::move(nickname),
                                 notes = std::move(notes)](api::SessionHandle s) mutable {
                            return api::save_contact_note(std::move(s), std::move(user_id),
                                                          std::move(nickname), std::move(notes));
                          });
                    }));
  registry.add("contacts_extras", async_command(state<Mail>("s"), [](Mail& mail) {
                 return on_core<std::vector<ipc::ContactExtrasView>>(
                     mail, [](api::SessionHandle s) { return api::contact_extras(std::move(s)); });
               }));
}

}  // namespace vantrel::shell
