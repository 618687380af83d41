// The filter screen's and the spam reports' commands, each over one session operation of the
// running session (arrivals.hpp, spam_filter.hpp): `mail_filters` reads the stored rules and
// automatic reply, `mail_set_filters` checks and saves them (synced to the own devices; a refusal
// names its part), `mail_run_filters` runs the enabled rules over the Inbox's received mail once,
// and `mail_report_spam` / `mail_not_spam` train the spam filter and move the messages. Without a
// running session each answers not_initialized.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/records/filters_part.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/spam_filter.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/filters.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using FilterReply = std::expected<T, ipc::CommandError>;

// `op(session)` on the running session, its kind as the command's error.
template <class T, class Op>
rt::awaitable<FilterReply<T>> with_session(const Mail& mail, Op op) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr) {
    co_return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::NotInitialized));
  }
  auto r = co_await op(app->session);
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  co_return T(std::move(*r));
}

// The interface's part of the record: the rules and the automatic reply.
proto::MailFilters form_of(const proto::MailFilters& stored) {
  proto::MailFilters out;
  out.rules = stored.rules;
  out.auto_reply = stored.auto_reply;
  return out;
}

// `pending`'s refusal naming `refused`, the part the record's check refuses, when it is that
// check's invalid_settings; a record that passes it and is refused as invalid_draft was refused
// for its reply text.
rt::awaitable<FilterReply<proto::MailFilters>> naming_filters_part(
    rt::awaitable<FilterReply<proto::MailFilters>> pending,
    std::optional<std::string_view> refused) {
  auto r = co_await std::move(pending);
  if (r) co_return r;
  if (refused && r.error().code == proto::error_code(proto::ErrorKind::InvalidSettings)) {
    r.error().part = *refused;
  } else if (!refused && r.error().code == proto::error_code(proto::ErrorKind::InvalidDraft)) {
    r.error().part = "html";
  }
  co_return r;
}

rt::awaitable<FilterReply<std::uint32_t>> report(const Mail& mail, std::vector<std::string> ids,
                                                 bool spam) {
  return with_session<std::uint32_t>(
      mail, [ids = std::move(ids), spam](const api::SessionHandle& s) mutable {
        return api::train_spam_filter(s, std::move(ids), spam);
      });
}

}  // namespace

void add_mail_filter_commands(CommandRegistry& registry) {
  registry.add(
      "mail_filters", async_command(state<Mail>("s"), [](Mail& mail) {
        return with_session<proto::MailFilters>(
            mail,
            [](const api::SessionHandle& s) -> rt::awaitable<api::KindResult<proto::MailFilters>> {
              auto r = co_await api::load_filters(s);
              if (!r) co_return std::unexpected(r.error());
              co_return form_of(*r);
            });
      }));
  // A refused record names the part it is about (`refused_filters_part`; a message text the
  // sanitiser refuses is "html"), so the screen says it beside that field.
  registry.add("mail_set_filters",
               async_command(state<Mail>("s"), arg<proto::MailFilters>("filters"),
                             [](Mail& mail, proto::MailFilters form) {
                               const auto refused = api::records::refused_filters_part(form);
                               return naming_filters_part(
                                   with_session<proto::MailFilters>(
                                       mail,
                                       [form = std::move(form)](const api::SessionHandle& s) mutable
                                       -> rt::awaitable<api::KindResult<proto::MailFilters>> {
                                         auto r = co_await api::set_filters(s, std::move(form));
                                         if (!r) co_return std::unexpected(r.error());
                                         co_return form_of(*r);
                                       }),
                                   refused);
                             }));
  registry.add("mail_run_filters", async_command(state<Mail>("s"), [](Mail& mail) {
                 return with_session<ipc::FilterRunResult>(
                     mail,
                     [](const api::SessionHandle& s)
                         -> rt::awaitable<api::KindResult<ipc::FilterRunResult>> {
                       auto r = co_await api::run_filters(s);
                       if (!r) co_return std::unexpected(r.error());
                       co_return ipc::FilterRunResult{*r};
                     });
               }));
  registry.add("mail_report_spam",
               async_command(state<Mail>("s"), arg<std::vector<std::string>>("ids"),
                             [](Mail& mail, std::vector<std::string> ids) {
                               return report(mail, std::move(ids), true);
                             }));
  registry.add("mail_not_spam",
               async_command(state<Mail>("s"), arg<std::vector<std::string>>("ids"),
                             [](Mail& mail, std::vector<std::string> ids) {
                               return report(mail, std::move(ids), false);
                             }));
}

}  // namespace vantrel::shell
