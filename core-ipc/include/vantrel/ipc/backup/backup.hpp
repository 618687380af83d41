/*
 * Carries the offsite archive's and the local backup's settings between the interface's JSON and
 * the program's own types. The Json descriptions in the lower half tie each struct to its keys,
 * and the conversion functions turn a form into its stored proto counterpart, or an ErrorKind, and
 * back again for display. The archive's secrets travel apart from the form, as CredentialInput,
 * and the status view reports only their kind and presence. Record types that are read refuse
 * unknown keys, while the views made for replies leave that flag unset.
 */
#pragma once
// Copying mail elsewhere as the interface reads and writes it: the offsite archive's form with
// its destination, selection rules, credentials and sign-in, its status, and the local backup
// file's setup, status and last run; with the conversions to the stored offsite policy and the
// time the next local backup is due.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"

namespace vantrel::ipc {

// ---- the offsite form

namespace dest {
// First alternative of DestinationForm, so a default-constructed DestinationForm is a Folder with
// an empty path, not "nothing chosen".
struct Folder {
  std::string path;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct SharePoint {
  std::string site_url;
  std::string library;
  std::string folder;  // the stored destination's path
  friend bool operator==(const SharePoint&, const SharePoint&) = default;
};
struct OneDrive {
  std::string folder;  // the stored destination's path
  friend bool operator==(const OneDrive&, const OneDrive&) = default;
};
// Only the place and the addressing style; the two access keys are held by cred::S3, so this
// struct can be shown back in a status reply without exposing them.
struct S3 {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  bool path_style = false;
  friend bool operator==(const S3&, const S3&) = default;
};
// `auth` says which sign-in applies but holds no secret: a SAS token goes through cred::Sas, and
// the Entra application is named in OffsiteForm::entra.
struct AzureBlob {
  std::string container_url;
  std::string prefix;
  proto::AzureAuth auth = proto::AzureAuth::Sas;
  friend bool operator==(const AzureBlob&, const AzureBlob&) = default;
};
// The user name belongs to the destination and is shown again with it; there is deliberately no
// password field, as passwords are held by cred::Password.
struct WebDav {
  std::string url;
  std::string username;
  friend bool operator==(const WebDav&, const WebDav&) = default;
};
}  // namespace dest

using DestinationForm = std::variant<dest::Folder, dest::SharePoint, dest::OneDrive, dest::S3,
                                     dest::AzureBlob, dest::WebDav>;

namespace select {
// Has no fields, so its kind text "all" says everything; being the first alternative, it is also
// what a default-constructed SelectForm holds.
struct All {
  friend bool operator==(const All&, const All&) = default;
};
struct Folders {
  std::vector<std::string> names;
  friend bool operator==(const Folders&, const Folders&) = default;
};
struct Labels {
  std::vector<std::string> names;
  friend bool operator==(const Labels&, const Labels&) = default;
};
struct Senders {
  std::vector<std::string> user_ids;
  friend bool operator==(const Senders&, const Senders&) = default;
};
}  // namespace select

using SelectForm = std::variant<select::All, select::Folders, select::Labels, select::Senders>;

// A default-constructed rule selects all mail but has both directions off. `sent`, `received` and
// `attachments` are independent switches beside the selection, so a rule can be well formed with
// none of them set.
struct OffsiteRuleForm {
  SelectForm select;
  bool sent = false;
  bool received = false;
  bool attachments = false;
  friend bool operator==(const OffsiteRuleForm&, const OffsiteRuleForm&) = default;
};

struct EntraForm {
  std::string tenant;
  std::string client_id;
  friend bool operator==(const EntraForm&, const EntraForm&) = default;
};

// The one form used in both directions: read as a request, and written back inside
// OffsiteStatusView and OffsitePolicyForm. A field added here therefore needs its place in the
// Json description, in offsite_settings_of and in offsite_form_of, or it is lost on one of the
// ways.
struct OffsiteForm {
  bool enabled = false;
  // Optional because an unset destination must differ from a Folder with an empty path;
  // offsite_policy_of refuses a form where this is empty.
  std::optional<DestinationForm> destination;
  std::optional<EntraForm> entra;
  std::vector<OffsiteRuleForm> rules;
  std::string path_template;
  bool metadata_sidecar = false;
  bool encrypt = false;
  // None and 0 are different values here, so test has_value() rather than the number when asking
  // whether a delete-after time was set.
  std::optional<std::uint32_t> delete_local_after_days;
  bool include_existing = false;
  friend bool operator==(const OffsiteForm&, const OffsiteForm&) = default;
};

// `enforced` is empty when no form is imposed, which differs from a form whose `enabled` is false.
// The members are plain texts here, while offsite_policy_of takes an AddressScope, so the caller
// converts them before it can build the stored policy.
struct OffsitePolicyForm {
  bool users_may_configure = false;
  std::optional<OffsiteForm> enforced;
  std::vector<std::string> members;
  friend bool operator==(const OffsitePolicyForm&, const OffsitePolicyForm&) = default;
};

// The stored forms. A text or list over its stored bound is invalid_settings; a policy needs a
// destination (invalid_settings without one). `enabled` and `includeExisting` have no place in
// the policy: they are ignored when saving and written true and false when shown.
std::expected<proto::OffsiteDestination, proto::ErrorKind> offsite_destination_of(
    const DestinationForm& form);
// Returns a plain value, unlike offsite_destination_of: bounds are checked on the way in, so
// showing a stored destination has no error to report. SharePoint and OneDrive get their `folder`
// from the stored path.
DestinationForm destination_form_of(const proto::OffsiteDestination& d);
std::expected<proto::OffsiteRule, proto::ErrorKind> offsite_rule_of(const OffsiteRuleForm& form);
// The way back from offsite_rule_of, again without an error result. A new selection kind has to be
// added to both functions, to SelectForm and to its variants table.
OffsiteRuleForm rule_form_of(const proto::OffsiteRule& rule);
// The form's settings (Entra application, rules, template, sidecar, sealing, delete-after days).
std::expected<proto::OffsiteSettings, proto::ErrorKind> offsite_settings_of(
    const OffsiteForm& form);
// Takes the member scope beside the form because OffsiteForm has no member list. It adds the
// destination, which offsite_settings_of leaves out of its result, and the scope to the form's
// settings.
std::expected<proto::OffsitePolicy, proto::ErrorKind> offsite_policy_of(
    const OffsiteForm& form, proto::AddressScope members);
// Not an exact inverse of offsite_policy_of: a form saved with enabled = false and
// include_existing = true comes back with true and false. Comparing a shown form with the
// submitted one by == can thus report a difference though the policy was stored as asked. The
// policy's members are not in the result either.
OffsiteForm offsite_form_of(const proto::OffsitePolicy& policy);

// ---- credentials and status

namespace cred {
// The secrets sit in SecretBytes rather than std::string, and their descriptions below mark them
// secret(); keep both when adding a credential field.
struct S3 {
  crypto::SecretBytes access_key_id;
  crypto::SecretBytes secret_access_key;
  friend bool operator==(const S3&, const S3&) = default;
};
struct Sas {
  crypto::SecretBytes token;
  friend bool operator==(const Sas&, const Sas&) = default;
};
struct Password {
  crypto::SecretBytes password;
  friend bool operator==(const Password&, const Password&) = default;
};
}  // namespace cred

// Read only: replies show the kind and whether one is saved, never the secret.
using CredentialInput = std::variant<cred::S3, cred::Sas, cred::Password>;

// Wider than CredentialInput, as None and Entra have no secret to enter. The positions differ too:
// S3 is alternative 0 of CredentialInput but value 1 here, so a variant index can't be cast to
// this enum.
enum class CredentialKind : std::uint8_t { None, S3, Sas, Password, Entra };

// The times and the error text are optional so that "not recorded" stays apart from time 0 or an
// empty text. The last run and the last success are separate, which lets a reply show an older
// success beside a newer run.
struct OffsiteRunStatus {
  bool active = false;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> last_success_at;
  std::optional<std::string> last_error;
  std::uint32_t queued = 0;
  std::uint32_t failing = 0;
  std::uint32_t archived = 0;
  std::uint64_t deleted_total = 0;
  friend bool operator==(const OffsiteRunStatus&, const OffsiteRunStatus&) = default;
};

// Joins the settings in `form` with facts the form has no place for. `credential` and
// `credential_saved` are separate fields, so a kind can be named while no secret is saved for it,
// for example Sas with false.
struct OffsiteStatusView {
  std::optional<std::string> managed_by;
  bool user_may_configure = false;
  OffsiteForm form;
  CredentialKind credential = CredentialKind::None;
  bool credential_saved = false;
  bool keychain = false;
  bool encryption_available = false;
  OffsiteRunStatus status;
  friend bool operator==(const OffsiteStatusView&, const OffsiteStatusView&) = default;
};

// ---- the local backup file

inline constexpr std::string_view kBackupFileName = "mail-backup.vtbackup";

// The outcome of one run. `ok` is a field of its own and isn't derived from `error`, so whoever
// fills the view has to keep the two in agreement.
struct BackupRunView {
  std::uint64_t at = 0;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::uint64_t items = 0;
  std::uint64_t rows = 0;
  std::uint64_t blobs = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const BackupRunView&, const BackupRunView&) = default;
};

// `last` is empty when no run is recorded, which is the case where backup_next_due gives 0 rather
// than none. A client must therefore tell a null `nextDue` (nothing planned) from 0 (due at once).
struct BackupStatusView {
  bool available = false;
  bool enabled = false;
  std::optional<std::string> location;
  // Braces are needed: std::string's constructor from a string_view is explicit, so an `=`
  // initialiser would not compile. Every default-constructed view thus already names the file.
  std::string file_name{kBackupFileName};
  std::uint32_t interval_days = 0;
  bool phrase_held = false;
  std::optional<BackupRunView> last;
  // With a last run at 1700000000 and 7 days, the value is 1700000000 + 7 * 86400 = 1700604800.
  // The product needs 64 bits, since 49711 days in seconds already passes the u32 maximum; after
  // that only the addition can reach the u64 limit.
  std::optional<std::uint64_t> next_due;
  friend bool operator==(const BackupStatusView&, const BackupStatusView&) = default;
};

// None when backups are off or no location is set; 0 when no run is recorded (due at once);
// else the last run's time plus the interval in seconds, held at the u64 maximum.
std::optional<std::uint64_t> backup_next_due(bool enabled, bool has_location,
                                             std::uint32_t interval_days,
                                             std::optional<std::uint64_t> last_run_at);

// An empty `recovery_phrase` optional means that the request brought no phrase, which is not the
// same as a phrase of zero bytes; check has_value() before using it.
struct BackupSetup {
  std::string location;
  std::uint32_t interval_days = 0;
  std::optional<crypto::SecretBytes> recovery_phrase;  // none when absent or null
  friend bool operator==(const BackupSetup&, const BackupSetup&) = default;
};

// ---- descriptions

template <>
struct Json<proto::AzureAuth> : Enum<proto::AzureAuth> {
  static constexpr std::string_view name = "AzureAuth";
  // AzureAuth is declared in the proto header, so a change to its enumerators there has to be
  // matched here by hand. The texts carry no values, and only their positions can tie them to the
  // enumerators.
  static constexpr std::array<std::string_view, 2> table = {"sas", "entra"};
  // The span points into the static table, so it stays valid after the call.
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<dest::Folder> : Record<dest::Folder> {
  static constexpr std::string_view name = "Folder";
  // A key outside the member list is refused rather than dropped, so a misspelt setting shows up
  // as an error instead of vanishing.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Static, so the reference returned below outlives the call; constexpr, so the tuple is built
    // at compile time. The other descriptions follow the same pattern.
    static constexpr auto m = std::tuple{member("path", &dest::Folder::path)};
    return m;
  }
};
template <>
struct Json<dest::SharePoint> : Record<dest::SharePoint> {
  using R = dest::SharePoint;
  static constexpr std::string_view name = "SharePoint";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Only siteUrl must be given; a request may leave out library and folder.
    static constexpr auto m = std::tuple{
        member("siteUrl", &R::site_url),
        member("library", &R::library).defaulted(),
        member("folder", &R::folder).defaulted(),
    };
    return m;
  }
};
template <>
struct Json<dest::OneDrive> : Record<dest::OneDrive> {
  static constexpr std::string_view name = "OneDrive";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("folder", &dest::OneDrive::folder).defaulted()};
    return m;
  }
};
template <>
struct Json<dest::S3> : Record<dest::S3> {
  using R = dest::S3;
  static constexpr std::string_view name = "S3";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Prefix and pathStyle may be left out, and the false given for pathStyle matches the struct's
    // own initialiser. Keep the two equal, or a form read from JSON and one built in code would
    // start out different.
    static constexpr auto m = std::tuple{
        member("endpoint", &R::endpoint),
        member("region", &R::region),
        member("bucket", &R::bucket),
        member("prefix", &R::prefix).defaulted(),
        member("pathStyle", &R::path_style).defaulted(false),
    };
    return m;
  }
};
template <>
struct Json<dest::AzureBlob> : Record<dest::AzureBlob> {
  using R = dest::AzureBlob;
  static constexpr std::string_view name = "AzureBlob";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // `auth` has no default here although the struct starts at Sas, so a request has to state the
    // sign-in kind itself.
    static constexpr auto m = std::tuple{
        member("containerUrl", &R::container_url),
        member("prefix", &R::prefix).defaulted(),
        member("auth", &R::auth),
    };
    return m;
  }
};
template <>
struct Json<dest::WebDav> : Record<dest::WebDav> {
  static constexpr std::string_view name = "WebDav";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("url", &dest::WebDav::url),
        member("username", &dest::WebDav::username),
    };
    return m;
  }
};

