#include "vantrel/shell/settings/settings_commands.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/app/saved_searches.hpp"
#include "vantrel/api/own_state/profile.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/proto/account/theme_file.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/settings/settings_state.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;

template <class T>
using CommandResult = std::expected<T, ipc::CommandError>;

using ProfileResult = std::expected<ipc::ProfileView, ipc::UiError>;

ProfileResult profile_reply(api::KindResult<ipc::ProfileView> r) {
  if (!r) return std::unexpected(ipc::UiError::from_kind(r.error()));
  return std::move(*r);
}

rt::awaitable<ProfileResult> profile_get_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return profile_reply(std::unexpected(ErrorKind::NotInitialized));
  co_return profile_reply(co_await api::own_state::own_profile_view(app->session));
}

rt::awaitable<ProfileResult> profile_set_name_body(api::SessionSlot& slot, std::string name) {
  api::AppSessionHandle app = api::slot_current(slot);
  co_return profile_reply(co_await api::own_state::set_own_display_name(app, std::move(name)));
}

}  // namespace

ThemeReply<std::vector<ipc::ContrastWarning>> theme_check(const proto::Theme& theme) {
  if (auto ok = proto::theme_validate(theme); !ok) {
    return std::unexpected(ipc::ThemeFailure{ok.error().text()});
  }
  return ipc::theme_contrast_warnings(theme);
}

ThemeReply<ipc::ThemeParseView> theme_parse(std::string_view text) {
  auto theme = proto::theme_from_text(text);
  if (!theme) return std::unexpected(ipc::ThemeFailure{theme.error().text()});
  auto warnings = ipc::theme_contrast_warnings(*theme);
  return ipc::ThemeParseView{std::move(*theme), std::move(warnings)};
}

ThemeReply<std::string> theme_to_file(const proto::Theme& theme) {
  if (auto ok = proto::theme_validate(theme); !ok) {
    return std::unexpected(ipc::ThemeFailure{ok.error().text()});
  }
  return proto::theme_to_toml(theme);
}

ipc::AppearanceView appearance_view(const api::SettingsService& service) {
  proto::AppSettings s = service.current();
  return {std::move(s.sections.appearance.mode), std::move(s.custom_theme)};
}

api::KindResult<void> appearance_set(api::SettingsService& service,
                                     const ipc::AppearanceView& next) {
  if (auto ok = ipc::check_appearance(next); !ok) return std::unexpected(ok.error());
  const bool theme_locked = service.policy().appearance.theme_locked();
  return service.update([&](proto::AppSettings& s) -> api::KindResult<bool> {
    const bool theme_changes = s.custom_theme != next.custom;
    if (theme_changes && theme_locked) return std::unexpected(ErrorKind::PolicyRestricted);
    if (!theme_changes && s.sections.appearance.mode == next.mode) return false;
    s.sections.appearance.mode = next.mode;
    s.custom_theme = next.custom;
    if (!proto::valid_app_settings(s, proto::theme_storable)) {
      return std::unexpected(ErrorKind::InvalidSettings);
    }
    if (auto fits = proto::app_settings_fits(s); !fits) return std::unexpected(fits.error());
    return true;
  });
}

void add_settings_commands(CommandRegistry& registry) {
  registry.add("theme_check", inline_command(arg<proto::Theme>("theme"), [](proto::Theme theme) {
                 return theme_check(theme);
               }));
  registry.add("theme_parse", inline_command(arg<std::string>("text"),
                                             [](std::string text) { return theme_parse(text); }));
  registry.add("theme_to_file", inline_command(arg<proto::Theme>("theme"), [](proto::Theme theme) {
                 return theme_to_file(theme);
               }));
  registry.add(
      "settings_appearance",
      async_command(
          state<SettingsState>("state"),
          [](const SettingsState& state) -> rt::awaitable<CommandResult<ipc::AppearanceView>> {
            auto service = settings_context(state);
            auto job = [service] { return appearance_view(*service); };
            co_return co_await rt::spawn_blocking(std::move(job));
          }));
  registry.add(
      "settings_set_appearance",
      async_command(state<SettingsState>("state"), arg<ipc::AppearanceView>("appearance"),
                    [](const SettingsState& state,
                       ipc::AppearanceView appearance) -> rt::awaitable<CommandResult<void>> {
                      auto service = settings_context(state);
                      auto job = [service, appearance = std::move(appearance)] {
                        return appearance_set(*service, appearance);
                      };
                      api::KindResult<void> set = co_await rt::spawn_blocking(std::move(job));
                      if (!set)
                        co_return std::unexpected(ipc::CommandError::from_kind(set.error()));
                      co_return CommandResult<void>{};
                    }));
  registry.add(
      "search_save",
      async_command(
          state<SettingsState>("state"), arg<std::string>("name"),
          arg<proto::SearchRequest>("request"),
          [](const SettingsState& state, std::string name,
             proto::SearchRequest request) -> rt::awaitable<CommandResult<proto::SavedSearch>> {
            auto service = settings_context(state);
            auto job = [service, name = std::move(name), request = std::move(request)] {
              return api::save_search(*service, name, request);
            };
            api::KindResult<proto::SavedSearch> saved = co_await rt::spawn_blocking(std::move(job));
            if (!saved) co_return std::unexpected(ipc::CommandError::from_kind(saved.error()));
            co_return std::move(*saved);
          }));
}

void add_profile_commands(CommandRegistry& registry) {
  registry.add("profile_get", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, profile_get_body);
               }));
  registry.add("profile_set_name", async_command(state<Slot>("s"), arg<std::string>("name"),
                                                 [](const Slot& s, std::string name) {
                                                   return on_session_slot(s, profile_set_name_body,
                                                                          std::move(name));
                                                 }));
}

}  // namespace vantrel::shell
