/*
 * Declares plain value records for the interface and, in the second half, the JSON description
 * that goes with them. A builder such as `lock_view` or `device_view` turns protocol data into a
 * record, and the matching `Json` specialization then supplies its name, keys and enum texts to
 * the templates of describe.hpp. The two halves are tied by hand: a new field needs an entry in
 * `members()`, and a new enumerator needs a text at the same position in its table. Key spelling
 * differs between records, some using camelCase and others snake_case, so copy the style of the
 * record being changed.
 */
#pragma once
// The account and its devices as the interface reads them: the session's lock state and the
// notice when it ends, the app-lock settings bounded by the organisation's policy, authenticators,
// onboarding and restore results, the account and deletion views, the device list and its sync
// state, and the recovery-phrase check; with the rules of the lock view and the device texts.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::ipc {

// The fields start at zero or false, so a value that was not filled in cannot be told apart from a
// real zero here.
struct AccountDeleted {
  std::uint64_t deleted_at = 0;
  std::uint64_t handle_free_at = 0;
  bool cancel_in_store = false;
  std::uint32_t devices_notified = 0;
  friend bool operator==(const AccountDeleted&, const AccountDeleted&) = default;
};

// Has no state for "no account"; `AccountView` expresses that by holding this record as an
// optional.
struct AccountInfoView {
  std::string user_id;
  std::string device_id;
  std::string key_protection;  // "hardware" or "passphrase"
  bool registered = false;
  std::string server;
  friend bool operator==(const AccountInfoView&, const AccountInfoView&) = default;
};

// The numeric values index the text table in `Json<AuthenticatorKind>`, so Platform, which is 0,
// is written as "platform". Reordering the enumerators without the table would swap the texts.
enum class AuthenticatorKind : std::uint8_t { Platform, SecurityKey };

struct AuthenticatorView {
  std::string id;  // 16 lower-case hex characters
  AuthenticatorKind kind = AuthenticatorKind::Platform;
  std::string name;
  std::uint64_t added_at = 0;
  bool user_verified = false;
  friend bool operator==(const AuthenticatorView&, const AuthenticatorView&) = default;
};

// Puts the registered authenticators beside what the device offers and what the policy asks for.
// Supported and available are separate flags for the platform authenticator, so one can hold
// without the other. `compliant` starts as false, so a view that was not filled in does not claim
// to meet the policy.
struct AuthenticatorsView {
  std::vector<AuthenticatorView> authenticators;
  bool secret_unlocks = false;
  bool platform_available = false;
  bool platform_supported = false;
  bool security_key_supported = false;
  bool require_confirmation = false;
  // Takes the form that `authenticator_policy_requires` returns: a text when the policy demands an
  // authenticator, and none when a password alone would satisfy it.
  std::optional<std::string> policy_requires;
  bool compliant = false;
  friend bool operator==(const AuthenticatorsView&, const AuthenticatorsView&) = default;
};

// The policy's unlock requirement when it demands an authenticator ("platform_or_security_key"
// or "security_key_only"); none for "any" and "password_only".
std::optional<std::string> authenticator_policy_requires(proto::AppLockType type);

// Gathers the facts to show before an account is deleted. `blocked` is a reason code rather than a
// flag, so the interface can choose its message by the text; none means that no reason was given.
struct DeletionPreview {
  std::string handle;
  bool registered = false;
  std::uint32_t other_devices = 0;
  bool paid_plan = false;
  bool family_organizer = false;
  bool seat = false;
  std::optional<std::string> blocked;  // "transfer_org_first"
  friend bool operator==(const DeletionPreview&, const DeletionPreview&) = default;
};

