/*
 * Translates retention rules between the form the interface shows and the record the mailbox
 * keeps, and lists, previews and changes them through the mail host. Reads and changes run as
 * callbacks inside the host's read or update, so a form is checked against the same mailbox it is
 * counted on or added to. Results leave a callback through captured variables, and errors are
 * turned into ErrorKind on the way out. Adding a rule also returns its match count, and enabling
 * one takes a confirmed count.
 */
#include "vantrel/api/settings/retention.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/api/settings/mail_host.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

// The mailbox's refusals by their order: not found, invalid settings, preview changed.
ErrorKind rule_error_kind(mail::RetentionRuleError error) noexcept {
  // With no default case the compiler can warn when an enumerator is added; the return after the
  // switch covers values outside the enum.
  switch (error) {
    case mail::RetentionRuleError::NotFound:
      return ErrorKind::NotFound;
    case mail::RetentionRuleError::InvalidSettings:
      return ErrorKind::InvalidSettings;
    case mail::RetentionRuleError::PreviewChanged:
      return ErrorKind::PreviewChanged;
  }
  return ErrorKind::StorageFailed;
}

bool has_label(const mail::Mailbox& mailbox, std::uint32_t label) {
  // A mailbox without meta has no labels, so every label is refused there.
  return mailbox.meta != nullptr && mailbox.meta->labels.contains(label);
}

bool user_id_fits(const std::string& text) {
  return !text.empty() && text.size() <= kRuleUserIdMaxBytes;
}

// Caps the count instead of cutting off its high bits: 5,000,000,000 matches become 4,294,967,295,
// where a plain cast would give 705,032,704.
std::uint32_t saturated_count(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The rule's count now, on the mailbox the host read.
KindResult<std::uint32_t> count_of(const AppMailHost& host,
                                   const std::function<KindResult<proto::RetentionRule>(
                                       mail::Mailbox&, const mail::RetentionState&)>& rule_of) {
  // The read callback returns nothing, so both the count and a refusal from rule_of leave through
  // this variable. If it is still empty after a successful read, the callback never ran and the
  // answer is Internal.
  std::optional<KindResult<std::uint32_t>> counted;
  const std::uint64_t now = host.now_secs();
  auto read = host.read([&](mail::Mailbox& mailbox, const mail::RetentionState& state) {
    auto rule = rule_of(mailbox, state);
    if (!rule) {
      counted = std::unexpected(rule.error());
      return;
    }
    counted = saturated_count(mail::count_matches(state, *rule, mailbox, now));
  });
  if (!read) return std::unexpected(read.error());
  if (!counted) return std::unexpected(ErrorKind::Internal);
  return *counted;
}

// One change of the rules: `change` answers the mailbox's refusal or nothing.
template <class F>
KindResult<void> change_rules(SettingsService& service, F change) {
  return service.mail_host()->update(
      [&](mail::Mailbox& mailbox, mail::RetentionState& state) -> KindResult<void> {
        auto done = change(mailbox, state);
        // Returning the refusal as an error also tells the host that the update failed; the
        // in-memory host then drops its edited copy of the state.
        if (!done) return std::unexpected(rule_error_kind(done.error()));
        return {};
      });
}

}  // namespace

