/*
 * Answers the theme, settings, saved search and profile commands. Most settings commands take the
 * service in use, run one job over it on the blocking pool and turn an error kind into a command
 * error; the setters check policy and validity inside the service's update callback. Theme checks
 * work on their arguments alone and answer inline. Profile commands go through the session slot
 * instead and answer a UiError. Two commands, the optional sections and the avatar upload, take
 * the whole invocation and write their own reply, so each path through them must answer exactly
 * once.
 */
#include "vantrel/shell/settings/settings_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/app/saved_searches.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/own_state/profile.hpp"
#include "vantrel/api/settings/mail_host.hpp"
#include "vantrel/api/settings/reputation_service.hpp"
#include "vantrel/api/settings/sections.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/proto/account/theme_file.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/settings/settings_state.hpp"
#include "vantrel/shell/shell/files.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;

template <class T>
using CommandResult = std::expected<T, ipc::CommandError>;

using ProfileResult = std::expected<ipc::ProfileView, ipc::UiError>;

// Single place where a profile error kind becomes a UiError. Bodies that fail early pass an
// unexpected kind through it too, so early and late failures have the same shape.
ProfileResult profile_reply(api::KindResult<ipc::ProfileView> r) {
  if (!r) return std::unexpected(ipc::UiError::from_kind(r.error()));
  return std::move(*r);
}

rt::awaitable<ProfileResult> profile_get_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  // Both levels are tested because an app handle can exist while its session is still null; the
  // next call needs the session itself.
  if (!app || !app->session) co_return profile_reply(std::unexpected(ErrorKind::NotInitialized));
  co_return profile_reply(co_await api::own_state::own_profile_view(app->session));
}

// Unlike profile_get_body, this does not turn a null handle into NotInitialized; the handle goes
// on to the own_state call as it is. The same holds for clearing the avatar and setting
// signatures.
rt::awaitable<ProfileResult> profile_set_name_body(api::SessionSlot& slot, std::string name) {
  api::AppSessionHandle app = api::slot_current(slot);
  co_return profile_reply(co_await api::own_state::set_own_display_name(app, std::move(name)));
}

rt::awaitable<ProfileResult> profile_clear_avatar_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  co_return profile_reply(co_await api::own_state::clear_own_avatar(app));
}

rt::awaitable<ProfileResult> profile_set_signatures_body(api::SessionSlot& slot,
                                                         std::string identity,
                                                         proto::SignatureDefaults defaults) {
  // The handle is a local of the coroutine, so the same session is used for the whole await even
  // if the slot changes meanwhile.
  api::AppSessionHandle app = api::slot_current(slot);
  co_return profile_reply(co_await api::own_state::set_own_signature_defaults(
      app, std::move(identity), std::move(defaults)));
}

void answer_profile(Invocation& inv, ProfileResult r) {
  glue_detail::answer_result(inv, std::move(r));
}

// The unlocked session behind the invocation's slot state (none before unlock or before the
// slot is set up); false, with the state failure answered, when the state is missing.
bool invocation_app(Invocation& inv, api::AppSessionHandle& app) {
  // The invocation may carry no state table at all, which is treated like a table without a Slot.
  const Slot* s = inv.states() != nullptr ? inv.states()->find<Slot>() : nullptr;
  if (s == nullptr) {
    // The failure is answered here, so a caller that gets false must return without answering
    // again.
    answer_direct(inv, state_failure_text("s", inv.command()));
    return false;
  }
  const std::shared_ptr<api::SessionSlot> slot = s->slot();
  // True only means that the slot state was found. app can still be null, and its session too, so
  // callers test both before use.
  app = slot ? api::slot_current(*slot) : nullptr;
  return true;
}

