/*
 * Builds the small views for app information, legal links, terms acceptance and updates from facts
 * the caller supplies; only app_info looks further, at one environment variable.
 */
#include "vantrel/ipc/shell/shell.hpp"

#include <cstdlib>
#include <utility>

namespace vantrel::ipc {

AppInfo app_info(std::string version, std::optional<bool> main_undecorated) {
  AppInfo info;
  info.name = "Quenvale";
  info.version = std::move(version);
  // The variable only has to exist; its value is not read, so "0" turns this on too.
  info.csp_selftest = std::getenv("VANTREL_CSP_SELFTEST") != nullptr;
  info.title_bar = main_undecorated.value_or(false);
  return info;
}

LegalLinks legal_links(std::string_view site) {
  std::string base(site);
  base.append("/legal/");
  const auto link = [&](std::string_view doc) {
    std::string out = base;
    out.append(doc);
    return out;
  };
  return {link("terms"), link("eula"), link("privacy"), link("refunds"), link("minimum-age")};
}

LegalStatusView legal_status_view(const proto::LegalPrefs& prefs, std::string version) {
  LegalStatusView view;
  if (prefs.terms) {
    view.accepted_version = prefs.terms->version;
    view.accepted_at = prefs.terms->at;
  }
  // Acceptance counts only for this exact version. The comparison has to come before version is
  // moved into the view on the next line.
  view.needs_acceptance = !prefs.terms || prefs.terms->version != version;
  view.version = std::move(version);
  view.checkout = prefs.checkout;
  return view;
}

UpdateDecision update_control(config::UpdateMode mode, bool auto_update) {
  switch (mode) {
    case config::UpdateMode::Automatic:
      return {UpdateControl::ForcedOn, true};
    case config::UpdateMode::Off:
      return {UpdateControl::ForcedOff, false};
    case config::UpdateMode::User:
      break;
  }
  // Only in User mode does the user's own setting decide.
  return {UpdateControl::User, auto_update};
}

std::string install_flavour(std::string_view program_path, std::string_view packaged) {
  // Components split at either separator, so a Windows path and a POSIX one read alike.
  std::size_t start = 0;
  while (start <= program_path.size()) {
    std::size_t end = program_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = program_path.size();
    // The last component is the program itself, not a directory.
    if (end < program_path.size() && program_path.substr(start, end - start) == "WindowsApps") {
      return "msix";
    }
    start = end + 1;
  }
  return std::string(packaged);
}

UpdateStatusView update_status_view(UpdateFacts facts) {
  UpdateStatusView view;
  const auto decision = update_control(facts.mode, facts.auto_update);
  // Has to be read before install is moved out of facts.
  view.supported = facts.install != "msix";
  view.install = std::move(facts.install);
  view.channel = std::move(facts.channel);
  view.configured = facts.configured;
  view.control = decision.control;
  // Keeps the user's own choice even when the mode overrides it; automatic holds what actually
  // applies.
  view.auto_update = facts.auto_update;
  view.automatic = decision.automatic;
  view.last_checked = facts.last_checked;
  // A reported state takes precedence, even when updates are not configured.
  if (facts.reported) {
    view.state = std::move(*facts.reported);
  } else if (facts.configured) {
    view.state = update::Idle{};
  } else {
    view.state = update::Failed{"not_configured"};
  }
  return view;
}

}  // namespace vantrel::ipc