template <>
struct Json<DestinationForm> : Tagged<DestinationForm> {
  static constexpr std::string_view name = "DestinationForm";
  static constexpr std::string_view tag = "kind";
  // The texts follow the order of the alternatives in DestinationForm: position 3 is "s3" and
  // dest::S3 is alternative 3. Reordering one without the other would pair a kind with the wrong
  // struct. The descriptions of the alternatives stand above because a specialisation must be
  // declared before its first use.
  static constexpr std::array<std::string_view, 6> variants = {"folder", "sharepoint", "onedrive",
                                                               "s3",     "azure_blob", "webdav"};
};

template <>
struct Json<select::Folders> : Record<select::Folders> {
  static constexpr std::string_view name = "Folders";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("names", &select::Folders::names)};
    return m;
  }
};
template <>
struct Json<select::Labels> : Record<select::Labels> {
  static constexpr std::string_view name = "Labels";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("names", &select::Labels::names)};
    return m;
  }
};
template <>
struct Json<select::Senders> : Record<select::Senders> {
  static constexpr std::string_view name = "Senders";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("userIds", &select::Senders::user_ids)};
    return m;
  }
};

template <>
struct Json<SelectForm> : Tagged<SelectForm> {
  static constexpr std::string_view name = "SelectForm";
  static constexpr std::string_view tag = "kind";
  // Same order as SelectForm's alternatives, with "all" at 0 for the struct without fields. The
  // value lists differ in key: folders and labels use "names", senders use "userIds".
  static constexpr std::array<std::string_view, 4> variants = {"all", "folders", "labels",
                                                               "senders"};
};

