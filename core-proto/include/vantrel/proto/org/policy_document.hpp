#pragma once
// The organisation policy document in its compact form: eleven sections in a fixed order, of which
// a document carries the first 8, 9, 10 or 11 (its schema level). Sections past the level take
// their defaults. The document has no version or length of its own; the record around it gives
// both. Its meaning, validation and summary belong to the policy code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"
#include "vantrel/proto/org/schema_level.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kPolicyAddressListMax = 1024;
inline constexpr std::size_t kPolicyDomainsMax = 256;
inline constexpr std::size_t kPolicyEnumListMax = 8;
inline constexpr std::size_t kPolicyDeviceIdsMax = 1024;
inline constexpr std::size_t kCompanyThemeMax = 16384;
inline constexpr std::size_t kCompanyLogoMax = 65536;
inline constexpr std::size_t kSignatureTemplateMax = 16384;
inline constexpr std::size_t kDisclaimerMax = 8192;
inline constexpr std::size_t kSignatureImagesMax = 4;
inline constexpr std::size_t kSignatureImageMax = 49152;
inline constexpr std::size_t kSignatureImageCidMax = 64;
inline constexpr std::size_t kMemberDetailsMax = 1024;
inline constexpr std::size_t kMemberDetailMaxLen = 64;

using AddressList = BoundedList<AddressText, kPolicyAddressListMax>;

// Section 1.
struct RetentionSection {
  std::optional<std::uint32_t> max_days;
  std::optional<std::uint32_t> min_days;
  AddressList legal_hold;  // accounts under legal hold
  std::optional<std::uint32_t> trash_days;
  VANTREL_FIELDS(max_days, min_days, legal_hold, trash_days)
  friend bool operator==(const RetentionSection&, const RetentionSection&) = default;
};

// Section 2: whether and where the organisation archives its members' mail.
struct ArchiveSection {
  bool enabled = false;
  AddressScope scope;  // which accounts are archived
  std::uint32_t keep_days = 0;
  std::optional<ArchiveNodeCard> node;
  std::uint16_t confirm_within_hours = 0;
  VANTREL_FIELDS(enabled, scope, keep_days, node, confirm_within_hours)
  friend bool operator==(const ArchiveSection&, const ArchiveSection&) = default;
};

// Section 3.
enum class AppLockType : std::uint8_t {
  Any = 0,
  PasswordOnly = 1,
  PlatformOrSecurityKey = 2,
  SecurityKeyOnly = 3
};
VANTREL_WIRE_ENUM(AppLockType, SecurityKeyOnly)

struct AppVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  VANTREL_FIELDS(major, minor, patch)
  friend bool operator==(const AppVersion&, const AppVersion&) = default;
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

struct SecuritySection {
  bool app_lock = false;
  AppLockType app_lock_type = AppLockType::Any;
  std::optional<std::uint16_t> max_auto_lock_minutes;
  std::optional<std::uint8_t> wipe_after_failed_unlocks;
  bool block_screenshots = false;
  std::optional<BoundedList<DeviceKind, kPolicyEnumListMax>>
      allowed_device_kinds;  // none: every kind
  std::optional<std::uint8_t> max_devices_per_user;
  std::optional<AppVersion> min_app_version;
  bool lock_when_out_of_date = true;
  VANTREL_FIELDS(app_lock, app_lock_type, max_auto_lock_minutes, wipe_after_failed_unlocks,
                 block_screenshots, allowed_device_kinds, max_devices_per_user, min_app_version,
                 lock_when_out_of_date)
  friend bool operator==(const SecuritySection&, const SecuritySection&) = default;
};

// Section 4.
enum class AttachmentClass : std::uint8_t {
  Executable = 0,
  Script = 1,
  Shortcut = 2,
  DiskImage = 3,
  MacroOffice = 4,
  CompoundFile = 5,
  AppPackage = 6,
  Archive = 7,
};
VANTREL_WIRE_ENUM(AttachmentClass, Archive)
enum class ContentDisarm : std::uint8_t { UserChoice = 0, Always = 1 };
VANTREL_WIRE_ENUM(ContentDisarm, Always)
// A setting the organisation may force: Unset leaves the member's own choice.
enum class PolicyToggle : std::uint8_t { Unset = 0, On = 1, Off = 2 };
VANTREL_WIRE_ENUM(PolicyToggle, Off)

struct ContentSection {
  BoundedList<AttachmentClass, kPolicyEnumListMax> blocked_types;
  std::optional<std::uint64_t> max_attachment_bytes;
  ContentDisarm content_disarm = ContentDisarm::UserChoice;
  PolicyToggle threat_intel = PolicyToggle::Unset;
  bool export_allowed = true;  // mail export
  bool print = true;
  bool hide_if_forwarded_default = false;
  VANTREL_FIELDS(blocked_types, max_attachment_bytes, content_disarm, threat_intel, export_allowed,
                 print, hide_if_forwarded_default)
  friend bool operator==(const ContentSection&, const ContentSection&) = default;
};