// The picture is the raw body. It is bounded before the session is looked at, made into the
// stored avatar on the blocking pool and wiped there (what a job that never ran kept is wiped
// here).
rt::awaitable<void> profile_set_avatar_task(Invocation inv) {
  RawBody* body = inv.raw_body();
  if (body == nullptr) {
    // A call without a raw body is refused before anything else; there are no bytes to wipe yet.
    answer_profile(inv, profile_reply(std::unexpected(ErrorKind::InvalidSettings)));
    co_return;
  }
  // A picture of exactly kMaxAvatarUpload bytes passes; one byte more is wiped and refused. The
  // size is known without decoding, so this costs no blocking job.
  if (body->bytes.size() > api::own_state::kMaxAvatarUpload) {
    body->bytes.wipe();
    answer_profile(inv, profile_reply(std::unexpected(ErrorKind::AttachmentTooLarge)));
    co_return;
  }
  api::AppSessionHandle app;
  if (!invocation_app(inv, app)) {
    // invocation_app has already answered, so only the wipe is left to do. Each early return after
    // the body is found wipes it first; a new one must do the same.
    body->bytes.wipe();
    co_return;
  }
  if (!app || !app->session) {
    body->bytes.wipe();
    answer_profile(inv, profile_reply(std::unexpected(ErrorKind::NotInitialized)));
    co_return;
  }
  // take() moves the bytes out of the invocation into a shared buffer. The job and this coroutine
  // both hold it, which lets the coroutine reach the buffer again once the job is over.
  auto upload = std::make_shared<proto::Bytes>(body->bytes.take());
  auto job = [upload] { return api::own_state::avatar_job(std::move(*upload)); };
  api::KindResult<api::own_state::StoredAvatar> avatar =
      co_await rt::spawn_blocking(std::move(job));
  // This comes before the result is tested, so the buffer is wiped after a failed conversion as
  // well as after a good one.
  api::own_state::wipe_bytes(*upload);
  if (!avatar) {
    answer_profile(inv, profile_reply(std::unexpected(avatar.error())));
    co_return;
  }
  // app was read before the blocking job and is used again here, so the avatar goes to the session
  // that was running when the upload came in.
  answer_profile(inv,
                 profile_reply(co_await api::own_state::set_own_avatar(app, std::move(*avatar))));
}

// `job(service)` on the blocking pool over the settings in use; an error kind it answers becomes
// the command's {code, message}.
template <class T, class Job>
rt::awaitable<CommandResult<T>> settings_job(const SettingsState& state, Job job) {
  // Looked up before the await; the job keeps its own shared handle, so it doesn't depend on state
  // once it is running.
  std::shared_ptr<api::SettingsService> service = settings_context(state);
  auto run = [service, job = std::move(job)]() mutable { return job(*service); };
  api::KindResult<T> r = co_await rt::spawn_blocking(std::move(run));
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  // T is void for commands that only report success, and such a result has no value to move out.
  if constexpr (std::is_void_v<T>) {
    co_return CommandResult<void>{};
  } else {
    co_return std::move(*r);
  }
}

// The optional sections, answered in the sections' own writer; a UiError before unlock.
rt::awaitable<void> settings_sections_task(Invocation inv) {
  api::AppSessionHandle app;
  // The missing state has been answered by invocation_app; a second reply here would break the one
  // answer rule.
  if (!invocation_app(inv, app)) co_return;
  // A null session is passed on and not refused here; settings_sections_view answers the error,
  // which then takes the reply_error path below.
  api::SessionHandle session = app ? app->session : nullptr;
  auto view = co_await api::settings_sections_view(std::move(session));
  if (!view) {
    reply_error(inv, ipc::UiError::from_kind(view.error()));
    co_return;
  }
  // The text is already serialised JSON, so it is handed to the responder directly and not through
  // the glue that encodes ordinary results.
  inv.responder().answer(
      Reply(std::in_place_type<JsonSuccess>, api::records::serialize_sections(*view)));
}

// `theme_save_to_file`: the file text made first (a theme that fails the checks answers
// invalid_theme and shows no dialog), then the save dialog (one "Theme" filter) and the write in
// one job on the blocking pool; true when written, false when the user cancelled.
rt::awaitable<std::expected<bool, ThemeSaveFailure>> theme_save_to_file(const Mail& mail,
                                                                        proto::Theme theme) {
  // theme_to_file runs the validity check, so an invalid theme returns here before the job that
  // shows the dialog is made.
  auto text = theme_to_file(theme);
  if (!text)
    co_return std::unexpected(
        ThemeSaveFailure{std::string(ipc::ThemeFailure::code), std::move(text.error().message)});
  // The job owns all it needs: the dialogs handle, the finished text and the proposed file name
  // are captured by value, so neither mail nor theme is touched from the blocking thread.
  auto job = [dialogs = mail.dialogs, text = std::move(*text),
              proposed = export_file_name(theme.meta.name, "toml", "theme")]() {
    return save_small_file(dialogs.get(), proposed, host::FileFilter{"Theme", {"toml"}}, text);
  };
  // The result has to be declared outside the try block, and an expected needs some content;
  // Internal stands until the job's answer replaces it.
  std::expected<bool, ErrorKind> saved = std::unexpected(ErrorKind::Internal);
  try {
    saved = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    // An aborted task must stay an abort, so it is passed up. The catch-all below would otherwise
    // turn it into an ordinary Internal failure and the coroutine would go on to answer.
    throw;
  } catch (...) {
    saved = std::unexpected(ErrorKind::Internal);
  }
  if (!saved) {
    // A failed write is given the same code and message pair as a failed theme check, so the
    // caller handles one failure type.
    const auto refused = ipc::CommandError::from_kind(saved.error());
    co_return std::unexpected(
        ThemeSaveFailure{std::string(refused.code), std::string(refused.message)});
  }
  co_return *saved;
}

}  // namespace