template <>
struct Json<OffsiteRuleForm> : Record<OffsiteRuleForm> {
  using R = OffsiteRuleForm;
  static constexpr std::string_view name = "OffsiteRuleForm";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // None of the four is marked as defaulted, so a rule spells out its directions and attachments
    // instead of relying on the struct's false values.
    static constexpr auto m = std::tuple{
        member("select", &R::select),
        member("sent", &R::sent),
        member("received", &R::received),
        member("attachments", &R::attachments),
    };
    return m;
  }
};

template <>
struct Json<EntraForm> : Record<EntraForm> {
  static constexpr std::string_view name = "EntraForm";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("tenant", &EntraForm::tenant),
        member("clientId", &EntraForm::client_id),
    };
    return m;
  }
};

template <>
struct Json<OffsiteForm> : Record<OffsiteForm> {
  using R = OffsiteForm;
  static constexpr std::string_view name = "OffsiteForm";
  // Matters most here: with a misspelt "deleteLocalAfterDays" ignored, the form would be taken as
  // one without a delete-after time.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Only encrypt and includeExisting carry a default, so a form without these two keys reads as
    // false for both.
    static constexpr auto m = std::tuple{
        member("enabled", &R::enabled),
        member("destination", &R::destination),
        member("entra", &R::entra),
        member("rules", &R::rules),
        member("pathTemplate", &R::path_template),
        member("metadataSidecar", &R::metadata_sidecar),
        member("encrypt", &R::encrypt).defaulted(false),
        member("deleteLocalAfterDays", &R::delete_local_after_days),
        member("includeExisting", &R::include_existing).defaulted(false),
    };
    return m;
  }
};