// What a device's key attestation states, read without verifying its chain (`verified` is always
// false).
struct DeviceAttestationView {
  // A default-constructed record is already the unreadable form: this text, no stated facts and a
  // chain length of 0. Changing the default would change what a failed read looks like.
  std::string kind = "unreadable";  // "android_key" when read
  std::optional<std::string> key_security_level;
  std::optional<std::string> verified_boot;
  // Optional so that "not stated" stays apart from a stated false; a reader must not treat null as
  // an unlocked device.
  std::optional<bool> device_locked;
  std::optional<std::uint64_t> os_patch_level;
  std::optional<bool> user_auth_required;
  std::uint64_t chain_len = 0;
  bool verified = false;
  friend bool operator==(const DeviceAttestationView&, const DeviceAttestationView&) = default;
};

// Holds texts rather than enum values: `kind` and `platform` use the forms given by
// `device_kind_text` and `platform_text`, so an unnamed number still shows as "Other(n)".
struct DeviceView {
  std::string device_id;
  std::string kind;
  std::string platform;
  std::uint64_t added_at = 0;
  bool this_device = false;
  // Null means the device sent no attestation. A present record of kind "unreadable" means it sent
  // one that could not be read, so the two cases must not be merged.
  std::optional<DeviceAttestationView> attestation;
  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// "Desktop", ..., or "Other(n)" for a number outside the named kinds; likewise the platform.
std::string device_kind_text(proto::DeviceKind kind);
std::string platform_text(proto::Platform platform);

// One device of the list. A device that sent an attestation shows `read` (what the attestation
// reader made of it) or, when the reader failed, the unreadable form; one that sent none, null.
DeviceView device_view(const proto::DeviceListEntry& entry, const proto::DeviceId& own,
                       std::optional<DeviceAttestationView> read);

// The account is optional while the list is not: without an account the first is none and the
// second can simply be empty.
struct AccountView {
  std::optional<AccountInfoView> account;
  std::vector<DeviceView> devices;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// Carries one device in full and also the list with its version. The version describes `devices`,
// so both must be taken from the same state of the list.
struct DeviceListView {
  DeviceView device;
  std::uint64_t device_list_version = 0;
  std::vector<DeviceView> devices;
  friend bool operator==(const DeviceListView&, const DeviceListView&) = default;
};

// Differs from `DeviceListView` in naming the device by its id alone, without a full `DeviceView`.
// The version again belongs to the list beside it.
struct DeviceRemovedView {
  std::string device_id;
  std::uint64_t device_list_version = 0;
  std::vector<DeviceView> devices;
  friend bool operator==(const DeviceRemovedView&, const DeviceRemovedView&) = default;
};

// No sync time is expressed as none, which is different from a time of 0. `up_to_date` is a
// separate fact that this record does not derive from the time.
struct DeviceSyncView {
  std::string device_id;
  std::optional<std::uint64_t> last_synced;
  bool up_to_date = false;
  friend bool operator==(const DeviceSyncView&, const DeviceSyncView&) = default;
};

// Which own devices hold the hub and standby roles of the multi-device sync (32 lower-case hex
// digits, or null), whether this device is the hub, and whether to ask about start at login.
struct HubView {
  // The two roles are independent optionals, so a hub can be named while there is no standby.
  std::optional<std::string> hub_device_id;
  std::optional<std::string> standby_device_id;
  // Refers to the hub role alone: it stays false on the standby device. In `DeviceView` the member
  // of the same name marks the device's own entry in the list.
  bool this_device = false;
  bool ask_start_at_login = false;
  friend bool operator==(const HubView&, const HubView&) = default;
};

// `available` starts as false, so a reply that was not completed does not offer the handle.
struct HandleCheck {
  std::string handle;
  bool available = false;
  friend bool operator==(const HandleCheck&, const HandleCheck&) = default;
};

// Carries the code both as text and as a QR picture. `join_code_view` receives the two separately,
// so the caller has to pass a pair made from the same code.
struct JoinCodeView {
  std::string text;
  QrCodeView qr;
  std::uint64_t expires_at = 0;
  friend bool operator==(const JoinCodeView&, const JoinCodeView&) = default;
};

// Ten minutes. A code made at 1,000 gets an `expires_at` of 1,600, an absolute time and not a
// remaining duration.
inline constexpr std::uint64_t kJoinCodeLifetimeSecs = 600;

// The code made at `made_at` (Unix seconds) stops being accepted 600 seconds later.
JoinCodeView join_code_view(std::string text, QrCodeView qr, std::uint64_t made_at);

// Wraps the code in an object of its own, so the interface finds the text at `code.text` and not
// at the top level.
struct JoinBeginView {
  JoinCodeView code;
  friend bool operator==(const JoinBeginView&, const JoinBeginView&) = default;
};

// Brings the device list along with the result, so the interface can show it without a second
// request.
struct JoinFinishedView {
  std::string user_id;
  std::string key_protection;
  std::uint16_t auto_lock_minutes = 0;
  std::vector<DeviceView> devices;
  friend bool operator==(const JoinFinishedView&, const JoinFinishedView&) = default;
};

// ---- the app lock

struct LockPolicyView {
  // None means that the policy sets no maximum, which is not the same as a maximum of 0.
  std::optional<std::uint16_t> max_auto_lock_minutes;
  bool password_only = false;
  // Can be true although the policy does not demand a lock outright: a policy that merely sets a
  // maximum of 10 minutes, or allows passwords only, also makes one required.
  bool required = false;
  std::optional<std::uint8_t> wipe_after_failed_unlocks;
  friend bool operator==(const LockPolicyView&, const LockPolicyView&) = default;
};

// Keeps the delay that was chosen apart from the one in force. With 30 minutes chosen and a policy
// maximum of 10, `effective_minutes` is 10; a result of 0 would be raised to 1.
struct LockView {
  // None while no secret is set, in which case the delay starts from `kAutoLockWithoutSecret`.
  std::optional<proto::LockMethod> method;
  std::uint16_t auto_lock_minutes = 0;
  std::uint16_t effective_minutes = 0;
  // The delays on offer, as `auto_lock_choices` lists them. A maximum of 20 gives 1, 5, 15, 20; a
  // maximum of 30 gives 1, 5, 15, 30 without a duplicate; a maximum of 90 gives the five standard
  // ones and no 90.
  std::vector<std::uint16_t> choices;
  bool can_change_secret = false;
  LockPolicyView policy;
  // Turns false for a PIN under a passwords-only policy. A missing lock does not clear it, so
  // `required` and `method` have to be read together to notice that case.
  bool compliant = false;
  friend bool operator==(const LockView&, const LockView&) = default;
};

// Stands in for the chosen minutes when there is no secret. The policy still applies to it: under
// a maximum of 5 the delay in force is 5.
inline constexpr std::uint16_t kAutoLockWithoutSecret = 15;

// The standard delays 1, 5, 15, 30 and 60 not above the maximum, with the maximum itself when it
// lies in 1..59 and is not among them, ascending.
std::vector<std::uint16_t> auto_lock_choices(std::optional<std::uint16_t> max);

// The lock settings under the policy's security section: `chosen` minutes (15 without a secret),
// lowered to the policy's maximum and at least 1; required when the policy demands a lock, sets a
// maximum or allows passwords only; compliant unless a PIN is in use where passwords only are
// allowed.
LockView lock_view(std::optional<proto::LockMethod> method, std::uint16_t chosen, bool can_change,
                   const proto::SecuritySection& policy);

// ---- recovery, restore, the session

enum class RecoveryCheckState : std::uint8_t { None, Waiting, Due, Done };

// The state and the two times are stored side by side and nothing here keeps them consistent, so
// whoever fills the record must set times that fit `check`.
struct RecoveryCheckView {
  RecoveryCheckState check = RecoveryCheckState::None;
  std::optional<std::uint64_t> due_at;
  std::optional<std::uint64_t> snoozed_until;
  bool viewable = false;
  bool held_for_check = false;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const RecoveryCheckView&, const RecoveryCheckView&) = default;
};

// Each part of the restore is reported by its own flag or count, so a finished restore can still
// say that the backup or the billing was not restored. The defaults read as "not done".
struct RestoreFinished {
  std::string user_id;
  std::string key_protection;
  std::uint16_t auto_lock_minutes = 0;
  std::uint64_t devices_removed = 0;
  bool backup_restored = false;
  std::uint64_t unsent_messages = 0;
  bool billing_restored = false;
  bool organization_admin = false;
  friend bool operator==(const RestoreFinished&, const RestoreFinished&) = default;
};

// The order is tied to the table in `Json<SensitiveAction>`. Insert a new action at the same
// position in both, or the actions after it get the wrong text.
enum class SensitiveAction : std::uint8_t {
  AddDevice,
  DeleteAccount,
  ExportBackup,
  ChangeUnlock,
  ViewRecoveryPhrase
};

// Written as "idle" or "suspended" through the table in `Json<LockCause>`, by position.
enum class LockCause : std::uint8_t { Idle, Suspended };

namespace session_notice {
struct Locked {
  LockCause cause = LockCause::Idle;
  friend bool operator==(const Locked&, const Locked&) = default;
};
// Has no data: which alternative the variant holds is the whole message. Two values therefore
// compare equal in every case.
struct Wiped {
  friend bool operator==(const Wiped&, const Wiped&) = default;
};
struct Deleted {
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
}  // namespace session_notice

using SessionLockedNotice =
    std::variant<session_notice::Locked, session_notice::Wiped, session_notice::Deleted>;

// The two optionals keep "not known or not applicable" apart from real values.
struct SessionStatusView {
  bool account_exists = false;
  bool unlocked = false;
  std::optional<std::string> key_protection;
  // A value of 0 would say that no attempt is left, so a missing count has to stay none and must
  // not be turned into 0.
  std::optional<std::uint8_t> attempts_left;
  bool delivering_while_locked = false;
  friend bool operator==(const SessionStatusView&, const SessionStatusView&) = default;
};

enum class Source : std::uint8_t { Onboarding, Settings };

// The first two are flags, but `security_keys` is a count, so 0 means that no security key can be
// used.
struct UnlockOptions {
  bool secret = false;
  bool platform = false;
  std::uint64_t security_keys = 0;
  friend bool operator==(const UnlockOptions&, const UnlockOptions&) = default;
};

// Has the same two texts as `AuthenticatorKind` but is a type of its own, so its table has to be
// maintained separately.
enum class VerifyWith : std::uint8_t { Platform, SecurityKey };

// ---- descriptions

template <>
struct Json<AccountDeleted> : Record<AccountDeleted> {
  using R = AccountDeleted;
  // The record's name as text. It is a plain literal, so renaming the struct does not change it.
  static constexpr std::string_view name = "AccountDeleted";
  // Returns a reference to a static constant inside the function. The tuple lives as long as the
  // program, so the reference stays valid and nothing is built per call.
  static const auto& members() {
    // Each entry pairs a JSON key with a pointer to the field. The order here is the order in
    // which keys are written, and a field left out of the tuple would compile but be missing from
    // the JSON.
    static constexpr auto m = std::tuple{
        member("deletedAt", &R::deleted_at),
        member("handleFreeAt", &R::handle_free_at),
        member("cancelInStore", &R::cancel_in_store),
        member("devicesNotified", &R::devices_notified),
    };
    return m;
  }
};

template <>
struct Json<AccountInfoView> : Record<AccountInfoView> {
  using R = AccountInfoView;
  static constexpr std::string_view name = "AccountInfoView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("device_id", &R::device_id),
        member("key_protection", &R::key_protection),
        member("registered", &R::registered),
        member("server", &R::server),
    };
    return m;
  }
};

