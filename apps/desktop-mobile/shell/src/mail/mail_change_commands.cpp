// The commands that change the mailbox's order and its mail for good: the folder and label
// commands, each one tree job of the running session's engine over the texts as the page sent
// them (resolved inside the job, against the locked mailbox), then the index job
// (`run_tree_command` gives the answer); the outbox retry, the remote delete and the emptying of
// the trash, each one session operation of mail_jobs.hpp.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "mail/session_command.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

using mail_commands::ChangeReply;
using mail_commands::on_session;

// `job` (a tree job of mail_jobs.hpp) over `args` on the running session's engine.
template <class T, class Job, class... Args>
rt::awaitable<ChangeReply<T>> tree_command(const Mail& mail, Job job, Args... args) {
  // This is a plain function that hands back the awaitable of on_session, so the closure holds its
  // own copies of the job and the texts and needs nothing from this frame but `mail`, which goes
  // to on_session directly. It is mutable because the texts are moved out of it, which makes it
  // good for one run: a second call would pass on moved-from strings.
  return on_session<T>(mail, [job, args...](const api::Session& session) mutable {
    // T cannot be deduced from the arguments and is named by the caller. It has to fit what the
    // job yields: Text for the two create commands, void for the others.
    return api::run_tree_command<T>(session, job, std::move(args)...);
  });
}

// Translates the page's enum into the mailbox's own. Anything but ArchiveAll ends as MoveUp, so a
// new mode added to the ipc enum would act as MoveUp until it gets a case here.
mail::FolderDeleteMode delete_mode(std::optional<ipc::FolderDeleteMode> mode) {
  // No mode moves the subfolders up.
  return mode.value_or(ipc::FolderDeleteMode::MoveUp) == ipc::FolderDeleteMode::ArchiveAll
             ? mail::FolderDeleteMode::ArchiveAll
             : mail::FolderDeleteMode::MoveUp;
}

}  // namespace