// Builds the stored rule only if every part of the form is valid for this mailbox. Each refusal is
// the same InvalidSettings, so the caller doesn't learn which field was wrong.
KindResult<proto::RetentionRule> rule_of_form(const ipc::RuleForm& form,
                                              const mail::Mailbox& mailbox) {
  const auto invalid = std::unexpected(ErrorKind::InvalidSettings);
  if (form.older_than_days < 1 || form.older_than_days > kRuleMaxDays) return invalid;
  proto::RetentionRule rule;
  // Widened to 64 bits before multiplying, so the product isn't computed in the form's narrower
  // type.
  rule.older_than = static_cast<std::uint64_t>(form.older_than_days) * kSecondsPerDay;
  rule.age_from =
      form.age_from == ipc::RuleAgeFrom::Read ? proto::RuleAgeFrom::Read : proto::RuleAgeFrom::Date;
  rule.action = form.action == ipc::RuleAction::RemoveAttachments
                    ? proto::RuleAction::RemoveAttachments
                    : proto::RuleAction::DeleteMessage;
  // An empty result means the scope was refused: a folder that doesn't resolve, an unknown label,
  // a user id that is empty or too long, or a conversation id that doesn't parse.
  std::optional<proto::RuleScope> scope = std::visit(
      [&](const auto& s) -> std::optional<proto::RuleScope> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ipc::scope::Mailbox>) {
          return proto::ScopeMailbox{};
        } else if constexpr (std::is_same_v<S, ipc::scope::Folder>) {
          auto folder = resolve_folder_selector(mailbox, s.folder);
          if (!folder) return std::nullopt;
          return proto::ScopeFolder{*folder};
        } else if constexpr (std::is_same_v<S, ipc::scope::Label>) {
          if (!has_label(mailbox, s.label)) return std::nullopt;
          return proto::ScopeLabel{s.label};
        } else if constexpr (std::is_same_v<S, ipc::scope::Contact>) {
          if (!user_id_fits(s.user_id)) return std::nullopt;
          return proto::ScopeContact{s.user_id};
        } else if constexpr (std::is_same_v<S, ipc::scope::Conversation>) {
          auto id = parse_id_text(s.conversation);
          if (!id) return std::nullopt;
          return proto::ScopeConversation{*id};
        } else {
          // Trash is the fallback for whatever the branches above don't match, so a new kind of
          // scope needs its own branch or it would become a trash rule.
          return proto::ScopeTrash{};
        }
      },
      form.scope);
  if (!scope) return invalid;
  rule.scope = std::move(*scope);
  const ipc::RuleConditions& c = form.conditions;
  // Sender and label are checked only when set; conditions left unset are copied as unset.
  if (c.sender && !user_id_fits(*c.sender)) return invalid;
  if (c.label && !has_label(mailbox, *c.label)) return invalid;
  rule.read = c.read;
  rule.has_attachments = c.has_attachments;
  rule.min_size = c.min_size_bytes;
  rule.sender = c.sender;
  rule.label = c.label;
  return rule;
}

// The reverse of rule_of_form. Days are rounded down and capped at kRuleMaxDays, so an age of one
// and a half days shows as 1, while an age that came from a form returns unchanged.
ipc::RuleForm form_of_rule(const proto::RetentionRule& rule) {
  ipc::RuleForm form;
  form.older_than_days = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(rule.older_than / kSecondsPerDay, kRuleMaxDays));
  form.age_from =
      rule.age_from == proto::RuleAgeFrom::Read ? ipc::RuleAgeFrom::Read : ipc::RuleAgeFrom::Date;
  form.action = rule.action == proto::RuleAction::RemoveAttachments
                    ? ipc::RuleAction::RemoveAttachments
                    : ipc::RuleAction::DeleteMessage;
  form.scope = std::visit(
      [](const auto& s) -> ipc::RuleScope {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::ScopeMailbox>) {
          return ipc::scope::Mailbox{};
        } else if constexpr (std::is_same_v<S, proto::ScopeFolder>) {
          // Folders and conversations go back to the text that forms carry, through folder_key and
          // id_text.
          return ipc::scope::Folder{folder_key(s.folder)};
        } else if constexpr (std::is_same_v<S, proto::ScopeLabel>) {
          return ipc::scope::Label{s.label};
        } else if constexpr (std::is_same_v<S, proto::ScopeContact>) {
          return ipc::scope::Contact{s.address};
        } else if constexpr (std::is_same_v<S, proto::ScopeConversation>) {
          return ipc::scope::Conversation{id_text(s.thread_id)};
        } else {
          return ipc::scope::Trash{};
        }
      },
      rule.scope);
  // The values are positional and must keep the field order of RuleConditions.
  form.conditions = {rule.read, rule.has_attachments, rule.min_size, rule.sender, rule.label};
  return form;
}