template <>
struct Json<OffsitePolicyForm> : Record<OffsitePolicyForm> {
  using R = OffsitePolicyForm;
  static constexpr std::string_view name = "OffsitePolicyForm";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // `members` may be left out, which leaves the list empty.
    static constexpr auto m = std::tuple{
        member("usersMayConfigure", &R::users_may_configure),
        member("enforced", &R::enforced),
        member("members", &R::members).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<cred::S3> : Record<cred::S3> {
  static constexpr std::string_view name = "S3";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Each SecretBytes field in these descriptions carries secret(), the recovery phrase of
    // BackupSetup included; a new secret field needs the mark as well.
    static constexpr auto m = std::tuple{
        member("accessKeyId", &cred::S3::access_key_id).secret(),
        member("secretAccessKey", &cred::S3::secret_access_key).secret(),
    };
    return m;
  }
};
template <>
struct Json<cred::Sas> : Record<cred::Sas> {
  static constexpr std::string_view name = "Sas";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("token", &cred::Sas::token).secret()};
    return m;
  }
};
template <>
struct Json<cred::Password> : Record<cred::Password> {
  static constexpr std::string_view name = "Password";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("password", &cred::Password::password).secret()};
    return m;
  }
};

template <>
struct Json<CredentialInput> : Tagged<CredentialInput> {
  static constexpr std::string_view name = "CredentialInput";
  static constexpr std::string_view tag = "kind";
  // Three kinds only, in the order of CredentialInput. The texts match those of CredentialKind,
  // but "none" and "entra" are missing because neither can be entered as a secret.
  static constexpr std::array<std::string_view, 3> variants = {"s3", "sas", "password"};
};

