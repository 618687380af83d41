#pragma once
// The deployment's support account and the user's contact with it. The directory's answer about
// the support contact sits in one process-wide cache: asked again only when it is 600 s old or
// older, each request bounded by 5 s, an old answer kept when a request fails (the lock is held
// only to test, copy or replace, never across the request). The support account is the cached
// one, else the installed deployment's, else none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/session/session.hpp"
#include "vantrel/api/support/built_in_support.hpp"
#include "vantrel/ipc/support/support.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::support {

inline constexpr std::chrono::seconds kSupportContactFresh{600};
inline constexpr std::chrono::seconds kSupportContactLimit{5};
inline constexpr std::string_view kSupportRequestNote = "Support ticket";
inline constexpr std::string_view kSupportLogTarget = "vantrel::shell::support";

// The monotonic clock of the cache (tests move it by hand); empty: the steady clock.
using SupportClock = std::function<std::chrono::steady_clock::time_point()>;
void set_support_clock(SupportClock clock);
// Forgets the cached answer (tests).
void support_contact_reset();

// The directory's address as every support command resolves it: the deployment's directory,
// else (unless sovereign) VANTREL_DIRECTORY_URL, else the loopback default.
std::string support_directory_url();

// Refreshes the cache when it holds no answer younger than 600 s. Never fails: an address no
// client can be built for, a failed or slow request leaves the cache as it was; a not-found
// answer is stored as an answer naming nothing.
rt::awaitable<void> fetch_support_contact(std::string directory_url);
// The refresh for `directory_url`, not started: the start-up task runs it once.
std::function<rt::awaitable<void>()> start_support_contact(std::string directory_url);
// A copy of the cached answer; none before the first answer.
std::optional<net::SupportContact> support_config();
// The cached support account, else the installed deployment's; none when neither names one.
std::optional<proto::UserAddress> support_contact_account();
// The cached e-mail address, else the built-in one.
std::string support_email();

// The support status of the running account: "unconfigured" without a support account; else
// "ready" when it is a contact, "failed" when its request's progress is failed or expired,
// "requested" while a request is open, "none" otherwise; `isSupportAccount` when the account's
// own address text is the support account's.
rt::awaitable<ipc::SupportStatusView> support_status_view(SessionHandle session);

// A network contact request to the support account with the note "Support ticket"; when the
// network request is refused (logged "support_contact_network_failed" with its code), the contact
// text instead. support_unavailable without a support account.
rt::awaitable<KindResult<ipc::SupportContactResult>> request_support_contact(SessionHandle session);

struct SupportContactText {
  std::string user_id;  // the support account in display form
  std::string text;
};
// The contact text of a request to the support account ("support_contact_text_made", or
// "support_contact_text_failed" with the code): support_unavailable without a support account,
// invalid_user_id for the account itself, else the contact text's kinds.
rt::awaitable<KindResult<SupportContactText>> make_support_contact_text(SessionHandle session);

}  // namespace vantrel::api::support
