// The five legal commands and the bring-up step that writes an acceptance made before the
// account existed.

#include <utility>
#include <vector>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

namespace {

using proto::ErrorKind;
constexpr std::string_view kLegalTarget = "vantrel::shell::legal";

template <class T>
using LegalResult = std::expected<T, ipc::UiError>;

LegalResult<void> legal_fail(ErrorKind kind) {
  return LegalResult<void>(std::unexpect, ipc::UiError::from_kind(kind));
}

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t wall_secs() {
  const auto ms = proto::SystemClock().now_unix_millis();
  return ms / 1000;
}

std::uint64_t session_secs(const api::AppSession& app) {
  return api::app_session_now_ms(app) / 1000;
}

// Null both when there is no slot and when the slot has no current session; callers treat the two
// alike, as no running account.
api::AppSessionHandle running_session(const Slot& s) {
  auto slot = s.slot();
  return slot ? api::slot_current(*slot) : nullptr;
}

// Used by legal_accept with a session and by the bring-up, so both ways of writing an acceptance
// log the same events.
void log_terms_result(const api::KindResult<void>& r) {
  if (r) {
    VANTREL_EVENT(rt::log::Level::Info, kLegalTarget, "terms_accepted");
  } else {
    VANTREL_EVENT(rt::log::Level::Warn, kLegalTarget, "terms_accept_failed",
                  rt::log::code(r.error()));
  }
}

// The pending acceptance each slot's bring-up writes, bound by legal_accept.
struct PendingBinding {
  // Weak on both sides: a binding keeps neither the slot nor the pending acceptance alive, and
  // bind_pending_terms drops the dead ones.
  std::weak_ptr<api::SessionSlot> slot;
  std::weak_ptr<PendingTerms> pending;
};
std::mutex& binding_mutex() {
  static std::mutex m;
  return m;
}
// Read and changed only with binding_mutex() held.
std::vector<PendingBinding>& bindings() {
  static std::vector<PendingBinding> b;
  return b;
}

LegalResult<ipc::LegalStatusView> legal_status_body(const Slot& s) {
  auto app = running_session(s);
  if (!app || !app->settings) {
    return LegalResult<ipc::LegalStatusView>(std::unexpect,
                                             ipc::UiError::from_kind(ErrorKind::NotInitialized));
  }
  return ipc::legal_status_view(legal_section_read(*app->settings),
                                std::string(kLegalDocumentsDate));
}

// Answers without a session too, unlike legal_status: the choice then stays empty and the region
// comes from the interface language.
ipc::LegalInfoView legal_info_body(const Slot& s) {
  std::optional<std::string> choice;
  if (auto app = running_session(s); app && app->settings) {
    const auto legal = legal_section_read(*app->settings);
    // A stored region may itself hold no code, which is a cleared choice, so the detected region
    // applies again.
    if (legal.region) choice = legal.region->code;
  }
  std::optional<std::string> detected;
  if (auto language = interface_language()) detected = locale_region(*language);
  ipc::LegalInfoView view;
  view.version = std::string(kLegalDocumentsDate);
  view.min_age = kLegalMinAge;
  view.links = legal_document_urls();
  // Must come before the choice is moved into the view on the next line.
  view.region = effective_region(choice, detected);
  view.region_choice = std::move(choice);
  return view;
}

// With a session the acceptance is written at once; without one it is parked in pending until the
// slot's bring-up writes it. The record is checked before either path, so a wrong version or an
// unconfirmed age is never parked.
LegalResult<void> legal_accept_body(const Slot& s, PendingTerms& pending,
                                    const std::string& version, bool age_confirmed) {
  auto app = running_session(s);
  std::uint64_t now = 0;
  if (app) {
    now = session_secs(*app);
  } else {
    now = pending.now ? pending.now() : wall_secs();
  }
  auto terms = accept_terms_record(version, age_confirmed, now);
  if (!terms) return legal_fail(terms.error());
  if (app) {
    // A session without settings is an error and does not fall back to parking.
    if (!app->settings) return legal_fail(ErrorKind::NotInitialized);
    auto r = settings_put_terms(*app->settings, *terms);
    log_terms_result(r);
    if (!r) return legal_fail(r.error());
    return {};
  }
  {
    // The lock ends with this block, before bind_pending_terms takes the binding mutex, so the two
    // mutexes are never held together. A later acceptance replaces one still parked.
    std::lock_guard lock(pending.mutex);
    pending.terms = std::move(*terms);
  }
  // The bring-up of this slot writes it.
  if (auto slot = s.slot()) {
    // weak_from_this gives null when no shared_ptr owns the object; the acceptance then stays
    // parked but unbound.
    if (auto self = pending.weak_from_this().lock()) bind_pending_terms(slot, self);
  }
  VANTREL_EVENT(rt::log::Level::Info, kLegalTarget, "terms_accepted");
  return {};
}

// A missing or blank code clears the choice. The time stored with it comes from the session's
// clock, not from wall_secs.
LegalResult<void> legal_set_region_body(const Slot& s, const std::optional<std::string>& code) {
  auto app = running_session(s);
  if (!app || !app->settings) return legal_fail(ErrorKind::NotInitialized);
  auto r = settings_put_legal(*app->settings, code, session_secs(*app));
  if (!r) {
    VANTREL_EVENT(rt::log::Level::Warn, kLegalTarget, "region_set_failed",
                  rt::log::code(r.error()));
    return legal_fail(r.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kLegalTarget, "region_set");
  return {};
}

LegalResult<void> legal_open_body(App& a, const std::string& url) {
  // Checked before anything else, so the page can have no address opened through this command but
  // the legal documents.
  if (!is_legal_document_url(url)) return legal_fail(ErrorKind::NotFound);
  ShellApp* shell = shell_app(a);
  Mail* mail = shell ? shell->states().find<Mail>() : nullptr;
  if (mail == nullptr || mail->opener == nullptr) return legal_fail(ErrorKind::Internal);
  if (!mail->opener->open_url(url)) return legal_fail(ErrorKind::Internal);
  return {};
}

}  // namespace

// Sets the clock that legal_accept uses while no session exists.
std::shared_ptr<PendingTerms> pending_terms_new() {
  auto p = std::make_shared<PendingTerms>();
  p->now = wall_secs;
  return p;
}

void bind_pending_terms(const std::shared_ptr<api::SessionSlot>& slot,
                        const std::shared_ptr<PendingTerms>& pending) {
  std::lock_guard lock(binding_mutex());
  auto& all = bindings();
  // Keeps one binding per slot: an earlier one for this slot goes, along with those whose slot or
  // pending acceptance has died.
  std::erase_if(all, [&](const PendingBinding& b) {
    auto bound = b.slot.lock();
    return !bound || bound == slot || b.pending.expired();
  });
  all.push_back({slot, pending});
}

void apply_pending_terms(PendingTerms& pending, api::AppSession& session) {
  std::optional<proto::TermsAcceptance> terms;
  {
    std::lock_guard lock(pending.mutex);
    // Taken out under the lock, so of two bring-ups running at once only one writes the
    // acceptance. The settings are written after the lock is released.
    terms = std::exchange(pending.terms, std::nullopt);
  }
  if (!terms) return;
  if (!session.settings) {
    log_terms_result(api::KindResult<void>(std::unexpect, ErrorKind::NotInitialized));
    return;
  }
  log_terms_result(settings_put_terms(*session.settings, *terms));
}

void apply_pending_terms(api::SessionSlot& slot, api::AppSession& session) {
  std::shared_ptr<PendingTerms> pending;
  {
    std::lock_guard lock(binding_mutex());
    for (const auto& b : bindings()) {
      // A dead slot locks to null, which never equals the address of a live one. The shared_ptr
      // keeps the acceptance alive once the binding lock is gone.
      if (b.slot.lock().get() == &slot) pending = b.pending.lock();
    }
  }
  // Outside the binding lock, so a slow settings write does not hold up other slots.
  if (pending) apply_pending_terms(*pending, session);
}

// Each name must be in the command list and on the route glue_command gives it, or add() stops the
// program. The states and arguments are listed in the order of the body's parameters.
void add_legal_commands(CommandRegistry& registry) {
  registry.add("legal_status", glue_command(state<Slot>("s"), legal_status_body));
  registry.add("legal_info", glue_command(state<Slot>("s"), legal_info_body));
  registry.add("legal_accept", glue_command(state<Slot>("s"), state<PendingTerms>("pending"),
                                            arg<std::string>("version"), arg<bool>("ageConfirmed"),
                                            legal_accept_body));
  registry.add("legal_set_region",
               glue_command(state<Slot>("s"), opt_arg<std::string>("code"), legal_set_region_body));
  registry.add("legal_open", glue_command(app(), arg<std::string>("url"), legal_open_body));
}

}  // namespace vantrel::shell
