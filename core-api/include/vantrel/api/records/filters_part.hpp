#pragma once
// Which part of a mail filters record its check refuses, so a screen can say it beside that field.

#include <optional>
#include <string_view>

#include "vantrel/proto/mail/mail_filters.hpp"

namespace vantrel::api::records {

// The part `check_filters` refuses, named as the command's argument names it: "rules" for any
// rule, else the automatic reply's member ("subject", "html", "resendAfterDays", or "end" when
// it is not after the start); none when the record passes.
inline constexpr std::string_view kFiltersRulesPart = "rules";
std::optional<std::string_view> refused_filters_part(const proto::MailFilters& filters);

}  // namespace vantrel::api::records
