#pragma once
// The app session's own long-running tasks that watch the account at the directory: the
// tombstone check (is the account still there, or was it deleted from another device?) and, for
// an account not registered yet, the renewal of its handle reservation.
//
// Each task holds only a weak reference to its app session and takes the account lock only to
// read what it needs, never across a network call or a sleep.

#include <chrono>
#include <memory>
#include <optional>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/net/account_directory.hpp"

namespace vantrel::api {

// Six hours between two tombstone checks; the first runs at once.
inline constexpr std::chrono::seconds kTombstoneCheckPeriod{21'600};

// What one tombstone check needs of the account: the directory layer it looks up through, its
// own address and identity key, and whether it is registered at all.
struct TombstoneQuery {
  std::shared_ptr<net::AccountDirectory> directory;
  proto::UserAddress address;
  proto::HybridPublicKey identity_key{};
  bool registered = false;
};
// The query of `account`, looked up through `directory` (the running session's layer).
std::optional<TombstoneQuery> tombstone_query(const Account& account,
                                              std::shared_ptr<net::AccountDirectory> directory);

enum class TombstonePass : std::uint8_t {
  Unregistered = 0,  // nothing was asked
  Present = 1,       // the directory still knows the account
  Deleted = 2,       // a verified tombstone: the statement is in `statement`
  NoEffect = 3,      // any failure, or a tombstone that does not verify
};
struct TombstoneOutcome {
  TombstonePass pass = TombstonePass::NoEffect;
  std::optional<proto::AccountDeleteStatement> statement;
};
// One pass: the own address looked up under the account's key-transparency verifier; only when
// the directory does not know it, its tombstone fetched and checked against the own key.
rt::awaitable<TombstoneOutcome> tombstone_check_pass(TombstoneQuery query);

// Every `kTombstoneCheckPeriod` on the runtime's time (first tick at once): a pass, and on a
// verified tombstone the session's account-deleted mark ("account_deleted_tombstone"). Ends when
// the app session is gone or its account was taken out.
rt::awaitable<void> tombstone_check_task(std::weak_ptr<AppSession> app);

// ---- the handle reservation ---------------------------------------------------------------------

// A minute between two attempts after a failure other than a lost handle.
inline constexpr std::chrono::seconds kReservationRetryDelay{60};

// When a reservation is renewed: three quarters into its life (requested_at when it expires
// before it was requested; the largest value on overflow).
std::uint64_t reservation_renew_at(std::uint64_t requested_at, std::uint64_t expires_at) noexcept;
void set_pending_reservation(Account& account, std::uint64_t requested_at,
                             std::uint64_t expires_at);

// What a reservation request needs of the account: its directory client, its handle and its
// identity key (the reservation digest is made from it).
struct AccountRequestContext {
  net::DirectoryClient client;
  std::string handle;
  proto::HybridPublicKey identity_key{};
};
std::optional<AccountRequestContext> account_request_context(const Account& account);

// Keeps the handle of an unregistered account reserved: reserves at once without a pending
// reservation, else sleeps until its renewal is due; after a renewal
// ("handle_reservation_renewed") the new pair is recorded in the account. A lost handle
// ("handle_reservation_lost") ends the task, any other failure ("handle_reservation_retry") is
// retried after a minute. Ends when the account is gone or registered. `clock` gives the Unix
// time; the sleeps are on the runtime's time.
rt::awaitable<void> handle_reservation_loop(std::weak_ptr<AccountHolder> holder,
                                            std::shared_ptr<const proto::Clock> clock);
// The same over the app session's account and its session's clock.
rt::awaitable<void> handle_reservation_retry_task(std::weak_ptr<AppSession> app);

}  // namespace vantrel::api
