#pragma once
// The application around the mail as the interface reads and writes it: the program's facts, its
// update status, crash reports, legal terms, network, start-up and background preferences,
// screen protection, the backend's environment and the mobile bridge's pending items; with the
// rules that build the update status and the legal links.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/deployment/deployment.hpp"

namespace vantrel::ipc {

struct AppInfo {
  std::string name;  // the product name, "Quenvale"
  std::string version;
  bool csp_selftest = false;  // VANTREL_CSP_SELFTEST is set
  bool title_bar = false;     // window "main" exists and is undecorated
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// The program's facts: `csp_selftest` reads the environment variable VANTREL_CSP_SELFTEST (set,
// whatever its value), `main_undecorated` is none when window "main" does not exist.
AppInfo app_info(std::string version, std::optional<bool> main_undecorated);

// How the environment the directory reports compares with the one this account recorded.
enum class BackendStatus : std::uint8_t { Same, Reset, Untrusted };

// What the system allows for working in the background: nothing on this platform.
struct BackgroundView {
  bool supported = false;
  bool push_available = false;
  bool stay_reachable = false;
  bool battery_unrestricted = false;
  bool notifications_allowed = false;
  friend bool operator==(const BackgroundView&, const BackgroundView&) = default;
};

struct CrashStatusView {
  std::uint32_t pending = 0;
  bool send_enabled = false;
  bool can_send = false;  // always false in this reply
  friend bool operator==(const CrashStatusView&, const CrashStatusView&) = default;
};

struct LegalLinks {
  std::string terms;
  std::string eula;
  std::string privacy;
  std::string refunds;
  std::string minimum_age;
  friend bool operator==(const LegalLinks&, const LegalLinks&) = default;
};

// The service's web site followed by "/legal/" and each document's name.
LegalLinks legal_links(std::string_view site);

struct LegalInfoView {
  std::string version;  // the legal documents' date, ten characters
  std::uint8_t min_age = 0;
  LegalLinks links;
  std::optional<std::string> region;
  std::optional<std::string> region_choice;
  friend bool operator==(const LegalInfoView&, const LegalInfoView&) = default;
};

struct LegalStatusView {
  std::string version;
  std::optional<std::string> accepted_version;
  std::optional<std::uint64_t> accepted_at;
  bool needs_acceptance = false;
  std::optional<proto::CheckoutConsent> checkout;
  friend bool operator==(const LegalStatusView&, const LegalStatusView&) = default;
};

// The legal status from the stored legal section and the current documents' version: the user
// must accept when no acceptance is stored or the accepted version is another one.
LegalStatusView legal_status_view(const proto::LegalPrefs& prefs, std::string version);

struct MobilePendingItem {
  std::string kind = "compose";
  std::string draft_id;
  friend bool operator==(const MobilePendingItem&, const MobilePendingItem&) = default;
};

struct NetworkPrefsView {
  bool relay_only = false;
  friend bool operator==(const NetworkPrefsView&, const NetworkPrefsView&) = default;
};

struct ScreenProtectionView {
  bool supported = false;
  bool enabled = false;
  bool forced = false;
  friend bool operator==(const ScreenProtectionView&, const ScreenProtectionView&) = default;
};

struct StartupChange {
  bool start_at_login = false;
  bool start_minimized = false;
  bool reopen_last_view = false;
  friend bool operator==(const StartupChange&, const StartupChange&) = default;
};

struct StartupPrefsView {
  bool supported = true;
  bool start_at_login = false;
  bool start_minimized = false;
  bool reopen_last_view = false;
  std::optional<std::string> last_view;
  friend bool operator==(const StartupPrefsView&, const StartupPrefsView&) = default;
};

namespace update {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Available {
  std::string version;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
  std::string version;
  std::optional<std::uint8_t> percent;  // none while the total size is unknown
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  std::string version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string code;  // a short snake_case failure code
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update

using UpdateState =
    std::variant<update::Idle, update::Checking, update::UpToDate, update::Available,
                 update::Downloading, update::Ready, update::Failed>;

enum class UpdateControl : std::uint8_t { User, ForcedOn, ForcedOff };

struct UpdateStatusView {
  bool supported = true;
  std::string install;  // "nsis", "portable", "appimage" or "msix"
  std::string channel;
  bool configured = false;
  UpdateControl control = UpdateControl::User;
  bool auto_update = false;
  bool automatic = false;
  std::optional<std::uint64_t> last_checked;
  UpdateState state;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
};

// Who decides and whether updates install themselves: the user's own choice under mode user,
// always under automatic, never under off.
struct UpdateDecision {
  UpdateControl control = UpdateControl::User;
  bool automatic = false;
  friend bool operator==(const UpdateDecision&, const UpdateDecision&) = default;
};
UpdateDecision update_control(config::UpdateMode mode, bool auto_update);

// "msix" when the program's path has a directory component "WindowsApps" (the store updates
// it), else the flavour this build was packaged as.
std::string install_flavour(std::string_view program_path, std::string_view packaged);

// What `update_status_view` is built from.
struct UpdateFacts {
  std::string install;  // from install_flavour
  std::string channel;  // the build's channel
  bool configured = false;
  config::UpdateMode mode = config::UpdateMode::User;
  bool auto_update = false;
  std::optional<std::uint64_t> last_checked;
  std::optional<UpdateState> reported;  // none when the updater never reported a state
};

// The view: an unreported state is "idle" with an endpoint configured, else "failed" with the
// code "not_configured".
UpdateStatusView update_status_view(UpdateFacts facts);

// The background mode, read with every member optional (missing: true, false, true).
struct VantrelMode {
  bool close_to_tray = true;
  bool start_at_login = false;
  bool deliver_while_locked = true;
  friend bool operator==(const VantrelMode&, const VantrelMode&) = default;
};

// ---- descriptions

template <>
struct Json<AppInfo> : Record<AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &AppInfo::name),
        member("version", &AppInfo::version),
        member("cspSelftest", &AppInfo::csp_selftest),
        member("titleBar", &AppInfo::title_bar),
    };
    return m;
  }
};

