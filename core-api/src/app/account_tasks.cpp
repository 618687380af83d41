#include "vantrel/api/app/account_tasks.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/api/session/utilities.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/net/registration.hpp"
#include "vantrel/proto/identity/account_delete.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kAccountTaskLogTarget = "vantrel::api::app::tombstone";
constexpr std::string_view kReservationLogTarget = "vantrel::api::app::reservation";

rt::Duration seconds_of(std::uint64_t s) {
  // Far beyond any reservation's life: capped so the sleep's deadline cannot overflow.
  constexpr std::uint64_t kCap = 10ull * 365 * 24 * 3600;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(std::min(s, kCap)));
}

struct ReservationRead {
  bool done = true;  // the account is gone or registered
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
  std::optional<AccountRequestContext> context;
};

}  // namespace

std::optional<TombstoneQuery> tombstone_query(const Account& account,
                                              std::shared_ptr<net::AccountDirectory> directory) {
  if (!account.identity_key || !directory || !directory->client) return std::nullopt;
  TombstoneQuery query;
  query.directory = std::move(directory);
  query.address = account.user_address;
  query.identity_key = account.identity_key->public_key();
  query.registered = account_registered_flag(account);
  return query;
}

rt::awaitable<TombstoneOutcome> tombstone_check_pass(TombstoneQuery query) {
  if (!query.registered) co_return TombstoneOutcome{TombstonePass::Unregistered, std::nullopt};
  auto lookup_task = net::account_lookup_user(query.directory, query.address);
  auto lookup = co_await std::move(lookup_task);
  if (lookup) co_return TombstoneOutcome{TombstonePass::Present, std::nullopt};
  // Only a directory that reports the user deleted (or no longer knows it) can hold its
  // tombstone.
  if (lookup.error() != proto::ErrorKind::AccountDeleted &&
      lookup.error() != proto::ErrorKind::NotFound) {
    co_return TombstoneOutcome{TombstonePass::NoEffect, std::nullopt};
  }
  auto fetch_task = net::fetch_account_tombstone(query.directory->client->get(), query.address,
                                                 query.identity_key);
  auto checked = co_await std::move(fetch_task);
  // Under key transparency the tombstone must also be what the log holds for the address.
  if (!checked || (checked->epoch != 0 && !checked->tombstoned)) {
    co_return TombstoneOutcome{TombstonePass::NoEffect, std::nullopt};
  }
  auto save_task = net::save_kt_pin(query.directory);
  if (auto saved = co_await std::move(save_task); !saved) {
    VANTREL_EVENT(rt::log::Level::Warn, kAccountTaskLogTarget, "kt_pin_not_saved",
                  rt::log::code(saved.error()));
  }
  co_return TombstoneOutcome{TombstonePass::Deleted, std::move(checked->statement)};
}

rt::awaitable<void> tombstone_check_task(std::weak_ptr<AppSession> weak) {
  auto timer = rt::interval(std::chrono::duration_cast<rt::Duration>(kTombstoneCheckPeriod),
                            rt::FirstTick::Now, rt::MissedTicks::Delay);
  for (;;) {
    co_await timer.tick();
    std::optional<TombstoneQuery> query;
    std::weak_ptr<Session> weak_session;
    {
      auto app = weak.lock();
      if (!app) co_return;
      weak_session = app->session;
      auto guard = co_await with_app_session(*app);
      if (!guard) co_return;
      query = tombstone_query(***guard, app->session ? app->session->directory : nullptr);
    }
    if (!query) continue;
    auto outcome = co_await tombstone_check_pass(std::move(*query));
    if (outcome.pass != TombstonePass::Deleted) continue;
    auto session = weak_session.lock();
    if (!session) co_return;
    VANTREL_EVENT(rt::log::Level::Warn, kAccountTaskLogTarget, "account_deleted_tombstone");
    proto::Bytes notice;
    if (outcome.statement) {
      if (auto bytes = proto::encode_account_delete(*outcome.statement)) notice = std::move(*bytes);
    }
    mark_tombstone_seen(*session);
    mark_account_deleted(session, std::move(notice));
  }
}

std::uint64_t reservation_renew_at(std::uint64_t requested_at, std::uint64_t expires_at) noexcept {
  if (expires_at < requested_at) return requested_at;
  const std::uint64_t quarter = (expires_at - requested_at) / 4;
  const std::uint64_t step = quarter * 3;  // below 2^64: quarter is at most 2^62
  if (requested_at > std::numeric_limits<std::uint64_t>::max() - step) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return requested_at + step;
}

void set_pending_reservation(Account& account, std::uint64_t requested_at,
                             std::uint64_t expires_at) {
  account.pending_reservation.emplace(requested_at, expires_at);
}

std::optional<AccountRequestContext> account_request_context(const Account& account) {
  if (!account.identity_key) return std::nullopt;
  std::optional<net::DirectoryClient> client;
  if (account.directory_layer && account.directory_layer->client) {
    client.emplace(account.directory_layer->client->get());
  } else {
    auto made = net::directory_client_new(account.server);
    if (!made) return std::nullopt;
    client.emplace(std::move(*made));
  }
  return AccountRequestContext{std::move(*client), account.user_address.handle,
                               account.identity_key->public_key()};
}

rt::awaitable<void> handle_reservation_loop(std::weak_ptr<AccountHolder> weak,
                                            std::shared_ptr<const proto::Clock> clock) {
  if (!clock) clock = proto::system_clock_new();
  for (;;) {
    ReservationRead read;
    {
      auto holder = weak.lock();
      if (!holder) co_return;
      auto guard = co_await holder->lock();
      if (guard->has_value() && !account_registered_flag(**guard)) {
        read.done = false;
        read.pending = (*guard)->pending_reservation;
        read.context = account_request_context(**guard);
      }
    }
    if (read.done) co_return;
    const std::uint64_t now = clock->now_unix_millis() / 1000;
    if (read.pending) {
      const std::uint64_t due = reservation_renew_at(read.pending->first, read.pending->second);
      if (now < due) {
        co_await rt::sleep(seconds_of(due - now));
        continue;
      }
    }
    KindResult<std::uint64_t> reserved = std::unexpected(proto::ErrorKind::Internal);
    if (read.context) {
      auto call =
          net::handle_reservation_call(std::move(read.context->client),
                                       std::move(read.context->handle), read.context->identity_key);
      reserved = co_await std::move(call);
    }
    if (reserved) {
      {
        auto holder = weak.lock();
        if (!holder) co_return;
        auto guard = co_await holder->lock();
        if (guard->has_value()) set_pending_reservation(**guard, now, *reserved);
      }
      VANTREL_EVENT(rt::log::Level::Info, kReservationLogTarget, "handle_reservation_renewed");
      continue;
    }
    if (reserved.error() == proto::ErrorKind::HandleUnavailable) {
      VANTREL_EVENT(rt::log::Level::Warn, kReservationLogTarget, "handle_reservation_lost");
      co_return;
    }
    VANTREL_EVENT(rt::log::Level::Info, kReservationLogTarget, "handle_reservation_retry",
                  rt::log::code(reserved.error()));
    co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(kReservationRetryDelay));
  }
}

rt::awaitable<void> handle_reservation_retry_task(std::weak_ptr<AppSession> weak) {
  std::weak_ptr<AccountHolder> holder;
  std::shared_ptr<const proto::Clock> clock;
  {
    auto app = weak.lock();
    if (!app) co_return;
    holder = app->account;
    if (app->session) clock = app->session->clock;
  }
  co_await handle_reservation_loop(std::move(holder), std::move(clock));
}

}  // namespace vantrel::api
