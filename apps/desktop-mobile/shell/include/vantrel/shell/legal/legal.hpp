#pragma once
// The legal terms and the region: the current documents, the acceptance kept before an account
// exists (`PendingTerms`) and written at the first session bring-up, the legal and notices
// sections of the account's settings, and the five legal commands.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/legal/registration.hpp"

namespace vantrel::shell {

// ---- the documents ------------------------------------------------------------------------------

// The current documents' date; versions compare as exact bytes.
inline constexpr std::string_view kLegalDocumentsDate = "2026-12-15";
inline constexpr std::uint8_t kLegalMinAge = 16;

// The five document addresses under the product's web site.
ipc::LegalLinks legal_document_urls();
// Whether `url` is one of them, byte for byte.
bool is_legal_document_url(std::string_view url);
// True when nothing is stored or the stored version is another one.
bool terms_need_acceptance(const proto::LegalPrefs& legal);
// The acceptance of the current version at `at`, or invalid_setting for another version or an
// unconfirmed age.
api::KindResult<proto::TermsAcceptance> accept_terms_record(std::string_view version,
                                                            bool age_confirmed, std::uint64_t at);
// The region of a language tag: cut at "." or "@", split at "-" and "_", skip the language, the
// first two-letter piece upper-cased ("en-GB" → GB, "zh-Hant-TW" → TW, "es-419" → none).
std::optional<std::string> locale_region(std::string_view tag);
// The normalised choice: none for an absent or blank code (the choice cleared), else two ASCII
// letters upper-cased with "UK" as "GB"; invalid_setting otherwise.
api::KindResult<std::optional<std::string>> choose_region(const std::optional<std::string>& code);
// The stored choice, else the detected region.
std::optional<std::string> effective_region(const std::optional<std::string>& choice,
                                            const std::optional<std::string>& detected);
// The interface language the region is detected from: the desktop services' locale once the
// program installs it; before that the same rule on the environment (LANGUAGE's first entry,
// else LC_ALL, LC_MESSAGES, LANG).
std::optional<std::string> interface_language();
// Installs (or, with null, removes) the locale `interface_language` asks; it must outlive its use.
void use_interface_locale(std::shared_ptr<const host::Locale> locale);

// ---- the sections of the account's settings -----------------------------------------------------

// Part by part: a missing part takes the other side's, the greater time wins, equal keeps local.
proto::LegalPrefs legal_section_merge(const proto::LegalPrefs& local,
                                      const proto::LegalPrefs& received);
// The greater reset count wins whole; equal counts join, cut to the 128 smallest ids.
proto::NoticesPrefs notices_section_merge(const proto::NoticesPrefs& local,
                                          const proto::NoticesPrefs& received);
// At most 128 ids, each 1–48 bytes of 0–9, a–z, "-", ".", "_".
bool notices_section_valid(const proto::NoticesPrefs& notices);
bool valid_notice_id_text(std::string_view id);
inline constexpr std::size_t kMaxNotices = 128;

// Each operation below reads, changes and saves the settings under one lock; the save validates
// the changed section first (invalid_settings) and is the settings service's.
proto::LegalPrefs legal_section_read(const api::SettingsService& settings);
// Merges a section holding only `terms`: a time not later than the stored one changes nothing
// and still saves.
api::KindResult<void> settings_put_terms(api::SettingsService& settings,
                                         const proto::TermsAcceptance& terms);
// Replaces the region part with the normalised code at `at`.
api::KindResult<void> settings_put_legal(api::SettingsService& settings,
                                         const std::optional<std::string>& code, std::uint64_t at);
// Replaces the purchase consent part.
api::KindResult<void> settings_put_consent(api::SettingsService& settings,
                                           const proto::CheckoutConsent& consent);
// Replaces the safety section; with `keep_senders` the stored per-contact limits stay and the
// given ones are dropped.
api::KindResult<void> settings_put_safety(api::SettingsService& settings, proto::SafetyPrefs safety,
                                          bool keep_senders);
// One contact's entry of the custom receive limits (the contact's canonical address text):
// "default" removes it, "custom" sets the limit, "unlimited" sets none; the whole settings
// record is checked before the write (a limit of 0 or over 10,000, more than 10,000 entries:
// invalid_settings, nothing changes).
api::KindResult<void> settings_set_receive_limit(api::SettingsService& settings,
                                                 const std::string& contact,
                                                 const ipc::LimitChoice& choice);
// Raises the personal code's serial by one and answers it; invalid_settings at 4,294,967,295.
api::KindResult<std::uint32_t> settings_put_personal_code(api::SettingsService& settings);
api::KindResult<void> settings_set_personal_code_ask_first(api::SettingsService& settings,
                                                           bool ask_first);
std::set<std::string> settings_read_notices(const api::SettingsService& settings);
api::KindResult<void> settings_put_notices(api::SettingsService& settings, std::string_view id);
api::KindResult<void> settings_reset_notices(api::SettingsService& settings);

// ---- the acceptance before an account exists ----------------------------------------------------

struct PendingTerms : std::enable_shared_from_this<PendingTerms> {
  std::mutex mutex;
  std::optional<proto::TermsAcceptance> terms;
  // The wall clock in seconds since 1970 (0 before 1970); tests set their own.
  std::function<std::uint64_t()> now;
};

// The bring-up step: the pending acceptance taken out and written into the new session's legal
// section ("terms_accepted", or warn "terms_accept_failed"; a failed one is not put back).
void apply_pending_terms(PendingTerms& pending, api::AppSession& session);
// The same for the pending acceptance kept for `slot` by legal_accept (nothing when none).
void apply_pending_terms(api::SessionSlot& slot, api::AppSession& session);
// Keeps `pending` as the one the bring-up of `slot` writes.
void bind_pending_terms(const std::shared_ptr<api::SessionSlot>& slot,
                        const std::shared_ptr<PendingTerms>& pending);

}  // namespace vantrel::shell
