#pragma once
// The interface's commands on the user's contacts. Each reaches the running session's contacts
// service through the `ContactsHandle` state, calls one operation of it and answers its view,
// null, or the operation's error kind as {code, message}. With no running session every command
// answers not_initialized. A command holds the service for the call only.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/contacts/registration.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/links/links.hpp"

namespace vantrel::shell {

struct Slot;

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

  // The running app session the service comes from (the discovery commands that work on the
  // session itself); none while no session runs or when no provider is set.
  using SessionProvider = std::function<api::AppSessionHandle()>;
  void set_session_provider(SessionProvider provider);
  api::AppSessionHandle running() const;

  // The wall clock in whole seconds since 1970 (0 before it); the system clock unless set.
  void set_clock(std::function<std::uint64_t()> clock);
  std::uint64_t now() const;
  // The web base of invite links ("https://host"); the installed deployment's unless set.
  void set_invite_base(std::optional<std::string> base);
  std::optional<std::string> invite_base() const;

 private:
  mutable std::mutex mutex_;
  Provider provider_;
  SessionProvider session_provider_;
  std::function<std::uint64_t()> clock_;
  std::optional<std::optional<std::string>> invite_base_;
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

api::KindResult<ipc::ContactsOverviewView> contacts_overview_body(const ContactsHandle& h);
api::KindResult<ipc::SafetyNumberView> contacts_safety_number_body(const ContactsHandle& h,
                                                                   const std::string& user_id);
// policy_restricted when a session runs and its organisation's policy switches the discovery
// `method` off; success otherwise (and always without a running session).
api::KindResult<void> discovery_policy_check(const ContactsHandle& h,
                                             proto::DiscoveryMethod method);
// The invite link of a new invite key, unless the policy switches invite links off
// (`discovery_policy_check`): "app_url" the app form, "url" the web form under the
// invite base (the app form without one), the QR code of "url".
api::KindResult<ipc::InviteCreatedView> contacts_create_invite_body(const ContactsHandle& h,
                                                                    std::uint64_t valid_secs);
// The frame searched for a QR code on the blocking pool ("nothing" without one; the frame's
// bounds invalid_link) and its payload classified: "verified" or "mismatch" for a verification
// code checked against `contact`, "user_id", "invite" (kept as the pending link, logged
// "qr_invite_scanned", window "main" shown and focused) or "unrecognized". The payload is wiped.
rt::awaitable<std::expected<ipc::ScanResult, ipc::UiError>> contacts_scan_body(
    App& app, const ContactsHandle& h, links::PendingLink& pending, std::uint32_t width,
    std::uint32_t height, std::string luma, std::optional<std::string> contact);
// The pending invite as the invite screen shows it; not_found without one.
api::KindResult<ipc::InviteScreenView> contacts_invite_screen_body(
    const ContactsHandle& h, const links::PendingLink& pending);
// The personal code's ask-first choice stored in the account settings and saved (the saver's
// kind on failure; the settings in memory change only when the save succeeded).
api::KindResult<void> personal_code_ask_first_set(api::SettingsService& settings, bool ask_first);
// The request to the pending invite's inviter: not_found without an invite; invalid_setting for a
// note over 280 characters or with a control character but line feed, invite_expired at or past
// its expiry, both before anything is sent; a screen whose status is not "new" answered as it is
// with nothing sent; else the request handed to the session (which sends it in the background)
// and the screen answered again.
api::KindResult<ipc::InviteScreenView> contacts_send_invite_request_body(
    const ContactsHandle& h, const links::PendingLink& pending, const std::string& note);
// The 32-byte digest as 64 lower-case hex digits in groups of four, one space between groups.
std::string fingerprint_groups(const proto::Digest32& digest);

// A pasted contact text taken in by the running session (not_initialized without one); the
// account's Discovery switches screen a request.
rt::awaitable<api::KindResult<ipc::ExchangeReceiveView>> contacts_exchange_receive_body(
    const Slot& s, std::string text);
// The request of `user_id` accepted (a network one first, else a pasted one): invalid_user_id
// for a text that is no address, not_initialized without a running session.
rt::awaitable<api::KindResult<ipc::ExchangeAcceptView>> contacts_exchange_accept_body(
    const Slot& s, std::string user_id);
// As the acceptance above with a running session; without one, the book the contacts handle
// holds takes the request in as a contact (not_initialized when it holds none).
rt::awaitable<api::KindResult<void>> contacts_accept_request_body(const Slot& s,
                                                                  const ContactsHandle& h,
                                                                  std::string user_id);

}  // namespace vantrel::shell
