/*
 * Pairs plain value structs with Json<T> specialisations that list how each is read and written.
 * The structs hold data and comparison only; the Record, Enum and Tagged bases work from the name,
 * flag and member list that a specialisation supplies. Inner types are described above the records
 * that hold them, since C++ wants an explicit specialisation declared before a use that would
 * instantiate the template. The appearance, privacy and discovery records refuse unknown keys,
 * while the profile and storage records do not ask for that. Range limits are no part of a
 * description: check_appearance applies the schedule's to a value already read.
 */
#pragma once
// The settings pages as the interface reads and writes them: appearance (its mode and custom
// theme), privacy, discovery, the profile with its identities, and the storage counts; with the
// check of a saved appearance and the profile view built from the stored profile.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::ipc {

// Nothing in the type ties the two members together: a custom theme can be held while the mode is
// "light", and the mode can be set with no theme present. Code that uses the theme must test the
// optional first.
struct AppearanceView {
  proto::ModeView mode;
  std::optional<proto::Theme> custom;
  friend bool operator==(const AppearanceView&, const AppearanceView&) = default;
};

// invalid_settings for a schedule that begins either scheme at minute 1,440 or later (the stored
// appearance section's own limit).
std::expected<void, proto::ErrorKind> check_appearance(const AppearanceView& a);

// The values 0 to 2 match the positions in the text table of Json<AttachmentKeep> below, so a new
// choice needs its text at the same position there.
enum class AttachmentKeep : std::uint8_t { All, Last90Days, OnDemand };

struct PrivacyView {
  bool read_receipts = false;
  AttachmentKeep attachments = AttachmentKeep::All;
  // None means that no time is set and is distinct from 0. The count is in seconds, so one day is
  // 86,400.
  std::optional<std::uint64_t> default_disappear_secs;
  bool reputation_lookups = false;
  // Three states: none, false and true. Test for a value before reading it, as none must not be
  // taken for false.
  std::optional<bool> reputation_fixed;
  bool reputation_available = false;
  // The one switch here that starts as true. Its description below gives the same default for a
  // missing key; if the two differed, a view built in code and one read from JSON would disagree.
  bool show_online_status = true;
  friend bool operator==(const PrivacyView&, const PrivacyView&) = default;
};

struct ProfileIdentityView {
  std::string identity;
  // None and an empty string are different values here, and also for the reply below.
  std::optional<std::string> new_message;
  std::optional<std::string> reply;
  friend bool operator==(const ProfileIdentityView&, const ProfileIdentityView&) = default;
};

struct ProfileView {
  std::string user_id;
  std::string handle;
  std::string display_name;
  std::string shown_name;
  std::optional<std::string> avatar;  // a data URL
  std::vector<ProfileIdentityView> identities;
  friend bool operator==(const ProfileView&, const ProfileView&) = default;
};

struct FolderUsageView {
  std::string folder;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const FolderUsageView&, const FolderUsageView&) = default;
};

struct StorageView {
  std::uint64_t messages = 0;
  std::uint64_t mail_bytes = 0;
  std::uint64_t with_attachments = 0;
  std::uint64_t attachment_message_bytes = 0;
  std::vector<FolderUsageView> folders;
  // None is distinct from 0 bytes, so a missing figure must not be shown as an empty store.
  std::optional<std::uint64_t> on_disk_bytes;
  friend bool operator==(const StorageView&, const StorageView&) = default;
};

// ---- descriptions

// The memberless modes are written as their tag alone.
template <>
struct Json<proto::ModeScheduled> : Record<proto::ModeScheduled> {
  static constexpr std::string_view name = "ModeScheduled";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // The tuple is static because members() returns a reference to it; a plain local would dangle.
    // Both times are minutes of the day, so 07:00 is 420 and 19:00 is 1,140. The list states no
    // limit: check_appearance refuses from 1,440 on.
    static constexpr auto m = std::tuple{
        member("light_from", &proto::ModeScheduled::light_from),
        member("dark_from", &proto::ModeScheduled::dark_from),
    };
    return m;
  }
};

