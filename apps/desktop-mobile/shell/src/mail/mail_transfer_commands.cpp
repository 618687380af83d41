// The commands that hand mail out and take it in: one message as EML, one folder as mbox and
// one conversation as PDF, each answered as the file's bytes (the binary reply) or saved where
// the user chooses (`mail_save_export`), over core-api's exports; and the upload of one .eml or
// .mbox file as the raw body, its kind in the "x-mail-import" header, split and parsed by
// core-api's `import_upload_of` and stored by `import_mail` (which also feeds the search index).
// The exported and the uploaded bytes are wiped once answered.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/mail/export_request.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/mail/print_labels.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/pool_job.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

constexpr const char* kExportTarget = "vantrel::shell::mail_actions";
constexpr std::string_view kImportHeader = "x-mail-import";

template <class T>
using TransferReply = std::expected<T, ipc::CommandError>;

ipc::CommandError refusal(proto::ErrorKind kind) { return ipc::CommandError::from_kind(kind); }

// The running session's core, or none.
api::SessionHandle running_core(const Mail& mail) {
  auto app = mail.running();
  return app != nullptr ? app->session : nullptr;
}

// One export on the running session: on success "mail_exported" {kind} is logged and the bytes
// are copied into the reply; the export's own buffer is wiped when it is released here.
template <class Export>
rt::awaitable<TransferReply<crypto::SecretBytes>> exported(const Mail& mail, const char* kind,
                                                           Export run) {
  auto session = running_core(mail);
  if (session == nullptr) co_return std::unexpected(refusal(proto::ErrorKind::NotInitialized));
  auto made = co_await run(std::move(session));
  if (!made) co_return std::unexpected(refusal(made.error()));
  VANTREL_EVENT(rt::log::Level::Info, kExportTarget, "mail_exported", rt::log::Field("kind", kind));
  const auto* data = reinterpret_cast<const std::uint8_t*>(made->bytes.data());
  co_return crypto::SecretBytes(data, data + made->bytes.size());
}

// `mail_import`: the header and the body are checked before the session is reached, so a bad
// upload is refused while the account is locked too.
rt::awaitable<void> mail_import_task(Invocation inv) {
  RawBody* body = inv.raw_body();
  auto wipe_body = [&] {
    if (body != nullptr) body->bytes.wipe();
  };
  Mail* mail = inv.states() != nullptr ? inv.states()->find<Mail>() : nullptr;
  if (mail == nullptr) {
    wipe_body();
    answer_direct(inv, state_failure_text("s", inv.command()));
    co_return;
  }
  const auto meta =
      ipc::read_import_meta(body != nullptr ? body->header(kImportHeader) : std::nullopt);
  if (!meta || body == nullptr || body->bytes.size() > ipc::kImportBodyMax) {
    wipe_body();
    reply_error(inv, refusal(proto::ErrorKind::InvalidImport));
    co_return;
  }
  auto session = running_core(*mail);
  if (session == nullptr) {
    wipe_body();
    reply_error(inv, refusal(proto::ErrorKind::NotInitialized));
    co_return;
  }
  // Joined here, on the worker; the joined copy is wiped once split and parsed (each parsed
  // message keeps its own wiped buffer).
  std::vector<std::uint8_t> upload = body->bytes.take();
  auto parsed = api::import_upload_of(meta->kind == ipc::ImportFormat::Mbox,
                                      proto::ByteView(upload.data(), upload.size()));
  proto::wipe_bytes(upload);
  if (!parsed || (meta->kind == ipc::ImportFormat::Eml && parsed->items.empty())) {
    reply_error(inv, refusal(proto::ErrorKind::InvalidImport));
    co_return;
  }
  auto counts = co_await api::import_mail(std::move(session), std::move(parsed->items),
                                          std::nullopt, parsed->skipped);
  if (!counts) {
    reply_error(inv, refusal(counts.error()));
    co_return;
  }
  reply_value(inv, ipc::MailImportResult{counts->imported, counts->duplicates, counts->skipped});
}