template <>
struct Json<AuthenticatorKind> : Enum<AuthenticatorKind> {
  static constexpr std::string_view name = "AuthenticatorKind";
  // The enumerator's value is the index. The length is fixed by hand: raising it without adding a
  // text would leave an empty string at the end, and adding a text without raising it does not
  // compile.
  static constexpr std::array<std::string_view, 2> table = {"platform", "security_key"};
  // Returning a span lets tables of 2, 4 or 5 texts share one return type. It points into the
  // static table, so there is nothing to free or copy.
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<AuthenticatorView> : Record<AuthenticatorView> {
  using R = AuthenticatorView;
  static constexpr std::string_view name = "AuthenticatorView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("kind", &R::kind),
        member("name", &R::name),
        member("added_at", &R::added_at),
        member("user_verified", &R::user_verified),
    };
    return m;
  }
};

template <>
struct Json<AuthenticatorsView> : Record<AuthenticatorsView> {
  using R = AuthenticatorsView;
  static constexpr std::string_view name = "AuthenticatorsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("authenticators", &R::authenticators),
        member("secret_unlocks", &R::secret_unlocks),
        member("platform_available", &R::platform_available),
        member("platform_supported", &R::platform_supported),
        member("security_key_supported", &R::security_key_supported),
        member("require_confirmation", &R::require_confirmation),
        member("policy_requires", &R::policy_requires),
        member("compliant", &R::compliant),
    };
    return m;
  }
};