// The strings are the names the page calls and sends its arguments under, so renaming one breaks
// the page. The values reach the lambda by position, in the order in which state, arg and opt_arg
// are listed; both lists have to change together. An argument declared with opt_arg may be left
// out and then arrives as an empty optional, which is passed on as it is, except for the folder
// delete mode.
void add_mail_change_commands(CommandRegistry& registry) {
  using Text = std::string;
  using OptText = std::optional<std::string>;
  registry.add("mail_folder_create",
               async_command(state<Mail>("s"), arg<Text>("name"), opt_arg<Text>("parent"),
                             [](Mail& mail, Text name, OptText parent) {
                               // Text is the reply type, so the page gets a string back from a
                               // create.
                               return tree_command<Text>(mail, &api::folder_create_job,
                                                         std::move(name), std::move(parent));
                             }));
  registry.add("mail_folder_rename",
               async_command(state<Mail>("s"), arg<Text>("folder"), arg<Text>("name"),
                             [](Mail& mail, Text folder, Text name) {
                               // Folder and name are both plain strings, so the compiler would not
                               // notice if they were swapped; the order has to follow the job's
                               // parameters.
                               return tree_command<void>(mail, &api::folder_rename_job,
                                                         std::move(folder), std::move(name));
                             }));
  registry.add("mail_folder_move",
               async_command(state<Mail>("s"), arg<Text>("folder"), opt_arg<Text>("parent"),
                             [](Mail& mail, Text folder, OptText parent) {
                               // The parent stays optional up to the job, which can so tell a
                               // missing parent from an empty text.
                               return tree_command<void>(mail, &api::folder_move_job,
                                                         std::move(folder), std::move(parent));
                             }));
  registry.add(
      "mail_folder_delete",
      async_command(state<Mail>("s"), arg<Text>("folder"), opt_arg<ipc::FolderDeleteMode>("mode"),
                    [](Mail& mail, Text folder, std::optional<ipc::FolderDeleteMode> mode) {
                      // The mode is settled here and wrapped in an optional again to suit the
                      // job's parameter. It therefore always holds a value: a request without a
                      // mode reaches the job as MoveUp, not as an empty optional.
                      return tree_command<void>(
                          mail, &api::folder_delete_job, std::move(folder),
                          std::optional<mail::FolderDeleteMode>(delete_mode(mode)));
                    }));
  registry.add("mail_folder_auto_tag",
               async_command(state<Mail>("s"), arg<Text>("folder"), opt_arg<Text>("label"),
                             [](Mail& mail, Text folder, OptText label) {
                               // The label is passed on even when absent, so a request without one
                               // still runs the job.
                               return tree_command<void>(mail, &api::folder_auto_tag_job,
                                                         std::move(folder), std::move(label));
                             }));
  registry.add("mail_label_create",
               async_command(state<Mail>("s"), arg<Text>("name"), opt_arg<Text>("color"),
                             opt_arg<Text>("parent"),
                             [](Mail& mail, Text name, OptText color, OptText parent) {
                               // Color comes before parent. Both are optional strings, so
                               // exchanging them would compile and put each text in the other's
                               // place.
                               return tree_command<Text>(mail, &api::label_create_job,
                                                         std::move(name), std::move(color),
                                                         std::move(parent));
                             }));
  registry.add(
      "mail_label_rename",
      async_command(state<Mail>("s"), arg<Text>("label"), arg<Text>("name"), opt_arg<Text>("color"),
                    [](Mail& mail, Text label, Text name, OptText color) {
                      // The name is required and the color optional, so a change of color alone
                      // still has to send a name along.
                      return tree_command<void>(mail, &api::label_rename_job, std::move(label),
                                                std::move(name), std::move(color));
                    }));
  registry.add("mail_label_move",
               async_command(state<Mail>("s"), arg<Text>("label"), opt_arg<Text>("parent"),
                             [](Mail& mail, Text label, OptText parent) {
                               return tree_command<void>(mail, &api::label_move_job,
                                                         std::move(label), std::move(parent));
                             }));
  registry.add("mail_label_delete",
               async_command(state<Mail>("s"), arg<Text>("label"), [](Mail& mail, Text label) {
                 // Takes no mode, unlike the folder delete, so the label's text is the job's whole
                 // input.
                 return tree_command<void>(mail, &api::label_delete_job, std::move(label));
               }));
  registry.add("mail_outbox_retry",
               async_command(state<Mail>("s"), arg<Text>("id"), arg<Text>("recipient"),
                             [](Mail& mail, Text id, Text recipient) {
                               // From here on the commands call on_session directly: they are
                               // session operations and do not pass through run_tree_command. The
                               // closure takes the texts by move and, being mutable, can move them
                               // on into the operation.
                               return on_session<void>(
                                   mail, [id = std::move(id), recipient = std::move(recipient)](
                                             const api::Session& session) mutable {
                                     return api::outbox_retry(session, std::move(id),
                                                              std::move(recipient));
                                   });
                             }));
  registry.add("mail_remote_delete",
               async_command(state<Mail>("s"), arg<Text>("id"), [](Mail& mail, Text id) {
                 // The reply type is spelled out because on_session is given it explicitly; it
                 // must agree with what remote_delete yields.
                 return on_session<std::uint32_t>(
                     mail, [id = std::move(id)](const api::Session& session) mutable {
                       return api::remote_delete(session, std::move(id));
                     });
               }));
  registry.add("mail_outbox_cancel",
               async_command(state<Mail>("s"), arg<Text>("id"), opt_arg<Text>("recipient"),
                             [](Mail& mail, Text id, OptText recipient) {
                               // The recipient may be missing here, whereas mail_outbox_retry
                               // requires one. The empty optional is handed on, so outbox_cancel
                               // decides what a request without a recipient covers.
                               return on_session<std::uint32_t>(
                                   mail, [id = std::move(id), recipient = std::move(recipient)](
                                             const api::Session& session) mutable {
                                     return api::outbox_cancel(session, std::move(id),
                                                               std::move(recipient));
                                   });
                             }));
  registry.add(
      "mail_delete_forever",
      async_command(state<Mail>("s"), arg<ipc::Target>("target"),
                    [](Mail& mail, ipc::Target target) {
                      // The target arrives already parsed into ipc::Target, unlike the folder and
                      // label texts, which are resolved within their jobs. It shares its reply
                      // type with mail_empty_trash, so the page can read both answers in the same
                      // way.
                      return on_session<ipc::DeleteForeverResult>(
                          mail, [target = std::move(target)](const api::Session& session) mutable {
                            return api::delete_forever(session, std::move(target));
                          });
                    }));
  registry.add("mail_empty_trash", async_command(state<Mail>("s"), [](Mail& mail) {
                 // There is nothing to capture or move, so this closure need not be mutable. The
                 // call takes no target from the page; the session alone determines what is
                 // emptied.
                 return on_session<ipc::DeleteForeverResult>(
                     mail, [](const api::Session& session) { return api::empty_trash(session); });
               }));
}

}  // namespace vantrel::shell