// `mail_import_files`: the files picked in the dialog (none: null), at most 500, read one after
// another by the import reader in blocking jobs that follow one another, each batch stored by
// `import_mail` into the current destination: the target's folder, or with `mboxFolders` the
// folder of the mailbox file the batch comes from. A refusal ends the import; what was
// imported before it stays.
rt::awaitable<TransferReply<std::optional<ipc::ImportResult>>> import_files(
    const Mail& mail, ipc::ImportTarget target) {
  auto session = running_core(mail);
  if (session == nullptr) co_return std::unexpected(refusal(proto::ErrorKind::NotInitialized));
  auto choose = [dialogs = mail.dialogs]()
      -> std::expected<std::optional<std::vector<std::string>>, proto::ErrorKind> {
    if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
    return dialogs->open_files({host::FileFilter{"Mail", {"eml", "mbox", "mbx"}}});
  };
  auto chosen = co_await on_pool(std::move(choose));
  if (!chosen) co_return std::unexpected(refusal(chosen.error()));
  if (!*chosen) co_return std::optional<ipc::ImportResult>{};
  if ((*chosen)->size() > ipc::kImportFilesMax)
    co_return std::unexpected(refusal(proto::ErrorKind::InvalidImport));
  // Counts saturate at the largest u32.
  const auto add = [](std::uint32_t& total, std::uint64_t n) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    total = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax, total + n));
  };
  ipc::ImportResult result;
  add(result.files, (*chosen)->size());
  auto reader = std::make_shared<api::ImportFileReader>(std::move(**chosen));
  std::optional<std::string> destination = target.folder;
  // The next item is read and parsed on the blocking pool while the batch before it is stored;
  // the reads still follow one another, each started once the one before it has ended.
  auto next = api::start_import_read(reader);
  for (;;) {
    auto item = co_await api::import_read_done(next);
    if (!item) co_return std::unexpected(refusal(item.error()));
    if (!*item) break;
    next = api::start_import_read(reader);
    if (std::holds_alternative<api::import_feed::FileFailed>(**item)) {
      add(result.skipped, 1);
    } else if (auto* start = std::get_if<api::import_feed::FolderStart>(&**item)) {
      if (!target.mbox_folders) {
        destination = target.folder;
        continue;
      }
      add(result.folders, 1);
      std::string name = proto::clean_text(start->name, 64);
      if (name.empty()) co_return std::unexpected(refusal(proto::ErrorKind::InvalidName));
      auto key = co_await api::import_folder(session, std::move(name));
      if (!key) co_return std::unexpected(refusal(key.error()));
      destination = std::move(*key);
    } else {
      auto& batch = std::get<api::ParsedBatch>(**item);
      std::optional<proto::FolderRef> folder;
      if (destination) {
        auto resolved = co_await api::import_destination(session, *destination);
        if (!resolved) co_return std::unexpected(refusal(resolved.error()));
        folder = *resolved;
      }
      auto counts =
          co_await api::import_mail(session, std::move(batch.items), folder, batch.skipped);
      if (!counts) co_return std::unexpected(refusal(counts.error()));
      add(result.imported, counts->imported);
      add(result.duplicates, counts->duplicates);
      add(result.skipped, counts->skipped);
    }
  }
  VANTREL_EVENT(rt::log::Level::Info, kExportTarget, "mail_imported_files",
                rt::log::Field("files", std::to_string(result.files)),
                rt::log::Field("imported", std::to_string(result.imported)));
  co_return std::optional<ipc::ImportResult>(result);
}

// The request's export, its extension, default stem and filter label.
struct SaveKind {
  const char* extension;
  const char* stem;
  const char* filter;
};
SaveKind save_kind(const ipc::ExportRequest& request) {
  switch (request.index()) {
    case 0:
      return {"eml", "message", "EML"};
    case 1:
      return {"pdf", "conversation", "PDF"};
    default:
      return {"mbox", "mail", "MBOX"};
  }
}
rt::awaitable<std::expected<api::ExportedFile, proto::ErrorKind>> run_export(
    api::SessionHandle session, ipc::ExportRequest request) {
  if (auto* eml = std::get_if<ipc::export_request::Eml>(&request))
    co_return co_await api::export_message_eml(std::move(session), std::move(eml->id));
  if (auto* pdf = std::get_if<ipc::export_request::Pdf>(&request))
    co_return co_await api::export_conversation_pdf(std::move(session), std::move(pdf->labels),
                                                    std::move(pdf->id));
  co_return co_await api::export_folder_mbox(
      std::move(session), std::move(std::get<ipc::export_request::Mbox>(request).folder));
}

// `mail_save_export`: the export made first (a failure shows no dialog), then the dialog and the
// write in one job on the blocking pool; true when written, false when the user cancelled, both
// logged as "mail_exported" {kind, saved}.
rt::awaitable<TransferReply<bool>> save_export(const Mail& mail, ipc::ExportRequest request,
                                               std::string name) {
  auto session = running_core(mail);
  if (session == nullptr) co_return std::unexpected(refusal(proto::ErrorKind::NotInitialized));
  const SaveKind kind = save_kind(request);
  auto made = co_await run_export(std::move(session), std::move(request));
  if (!made) co_return std::unexpected(refusal(made.error()));
  auto file = std::make_shared<api::ExportedFile>(std::move(*made));
  auto job = [dialogs = mail.dialogs, file, kind,
              proposed = export_file_name(name, kind.extension,
                                          kind.stem)]() -> std::expected<bool, proto::ErrorKind> {
    if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
    auto path = dialogs->save_file(proposed, host::FileFilter{kind.filter, {kind.extension}});
    if (!path) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(file->bytes.data());
    if (!mark_of_the_web(*path, std::span<const std::uint8_t>(data, file->bytes.size())))
      return std::unexpected(proto::ErrorKind::Internal);
    return true;
  };
  std::expected<bool, proto::ErrorKind> saved = false;
  try {
    saved = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    saved = std::unexpected(proto::ErrorKind::Internal);
  }
  file.reset();
  if (!saved) co_return std::unexpected(refusal(saved.error()));
  VANTREL_EVENT(rt::log::Level::Info, kExportTarget, "mail_exported",
                rt::log::Field("kind", kind.extension),
                rt::log::Field("saved", *saved ? "true" : "false"));
  co_return *saved;
}