template <>
struct Json<DeletionPreview> : Record<DeletionPreview> {
  using R = DeletionPreview;
  static constexpr std::string_view name = "DeletionPreview";
  static const auto& members() {
    // The keys are camelCase while the fields are not, so `other_devices` is read as
    // "otherDevices".
    static constexpr auto m = std::tuple{
        member("handle", &R::handle),
        member("registered", &R::registered),
        member("otherDevices", &R::other_devices),
        member("paidPlan", &R::paid_plan),
        member("familyOrganizer", &R::family_organizer),
        member("seat", &R::seat),
        member("blocked", &R::blocked),
    };
    return m;
  }
};

template <>
struct Json<DeviceAttestationView> : Record<DeviceAttestationView> {
  using R = DeviceAttestationView;
  static constexpr std::string_view name = "DeviceAttestationView";
  static const auto& members() {
    // `verified` is written like any other field, so the interface receives an explicit false and
    // not a missing key.
    static constexpr auto m = std::tuple{
        member("kind", &R::kind),
        member("key_security_level", &R::key_security_level),
        member("verified_boot", &R::verified_boot),
        member("device_locked", &R::device_locked),
        member("os_patch_level", &R::os_patch_level),
        member("user_auth_required", &R::user_auth_required),
        member("chain_len", &R::chain_len),
        member("verified", &R::verified),
    };
    return m;
  }
};

