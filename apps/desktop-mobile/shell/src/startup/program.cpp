/*
 * Builds the states and commands the shell starts with, before any window or session is involved.
 * assemble_program creates one session cell and hands it to the states that need the running
 * session, then fills a state registry and a command registry and returns all three. The cell
 * holds no session slot yet; setup_steps puts one in later through the registered Slot.
 * short_state_names gives the registered names without their namespaces.
 */
#include "vantrel/shell/startup/program.hpp"

#include "vantrel/shell/account/deletion_commands.hpp"
#include "vantrel/shell/auth/registration.hpp"
#include "vantrel/shell/billing/billing_kind_commands.hpp"
#include "vantrel/shell/billing/family_commands.hpp"
#include "vantrel/shell/billing/plan_commands.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/shell/business/policy_commands.hpp"
#include "vantrel/shell/checkout/billing_return.hpp"
#include "vantrel/shell/compose/registration.hpp"
#include "vantrel/shell/compose_window/compose_windows.hpp"
#include "vantrel/shell/contacts/registration.hpp"
#include "vantrel/shell/crash/crash_reports.hpp"
#include "vantrel/shell/devices/registration.hpp"
#include "vantrel/shell/discovery/registration.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/legal/registration.hpp"
#include "vantrel/shell/links/links.hpp"
#include "vantrel/shell/lock/lock_commands.hpp"
#include "vantrel/shell/mail/registration.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/notices/notices.hpp"
#include "vantrel/shell/offsite/offsite_commands.hpp"
#include "vantrel/shell/onboarding/registration.hpp"
#include "vantrel/shell/org_address/org_address_commands.hpp"
#include "vantrel/shell/org_policy/org_policy_commands.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/recovery/phrase_clipboard.hpp"
#include "vantrel/shell/recovery/registration.hpp"
#include "vantrel/shell/session/registration.hpp"
#include "vantrel/shell/session_glue/session_glue.hpp"
#include "vantrel/shell/settings/registration.hpp"
#include "vantrel/shell/shell/build_info.hpp"
#include "vantrel/shell/sponsor/sponsor_commands.hpp"
#include "vantrel/shell/sso/sso_commands.hpp"
#include "vantrel/shell/support/support_commands.hpp"
#include "vantrel/shell/updater/update_state.hpp"
#include "vantrel/shell/vantrel/registration.hpp"

namespace vantrel::shell {

// The returned registry is not final: setup_steps later adds the preferences store, the updater
// status and the Vantrel state, and its hooks can add the session slot and the onboarding state.
ProgramParts assemble_program() {
  ProgramParts parts;
  // Runs before the cell exists, so no session can be placed in it ahead of this call.
  use_org_session_policy();
  parts.cell = std::make_shared<SessionCell>();
  parts.states = std::make_shared<StateRegistry>();
  parts.commands = std::make_shared<CommandRegistry>();

  // The managed states in their fixed order; an area that is not built yet adds its own here.
  StateRegistry& s = *parts.states;
  s.add(std::make_shared<checkout::CheckoutState>());
  s.add(std::make_shared<checkout::PortalState>());
  // The link handlers look this state up by type and return without a word when it is absent, so
  // leaving it out would drop incoming links.
  s.add(std::make_shared<links::PendingLink>());
  // Slot shares the cell with the mail and drafts states. A separate cell here would be the one
  // setup fills, and those states would keep looking at an empty one.
  s.add(std::make_shared<Slot>(Slot{parts.cell}));
  // The contacts and discovery states reach the running session through the mail state's cell.
  const std::shared_ptr<Mail> mail = mail_state_new(parts.cell);
  // Setup finds this state by type to give the notifier its message summaries and the tray its
  // counts. Without it both sources stay unset.
  s.add(mail);
  s.add(contacts_state_new(mail));
  s.add(discovery_state_new(mail));
  s.add(drafts_state_new(parts.cell));
  s.add(std::make_shared<ComposeWindows>());
  s.add(restoring_state_new());
  s.add(joining_state_new());
  // Looked up each time a session starts its tasks; when it is missing, the family upkeep is not
  // started.
  s.add(std::make_shared<FamilyLock>());
  s.add(std::make_shared<PlanLock>());
  s.add(pending_terms_new());
  s.add(std::make_shared<BusinessLock>());
  s.add(std::make_shared<SponsorLock>());
  s.add(std::make_shared<PhraseClipboard>());
  s.add(revealed_state_new());
  s.add(directory_shown_new());
  s.add(std::make_shared<Mobile>());

  // Each area adds its commands to the same registry. A new area needs its call here as well as
  // any state it registers above.
  CommandRegistry& c = *parts.commands;
  host::register_host_commands(c);
  add_shell_info_commands(c);
  add_prefs_commands(c);
  add_crash_report_commands(c);
  add_update_commands(c);
  add_vantrel_commands(c);
  add_notification_commands(c);
  add_mail_commands(c);
  links::add_links_commands(c);
  add_contacts_commands(c);
  add_personal_code_commands(c);
  add_compose_commands(c);
  add_signature_commands(c);
  add_compose_window_commands(c);
  add_onboarding_commands(c);
  add_session_commands(c);
  add_legal_commands(c);
  add_notices_commands(c);
  add_auth_commands(c);
  add_lock_commands(c);
  add_recovery_commands(c);
  add_deletion_commands(c);
  add_plan_commands(c);
  add_billing_kind_commands(c);
  add_family_commands(c);
  add_sponsor_commands(c);
  add_sso_commands(c);
  add_business_commands(c);
  add_device_commands(c);
  add_join_commands(c);
  add_restore_commands(c);
  add_mobile_commands(c);
  add_session_glue_commands(c);
  add_discovery_commands(c);
  add_settings_commands(c);
  add_backup_commands(c);
  add_profile_commands(c);
  add_support_commands(c);
  add_offsite_commands(c);
  add_org_policy_commands(c);
  add_business_policy_commands(c);
  add_org_address_commands(c);
  return parts;
}

// Keeps the registry's order and cuts each name after its last double colon:
// vantrel::shell::links::PendingLink has it at index 21, so 23 characters go and PendingLink
// remains. Names that differ only in namespace come out equal. No text is copied, so the views
// last only as long as the text behind states.names().
std::vector<std::string_view> short_state_names(const StateRegistry& states) {
  std::vector<std::string_view> out;
  for (std::string_view name : states.names()) {
    const auto at = name.rfind("::");
    if (at != std::string_view::npos) name.remove_prefix(at + 2);
    out.push_back(name);
  }
  return out;
}

}  // namespace vantrel::shell