// Section 5.
struct AnyContacts {
  friend bool operator==(const AnyContacts&, const AnyContacts&) = default;
};
struct DomainContacts {
  BoundedList<BoundedString<kDomainMaxLen>, kPolicyDomainsMax> domains;
  VANTREL_FIELDS(domains)
  friend bool operator==(const DomainContacts&, const DomainContacts&) = default;
};
struct BlockedContacts {
  friend bool operator==(const BlockedContacts&, const BlockedContacts&) = default;
};
using ExternalContacts = std::variant<AnyContacts, DomainContacts, BlockedContacts>;

enum class DiscoveryMethod : std::uint8_t {
  HandleLookup = 0,
  PublicProfiles = 1,
  PhoneEmail = 2,
  Nearby = 3,
  Introductions = 4,
  InviteLinks = 5,
};
VANTREL_WIRE_ENUM(DiscoveryMethod, InviteLinks)

struct ContactsSection {
  ExternalContacts external;
  BoundedList<DiscoveryMethod, kPolicyEnumListMax> discovery_off;
  VANTREL_FIELDS(external, discovery_off)
  friend bool operator==(const ContactsSection&, const ContactsSection&) = default;
};

// Section 6.
struct NobodySponsors {
  friend bool operator==(const NobodySponsors&, const NobodySponsors&) = default;
};
struct EveryoneSponsors {
  friend bool operator==(const EveryoneSponsors&, const EveryoneSponsors&) = default;
};
struct ListedSponsors {
  AddressList users;
  VANTREL_FIELDS(users)
  friend bool operator==(const ListedSponsors&, const ListedSponsors&) = default;
};
using SponsorEligibility = std::variant<NobodySponsors, EveryoneSponsors, ListedSponsors>;

struct SponsoredSection {
  SponsorEligibility may_sponsor;
  SponsorScope default_scope = SponsorScope::ReplyOnly;
  std::optional<std::uint32_t> monthly_budget_cents;
  VANTREL_FIELDS(may_sponsor, default_scope, monthly_budget_cents)
  friend bool operator==(const SponsoredSection&, const SponsoredSection&) = default;
};

// Section 7. The theme counts as locked for members when a company theme is set and members may
// not use their own.
struct PolicyAppearanceSection {
  std::optional<BoundedBytes<kCompanyThemeMax>> company_theme;
  std::optional<BoundedBytes<kCompanyLogoMax>> company_logo;
  bool allow_member_theme = true;
  VANTREL_FIELDS(company_theme, company_logo, allow_member_theme)
  friend bool operator==(const PolicyAppearanceSection&, const PolicyAppearanceSection&) = default;
  bool theme_locked() const noexcept { return company_theme.has_value() && !allow_member_theme; }
};

// Section 8: device orders.
struct DevicesSection {
  BoundedList<DeviceId, kPolicyDeviceIdsMax> revoked;
  BoundedList<DeviceId, kPolicyDeviceIdsMax> wipe;
  VANTREL_FIELDS(revoked, wipe)
  friend bool operator==(const DevicesSection&, const DevicesSection&) = default;
};

// Section 10: the organisation's mail signature template.
struct TemplateImage {
  BoundedString<kSignatureImageCidMax> cid;  // the name by which the template refers to the image
  BoundedBytes<kSignatureImageMax> data;
  VANTREL_FIELDS(cid, data)
  friend bool operator==(const TemplateImage&, const TemplateImage&) = default;
};

struct MemberDetails {
  AddressText user_id;
  BoundedString<kMemberDetailMaxLen> name;
  BoundedString<kMemberDetailMaxLen> title;
  BoundedString<kMemberDetailMaxLen> department;
  BoundedString<kMemberDetailMaxLen> phone;
  BoundedString<kMemberDetailMaxLen> mobile;
  VANTREL_FIELDS(user_id, name, title, department, phone, mobile)
  friend bool operator==(const MemberDetails&, const MemberDetails&) = default;
};

struct SignatureTemplateSection {
  std::optional<BoundedString<kSignatureTemplateMax>> html;
  bool locked = false;
  bool on_replies = false;
  std::optional<BoundedString<kDisclaimerMax>> disclaimer;
  bool disclaimer_external_only = false;
  BoundedList<TemplateImage, kSignatureImagesMax> images;
  BoundedList<MemberDetails, kMemberDetailsMax> members;
  VANTREL_FIELDS(html, locked, on_replies, disclaimer, disclaimer_external_only, images, members)
  friend bool operator==(const SignatureTemplateSection&,
                         const SignatureTemplateSection&) = default;
};

// Section 11.
struct SendingSection {
  std::optional<std::uint16_t> max_sends_per_minute;
  VANTREL_FIELDS(max_sends_per_minute)
  friend bool operator==(const SendingSection&, const SendingSection&) = default;
};

