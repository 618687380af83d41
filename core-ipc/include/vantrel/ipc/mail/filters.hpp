#pragma once
// The account's mail filters as the interface reads and writes them: the rules and the automatic
// reply of the stored record (the senders already answered and the rule counter stay inside).
// Every member of a rule and of the automatic reply may be left out and then reads as its empty
// value, except `resendAfterDays`, which reads as the stored record's default of 4 (a form that
// leaves it out then passes the check of 1 to 30 days).

#include <array>
#include <string_view>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"

namespace vantrel::ipc {

template <>
struct Json<proto::FilterRule> : Record<proto::FilterRule> {
  using R = proto::FilterRule;
  static constexpr std::string_view name = "FilterRule";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id).defaulted(),
        member("name", &R::name).defaulted(),
        member("enabled", &R::enabled).defaulted(),
        member("from", &R::from),
        member("to", &R::to),
        member("subject", &R::subject),
        member("body", &R::body),
        member("hasAttachments", &R::has_attachments),
        member("addLabel", &R::add_label),
        member("moveTo", &R::move_to),
        member("star", &R::star).defaulted(),
        member("markRead", &R::mark_read).defaulted(),
        member("stop", &R::stop).defaulted(),
        member("matchAny", &R::match_any).defaulted(),
        member("trash", &R::trash).defaulted(),
        member("notify", &R::notify).defaulted(),
        member("automated", &R::automated),
    };
    return m;
  }
};

template <>
struct Json<proto::AutoReply> : Record<proto::AutoReply> {
  using R = proto::AutoReply;
  static constexpr std::string_view name = "AutoReply";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("enabled", &R::enabled).defaulted(),
        member("subject", &R::subject).defaulted(),
        member("html", &R::html).defaulted(),
        member("start", &R::start),
        member("end", &R::end),
        member("resendAfterDays", &R::resend_after_days).defaulted(4),
    };
    return m;
  }
};

template <>
struct Json<proto::MailFilters> : Record<proto::MailFilters> {
  using R = proto::MailFilters;
  static constexpr std::string_view name = "MailFilters";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("rules", &R::rules),
        member("autoReply", &R::auto_reply),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
