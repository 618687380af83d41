#pragma once
// The interface's commands on the user's contacts. Each reaches the running session's contacts
// service through the `ContactsHandle` state, calls one operation of it and answers its view,
// null, or the operation's error kind as {code, message}. With no running session every command
// answers not_initialized. A command holds the service for the call only.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The managed state "h": where the running session's contacts service comes from. The provider
// is set once at set-up (the session cell the session commands keep); it answers none while no
// session runs.
class ContactsHandle {
 public:
  using Provider = std::function<std::shared_ptr<api::ContactsService>()>;
  ContactsHandle() = default;
  explicit ContactsHandle(Provider provider) : provider_(std::move(provider)) {}

  void set_provider(Provider provider);
  // The service of the running session, or not_initialized.
  api::KindResult<std::shared_ptr<api::ContactsService>> service() const;

 private:
  mutable std::mutex mutex_;
  Provider provider_;
};

// The command bodies.
api::KindResult<ipc::ContactDetailView> contacts_detail_body(const ContactsHandle& h,
                                                             const std::string& user_id);
api::KindResult<ipc::SendCheckView> contacts_send_check_body(
    const ContactsHandle& h, std::span<const std::string> recipients);
// enable and disable log their outcome ("contact_enabled", "contact_disabled"): info on
// success, warn with the error kind's code on failure.
api::KindResult<void> contacts_enable_body(const ContactsHandle& h, const std::string& user_id);
api::KindResult<void> contacts_disable_body(const ContactsHandle& h, const std::string& user_id);

void add_contacts_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
