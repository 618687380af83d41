// The safety screen's commands over the running app session: the safety settings (`spamFilter`,
// `receiveDefault`, `spamPurgeDays`) read and saved as the settings section "safety", one
// contact's receive limit read and set, and the account's send limit now. Every save is one
// read-check-write of the settings service (its own lock), run on the blocking pool since it
// writes the store; then the saved section is handed to the engine and the mailbox
// (`apply_spam_settings`), then the view is read again. Without a running session each answers
// not_initialized.

#include <string>
#include <utility>

#include "vantrel/api/app/safety_views.hpp"
#include "vantrel/api/app/session_prefs.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using SafetyReply = std::expected<T, ipc::CommandError>;

SafetyReply<api::AppSessionHandle> running(const Mail& mail) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr || app->settings == nullptr) {
    return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::NotInitialized));
  }
  return app;
}

template <class T>
SafetyReply<T> answer(api::KindResult<T> r) {
  if (!r) return std::unexpected(ipc::CommandError::from_kind(r.error()));
  return std::move(*r);
}

rt::awaitable<SafetyReply<ipc::SafetySettingsView>> safety_settings(Mail& mail) {
  auto app = running(mail);
  if (!app) co_return std::unexpected(app.error());
  co_return answer(co_await api::read_safety_settings(**app));
}

rt::awaitable<SafetyReply<ipc::SafetySettingsView>> safety_set(Mail& mail, ipc::SafetyView view) {
  auto app = running(mail);
  if (!app) co_return std::unexpected(app.error());
  // The custom limits stay as stored: only the three settings change. The save writes the
  // store: off the runtime's workers.
  auto save = [settings = (*app)->settings, view] {
    const proto::SafetyPrefs next =
        ipc::with_safety_view(settings->current().sections.safety, view);
    return settings_put_safety(*settings, next, true);
  };
  if (api::KindResult<void> saved = co_await rt::spawn_blocking(std::move(save)); !saved) {
    co_return std::unexpected(ipc::CommandError::from_kind(saved.error()));
  }
  co_await api::apply_spam_settings(**app);
  co_return answer(co_await api::read_safety_settings(**app));
}

rt::awaitable<SafetyReply<ipc::ReceiveLimitView>> receive_limit(Mail& mail, std::string user_id) {
  auto app = running(mail);
  if (!app) co_return std::unexpected(app.error());
  co_return answer(co_await api::receive_limit_view(**app, std::move(user_id)));
}

rt::awaitable<SafetyReply<ipc::ReceiveLimitView>> set_receive_limit(Mail& mail, std::string user_id,
                                                                    ipc::LimitChoice choice) {
  auto app = running(mail);
  if (!app) co_return std::unexpected(app.error());
  // The contact first: a stranger's limit is never stored.
  auto before = co_await api::receive_limit_view(**app, user_id);
  if (!before) co_return std::unexpected(ipc::CommandError::from_kind(before.error()));
  auto save = [settings = (*app)->settings, contact = before->user_id, choice] {
    return settings_set_receive_limit(*settings, contact, choice);
  };
  if (api::KindResult<void> saved = co_await rt::spawn_blocking(std::move(save)); !saved) {
    co_return std::unexpected(ipc::CommandError::from_kind(saved.error()));
  }
  co_await api::apply_spam_settings(**app);
  co_return answer(co_await api::receive_limit_view(**app, std::move(user_id)));
}

rt::awaitable<SafetyReply<ipc::SendLimitView>> send_limit(Mail& mail) {
  auto app = running(mail);
  if (!app) co_return std::unexpected(app.error());
  co_return co_await api::send_limit_view(**app);
}

}  // namespace

void add_safety_commands(CommandRegistry& registry) {
  registry.add("safety_settings", async_command(state<Mail>("s"), safety_settings));
  registry.add("safety_set_settings",
               async_command(state<Mail>("s"), arg<ipc::SafetyView>("settings"), safety_set));
  registry.add("contacts_receive_limit",
               async_command(state<Mail>("s"), arg<std::string>("userId"), receive_limit));
  registry.add("contacts_set_receive_limit",
               async_command(state<Mail>("s"), arg<std::string>("userId"),
                             arg<ipc::LimitChoice>("choice"), set_receive_limit));
  registry.add("mail_send_limit", async_command(state<Mail>("s"), send_limit));
}

}  // namespace vantrel::shell