// Only a theme that fails validation is an error. Poor contrast is not: a valid theme answers
// success with a list of warnings, which may be empty.
ThemeReply<std::vector<ipc::ContrastWarning>> theme_check(const proto::Theme& theme) {
  if (auto ok = proto::theme_validate(theme); !ok) {
    return std::unexpected(ipc::ThemeFailure{ok.error().text()});
  }
  return ipc::theme_contrast_warnings(theme);
}

ThemeReply<ipc::ThemeParseView> theme_parse(std::string_view text) {
  auto theme = proto::theme_from_text(text);
  if (!theme) return std::unexpected(ipc::ThemeFailure{theme.error().text()});
  // The warnings are computed before the theme is moved into the view; the other way round they
  // would be read from a moved-from theme.
  auto warnings = ipc::theme_contrast_warnings(*theme);
  return ipc::ThemeParseView{std::move(*theme), std::move(warnings)};
}

// Validation comes first, so no file text is made from a theme that breaks the rules. Both the
// inline command and theme_save_to_file rely on this.
ThemeReply<std::string> theme_to_file(const proto::Theme& theme) {
  if (auto ok = proto::theme_validate(theme); !ok) {
    return std::unexpected(ipc::ThemeFailure{ok.error().text()});
  }
  return proto::theme_to_toml(theme);
}

ipc::AppearanceView appearance_view(const api::SettingsService& service) {
  // s is a local copy of the settings, so its fields can be moved into the view without changing
  // what the service holds.
  proto::AppSettings s = service.current();
  return {std::move(s.sections.appearance.mode), std::move(s.custom_theme)};
}

