// The current legal documents, the region rules and the legal and notices sections of the
// account's settings.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <variant>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/proto/desktop/about_info.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/legal/legal.hpp"

namespace vantrel::shell {

namespace {

using proto::ErrorKind;

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool ascii_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Unset gives nullopt and set-but-empty gives an empty view; first_language_of passes over both.
std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The shared path of the writers below. The change edits the sections, then the settings are
// validated as a whole, so a change that is fine by itself can still be refused. Either error goes
// back through update in place of true.
template <class Change>
api::KindResult<void> change_sections(api::SettingsService& settings, Change change) {
  return settings.update([&](proto::AppSettings& next) -> api::KindResult<bool> {
    if (auto r = change(next.sections); !r) return std::unexpected(r.error());
    if (auto valid = api::validate_app_settings(next, api::kept_theme); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
}

}  // namespace

ipc::LegalLinks legal_document_urls() {
  return ipc::legal_links(config::builtin_developer_details().website);
}

// Compares whole strings: an added slash, a query or a different case makes the address no match.
bool is_legal_document_url(std::string_view url) {
  const auto links = legal_document_urls();
  for (const std::string* doc :
       {&links.terms, &links.eula, &links.privacy, &links.refunds, &links.minimum_age}) {
    if (url == *doc) return true;
  }
  return false;
}

// Tests for equality, not age: an acceptance of any other version, earlier or later, asks again.
bool terms_need_acceptance(const proto::LegalPrefs& legal) {
  return !legal.terms || legal.terms->version != kLegalDocumentsDate;
}

// Refuses a version other than the current one, so nobody accepts a text they were not shown by an
// outdated page. The caller supplies the time in seconds.
api::KindResult<proto::TermsAcceptance> accept_terms_record(std::string_view version,
                                                            bool age_confirmed, std::uint64_t at) {
  if (version != kLegalDocumentsDate || !age_confirmed) {
    return std::unexpected(ErrorKind::InvalidSetting);
  }
  return proto::TermsAcceptance{std::string(kLegalDocumentsDate), at, kLegalMinAge};
}

// For "zh_Hant_TW.UTF-8" the cut leaves "zh_Hant_TW"; "zh" is skipped as the first piece, "Hant"
// is not two letters long, and "TW" is returned. A bare "de" gives nullopt.
std::optional<std::string> locale_region(std::string_view tag) {
  if (const auto cut = tag.find_first_of(".@"); cut != std::string_view::npos) {
    tag = tag.substr(0, cut);
  }
  bool first = true;
  while (true) {
    const auto end = tag.find_first_of("-_");
    const std::string_view piece = tag.substr(0, end);
    // The first piece is the language; without the skip, "de" would be read as the region DE.
    if (!first && piece.size() == 2 && ascii_letter(piece[0]) && ascii_letter(piece[1])) {
      return std::string{ascii_upper(piece[0]), ascii_upper(piece[1])};
    }
    first = false;
    if (end == std::string_view::npos) return std::nullopt;
    // A tag that ends in a separator leaves an empty piece, and the next round returns nullopt.
    tag.remove_prefix(end + 1);
  }
}

// Has three outcomes: no code or only blanks succeeds with an empty choice, " uk " gives "GB", and
// "usa" or "u1" is InvalidSetting.
api::KindResult<std::optional<std::string>> choose_region(const std::optional<std::string>& code) {
  if (!code) return std::optional<std::string>{};
  std::string_view text = *code;
  while (!text.empty() && ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::optional<std::string>{};
  // Counts bytes, so one two-byte UTF-8 letter gets past this line; the check for A to Z below
  // refuses it.
  if (text.size() != 2) return std::unexpected(ErrorKind::InvalidSetting);
  std::string out{ascii_upper(text[0]), ascii_upper(text[1])};
  // "UK" is in common use, but the ISO 3166 code is "GB", so both are stored as one region.
  if (out == "UK") out = "GB";
  if (!std::all_of(out.begin(), out.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected(ErrorKind::InvalidSetting);
  }
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> effective_region(const std::optional<std::string>& choice,
                                            const std::optional<std::string>& detected) {
  return choice ? choice : detected;
}

namespace {
std::mutex& locale_mutex() {
  static std::mutex m;
  return m;
}
// Touched only with locale_mutex() held.
std::shared_ptr<const host::Locale>& installed_locale() {
  static std::shared_ptr<const host::Locale> locale;
  return locale;
}
}  // namespace

// Installing null sends interface_language back to the environment variables.
void use_interface_locale(std::shared_ptr<const host::Locale> locale) {
  std::lock_guard lock(locale_mutex());
  installed_locale() = std::move(locale);
}

std::optional<std::string> interface_language() {
  std::shared_ptr<const host::Locale> locale;
  {
    std::lock_guard lock(locale_mutex());
    // The copy keeps the locale alive if another is installed meanwhile, and lets first_language
    // run without the lock.
    locale = installed_locale();
  }
  if (locale) return locale->first_language();
  return host::first_language_of(env_value("LANGUAGE"), env_value("LC_ALL"),
                                 env_value("LC_MESSAGES"), env_value("LANG"));
}

proto::LegalPrefs legal_section_merge(const proto::LegalPrefs& local,
                                      const proto::LegalPrefs& received) {
  return proto::merge_pref(local, received);
}

proto::NoticesPrefs notices_section_merge(const proto::NoticesPrefs& local,
                                          const proto::NoticesPrefs& received) {
  return proto::merge_pref(local, received);
}

// Takes 1 to 48 bytes of lower-case ASCII letters, digits, '-', '.' and '_': "welcome.v2" passes,
// "Welcome" does not.
bool valid_notice_id_text(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// Checks the stored set by the same id rule and limit that settings_put_notices applies to one new
// id.
bool notices_section_valid(const proto::NoticesPrefs& notices) {
  return notices.seen.size() <= kMaxNotices &&
         std::all_of(notices.seen.begin(), notices.seen.end(),
                     [](const std::string& id) { return valid_notice_id_text(id); });
}

proto::LegalPrefs legal_section_read(const api::SettingsService& settings) {
  return settings.current().sections.legal;
}

api::KindResult<void> settings_put_terms(api::SettingsService& settings,
                                         const proto::TermsAcceptance& terms) {
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    // A record holding just the terms goes through the merge, so merge_pref settles it against
    // what is stored; the region and the consent are assigned outright.
    proto::LegalPrefs only;
    only.terms = terms;
    s.legal = legal_section_merge(s.legal, only);
    return {};
  });
}

api::KindResult<void> settings_put_legal(api::SettingsService& settings,
                                         const std::optional<std::string>& code, std::uint64_t at) {
  // A bad code is refused before update is called at all.
  auto chosen = choose_region(code);
  if (!chosen) return std::unexpected(chosen.error());
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    // Clearing still stores a RegionChoice, with no code but with its time, so a cleared choice
    // differs from one never made.
    s.legal.region = proto::RegionChoice{*chosen, at};
    return {};
  });
}

api::KindResult<void> settings_put_consent(api::SettingsService& settings,
                                           const proto::CheckoutConsent& consent) {
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    s.legal.checkout = consent;
    return {};
  });
}

// With keep_senders the stored per-contact limits survive and those in the argument are dropped;
// without it the argument replaces everything.
api::KindResult<void> settings_put_safety(api::SettingsService& settings, proto::SafetyPrefs safety,
                                          bool keep_senders) {
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    // Must run before the assignment below, which overwrites the stored limits.
    if (keep_senders) safety.custom_limits = std::move(s.safety.custom_limits);
    s.safety = std::move(safety);
    return {};
  });
}

