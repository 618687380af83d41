// The contact screens' own texts about contacts: `contacts_set_note`, `contacts_extras`,
// `contacts_remove` (the contact and its note) and the contact list as a vCard file
// (`contacts_export_vcard`, `contacts_import_vcard`), over the running session (the `Mail`
// state's, as the other mail-screen commands, whose dialogs it holds) and core-api's contact
// notes operations.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contact_extras.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using NoteReply = std::expected<T, ipc::CommandError>;

// `op(session)` on the running session's core; not_initialized without one.
// `job` on the blocking pool: its answer, or internal when it failed to run.
template <class Job>
auto blocking_answer(Job job)
    -> rt::awaitable<NoteReply<typename std::invoke_result_t<Job&>::value_type>> {
  using T = typename std::invoke_result_t<Job&>::value_type;
  std::invoke_result_t<Job&> r = std::unexpected(proto::ErrorKind::Internal);
  try {
    r = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    r = std::unexpected(proto::ErrorKind::Internal);
  }
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  co_return NoteReply<T>(std::move(*r));
}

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

// `contacts_export_vcard`: the cards made first, then the save dialog (one "vCard" filter) and
// the write beside the target and renamed over it, in one job on the blocking pool; true when
// written, false when cancelled. The text is wiped when the job ends.
rt::awaitable<NoteReply<bool>> export_vcards(const Mail& mail, std::string file_name) {
  auto cards = [](api::SessionHandle s) { return api::contacts_vcard_text(std::move(s)); };
  auto text = co_await on_core<std::string>(mail, cards);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto job = [dialogs = mail.dialogs, text = std::make_shared<std::string>(std::move(*text)),
              file_name = std::move(file_name)]() -> std::expected<bool, proto::ErrorKind> {
    struct Wipe {
      std::string& t;
      ~Wipe() { proto::wipe_bytes(t.data(), t.size()); }
    } wipe{*text};
    if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
    auto path = dialogs->save_file(file_name, host::FileFilter{"vCard", {"vcf"}});
    if (!path) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
    if (!mark_of_the_web(*path, std::span<const std::uint8_t>(data, text->size())))
      return std::unexpected(proto::ErrorKind::Internal);
    return true;
  };
  co_return co_await blocking_answer(std::move(job));
}

// The chosen vCard file's text (invalid UTF-8 made U+FFFD), none when cancelled; a file over
// 524,288 bytes is invalid_import, one that cannot be read internal.
std::expected<std::optional<std::string>, proto::ErrorKind> choose_vcard_file(
    const std::shared_ptr<host::Dialogs>& dialogs) {
  if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
  auto chosen = dialogs->open_files({host::FileFilter{"vCard", {"vcf", "vcard"}}});
  if (!chosen || chosen->empty()) return std::optional<std::string>{};
  std::error_code ec;
  const auto size = std::filesystem::file_size(chosen->front(), ec);
  if (ec) return std::unexpected(proto::ErrorKind::Internal);
  if (size > api::kVcardFileMax) return std::unexpected(proto::ErrorKind::InvalidImport);
  std::ifstream in(chosen->front(), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad() || bytes.size() != size) return std::unexpected(proto::ErrorKind::Internal);
  std::string text = proto::take_chars(bytes, bytes.size());
  proto::wipe_bytes(bytes.data(), bytes.size());
  return std::optional<std::string>(std::move(text));
}

// `contacts_import_vcard`: the dialog first, then the session; null when cancelled.
rt::awaitable<NoteReply<std::optional<ipc::VcardImportResult>>> import_vcards(const Mail& mail) {
  // The closures are named: a temporary with a destructor inside a co_await expression is not
  // released exactly once by every compiler we build with.
  auto choose = [dialogs = mail.dialogs] { return choose_vcard_file(dialogs); };
  auto chosen = co_await blocking_answer(std::move(choose));
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  if (!*chosen) co_return std::optional<ipc::VcardImportResult>{};
  auto apply = [text = std::move(**chosen)](api::SessionHandle s) mutable {
    return api::import_vcard_text(std::move(s), std::move(text));
  };
  auto result = co_await on_core<ipc::VcardImportResult>(mail, std::move(apply));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<ipc::VcardImportResult>(std::move(*result));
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
  registry.add("contacts_remove",
               async_command(state<Mail>("s"), arg<Text>("userId"), [](Mail& mail, Text user_id) {
                 return on_core<void>(
                     mail, [user_id = std::move(user_id)](api::SessionHandle s) mutable {
                       return api::remove_contact_and_note(std::move(s), std::move(user_id));
                     });
               }));
  registry.add("contacts_export_vcard",
               async_command(state<Mail>("s"), arg<Text>("fileName"), export_vcards));
  registry.add("contacts_import_vcard", async_command(state<Mail>("s"), import_vcards));
  registry.add("contacts_extras", async_command(state<Mail>("s"), [](Mail& mail) {
                 return on_core<std::vector<ipc::ContactExtrasView>>(
                     mail, [](api::SessionHandle s) { return api::contact_extras(std::move(s)); });
               }));
}

}  // namespace vantrel::shell