template <>
struct Json<proto::ModeView> : Tagged<proto::ModeView> {
  static constexpr std::string_view name = "ModeView";
  static constexpr std::string_view tag = "kind";
  // The value under "kind" names the mode. Nothing else here links a text to a mode, so the order
  // has to follow that of ModeView's own alternatives.
  static constexpr std::array<std::string_view, 5> variants = {"system", "light", "dark", "custom",
                                                               "scheduled"};
};

template <>
struct Json<AppearanceView> : Record<AppearanceView> {
  static constexpr std::string_view name = "AppearanceView";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("mode", &AppearanceView::mode),
        member("custom", &AppearanceView::custom),
    };
    return m;
  }
};

template <>
struct Json<AttachmentKeep> : Enum<AttachmentKeep> {
  static constexpr std::string_view name = "AttachmentKeep";
  // A text belongs to the enumerator at its position: "last90_days" is at 1, as is Last90Days.
  // Changing the order on one side alone would give saved settings another meaning.
  static constexpr std::array<std::string_view, 3> table = {"all", "last90_days", "on_demand"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<PrivacyView> : Record<PrivacyView> {
  using R = PrivacyView;
  static constexpr std::string_view name = "PrivacyView";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // readReceipts and attachments have no default and are not optional, so they must be present.
    // A missing showOnlineStatus reads as true, and a missing reputationLookups or
    // reputationAvailable as false.
    static constexpr auto m = std::tuple{
        member("readReceipts", &R::read_receipts),
        member("attachments", &R::attachments),
        member("defaultDisappearSecs", &R::default_disappear_secs),
        member("reputationLookups", &R::reputation_lookups).defaulted(false),
        member("reputationFixed", &R::reputation_fixed),
        member("reputationAvailable", &R::reputation_available).defaulted(false),
        member("showOnlineStatus", &R::show_online_status).defaulted(true),
    };
    return m;
  }
};

template <>
struct Json<proto::Discovery> : Record<proto::Discovery> {
  using R = proto::Discovery;
  static constexpr std::string_view name = "Discovery";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // No member is marked as defaulted, unlike in the privacy record, so this list supplies no
    // value for a key that is left out.
    static constexpr auto m = std::tuple{
        member("qrCode", &R::qr_code),
        member("inviteLinks", &R::invite_links),
        member("introductions", &R::introductions),
        member("publicProfile", &R::public_profile),
        member("profileName", &R::profile_name),
        member("profileOrg", &R::profile_org),
    };
    return m;
  }
};

template <>
struct Json<ProfileIdentityView> : Record<ProfileIdentityView> {
  using R = ProfileIdentityView;
  static constexpr std::string_view name = "ProfileIdentityView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("identity", &R::identity),
        member("newMessage", &R::new_message),
        member("reply", &R::reply),
    };
    return m;
  }
};

template <>
struct Json<ProfileView> : Record<ProfileView> {
  using R = ProfileView;
  static constexpr std::string_view name = "ProfileView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("handle", &R::handle),
        member("displayName", &R::display_name),
        member("shownName", &R::shown_name),
        member("avatar", &R::avatar),
        member("identities", &R::identities),
    };
    return m;
  }
};

template <>
struct Json<FolderUsageView> : Record<FolderUsageView> {
  static constexpr std::string_view name = "FolderUsageView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("folder", &FolderUsageView::folder),
        member("messages", &FolderUsageView::messages),
        member("bytes", &FolderUsageView::bytes),
    };
    return m;
  }
};

template <>
struct Json<StorageView> : Record<StorageView> {
  using R = StorageView;
  static constexpr std::string_view name = "StorageView";
  static const auto& members() {
    // The struct's zeros are only starting values for code that fills it: no count is marked as
    // defaulted, so a missing "messages" is not read as 0.
    static constexpr auto m = std::tuple{
        member("messages", &R::messages),
        member("mailBytes", &R::mail_bytes),
        member("withAttachments", &R::with_attachments),
        member("attachmentMessageBytes", &R::attachment_message_bytes),
        member("folders", &R::folders),
        member("onDiskBytes", &R::on_disk_bytes),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
