#pragma once
// The retention rules as the settings commands change them, through the service's mail host: a
// rule is added off with the count of the mail it would act on now, and switched on only with
// that count confirmed (a count that changed meanwhile is preview_changed, and the rule stays
// off). Every operation blocks: call it on a blocking thread.

#include <cstdint>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"

namespace vantrel::api {

inline constexpr std::uint32_t kRuleMaxDays = 36'500;
inline constexpr std::size_t kRuleUserIdMaxBytes = 256;

// A form as a rule of this mailbox, or invalid_settings: the age 1 to 36,500 days (kept in
// seconds); a folder's key naming a system folder or an existing user folder; an existing label
// (in the scope and the conditions); a user id and a sender of 1 to 256 bytes; a conversation
// of exactly 32 hexadecimal digits.
KindResult<proto::RetentionRule> rule_of_form(const ipc::RuleForm& form,
                                              const mail::Mailbox& mailbox);
// A stored rule in the form's shape (the age in whole days).
ipc::RuleForm form_of_rule(const proto::RetentionRule& rule);

KindResult<ipc::RetentionRulesView> retention_rules(SettingsService& service);
// The form's count now; the id is none.
KindResult<ipc::RetentionPreview> retention_preview(SettingsService& service,
                                                    const ipc::RuleForm& form);
// A stored rule's count now; not_found for an unknown id.
KindResult<ipc::RetentionPreview> retention_preview_rule(SettingsService& service,
                                                         std::uint32_t id);
// The rule stored off, with its new id and count; invalid_settings when 100 rules are kept.
KindResult<ipc::RetentionPreview> retention_add(SettingsService& service,
                                                const ipc::RuleForm& form);
KindResult<void> retention_enable(SettingsService& service, std::uint32_t id,
                                  std::uint32_t confirmed_count);
KindResult<void> retention_disable(SettingsService& service, std::uint32_t id);
KindResult<void> retention_remove(SettingsService& service, std::uint32_t id);
KindResult<void> retention_set_weekly_summary(SettingsService& service, bool on);

}  // namespace vantrel::api
