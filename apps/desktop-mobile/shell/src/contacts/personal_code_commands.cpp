// Each command is a task of its own over the session slot; without a running session each
// answers not_initialized.

#include "vantrel/shell/contacts/registration.hpp"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/codes/personal_code_session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/files.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;

constexpr std::string_view kTarget = "vantrel::shell::contacts";

template <class T>
using Reply = std::expected<T, ipc::UiError>;

template <class T>
Reply<T> refuse(ErrorKind kind) {
  return std::unexpected(ipc::UiError::from_kind(kind));
}

api::QrMaker qr_maker() {
  return [](std::string_view text) { return make_qr_view(text); };
}

rt::awaitable<Reply<ipc::PersonalCodeView>> code_view(api::AppSession& app) {
  auto view = co_await api::personal_code_view(app, qr_maker());
  if (!view) co_return refuse<ipc::PersonalCodeView>(view.error());
  co_return std::move(*view);
}

rt::awaitable<Reply<ipc::PersonalCodeView>> personal_code_body(api::SessionSlot& slot) {
  const api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return refuse<ipc::PersonalCodeView>(ErrorKind::NotInitialized);
  co_return co_await code_view(*app);
}

// The generation raised under the settings' write lock and the settings stored (the store job
// on the blocking pool); the change listener publishes them to the other devices. A failure
// leaves the generation as it was.
rt::awaitable<Reply<ipc::PersonalCodeView>> personal_code_reset_body(api::SessionSlot& slot) {
  const api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->settings) co_return refuse<ipc::PersonalCodeView>(ErrorKind::NotInitialized);
  auto raise = [settings = app->settings] { return settings_put_personal_code(*settings); };
  const api::KindResult<std::uint32_t> raised = co_await rt::spawn_blocking(std::move(raise));
  if (!raised) {
    VANTREL_EVENT(rt::log::Level::Warn, kTarget, "personal_code_reset_failed",
                  rt::log::Field("code", proto::error_code(raised.error())));
    co_return refuse<ipc::PersonalCodeView>(raised.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kTarget, "personal_code_reset",
                rt::log::Field("generation", std::to_string(*raised)));
  co_return co_await code_view(*app);
}

rt::awaitable<Reply<api::PersonalCodeExport>> render(api::SessionSlot& slot,
                                                     ipc::ExportFormat format, std::string title) {
  const api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return refuse<api::PersonalCodeExport>(ErrorKind::NotInitialized);
  auto doc = co_await api::personal_code_document(*app, static_cast<std::uint32_t>(format),
                                                  std::move(title), qr_maker());
  if (!doc) co_return refuse<api::PersonalCodeExport>(doc.error());
  co_return std::move(*doc);
}

bool binary_format(ipc::ExportFormat format) {
  return format == ipc::ExportFormat::Png || format == ipc::ExportFormat::Pdf;
}

rt::awaitable<Reply<std::string>> personal_code_export_body(api::SessionSlot& slot,
                                                            ipc::ExportFormat format,
                                                            std::string title) {
  auto doc = co_await render(slot, format, std::move(title));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  VANTREL_EVENT(rt::log::Level::Info, kTarget, "personal_code_exported",
                rt::log::Field("format", doc->media_type));
  if (!binary_format(format)) co_return std::move(doc->bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(doc->bytes.data());
  co_return proto::base64_encode(std::span(data, doc->bytes.size()));
}

// The dialog and the write on the blocking pool: true when the file was written, false when the
// user cancelled; a failed write answers storage_failed and leaves the chosen file as it was.
rt::awaitable<Reply<bool>> personal_code_save_body(api::SessionSlot& slot,
                                                   std::shared_ptr<host::Dialogs> dialogs,
                                                   ipc::ExportFormat format, std::string title) {
  auto doc = co_await render(slot, format, std::move(title));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  if (dialogs == nullptr) co_return refuse<bool>(ErrorKind::Internal);
  auto file = std::make_shared<api::PersonalCodeExport>(std::move(*doc));
  auto job = [dialogs, file]() -> std::expected<bool, ErrorKind> {
    const std::string extension = file->file_name.substr(file->file_name.rfind('.') + 1);
    return save_small_file(dialogs.get(), file->file_name,
                           host::FileFilter{file->media_type, {extension}}, file->bytes);
  };
  std::expected<bool, ErrorKind> saved = false;
  try {
    saved = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return refuse<bool>(ErrorKind::Internal);
  }
  if (!saved) {
    VANTREL_EVENT(rt::log::Level::Warn, kTarget, "personal_code_save_failed",
                  rt::log::Field("code", proto::error_code(saved.error())));
    co_return refuse<bool>(saved.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kTarget, "personal_code_saved",
                rt::log::Field("saved", *saved ? "true" : "false"));
  co_return *saved;
}

}  // namespace

void add_personal_code_commands(CommandRegistry& registry) {
  registry.add("personal_code", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, personal_code_body);
               }));
  registry.add("personal_code_reset", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, personal_code_reset_body);
               }));
  registry.add("personal_code_export",
               async_command(
                   state<Slot>("s"), arg<ipc::ExportFormat>("format"), arg<std::string>("title"),
                   [](const Slot& s, ipc::ExportFormat format, std::string title) {
                     return on_session_slot(s, personal_code_export_body, format, std::move(title));
                   }));
  registry.add("personal_code_save",
               async_command(
                   state<Mail>("app"), state<Slot>("s"), arg<ipc::ExportFormat>("format"),
                   arg<std::string>("title"),
                   [](const Mail& app, const Slot& s, ipc::ExportFormat format, std::string title) {
                     return on_session_slot(s, personal_code_save_body, app.dialogs, format,
                                            std::move(title));
                   }));
}

}  // namespace vantrel::shell
