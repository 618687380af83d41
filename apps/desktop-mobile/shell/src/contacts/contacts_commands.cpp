#include "vantrel/shell/contacts/contacts_commands.hpp"

#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

namespace {

constexpr std::string_view kContactsTarget = "vantrel::shell::contacts";

using ServiceOp = api::KindResult<void> (api::ContactsService::*)(std::string_view);

template <class T>
using CommandResult = std::expected<T, ipc::CommandError>;

// The reply form of a service result: its value, or its kind's {code, message}.
template <class T>
CommandResult<T> as_reply(api::KindResult<T> r) {
  if (!r) return std::unexpected(ipc::CommandError::from_kind(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

api::KindResult<void> run_op(const ContactsHandle& h, const std::string& user_id, ServiceOp op) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  return ((**service).*op)(user_id);
}

void log_outcome(std::string_view event, const api::KindResult<void>& r) {
  if (r) {
    VANTREL_EVENT(rt::log::Level::Info, kContactsTarget, "contact_outcome",
                  rt::log::Field("event", event));
  } else {
    VANTREL_EVENT(rt::log::Level::Warn, kContactsTarget, "contact_outcome",
                  rt::log::Field("event", event),
                  rt::log::Field("code", proto::error_code(r.error())));
  }
}

// A row whose body is one service operation on a user id, answering null.
template <Route R>
Handler op_row(ServiceOp op) {
  auto body = [op](const ContactsHandle& h, const std::string& user_id) {
    return as_reply(run_op(h, user_id, op));
  };
  if constexpr (R == Route::Inline) {
    return inline_command(state<ContactsHandle>("h"), arg<std::string>("userId"), std::move(body));
  } else {
    return glue_command(state<ContactsHandle>("h"), arg<std::string>("userId"), std::move(body));
  }
}

}  // namespace

void ContactsHandle::set_provider(Provider provider) {
  std::lock_guard lk(mutex_);
  provider_ = std::move(provider);
}

api::KindResult<std::shared_ptr<api::ContactsService>> ContactsHandle::service() const {
  Provider provider;
  {
    std::lock_guard lk(mutex_);
    provider = provider_;
  }
  std::shared_ptr<api::ContactsService> service = provider ? provider() : nullptr;
  if (!service) return std::unexpected(proto::ErrorKind::NotInitialized);
  return service;
}

api::KindResult<ipc::ContactDetailView> contacts_detail_body(const ContactsHandle& h,
                                                             const std::string& user_id) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  auto view = (**service).contact_detail_view(user_id);
  if (!view) return std::unexpected(view.error());
  return *view;
}

api::KindResult<ipc::SendCheckView> contacts_send_check_body(
    const ContactsHandle& h, std::span<const std::string> recipients) {
  auto service = h.service();
  if (!service) return std::unexpected(service.error());
  return (**service).contacts_check_recipients(recipients);
}

api::KindResult<void> contacts_enable_body(const ContactsHandle& h, const std::string& user_id) {
  auto r = run_op(h, user_id, &api::ContactsService::contact_enable);
  log_outcome("contact_enabled", r);
  return r;
}

api::KindResult<void> contacts_disable_body(const ContactsHandle& h, const std::string& user_id) {
  auto r = run_op(h, user_id, &api::ContactsService::contact_disable);
  log_outcome("contact_disabled", r);
  return r;
}

void add_contacts_commands(CommandRegistry& registry) {
  using S = api::ContactsService;
  registry.add("contacts_block", op_row<Route::Inline>(&S::contact_block));
  registry.add("contacts_unblock", op_row<Route::Glue>(&S::contact_unblock));
  registry.add("contacts_mark_verified", op_row<Route::Glue>(&S::contact_mark_verified));
  registry.add("contacts_unverify", op_row<Route::Glue>(&S::contact_unverify));
  registry.add("contacts_accept_key_change", op_row<Route::Glue>(&S::contact_accept_key_change));
  registry.add("contacts_reject_key_change", op_row<Route::Glue>(&S::contact_reject_key_change));
  registry.add("contacts_decline_request", op_row<Route::Glue>(&S::contact_decline_request));
  const auto user_row = [&registry](std::string_view name, auto body) {
    registry.add(name, glue_command(state<ContactsHandle>("h"), arg<std::string>("userId"),
                                    [body](const ContactsHandle& h, const std::string& user_id) {
                                      return as_reply(body(h, user_id));
                                    }));
  };
  user_row("contacts_enable", contacts_enable_body);
  user_row("contacts_disable", contacts_disable_body);
  user_row("contacts_detail", contacts_detail_body);
  registry.add("contacts_send_check",
               glue_command(state<ContactsHandle>("h"), arg<std::vector<std::string>>("recipients"),
                            [](const ContactsHandle& h, const std::vector<std::string>& r) {
                              return as_reply(contacts_send_check_body(h, r));
                            }));
}

}  // namespace vantrel::shell