api::KindResult<void> appearance_set(api::SettingsService& service,
                                     const ipc::AppearanceView& next) {
  if (auto ok = ipc::check_appearance(next); !ok) return std::unexpected(ok.error());
  // The lock is read once before the update starts, so the callback works on a captured flag and
  // doesn't call back into the service.
  const bool theme_locked = service.policy().appearance.theme_locked();
  // The callback answers true after an edit, false when nothing differs and an error when the
  // change is refused. The setters below follow the same convention.
  return service.update([&](proto::AppSettings& s) -> api::KindResult<bool> {
    const bool theme_changes = s.custom_theme != next.custom;
    // A locked theme blocks only a change of the custom theme. With the lock on, a request that
    // sends the stored theme back with a new mode still passes, so the mode stays free.
    if (theme_changes && theme_locked) return std::unexpected(ErrorKind::PolicyRestricted);
    if (!theme_changes && s.sections.appearance.mode == next.mode) return false;
    s.sections.appearance.mode = next.mode;
    s.custom_theme = next.custom;
    // The whole settings value is checked after the edit, so rules that span several fields see
    // the new values together.
    if (auto valid = api::validate_app_settings(s, proto::theme_storable); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
}

proto::Discovery discovery_view(const api::SettingsService& service) {
  return service.current().sections.discovery;
}

api::KindResult<void> discovery_set(api::SettingsService& service, proto::Discovery next) {
  // public_profile is cleared whatever the caller sent. This happens before the comparison with
  // the stored value, so a request that differs only in this flag counts as no change when the
  // stored flag is false.
  next.public_profile = false;
  const proto::PolicyDocument policy = service.policy();
  // A method is disabled when the policy lists it in discovery_off; an empty list disables
  // nothing.
  const auto disabled = [&](proto::DiscoveryMethod method) {
    const auto& off = policy.contacts.discovery_off;
    return std::find(off.begin(), off.end(), method) != off.end();
  };
  return service.update([&](proto::AppSettings& s) -> api::KindResult<bool> {
    proto::Discovery& stored = s.sections.discovery;
    // Only switching a method on is refused. If invite links are disabled by policy but stored as
    // on, a request may keep them on or turn them off; once off, turning them on again answers
    // PolicyRestricted.
    if ((next.invite_links && !stored.invite_links &&
         disabled(proto::DiscoveryMethod::InviteLinks)) ||
        (next.introductions && !stored.introductions &&
         disabled(proto::DiscoveryMethod::Introductions))) {
      return std::unexpected(ErrorKind::PolicyRestricted);
    }
    if (stored == next) return false;
    // next is moved from here, so the policy test and the comparison must both come before this
    // line.
    stored = std::move(next);
    if (auto valid = api::validate_app_settings(s, proto::theme_storable); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
}

namespace {

// The value the organisation forces for reputation lookups, none when the user's choice stands.
std::optional<bool> forced_reputation(const proto::PolicyDocument& policy) {
  switch (policy.content.threat_intel) {
    case proto::PolicyToggle::Unset:
      return std::nullopt;
    case proto::PolicyToggle::On:
      return true;
    // Any toggle value other than Unset and On counts as forced off, so an unexpected value can't
    // enable lookups.
    default:
      return false;
  }
}

}  // namespace

api::KindResult<ipc::PrivacyView> privacy_view(const api::SettingsService& service) {
  // Part of the view comes from the mail host and the rest from the settings. A mail host failure
  // ends the whole call, so no half-filled view is answered.
  auto mail = service.mail_host()->privacy();
  if (!mail) return std::unexpected(mail.error());
  const proto::AppSettings s = service.current();
  const std::optional<bool> forced = forced_reputation(service.policy());
  ipc::PrivacyView view;
  view.read_receipts = mail->read_receipts;
  view.attachments = static_cast<ipc::AttachmentKeep>(mail->attachments);
  view.default_disappear_secs = s.sections.disappear.default_secs;
  // The forced value hides the stored one: with false forced and true stored, the view shows
  // false. The stored choice isn't changed and shows again once the policy is unset.
  view.reputation_lookups = forced.value_or(s.sections.content.on);
  // Three states: empty leaves the choice to the user, while true or false is the value the policy
  // fixes. An engaged false must not be read as empty.
  view.reputation_fixed = forced;
  view.reputation_available = api::reputation_service_configured();
  view.show_online_status = s.sections.presence.on;
  return view;
}

api::KindResult<void> privacy_set(api::SettingsService& service, const ipc::PrivacyView& next) {
  const std::optional<bool> forced = forced_reputation(service.policy());
  auto stored = service.update([&](proto::AppSettings& s) -> api::KindResult<bool> {
    const bool lookups = s.sections.content.on;
    // Refused only if the request differs from both the stored and the forced value. With true
    // stored and false forced, the view shows false; sending that back passes, and so does true.
    if (next.reputation_lookups != lookups && forced && next.reputation_lookups != *forced) {
      return std::unexpected(ErrorKind::PolicyRestricted);
    }
    // Under a forced value the stored choice is never overwritten. In the example above, sending
    // back false leaves true stored, so saving another privacy option does not lose the user's own
    // setting.
    const bool lookups_change = !forced && next.reputation_lookups != lookups;
    // The lookups part uses lookups_change and not a plain comparison, since a value that merely
    // echoes the policy must not count as an edit.
    if (!lookups_change && s.sections.disappear.default_secs == next.default_disappear_secs &&
        s.sections.presence.on == next.show_online_status) {
      return false;
    }
    s.sections.disappear.default_secs = next.default_disappear_secs;
    s.sections.presence.on = next.show_online_status;
    if (lookups_change) s.sections.content.on = next.reputation_lookups;
    if (auto valid = api::validate_app_settings(s, proto::theme_storable); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
  // The settings go first, so a policy refusal or a failed validation returns before the mail host
  // is asked to change anything. Receipts and attachments are not part of the comparison above;
  // they are passed to the mail host below.
  if (!stored) return stored;
  return service.mail_host()->set_privacy(next.read_receipts,
                                          static_cast<std::uint8_t>(next.attachments));
}

// Registers the commands under the names and argument keys that callers use, so renaming a string
// here changes the interface even though the code still compiles.
void add_settings_commands(CommandRegistry& registry) {
  // The inline theme commands work on their argument alone, with no settings service and no
  // session, so they need no blocking job.
  registry.add("theme_check", inline_command(arg<proto::Theme>("theme"), [](proto::Theme theme) {
                 return theme_check(theme);
               }));
  registry.add("theme_parse", inline_command(arg<std::string>("text"),
                                             [](std::string text) { return theme_parse(text); }));
  registry.add("theme_to_file", inline_command(arg<proto::Theme>("theme"), [](proto::Theme theme) {
                 return theme_to_file(theme);
               }));
  // Needs the Mail state for its dialogs, unlike the other theme commands, and is async because
  // the dialog and the write block.
  registry.add("theme_save_to_file",
               async_command(state<Mail>("app"), arg<proto::Theme>("theme"), theme_save_to_file));
  registry.add(
      "settings_appearance",
      async_command(
          state<SettingsState>("state"),
          [](const SettingsState& state) -> rt::awaitable<CommandResult<ipc::AppearanceView>> {
            auto service = settings_context(state);
            // appearance_view has no failure to report, so the job's plain value converts straight
            // into the result and no error branch is needed.
            auto job = [service] { return appearance_view(*service); };
            co_return co_await rt::spawn_blocking(std::move(job));
          }));
  registry.add(
      "settings_set_appearance",
      async_command(state<SettingsState>("state"), arg<ipc::AppearanceView>("appearance"),
                    [](const SettingsState& state,
                       ipc::AppearanceView appearance) -> rt::awaitable<CommandResult<void>> {
                      auto service = settings_context(state);
                      // The new appearance is moved into the job, which owns it while
                      // appearance_set reads it by reference on the blocking thread.
                      auto job = [service, appearance = std::move(appearance)] {
                        return appearance_set(*service, appearance);
                      };
                      api::KindResult<void> set = co_await rt::spawn_blocking(std::move(job));
                      if (!set)
                        co_return std::unexpected(ipc::CommandError::from_kind(set.error()));
                      co_return CommandResult<void>{};
                    }));
  registry.add(
      "settings_account",
      async_command(
          state<SettingsState>("state"),
          [](const SettingsState& state) -> rt::awaitable<CommandResult<ipc::AccountView>> {
            auto service = settings_context(state);
            // With no pending slot the answer is a default AccountView and not an error.
            auto job = [service] { return service->pending_slot().value_or(ipc::AccountView{}); };
            co_return co_await rt::spawn_blocking(std::move(job));
          }));
  registry.add(
      "settings_privacy",
      async_command(
          state<SettingsState>("state"),
          [](const SettingsState& state) -> rt::awaitable<CommandResult<ipc::PrivacyView>> {
            auto service = settings_context(state);
            // This job can fail, because privacy_view asks the mail host; the error kind is
            // therefore tested before the view is moved out.
            auto job = [service] { return privacy_view(*service); };
            api::KindResult<ipc::PrivacyView> view = co_await rt::spawn_blocking(std::move(job));
            if (!view) co_return std::unexpected(ipc::CommandError::from_kind(view.error()));
            co_return std::move(*view);
          }));
  registry.add(
      "settings_set_privacy",
      async_command(state<SettingsState>("state"), arg<ipc::PrivacyView>("privacy"),
                    [](const SettingsState& state,
                       ipc::PrivacyView privacy) -> rt::awaitable<CommandResult<void>> {
                      auto service = settings_context(state);
                      auto job = [service, privacy = std::move(privacy)] {
                        return privacy_set(*service, privacy);
                      };
                      api::KindResult<void> set = co_await rt::spawn_blocking(std::move(job));
                      if (!set)
                        co_return std::unexpected(ipc::CommandError::from_kind(set.error()));
                      co_return CommandResult<void>{};
                    }));
  registry.add(
      "settings_discovery",
      async_command(
          state<SettingsState>("state"),
          [](const SettingsState& state) -> rt::awaitable<CommandResult<proto::Discovery>> {
            auto service = settings_context(state);
            auto job = [service] { return discovery_view(*service); };
            co_return co_await rt::spawn_blocking(std::move(job));
          }));
  registry.add(
      "settings_set_discovery",
      async_command(state<SettingsState>("state"), arg<proto::Discovery>("discovery"),
                    [](const SettingsState& state,
                       proto::Discovery discovery) -> rt::awaitable<CommandResult<void>> {
                      auto service = settings_context(state);
                      // mutable lets the job move discovery out of its own capture. A second call
                      // of the same job would find it moved from, so it fits a single run.
                      auto job = [service, discovery = std::move(discovery)]() mutable {
                        return discovery_set(*service, std::move(discovery));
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
            // name and request are owned by the job; save_search reads them there, and the saved
            // search it answers is moved into the reply.
            auto job = [service, name = std::move(name), request = std::move(request)] {
              return api::save_search(*service, name, request);
            };
            api::KindResult<proto::SavedSearch> saved = co_await rt::spawn_blocking(std::move(job));
            if (!saved) co_return std::unexpected(ipc::CommandError::from_kind(saved.error()));
            co_return std::move(*saved);
          }));
  // Built by hand because the task needs the Invocation itself, to find the slot and to write its
  // own reply; async_command handlers receive only their decoded arguments.
  Handler sections;
  sections.route = Route::Async;
  sections.task = [](Invocation inv) { return settings_sections_task(std::move(inv)); };
  registry.add("settings_sections", std::move(sections));
  registry.add(
      "search_saved", async_command(state<SettingsState>("state"), [](const SettingsState& state) {
        return settings_job<std::vector<proto::SavedSearch>>(
            state, [](const api::SettingsService& service) {
              // saved_searches answers a plain list, so it is wrapped in a KindResult to fit
              // settings_job. search_pinned below does the same with its ids.
              return api::KindResult<std::vector<proto::SavedSearch>>(api::saved_searches(service));
            });
      }));
  registry.add(
      "search_pinned", async_command(state<SettingsState>("state"), [](const SettingsState& state) {
        return settings_job<std::vector<std::uint32_t>>(
            state, [](const api::SettingsService& service) {
              return api::KindResult<std::vector<std::uint32_t>>(api::pinned_searches(service));
            });
      }));
  registry.add(
      "search_pin",
      async_command(state<SettingsState>("state"), arg<std::uint32_t>("id"), arg<bool>("pinned"),
                    [](const SettingsState& state, std::uint32_t id, bool pinned) {
                      // The result type is named explicitly because settings_job can't deduce T
                      // from the job. pinned is the wanted state, so one command both pins and
                      // unpins.
                      return settings_job<void>(state, [id, pinned](api::SettingsService& service) {
                        return api::pin_search(service, id, pinned);
                      });
                    }));
  registry.add("search_delete_saved",
               async_command(state<SettingsState>("state"), arg<std::uint32_t>("id"),
                             [](const SettingsState& state, std::uint32_t id) {
                               return settings_job<void>(
                                   state, [id](api::SettingsService& service) {
                                     return api::delete_saved_search(service, id);
                                   });
                             }));
}

// These commands take the Slot state and leave finding the session to on_session_slot and the
// bodies above, so they don't use the settings service.
void add_profile_commands(CommandRegistry& registry) {
  registry.add("profile_get", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, profile_get_body);
               }));
  registry.add("profile_set_name", async_command(state<Slot>("s"), arg<std::string>("name"),
                                                 [](const Slot& s, std::string name) {
                                                   return on_session_slot(s, profile_set_name_body,
                                                                          std::move(name));
                                                 }));
  registry.add("profile_clear_avatar", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, profile_clear_avatar_body);
               }));
  registry.add(
      "profile_set_signatures",
      async_command(state<Slot>("s"), arg<std::string>("identity"),
                    arg<proto::SignatureDefaults>("defaults"),
                    [](const Slot& s, std::string identity, proto::SignatureDefaults defaults) {
                      // The two values are moved along in the order in which
                      // profile_set_signatures_body takes them after the slot.
                      return on_session_slot(s, profile_set_signatures_body, std::move(identity),
                                             std::move(defaults));
                    }));
  // The picture arrives as a raw body and not as a named argument, so this handler too is built by
  // hand and receives the whole Invocation, which is moved into the task and lives as long as it
  // does.
  Handler avatar;
  avatar.route = Route::Async;
  avatar.task = [](Invocation inv) { return profile_set_avatar_task(std::move(inv)); };
  registry.add("profile_set_avatar", std::move(avatar));
}

}  // namespace vantrel::shell
