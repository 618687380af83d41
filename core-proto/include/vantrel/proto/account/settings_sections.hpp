#pragma once
// The twelve synced settings sections of an account: their records, readers and writers, how a
// received section merges into the local one, and the limits the whole settings must keep.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// ---- appearance
struct ModeSystem {
  friend bool operator==(const ModeSystem&, const ModeSystem&) = default;
};
struct ModeLight {
  friend bool operator==(const ModeLight&, const ModeLight&) = default;
};
struct ModeDark {
  friend bool operator==(const ModeDark&, const ModeDark&) = default;
};
struct ModeCustom {
  friend bool operator==(const ModeCustom&, const ModeCustom&) = default;
};
// Minutes after midnight at which the light and the dark look begin.
struct ModeScheduled {
  std::uint16_t light_from = 0;
  std::uint16_t dark_from = 0;
  VANTREL_FIELDS(light_from, dark_from)
  friend bool operator==(const ModeScheduled&, const ModeScheduled&) = default;
};
using ModeView = std::variant<ModeSystem, ModeLight, ModeDark, ModeCustom, ModeScheduled>;

struct AppearancePrefs {
  ModeView mode;
  VANTREL_FIELDS(mode)
  friend bool operator==(const AppearancePrefs&, const AppearancePrefs&) = default;
};

// ---- notify
struct QuietHours {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  VANTREL_FIELDS(start, end)
  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};
enum class ContactRule : std::uint8_t { Default, Vip, Muted };
VANTREL_WIRE_ENUM(ContactRule, Muted)
enum class FolderRule : std::uint8_t { Default, Notify, Muted };
VANTREL_WIRE_ENUM(FolderRule, Muted)

struct NotifyPrefs {
  bool enabled = false;
  bool show_previews = false;
  std::optional<QuietHours> quiet_hours;
  bool vip_breaks_quiet_hours = false;
  std::map<std::string, ContactRule> contacts;
  std::map<std::string, FolderRule> folders;
  VANTREL_FIELDS(enabled, show_previews, quiet_hours, vip_breaks_quiet_hours, contacts, folders)
  friend bool operator==(const NotifyPrefs&, const NotifyPrefs&) = default;
};