// `mail_export_all`: the list checked and every folder resolved first, so a bad request shows no
// dialog and touches no file; then the save dialog (one "Zip" filter; cancelled: null) and the
// archive streamed into a temporary file beside the chosen path, renamed over it when complete.
rt::awaitable<TransferReply<std::optional<ipc::ExportAllResult>>> export_all(
    const Mail& mail, std::string file_name, std::vector<ipc::ExportFolder> folders) {
  auto session = running_core(mail);
  if (session == nullptr) co_return std::unexpected(refusal(proto::ErrorKind::NotInitialized));
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(folders.size());
  for (auto& f : folders) keys.emplace_back(std::move(f.folder), std::move(f.name));
  auto plan = co_await api::export_all_plan(session, std::move(keys));
  if (!plan) co_return std::unexpected(refusal(plan.error()));
  auto choose = [dialogs = mail.dialogs, proposed = export_file_name(file_name, "zip", "mail")]()
      -> std::expected<std::optional<std::string>, proto::ErrorKind> {
    if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
    return dialogs->save_file(proposed, host::FileFilter{"Zip", {"zip"}});
  };
  auto path = co_await on_pool(std::move(choose));
  if (!path) co_return std::unexpected(refusal(path.error()));
  if (!*path) co_return std::optional<ipc::ExportAllResult>{};
  auto counts = co_await api::export_all_write(std::move(session), std::move(*plan), **path);
  if (!counts) co_return std::unexpected(refusal(counts.error()));
  const auto u32 = [](std::uint64_t n) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::numeric_limits<std::uint32_t>::max(), n));
  };
  VANTREL_EVENT(rt::log::Level::Info, kExportTarget, "mail_exported", rt::log::Field("kind", "zip"),
                rt::log::Field("messages", std::to_string(counts->messages)));
  co_return std::optional<ipc::ExportAllResult>(
      ipc::ExportAllResult{u32(counts->folders), u32(counts->messages), u32(counts->missing)});
}

}  // namespace

std::string export_file_name(std::string_view name, std::string_view extension,
                             std::string_view stem) {
  const auto slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string text(proto::trim_white_space(last));
  if (text.empty() || text == "." || text == ".." || text.find(':') != std::string::npos)
    text = std::string(stem);
  const std::string suffix = "." + std::string(extension);
  if (text.size() >= suffix.size()) {
    std::string tail = text.substr(text.size() - suffix.size());
    for (char& c : tail)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (tail == suffix) return text;
  }
  return text + suffix;
}

void add_mail_transfer_commands(CommandRegistry& registry) {
  using Text = std::string;
  registry.add("mail_export_eml",
               async_command(state<Mail>("s"), arg<Text>("id"), [](Mail& mail, Text id) {
                 return exported(mail, "eml", [id = std::move(id)](api::SessionHandle s) mutable {
                   return api::export_message_eml(std::move(s), std::move(id));
                 });
               }));
  registry.add("mail_export_mbox",
               async_command(state<Mail>("s"), arg<Text>("folder"), [](Mail& mail, Text folder) {
                 return exported(mail, "mbox",
                                 [folder = std::move(folder)](api::SessionHandle s) mutable {
                                   return api::export_folder_mbox(std::move(s), std::move(folder));
                                 });
               }));
  registry.add("mail_export_pdf",
               async_command(state<Mail>("s"), arg<Text>("id"), arg<ipc::PrintLabels>("labels"),
                             [](Mail& mail, Text id, ipc::PrintLabels labels) {
                               return exported(
                                   mail, "pdf",
                                   [id = std::move(id),
                                    labels = std::move(labels)](api::SessionHandle s) mutable {
                                     return api::export_conversation_pdf(
                                         std::move(s), std::move(labels), std::move(id));
                                   });
                             }));
  registry.add("mail_save_export",
               async_command(state<Mail>("s"), arg<ipc::ExportRequest>("export"), arg<Text>("name"),
                             save_export));
  registry.add("mail_export_all",
               async_command(state<Mail>("s"), arg<Text>("fileName"),
                             arg<std::vector<ipc::ExportFolder>>("folders"), export_all));
  registry.add("mail_import_files",
               async_command(state<Mail>("s"), arg<ipc::ImportTarget>("target"), import_files));
  Handler upload;
  upload.route = Route::Async;
  upload.task = [](Invocation inv) { return mail_import_task(std::move(inv)); };
  registry.add("mail_import", std::move(upload));
}

}  // namespace vantrel::shell
