/*
 * Merges, validates, encodes and decodes the twelve settings sections, which callers pick by a
 * text key. A received record goes through `apply_section_record`: the key selects a section in a
 * copy of the settings, the record is decoded as that section's type and merged with the local
 * value, and the copy replaces the original only if the whole set is valid. The `merge_pref`
 * overloads here settle conflicts between the two sides, and the `valid_pref` overloads hold the
 * limits. `with_section` is the single place where keys are tied to sections.
 */
#include "vantrel/proto/account/settings_sections.hpp"

#include <algorithm>

#include "text/text_rules.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/mail/folder_names.hpp"

namespace vantrel::proto {

using text_rules::is_blank;

// The received searches win as a whole, but the counter never goes back: local counter 7 and
// received counter 5 give the received list with counter 7.
SearchesPrefs merge_pref(const SearchesPrefs& local, const SearchesPrefs& received) {
  SearchesPrefs out = received;
  out.counter = std::max(local.counter, received.counter);
  return out;
}

// `ask_first` comes from the received side even when the local generation is the larger one.
PersonalCodePrefs merge_pref(const PersonalCodePrefs& local, const PersonalCodePrefs& received) {
  return {std::max(local.generation, received.generation), received.ask_first};
}

namespace {
// One option of the legal section: the side that has it; with both, the larger `at`, ties local.
template <class T>
std::optional<T> merge_stamped(const std::optional<T>& local, const std::optional<T>& received) {
  if (!local) return received;
  if (!received) return local;
  return received->at > local->at ? received : local;
}
}  // namespace

LegalPrefs merge_pref(const LegalPrefs& local, const LegalPrefs& received) {
  // Each option is merged by itself, so the result can take the terms from one side and the region
  // from the other.
  return {merge_stamped(local.terms, received.terms),
          merge_stamped(local.checkout, received.checkout),
          merge_stamped(local.region, received.region)};
}

// A higher generation replaces the other side completely, its seen ids included; only equal
// generations are joined. Local generation 3 with {a} against received 2 with {b} stays {a}, while
// 3 against 3 gives {a, b}.
NoticesPrefs merge_pref(const NoticesPrefs& local, const NoticesPrefs& received) {
  if (local.generation != received.generation) {
    return local.generation > received.generation ? local : received;
  }
  NoticesPrefs out{local.generation, local.seen};
  // Two valid sets of 128 different ids join to 256, which `valid_pref` would refuse, so the union
  // has to be trimmed before it is returned.
  out.seen.insert(received.seen.begin(), received.seen.end());
  // Keep the 128 smallest ids.
  while (out.seen.size() > 128) out.seen.erase(std::prev(out.seen.end()));
  return out;
}

namespace {

// Minutes of a day run from 0 to 1439, so the checks refuse 1440 itself.
constexpr std::uint16_t kMinutesPerDay = 1440;

bool valid_map_keys(const auto& map) {
  if (map.size() > 10000) return false;
  return std::all_of(map.begin(), map.end(),
                     [](const auto& e) { return !e.first.empty() && e.first.size() <= 256; });
}

// Versions of terms: 1 to 32 bytes of ASCII letters, digits, '-', '.' and '_'.
bool valid_terms_version(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Stricter on letters than `valid_terms_version`: "tip-1" passes, "Tip-1" fails for its capital.
bool valid_notice_id(std::string_view v) {
  if (v.empty() || v.size() > 48) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// An absent option passes, and both bounds are inclusive.
bool in_range(const std::optional<std::uint32_t>& v, std::uint32_t lo, std::uint32_t hi) {
  return !v || (*v >= lo && *v <= hi);
}

}  // namespace

bool valid_pref(const AppearancePrefs& s) {
  // Only the scheduled mode carries times to check; the two times may be equal or in either order.
  if (const auto* sched = std::get_if<ModeScheduled>(&s.mode)) {
    return sched->light_from < kMinutesPerDay && sched->dark_from < kMinutesPerDay;
  }
  return true;
}

bool valid_pref(const NotifyPrefs& s) {
  // A start later than the end is accepted, so 1320 to 420 (22:00 to 07:00) passes.
  if (s.quiet_hours &&
      (s.quiet_hours->start >= kMinutesPerDay || s.quiet_hours->end >= kMinutesPerDay)) {
    return false;
  }
  return valid_map_keys(s.contacts) && valid_map_keys(s.folders);
}

bool valid_pref(const Discovery& s) {
  if (utf8_char_count(s.profile_name) > 64 || utf8_char_count(s.profile_org) > 64) return false;
  // A blank name is refused only while the profile is public, so clearing the name and the flag
  // must arrive in the same change.
  return !(s.public_profile && is_blank(s.profile_name));
}

bool valid_pref(const DisappearPrefs& s) {
  // From one second to 365 days (31536000 seconds). Zero is refused, while an absent default
  // passes.
  return !s.default_secs || (*s.default_secs >= 1 && *s.default_secs <= 31536000);
}

bool valid_pref(const SearchesPrefs& s) {
  if (s.saved.size() > 50) return false;
  for (const auto& search : s.saved) {
    const auto n = utf8_char_count(search.name);
    const auto& r = search.request;
    // The name is measured in characters and the query by its size, so a name of 64 two-byte
    // letters still fits.
    if (n < 1 || n > 64 || r.query.size() > 512) return false;
    if (r.from && (r.from->empty() || r.from->size() > 256)) return false;
    // Needs both ends to apply: a range open on one side passes, and two equal dates are refused.
    if (r.date_from && r.date_to && !(*r.date_from < *r.date_to)) return false;
    if (r.folder && !is_folder_name(*r.folder)) return false;
  }
  return true;
}

bool valid_pref(const PrefFlag&) { return true; }

bool valid_pref(const PinnedSearchesPrefs& s) {
  if (s.ids.size() > 50) return false;
  // The set drops repeats, so a size difference reveals them: ids 4, 9, 4 leave a set of 2 against
  // a list of 3.
  std::set<std::uint32_t> seen(s.ids.begin(), s.ids.end());
  return seen.size() == s.ids.size();
}

bool valid_pref(const SafetyPrefs& s) {
  if (!in_range(s.receive_default, 1, 10000) || !in_range(s.spam_purge_days, 1, 365)) return false;
  if (s.custom_limits.size() > 10000) return false;
  return std::all_of(s.custom_limits.begin(), s.custom_limits.end(), [&](const auto& e) {
    return parse_user_address(e.first).has_value() && in_range(e.second, 1, 10000);
  });
}

bool valid_pref(const PersonalCodePrefs&) { return true; }

bool valid_pref(const LegalPrefs& s) {
  if (s.terms &&
      (!valid_terms_version(s.terms->version) || s.terms->min_age < 16 || s.terms->min_age > 21)) {
    return false;
  }
  if (s.checkout) {
    const auto& c = *s.checkout;
    if (!valid_terms_version(c.terms_version)) return false;
    if (c.kind != "plan" && c.kind != "family" && c.kind != "organization") return false;
    // The two flags must agree: both set or both clear.
    if (c.immediate_start != c.withdrawal_ack) return false;
  }
  // A region entry without a code is valid; a code that is present must be two capitals, so "DE"
  // passes and "de" fails.
  if (s.region && s.region->code) {
    const auto& code = *s.region->code;
    if (code.size() != 2 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return false;
    }
  }
  return true;
}

bool valid_pref(const NoticesPrefs& s) {
  if (s.seen.size() > 128) return false;
  return std::all_of(s.seen.begin(), s.seen.end(),
                     [](const std::string& id) { return valid_notice_id(id); });
}

// Overload resolution picks the check from each section's type. A new section needs a line here
// and in `with_section`, or it goes unchecked or cannot be reached by key.
bool valid_settings(const SettingsSections& s) {
  return valid_pref(s.appearance) && valid_pref(s.notify) && valid_pref(s.discovery) &&
         valid_pref(s.disappear) && valid_pref(s.searches) && valid_pref(s.content) &&
         valid_pref(s.pinned_searches) && valid_pref(s.presence) && valid_pref(s.safety) &&
         valid_pref(s.personal_code) && valid_pref(s.legal) && valid_pref(s.notices);
}

namespace {

// Calls `f` with the section named by `key`, or returns false for a key outside the twelve.
template <class S, class F>
bool with_section(S& s, std::string_view key, F&& f) {
  // The comma operator drops whatever `f` returns and yields true, so true means only that the key
  // is known. Callers report their own success through captured variables. `S` can be const or
  // not, which lets the encoders and `apply_section_record` share this table.
  if (key == "appearance") return f(s.appearance), true;
  if (key == "notify") return f(s.notify), true;
  if (key == "discovery") return f(s.discovery), true;
  if (key == "disappear") return f(s.disappear), true;
  if (key == "searches") return f(s.searches), true;
  if (key == "content") return f(s.content), true;
  if (key == "pinned_searches") return f(s.pinned_searches), true;
  if (key == "presence") return f(s.presence), true;
  if (key == "safety") return f(s.safety), true;
  if (key == "personal_code") return f(s.personal_code), true;
  if (key == "legal") return f(s.legal), true;
  if (key == "notices") return f(s.notices), true;
  return false;
}

}  // namespace

std::optional<Bytes> encode_settings_section(const SettingsSections& s, std::string_view key) {
  std::optional<Bytes> out;
  // The result of `with_section` can be ignored, since an unknown key never runs the lambda and
  // `out` stays empty.
  with_section(s, key, [&](const auto& section) { out = encode_pref(section); });
  return out;
}

std::optional<std::size_t> settings_section_size(const SettingsSections& s, std::string_view key) {
  std::optional<std::size_t> out;
  with_section(s, key, [&](const auto& section) {
    SizeSink size;
    // The result is one more than the sink reports, so 20 gives 21. A failed encoding leaves `out`
    // empty, just like an unknown key.
    if (encode_value(size, section)) out = 1 + size.size();
  });
  return out;
}

std::expected<void, ErrorKind> apply_section_record(SettingsSections& settings,
                                                    std::string_view key, ByteView record) {
  // All changes go to a copy, so a refused record leaves the caller's settings as they were.
  SettingsSections copy = settings;
  bool ok = false;
  const bool known = with_section(copy, key, [&](auto& section) {
    using Section = std::remove_cvref_t<decltype(section)>;
    auto received = decode_pref<Section>(record);
    // `with_section` still returns true after this early return; `ok` staying false is what marks
    // the failed decode.
    if (!received) return;
    section = merge_pref(section, *received);
    ok = true;
  });
  // Merging can produce a new value, so the check runs after it. It covers every section, which
  // means an invalid value elsewhere in the settings also refuses this record.
  if (!known || !ok || !valid_settings(copy)) {
    return std::unexpected(ErrorKind::InvalidSettings);
  }
  settings = std::move(copy);
  return {};
}

// This and the functions below are plain, named entry points to the `decode_pref` template. They
// neither merge nor call `valid_pref`.
std::expected<AppearancePrefs, ProtoError> decode_pref_appearance(ByteView in) {
  return decode_pref<AppearancePrefs>(in);
}
std::expected<NotifyPrefs, ProtoError> decode_pref_notify(ByteView in) {
  return decode_pref<NotifyPrefs>(in);
}
std::expected<Discovery, ProtoError> decode_pref_discovery(ByteView in) {
  return decode_pref<Discovery>(in);
}
std::expected<DisappearPrefs, ProtoError> decode_pref_disappear(ByteView in) {
  return decode_pref<DisappearPrefs>(in);
}
std::expected<SearchesPrefs, ProtoError> decode_pref_searches(ByteView in) {
  return decode_pref<SearchesPrefs>(in);
}
std::expected<PinnedSearchesPrefs, ProtoError> decode_pref_pinned_searches(ByteView in) {
  return decode_pref<PinnedSearchesPrefs>(in);
}
std::expected<SafetyPrefs, ProtoError> decode_pref_safety(ByteView in) {
  return decode_pref<SafetyPrefs>(in);
}
std::expected<PersonalCodePrefs, ProtoError> decode_pref_personal_code(ByteView in) {
  return decode_pref<PersonalCodePrefs>(in);
}
std::expected<LegalPrefs, ProtoError> decode_pref_legal(ByteView in) {
  return decode_pref<LegalPrefs>(in);
}
std::expected<NoticesPrefs, ProtoError> decode_pref_notices(ByteView in) {
  return decode_pref<NoticesPrefs>(in);
}
std::expected<PrefFlag, ProtoError> decode_pref_flag(ByteView in) {
  return decode_pref<PrefFlag>(in);
}

}  // namespace vantrel::proto