// ---- discovery
struct Discovery {
  bool qr_code = false;
  bool invite_links = false;
  bool introductions = false;
  bool public_profile = false;
  std::string profile_name;
  std::string profile_org;
  VANTREL_FIELDS(qr_code, invite_links, introductions, public_profile, profile_name, profile_org)
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// ---- disappear: the default disappearing time of new messages, in seconds
struct DisappearPrefs {
  std::optional<std::uint64_t> default_secs;
  VANTREL_FIELDS(default_secs)
  friend bool operator==(const DisappearPrefs&, const DisappearPrefs&) = default;
};

// ---- searches
struct SearchRequest {
  std::string query;
  std::optional<std::string> from;
  std::optional<std::uint64_t> date_from;
  std::optional<std::uint64_t> date_to;
  std::optional<bool> has_attachment;
  std::optional<std::uint32_t> label;
  std::optional<std::string> folder;
  VANTREL_FIELDS(query, from, date_from, date_to, has_attachment, label, folder)
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};
struct SavedSearch {
  std::uint32_t id = 0;
  std::string name;
  SearchRequest request;
  VANTREL_FIELDS(id, name, request)
  friend bool operator==(const SavedSearch&, const SavedSearch&) = default;
};
struct SearchesPrefs {
  std::vector<SavedSearch> saved;
  std::uint32_t counter = 0;  // only grows
  VANTREL_FIELDS(saved, counter)
  friend bool operator==(const SearchesPrefs&, const SearchesPrefs&) = default;
};

// ---- content and presence: one flag each
struct PrefFlag {
  bool on = false;
  VANTREL_FIELDS(on)
  friend bool operator==(const PrefFlag&, const PrefFlag&) = default;
};

// ---- pinned_searches: ids of pinned saved searches, in stored order
struct PinnedSearchesPrefs {
  std::vector<std::uint32_t> ids;
  VANTREL_FIELDS(ids)
  friend bool operator==(const PinnedSearchesPrefs&, const PinnedSearchesPrefs&) = default;
};

// ---- safety: a section never saved holds these starting values (a default receive limit of
// 100, the spam filter on, spam removed after 30 days).
struct SafetyPrefs {
  std::optional<std::uint32_t> receive_default = 100;
  std::map<std::string, std::optional<std::uint32_t>> custom_limits;
  bool spam_filter = true;
  std::optional<std::uint32_t> spam_purge_days = 30;
  VANTREL_FIELDS(receive_default, custom_limits, spam_filter, spam_purge_days)
  friend bool operator==(const SafetyPrefs&, const SafetyPrefs&) = default;
};

// ---- personal_code
struct PersonalCodePrefs {
  std::uint32_t generation = 0;
  bool ask_first = false;
  VANTREL_FIELDS(generation, ask_first)
  friend bool operator==(const PersonalCodePrefs&, const PersonalCodePrefs&) = default;
};

// ---- legal
struct TermsAcceptance {
  std::string version;
  std::uint64_t at = 0;
  std::uint8_t min_age = 0;
  VANTREL_FIELDS(version, at, min_age)
  friend bool operator==(const TermsAcceptance&, const TermsAcceptance&) = default;
};
struct CheckoutConsent {
  std::string kind;  // "plan", "family" or "organization"
  std::string terms_version;
  bool immediate_start = false;
  bool withdrawal_ack = false;
  std::uint64_t at = 0;
  VANTREL_FIELDS(kind, terms_version, immediate_start, withdrawal_ack, at)
  friend bool operator==(const CheckoutConsent&, const CheckoutConsent&) = default;
};
struct RegionChoice {
  std::optional<std::string> code;
  std::uint64_t at = 0;
  VANTREL_FIELDS(code, at)
  friend bool operator==(const RegionChoice&, const RegionChoice&) = default;
};
struct LegalPrefs {
  std::optional<TermsAcceptance> terms;
  std::optional<CheckoutConsent> checkout;
  std::optional<RegionChoice> region;
  VANTREL_FIELDS(terms, checkout, region)
  friend bool operator==(const LegalPrefs&, const LegalPrefs&) = default;
};

// ---- notices
struct NoticesPrefs {
  std::uint32_t generation = 0;
  std::set<std::string> seen;
  VANTREL_FIELDS(generation, seen)
  friend bool operator==(const NoticesPrefs&, const NoticesPrefs&) = default;
};

// The largest section record a reader takes.
inline constexpr std::size_t kMaxSectionRecord = 4194304;

// Writers: the version varint 0, then the body. Writing cannot fail for values the readers give.
template <class Section>
Bytes encode_pref(const Section& s) {
  auto out = encode_versioned(s);
  return out ? std::move(*out) : Bytes{};
}

// Readers: a record over 4 MiB is refused unread (Length), then the versioned canonical read.
template <class Section>
std::expected<Section, ProtoError> decode_pref(ByteView in) {
  if (auto c = check_max_len(in.size(), kMaxSectionRecord); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  return decode_versioned<Section>(in);
}

// The readers of each section, compiled once in settings_sections.cpp.
std::expected<AppearancePrefs, ProtoError> decode_pref_appearance(ByteView in);
std::expected<NotifyPrefs, ProtoError> decode_pref_notify(ByteView in);
std::expected<Discovery, ProtoError> decode_pref_discovery(ByteView in);
std::expected<DisappearPrefs, ProtoError> decode_pref_disappear(ByteView in);
std::expected<SearchesPrefs, ProtoError> decode_pref_searches(ByteView in);
std::expected<PinnedSearchesPrefs, ProtoError> decode_pref_pinned_searches(ByteView in);
std::expected<SafetyPrefs, ProtoError> decode_pref_safety(ByteView in);
std::expected<PersonalCodePrefs, ProtoError> decode_pref_personal_code(ByteView in);
std::expected<LegalPrefs, ProtoError> decode_pref_legal(ByteView in);
std::expected<NoticesPrefs, ProtoError> decode_pref_notices(ByteView in);
// "content" and "presence".
std::expected<PrefFlag, ProtoError> decode_pref_flag(ByteView in);

// Merging a received section into the local one. Sections not listed take the received value.
SearchesPrefs merge_pref(const SearchesPrefs& local, const SearchesPrefs& received);
PersonalCodePrefs merge_pref(const PersonalCodePrefs& local, const PersonalCodePrefs& received);
LegalPrefs merge_pref(const LegalPrefs& local, const LegalPrefs& received);
NoticesPrefs merge_pref(const NoticesPrefs& local, const NoticesPrefs& received);
template <class Section>
Section merge_pref(const Section&, const Section& received) {
  return received;
}

// The acceptance limits of each section; a section that fails makes the settings invalid.
bool valid_pref(const AppearancePrefs& s);
bool valid_pref(const NotifyPrefs& s);
bool valid_pref(const Discovery& s);
bool valid_pref(const DisappearPrefs& s);
bool valid_pref(const SearchesPrefs& s);
bool valid_pref(const PrefFlag& s);
bool valid_pref(const PinnedSearchesPrefs& s);
bool valid_pref(const SafetyPrefs& s);
bool valid_pref(const PersonalCodePrefs& s);
bool valid_pref(const LegalPrefs& s);
bool valid_pref(const NoticesPrefs& s);

// All twelve sections, keyed as the settings layer lists them.
struct SettingsSections {
  AppearancePrefs appearance;
  NotifyPrefs notify;
  Discovery discovery;
  DisappearPrefs disappear;
  SearchesPrefs searches;
  PrefFlag content;
  PinnedSearchesPrefs pinned_searches;
  PrefFlag presence;
  SafetyPrefs safety;
  PersonalCodePrefs personal_code;
  LegalPrefs legal;
  NoticesPrefs notices;
  friend bool operator==(const SettingsSections&, const SettingsSections&) = default;
};

// The section keys, in the settings layer's order.
inline constexpr std::string_view kSectionKeys[] = {
    "appearance",      "notify",   "discovery", "disappear",     "searches", "content",
    "pinned_searches", "presence", "safety",    "personal_code", "legal",    "notices"};

// The whole-settings check over every section.
bool valid_settings(const SettingsSections& s);

// The record of one section, by key; none for a key outside the twelve.
std::optional<Bytes> encode_settings_section(const SettingsSections& s, std::string_view key);
// The length of that record without writing it; none for an unknown key or a text that is not
// UTF-8.
std::optional<std::size_t> settings_section_size(const SettingsSections& s, std::string_view key);

// Applies one received section record: read it, merge it into a copy of the settings and keep
// the copy only when the whole settings pass. Any failure is invalid_settings and leaves
// `settings` unchanged; each record of a batch is applied on its own.
std::expected<void, ErrorKind> apply_section_record(SettingsSections& settings,
                                                    std::string_view key, ByteView record);

}  // namespace vantrel::proto