template <>
struct Json<BackendStatus> : Enum<BackendStatus> {
  static constexpr std::string_view name = "BackendStatus";
  static constexpr std::array<std::string_view, 3> table = {"same", "reset", "untrusted"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<BackgroundView> : Record<BackgroundView> {
  using R = BackgroundView;
  static constexpr std::string_view name = "BackgroundView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("supported", &R::supported),
        member("pushAvailable", &R::push_available),
        member("stayReachable", &R::stay_reachable),
        member("batteryUnrestricted", &R::battery_unrestricted),
        member("notificationsAllowed", &R::notifications_allowed),
    };
    return m;
  }
};

template <>
struct Json<CrashStatusView> : Record<CrashStatusView> {
  using R = CrashStatusView;
  static constexpr std::string_view name = "CrashStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("pending", &R::pending),
        member("sendEnabled", &R::send_enabled),
        member("canSend", &R::can_send),
    };
    return m;
  }
};

template <>
struct Json<LegalLinks> : Record<LegalLinks> {
  using R = LegalLinks;
  static constexpr std::string_view name = "LegalLinks";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("terms", &R::terms),
        member("eula", &R::eula),
        member("privacy", &R::privacy),
        member("refunds", &R::refunds),
        member("minimumAge", &R::minimum_age),
    };
    return m;
  }
};

template <>
struct Json<LegalInfoView> : Record<LegalInfoView> {
  using R = LegalInfoView;
  static constexpr std::string_view name = "LegalInfoView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &R::version),
        member("minAge", &R::min_age),
        member("links", &R::links),
        member("region", &R::region),
        member("regionChoice", &R::region_choice),
    };
    return m;
  }
};