template <>
struct Json<CredentialKind> : Enum<CredentialKind> {
  static constexpr std::string_view name = "CredentialKind";
  // One text for each enumerator, in declaration order, so Password (3) is "password". The size is
  // fixed at 5: too many texts fail to compile, but too few would compile and leave empty names at
  // the end.
  static constexpr std::array<std::string_view, 5> table = {"none", "s3", "sas", "password",
                                                            "entra"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<OffsiteRunStatus> : Record<OffsiteRunStatus> {
  using R = OffsiteRunStatus;
  static constexpr std::string_view name = "OffsiteRunStatus";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("active", &R::active),
        member("lastRunAt", &R::last_run_at),
        member("lastSuccessAt", &R::last_success_at),
        member("lastError", &R::last_error),
        member("queued", &R::queued),
        member("failing", &R::failing),
        member("archived", &R::archived),
        member("deletedTotal", &R::deleted_total),
    };
    return m;
  }
};

template <>
struct Json<OffsiteStatusView> : Record<OffsiteStatusView> {
  using R = OffsiteStatusView;
  static constexpr std::string_view name = "OffsiteStatusView";
  static const auto& members() {
    // `form` is written through the same description that reads it, so a client can edit the
    // received object and send it back with the same keys.
    static constexpr auto m = std::tuple{
        member("managedBy", &R::managed_by),
        member("userMayConfigure", &R::user_may_configure),
        member("form", &R::form),
        member("credential", &R::credential),
        member("credentialSaved", &R::credential_saved),
        member("keychain", &R::keychain),
        member("encryptionAvailable", &R::encryption_available),
        member("status", &R::status),
    };
    return m;
  }
};

template <>
struct Json<BackupRunView> : Record<BackupRunView> {
  using R = BackupRunView;
  static constexpr std::string_view name = "BackupRunView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("at", &R::at),           member("ok", &R::ok),       member("error", &R::error),
        member("message", &R::message), member("items", &R::items), member("rows", &R::rows),
        member("blobs", &R::blobs),     member("bytes", &R::bytes),
    };
    return m;
  }
};

template <>
struct Json<BackupStatusView> : Record<BackupStatusView> {
  using R = BackupStatusView;
  static constexpr std::string_view name = "BackupStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("available", &R::available),
        member("enabled", &R::enabled),
        member("location", &R::location),
        member("fileName", &R::file_name),
        member("intervalDays", &R::interval_days),
        member("phraseHeld", &R::phrase_held),
        member("last", &R::last),
        member("nextDue", &R::next_due),
    };
    return m;
  }
};

template <>
struct Json<BackupSetup> : Record<BackupSetup> {
  using R = BackupSetup;
  static constexpr std::string_view name = "BackupSetup";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Location and interval have no default, while the phrase may be absent or null, so a setup
    // can be sent without it.
    static constexpr auto m = std::tuple{
        member("location", &R::location),
        member("intervalDays", &R::interval_days),
        member("recoveryPhrase", &R::recovery_phrase).secret(),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