template <>
struct Json<DeviceView> : Record<DeviceView> {
  using R = DeviceView;
  static constexpr std::string_view name = "DeviceView";
  static const auto& members() {
    // Two entries share a line here; the order still runs left to right, so "kind" follows
    // "device_id" and "attestation" comes last.
    static constexpr auto m = std::tuple{
        member("device_id", &R::device_id),     member("kind", &R::kind),
        member("platform", &R::platform),       member("added_at", &R::added_at),
        member("this_device", &R::this_device), member("attestation", &R::attestation),
    };
    return m;
  }
};

template <>
struct Json<AccountView> : Record<AccountView> {
  // Types that appear inside others, such as `DeviceView` here, are described further up. A
  // specialization must be declared before a use that would instantiate the general template, so
  // keep that order when adding one.
  static constexpr std::string_view name = "AccountView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("account", &AccountView::account),
        member("devices", &AccountView::devices),
    };
    return m;
  }
};

template <>
struct Json<DeviceListView> : Record<DeviceListView> {
  using R = DeviceListView;
  static constexpr std::string_view name = "DeviceListView";
  static const auto& members() {
    // "device" and "devices" differ by one letter: the first is a single object, the second an
    // array of the same shape.
    static constexpr auto m = std::tuple{
        member("device", &R::device),
        member("device_list_version", &R::device_list_version),
        member("devices", &R::devices),
    };
    return m;
  }
};