template <>
struct Json<LegalStatusView> : Record<LegalStatusView> {
  using R = LegalStatusView;
  static constexpr std::string_view name = "LegalStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &R::version),        member("acceptedVersion", &R::accepted_version),
        member("acceptedAt", &R::accepted_at), member("needsAcceptance", &R::needs_acceptance),
        member("checkout", &R::checkout),
    };
    return m;
  }
};

template <>
struct Json<MobilePendingItem> : Record<MobilePendingItem> {
  static constexpr std::string_view name = "MobilePendingItem";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("kind", &MobilePendingItem::kind),
        member("draftId", &MobilePendingItem::draft_id),
    };
    return m;
  }
};

template <>
struct Json<NetworkPrefsView> : Record<NetworkPrefsView> {
  static constexpr std::string_view name = "NetworkPrefsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("relayOnly", &NetworkPrefsView::relay_only)};
    return m;
  }
};

template <>
struct Json<ScreenProtectionView> : Record<ScreenProtectionView> {
  using R = ScreenProtectionView;
  static constexpr std::string_view name = "ScreenProtectionView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("supported", &R::supported),
        member("enabled", &R::enabled),
        member("forced", &R::forced),
    };
    return m;
  }
};

template <>
struct Json<StartupChange> : Record<StartupChange> {
  using R = StartupChange;
  static constexpr std::string_view name = "StartupChange";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("startAtLogin", &R::start_at_login),
        member("startMinimized", &R::start_minimized),
        member("reopenLastView", &R::reopen_last_view),
    };
    return m;
  }
};

template <>
struct Json<StartupPrefsView> : Record<StartupPrefsView> {
  using R = StartupPrefsView;
  static constexpr std::string_view name = "StartupPrefsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("supported", &R::supported),
        member("startAtLogin", &R::start_at_login),
        member("startMinimized", &R::start_minimized),
        member("reopenLastView", &R::reopen_last_view),
        member("lastView", &R::last_view),
    };
    return m;
  }
};

template <>
struct Json<update::Available> : Record<update::Available> {
  static constexpr std::string_view name = "Available";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("version", &update::Available::version)};
    return m;
  }
};
template <>
struct Json<update::Downloading> : Record<update::Downloading> {
  static constexpr std::string_view name = "Downloading";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &update::Downloading::version),
        member("percent", &update::Downloading::percent),
    };
    return m;
  }
};
template <>
struct Json<update::Ready> : Record<update::Ready> {
  static constexpr std::string_view name = "Ready";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("version", &update::Ready::version)};
    return m;
  }
};
template <>
struct Json<update::Failed> : Record<update::Failed> {
  static constexpr std::string_view name = "Failed";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("code", &update::Failed::code)};
    return m;
  }
};

template <>
struct Json<UpdateState> : Tagged<UpdateState> {
  static constexpr std::string_view name = "UpdateState";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 7> variants = {
      "idle", "checking", "up_to_date", "available", "downloading", "ready", "failed"};
};

template <>
struct Json<UpdateControl> : Enum<UpdateControl> {
  static constexpr std::string_view name = "UpdateControl";
  static constexpr std::array<std::string_view, 3> table = {"user", "forced_on", "forced_off"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<UpdateStatusView> : Record<UpdateStatusView> {
  using R = UpdateStatusView;
  static constexpr std::string_view name = "UpdateStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("supported", &R::supported), member("install", &R::install),
        member("channel", &R::channel),     member("configured", &R::configured),
        member("control", &R::control),     member("autoUpdate", &R::auto_update),
        member("automatic", &R::automatic), member("lastChecked", &R::last_checked),
        member("state", &R::state),
    };
    return m;
  }
};

template <>
struct Json<VantrelMode> : Record<VantrelMode> {
  using R = VantrelMode;
  static constexpr std::string_view name = "VantrelMode";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("closeToTray", &R::close_to_tray).defaulted(true),
        member("startAtLogin", &R::start_at_login).defaulted(false),
        member("deliverWhileLocked", &R::deliver_while_locked).defaulted(true),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
