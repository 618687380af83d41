#pragma once
// What the running app session takes over from the account's settings at bring-up and after
// each change: the card profile copied into the account, the online status published with the
// user's choice, and the spam purge handed to the mailbox.

#include <cstdint>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/mail/delivery/rate_limits.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"

namespace vantrel::api {

// The identity record's display name and avatar become the account's card profile, under the
// account lock; nothing happens when the account was taken out.
rt::awaitable<void> copy_profile_to_account(AppSession& app);

// The delivery engine keeps the settings' presence flag and publishes the own status again.
rt::awaitable<void> apply_online_status_setting(AppSession& app);

// The mailbox's spam purge set to `on` with an age of `days` days (saturating); answers whether
// it changed anything. The purge lives in memory only: the settings row is its stored form.
mail::StoreJobBody<bool> spam_purge_job(bool on, std::uint64_t days);

// The safety section's receive limits as the engine's inbound limiter takes them: a set limit is
// mode 1 with that limit, none is mode 0 (the default not set, or the contact unlimited).
mail::InboundLimits receive_limits_of(const proto::SafetyPrefs& safety);

// The safety section handed to the running session: the receive limits to the engine, the spam
// filter switch to the session, and the spam purge (on when days are set) to the mailbox; when
// that changed it, the delivery loop runs a pass at once. A failure of the purge is logged as
// "spam_purge_not_set" with its code.
rt::awaitable<void> apply_spam_settings(AppSession& app);

}  // namespace vantrel::api