template <>
struct Json<DeviceRemovedView> : Record<DeviceRemovedView> {
  using R = DeviceRemovedView;
  static constexpr std::string_view name = "DeviceRemovedView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device_id", &R::device_id),
        member("device_list_version", &R::device_list_version),
        member("devices", &R::devices),
    };
    return m;
  }
};

template <>
struct Json<DeviceSyncView> : Record<DeviceSyncView> {
  using R = DeviceSyncView;
  static constexpr std::string_view name = "DeviceSyncView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device_id", &R::device_id),
        member("last_synced", &R::last_synced),
        member("up_to_date", &R::up_to_date),
    };
    return m;
  }
};

template <>
struct Json<HubView> : Record<HubView> {
  using R = HubView;
  static constexpr std::string_view name = "HubView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("hub_device_id", &R::hub_device_id),
        member("standby_device_id", &R::standby_device_id),
        member("this_device", &R::this_device),
        member("ask_start_at_login", &R::ask_start_at_login),
    };
    return m;
  }
};

template <>
struct Json<HandleCheck> : Record<HandleCheck> {
  static constexpr std::string_view name = "HandleCheck";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("handle", &HandleCheck::handle),
        member("available", &HandleCheck::available),
    };
    return m;
  }
};

template <>
struct Json<JoinCodeView> : Record<JoinCodeView> {
  static constexpr std::string_view name = "JoinCodeView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("text", &JoinCodeView::text),
        member("qr", &JoinCodeView::qr),
        member("expires_at", &JoinCodeView::expires_at),
    };
    return m;
  }
};

template <>
struct Json<JoinBeginView> : Record<JoinBeginView> {
  static constexpr std::string_view name = "JoinBeginView";
  static const auto& members() {
    // A tuple with one entry, so this record has the same form as those with several.
    static constexpr auto m = std::tuple{member("code", &JoinBeginView::code)};
    return m;
  }
};

template <>
struct Json<JoinFinishedView> : Record<JoinFinishedView> {
  using R = JoinFinishedView;
  static constexpr std::string_view name = "JoinFinishedView";
  static const auto& members() {
    // The top-level keys are camelCase, but the entries of "devices" keep the snake_case keys of
    // `DeviceView`, so one reply mixes both styles.
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("keyProtection", &R::key_protection),
        member("autoLockMinutes", &R::auto_lock_minutes),
        member("devices", &R::devices),
    };
    return m;
  }
};

template <>
struct Json<proto::LockMethod> : Enum<proto::LockMethod> {
  static constexpr std::string_view name = "LockMethod";
  // The enum itself is declared in the protocol headers, away from this table. Its first value is
  // written as "pin" and its second as "password", so a reordering there would swap the texts
  // without a compile error.
  static constexpr std::array<std::string_view, 2> table = {"pin", "password"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<LockPolicyView> : Record<LockPolicyView> {
  using R = LockPolicyView;
  static constexpr std::string_view name = "LockPolicyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("max_auto_lock_minutes", &R::max_auto_lock_minutes),
        member("password_only", &R::password_only),
        member("required", &R::required),
        member("wipe_after_failed_unlocks", &R::wipe_after_failed_unlocks),
    };
    return m;
  }
};

template <>
struct Json<LockView> : Record<LockView> {
  using R = LockView;
  static constexpr std::string_view name = "LockView";
  static const auto& members() {
    // "method" is null without a secret and otherwise "pin" or "password", while "policy" is a
    // nested object with its own keys.
    static constexpr auto m = std::tuple{
        member("method", &R::method),
        member("auto_lock_minutes", &R::auto_lock_minutes),
        member("effective_minutes", &R::effective_minutes),
        member("choices", &R::choices),
        member("can_change_secret", &R::can_change_secret),
        member("policy", &R::policy),
        member("compliant", &R::compliant),
    };
    return m;
  }
};