// A default-constructed document is the default policy: every option absent, every list empty,
// every enumeration at variant 0, every flag false except `export_allowed`, `print`,
// `lock_when_out_of_date`, `allow_member_theme` and `users_may_configure`.
struct PolicyDocument {
  RetentionSection retention;
  ArchiveSection archive;
  SecuritySection security;
  ContentSection content;
  ContactsSection contacts;
  SponsoredSection sponsored;
  PolicyAppearanceSection appearance;
  DevicesSection devices;
  OffsiteSection offsite;              // from level 9
  SignatureTemplateSection signature;  // from level 10
  SendingSection sending;              // level 11
  // Defaulted in the source file: the comparison is compiled once.
  friend bool operator==(const PolicyDocument&, const PolicyDocument&);
};

// The default policy, built once per process on first use and shared read-only afterwards: what
// a device that holds no applied policy reads.
const PolicyDocument& default_policy_document() noexcept;

// The lowest level that carries every section differing from its default: 11 when a send limit
// is set, else 10 when the signature section is set, else 9 when the offsite section is, else 8.
SchemaLevel lowest_schema_level(const PolicyDocument& d) noexcept;

// Appends sections 1 to `level`; refuses (CustomWrite) before writing anything when a section past
// the level differs from its default.
template <class Sink>
WireResult write_policy_document(Sink& s, const PolicyDocument& d, SchemaLevel level);

// Reads sections 1 to `level` at the reader's position and gives the later ones their defaults.
WireResult read_policy_document(SchemaLevel level, Reader& r, PolicyDocument& d);
std::expected<PolicyDocument, WireErrorKind> read_policy_document(SchemaLevel level, Reader& r);

// The document's canonical check at `level`: the same writes compared with the input.
WireResult expect_policy_document(ExpectReader& r, const PolicyDocument& d, SchemaLevel level);

// One reader per section, at the reader's position.
std::expected<RetentionSection, WireErrorKind> read_retention_section(Reader& r);
std::expected<ArchiveSection, WireErrorKind> decode_archive_section(Reader& r);
std::expected<ArchiveNodeCard, WireErrorKind> decode_archive_node_card(Reader& r);
std::expected<SecuritySection, WireErrorKind> read_security_section(Reader& r);
std::expected<ContentSection, WireErrorKind> read_content_section(Reader& r);
std::expected<ContactsSection, WireErrorKind> read_contacts_section(Reader& r);
std::expected<SponsoredSection, WireErrorKind> read_sponsored_section(Reader& r);
std::expected<PolicyAppearanceSection, WireErrorKind> read_appearance_section(Reader& r);
std::expected<DevicesSection, WireErrorKind> read_devices_section(Reader& r);
std::expected<SignatureTemplateSection, WireErrorKind> read_signature_template_section(Reader& r);

// The seven values the settings views show, one byte each: block_screenshots, print, export,
// theme locked, hide_if_forwarded_default, content_disarm's index, and threat_intel as 2 for the
// member's own choice, 1 forced on, 0 forced off.
std::array<std::uint8_t, 7> policy_view_flags(const PolicyDocument& d) noexcept;

template <>
struct LevelledCodec<PolicyDocument> {
  template <class Sink>
  static WireResult encode(Sink& s, const PolicyDocument& d, SchemaLevel level) {
    return write_policy_document(s, d, level);
  }
  static WireResult decode(Reader& r, PolicyDocument& d, SchemaLevel level) {
    return read_policy_document(level, r, d);
  }
};

template <class Sink>
WireResult write_policy_document(Sink& s, const PolicyDocument& d, SchemaLevel level) {
  const auto n = schema_level_number(level);
  if (n < schema_level_number(lowest_schema_level(d))) return wire_fail(WireErrorKind::CustomWrite);
  WireErrorKind err{};
  bool ok = detail::step(encode_value(s, d.retention), err) &&
            detail::step(encode_value(s, d.archive), err) &&
            detail::step(encode_value(s, d.security), err) &&
            detail::step(encode_value(s, d.content), err) &&
            detail::step(encode_value(s, d.contacts), err) &&
            detail::step(encode_value(s, d.sponsored), err) &&
            detail::step(encode_value(s, d.appearance), err) &&
            detail::step(encode_value(s, d.devices), err);
  if (ok && n >= 9) ok = detail::step(encode_value(s, d.offsite), err);
  if (ok && n >= 10) ok = detail::step(encode_value(s, d.signature), err);
  if (ok && n >= 11) ok = detail::step(encode_value(s, d.sending), err);
  return detail::steps_result(ok, err);
}

// Compiled in policy_document.cpp.
extern template WireResult write_policy_document<BufferSink>(BufferSink&, const PolicyDocument&,
                                                             SchemaLevel);
extern template WireResult write_policy_document<SizeSink>(SizeSink&, const PolicyDocument&,
                                                           SchemaLevel);
extern template WireResult write_policy_document<ExpectReader>(ExpectReader&, const PolicyDocument&,
                                                               SchemaLevel);

}  // namespace vantrel::proto