KindResult<ipc::RetentionRulesView> retention_rules(SettingsService& service) {
  ipc::RetentionRulesView view;
  auto read = service.mail_host()->read([&](mail::Mailbox&, const mail::RetentionState& state) {
    for (const auto& listed : mail::list_rules(state))
      view.rules.push_back({listed.id, form_of_rule(listed.rule), listed.enabled});
    view.weekly_summary = state.record.weekly_summary;
    // An absent organisation limit stays absent instead of showing as zero days; a present one is
    // rounded down to whole days.
    const auto days = [](std::optional<std::uint64_t> secs) -> std::optional<std::uint64_t> {
      if (!secs) return std::nullopt;
      return *secs / kSecondsPerDay;
    };
    view.org_min_days = days(state.record.org_min_age);
    view.org_max_days = days(state.record.org_max_age);
  });
  if (!read) return std::unexpected(read.error());
  return view;
}

// Counts what the form would match without storing anything. The id is left empty because the rule
// doesn't exist yet.
KindResult<ipc::RetentionPreview> retention_preview(SettingsService& service,
                                                    const ipc::RuleForm& form) {
  auto count =
      count_of(*service.mail_host(), [&](mail::Mailbox& mailbox, const mail::RetentionState&) {
        return rule_of_form(form, mailbox);
      });
  if (!count) return std::unexpected(count.error());
  return ipc::RetentionPreview{std::nullopt, *count};
}

// Counts a stored rule whether or not it is enabled, and answers NotFound when the id is not in
// the record.
KindResult<ipc::RetentionPreview> retention_preview_rule(SettingsService& service,
                                                         std::uint32_t id) {
  auto count = count_of(
      *service.mail_host(),
      [&](mail::Mailbox&, const mail::RetentionState& state) -> KindResult<proto::RetentionRule> {
        const auto found = state.record.rules.find(id);
        if (found == state.record.rules.end()) return std::unexpected(ErrorKind::NotFound);
        return found->second.rule;
      });
  if (!count) return std::unexpected(count.error());
  return ipc::RetentionPreview{id, *count};
}

// Checking, counting and storing share one update, so the returned count describes the mailbox the
// rule was added to.
KindResult<ipc::RetentionPreview> retention_add(SettingsService& service,
                                                const ipc::RuleForm& form) {
  const auto host = service.mail_host();
  const std::uint64_t now = host->now_secs();
  std::optional<ipc::RetentionPreview> added;
  auto changed =
      host->update([&](mail::Mailbox& mailbox, mail::RetentionState& state) -> KindResult<void> {
        auto rule = rule_of_form(form, mailbox);
        if (!rule) return std::unexpected(rule.error());
        // Counting has to come first, because the next step moves the rule away.
        const auto count = saturated_count(mail::count_matches(state, *rule, mailbox, now));
        auto stored = mail::add_rule(state, std::move(*rule));
        if (!stored) return std::unexpected(rule_error_kind(stored.error()));
        added = ipc::RetentionPreview{stored->first, count};
        return {};
      });
  if (!changed) return std::unexpected(changed.error());
  if (!added) return std::unexpected(ErrorKind::Internal);
  return *added;
}

KindResult<void> retention_enable(SettingsService& service, std::uint32_t id,
                                  std::uint32_t confirmed_count) {
  // The time is read before the update starts, and the rule is enabled against that moment. It
  // goes to enable_rule with the confirmed count, and a refusal comes back through
  // rule_error_kind.
  const std::uint64_t now = service.mail_host()->now_secs();
  return change_rules(service, [&](mail::Mailbox& mailbox, mail::RetentionState& state) {
    return mail::enable_rule(state, id, mailbox, now, confirmed_count);
  });
}

KindResult<void> retention_disable(SettingsService& service, std::uint32_t id) {
  return change_rules(service, [&](mail::Mailbox&, mail::RetentionState& state) {
    return mail::disable_rule(state, id);
  });
}

KindResult<void> retention_remove(SettingsService& service, std::uint32_t id) {
  return change_rules(service, [&](mail::Mailbox&, mail::RetentionState& state) {
    return mail::remove_rule(state, id);
  });
}

KindResult<void> retention_set_weekly_summary(SettingsService& service, bool on) {
  // Goes straight to the host because setting this flag has no mailbox refusal to translate.
  return service.mail_host()->update(
      [&](mail::Mailbox&, mail::RetentionState& state) -> KindResult<void> {
        state.record.weekly_summary = on;
        return {};
      });
}

}  // namespace vantrel::api