template <>
struct Json<RecoveryCheckState> : Enum<RecoveryCheckState> {
  static constexpr std::string_view name = "RecoveryCheckState";
  // Follows the order None, Waiting, Due, Done. The state None becomes the text "none", not null.
  static constexpr std::array<std::string_view, 4> table = {"none", "waiting", "due", "done"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<RecoveryCheckView> : Record<RecoveryCheckView> {
  using R = RecoveryCheckView;
  static constexpr std::string_view name = "RecoveryCheckView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("check", &R::check),
        member("dueAt", &R::due_at),
        member("snoozedUntil", &R::snoozed_until),
        member("viewable", &R::viewable),
        member("heldForCheck", &R::held_for_check),
        member("positions", &R::positions),
    };
    return m;
  }
};

template <>
struct Json<RestoreFinished> : Record<RestoreFinished> {
  using R = RestoreFinished;
  static constexpr std::string_view name = "RestoreFinished";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("keyProtection", &R::key_protection),
        member("autoLockMinutes", &R::auto_lock_minutes),
        member("devicesRemoved", &R::devices_removed),
        member("backupRestored", &R::backup_restored),
        member("unsentMessages", &R::unsent_messages),
        member("billingRestored", &R::billing_restored),
        member("organizationAdmin", &R::organization_admin),
    };
    return m;
  }
};

template <>
struct Json<SensitiveAction> : Enum<SensitiveAction> {
  static constexpr std::string_view name = "SensitiveAction";
  static constexpr std::array<std::string_view, 5> table = {
      "add_device", "delete_account", "export_backup", "change_unlock", "view_recovery_phrase"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<LockCause> : Enum<LockCause> {
  static constexpr std::string_view name = "LockCause";
  static constexpr std::array<std::string_view, 2> table = {"idle", "suspended"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<session_notice::Locked> : Record<session_notice::Locked> {
  static constexpr std::string_view name = "Locked";
  static const auto& members() {
    // The sole member of the sole notice that carries data; the two empty notices have no
    // description of their own in this header.
    static constexpr auto m = std::tuple{member("cause", &session_notice::Locked::cause)};
    return m;
  }
};

template <>
struct Json<SessionLockedNotice> : Tagged<SessionLockedNotice> {
  static constexpr std::string_view name = "SessionLockedNotice";
  static constexpr std::string_view tag = "kind";
  // Matched to the alternatives of `SessionLockedNotice` by position, so the two orders must
  // agree. A lock after idling gets the tag "locked" and the cause "idle".
  static constexpr std::array<std::string_view, 3> variants = {"locked", "wiped", "deleted"};
};

template <>
struct Json<SessionStatusView> : Record<SessionStatusView> {
  using R = SessionStatusView;
  static constexpr std::string_view name = "SessionStatusView";
  static const auto& members() {
    // Uses camelCase, unlike `UnlockOptions` below, whose count is read as "security_keys".
    static constexpr auto m = std::tuple{
        member("accountExists", &R::account_exists),
        member("unlocked", &R::unlocked),
        member("keyProtection", &R::key_protection),
        member("attemptsLeft", &R::attempts_left),
        member("deliveringWhileLocked", &R::delivering_while_locked),
    };
    return m;
  }
};

template <>
struct Json<Source> : Enum<Source> {
  static constexpr std::string_view name = "Source";
  static constexpr std::array<std::string_view, 2> table = {"onboarding", "settings"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<UnlockOptions> : Record<UnlockOptions> {
  static constexpr std::string_view name = "UnlockOptions";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("secret", &UnlockOptions::secret),
        member("platform", &UnlockOptions::platform),
        member("security_keys", &UnlockOptions::security_keys),
    };
    return m;
  }
};

template <>
struct Json<VerifyWith> : Enum<VerifyWith> {
  static constexpr std::string_view name = "VerifyWith";
  // Index 0 is Platform and index 1 is SecurityKey, as the enum declares them.
  static constexpr std::array<std::string_view, 2> table = {"platform", "security_key"};
  static std::span<const std::string_view> names() { return table; }
};

}  // namespace vantrel::ipc