// A contact can be in three states: no entry for the default, an entry with a number for a custom
// limit, and an entry holding nullopt for the remaining choice. An absent entry and an empty one
// are therefore not the same.
api::KindResult<void> settings_set_receive_limit(api::SettingsService& settings,
                                                 const std::string& contact,
                                                 const ipc::LimitChoice& choice) {
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    auto& limits = s.safety.custom_limits;
    if (std::holds_alternative<ipc::limit::Default>(choice)) {
      limits.erase(contact);
    } else if (const auto* custom = std::get_if<ipc::limit::Custom>(&choice)) {
      limits.insert_or_assign(contact, custom->limit);
    } else {
      limits.insert_or_assign(contact, std::nullopt);
    }
    return {};
  });
}

// Raises the generation by one and returns the new value: from 4 it stores and returns 5.
api::KindResult<std::uint32_t> settings_put_personal_code(api::SettingsService& settings) {
  std::uint32_t serial = 0;
  auto put = change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    // At the largest value it fails, since wrapping to 0 would hand out numbers already used.
    if (s.personal_code.generation == UINT32_MAX) {
      return std::unexpected(ErrorKind::InvalidSettings);
    }
    serial = ++s.personal_code.generation;
    return {};
  });
  // The serial may already be set when validation fails, so it is returned only after the update
  // succeeded.
  if (!put) return std::unexpected(put.error());
  return serial;
}

api::KindResult<void> settings_set_personal_code_ask_first(api::SettingsService& settings,
                                                           bool ask_first) {
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    s.personal_code.ask_first = ask_first;
    return {};
  });
}

std::set<std::string> settings_read_notices(const api::SettingsService& settings) {
  return settings.current().sections.notices.seen;
}

api::KindResult<void> settings_put_notices(api::SettingsService& settings, std::string_view id) {
  if (!valid_notice_id_text(id)) return std::unexpected(ErrorKind::InvalidSetting);
  return change_sections(settings, [&](proto::SettingsSections& s) -> api::KindResult<void> {
    auto& seen = s.notices.seen;
    // Comes before the limit check, so marking a known notice again succeeds even when the set is
    // full.
    if (seen.contains(std::string(id))) return {};
    if (seen.size() >= kMaxNotices) return std::unexpected(ErrorKind::InvalidSetting);
    seen.emplace(id);
    return {};
  });
}

api::KindResult<void> settings_reset_notices(api::SettingsService& settings) {
  return change_sections(settings, [](proto::SettingsSections& s) -> api::KindResult<void> {
    s.notices.seen.clear();
    // At the largest value the generation stays put instead of wrapping to 0; the set is cleared
    // all the same.
    if (s.notices.generation != UINT32_MAX) ++s.notices.generation;
    return {};
  });
}

}  // namespace vantrel::shell
