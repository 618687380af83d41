#include "vantrel/mail/delivery/engine_jobs.hpp"

#include "vantrel/mail/delivery/index_jobs.hpp"

#include "vantrel/mail/store/outbox_map.hpp"

#include <string>

namespace vantrel::mail {

StoreJobContext engine_job_context(const EngineHandle& engine) {
  StoreJobContext ctx;
  ctx.mail_state = engine->mail_state;
  ctx.store = engine->store;
  ctx.own_device = engine->own_device;
  ctx.clock = engine->clock;
  ctx.queue = engine->job_queue;
  ctx.on_change = [engine] {
    signal_change(*engine);
    send_event(*engine, EngineEvent{engine_event::Changed{}});
  };
  return ctx;
}

std::expected<void, DeliveryError> ForgetOutboxEntries::operator()(MailState& state, store::Store&,
                                                                   const StoreJobEnv&) const {
  for (const auto& id : ids) outbox_forget(state.outbox, id);
  return {};
}

rt::awaitable<std::expected<void, DeliveryError>> engine_apply(EngineHandle engine,
                                                               std::vector<ItemId> ids,
                                                               std::uint8_t kind) {
  co_return co_await engine_apply_indexed(std::move(engine), std::vector<ItemId>{}, std::move(ids),
                                          kind);
}

rt::awaitable<std::expected<void, DeliveryError>> engine_apply_indexed(EngineHandle engine,
                                                                       std::vector<ItemId> changed,
                                                                       std::vector<ItemId> ids,
                                                                       std::uint8_t kind) {
  if (changed.empty() && ids.empty()) co_return std::expected<void, DeliveryError>{};
  if (!ids.empty()) {
    auto step = forget_outbox_entries_job(ids);
    auto forgotten = co_await engine_job(engine, std::move(step));
    if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
  }

  std::expected<void, DeliveryError> index_result;
  if (engine->index) {
    auto index_job = [index = engine->index, changed, ids]() {
      return changed.empty() ? remove_from_search_index(index.get(), ids)
                             : index->update_messages(changed, ids);
    };
    try {
      auto written = co_await rt::spawn_blocking(std::move(index_job));
      if (!written) {
        index_result =
            std::unexpected(DeliveryError{delivery_error::SearchIndexError{written.error()}});
      }
    } catch (const rt::TaskAborted&) {
      throw;
    } catch (...) {
      index_result = std::unexpected(DeliveryError::task_failed());
    }
  }
  // A change that refiled messages is committed whatever the index says: it is announced, as
  // the store-job frame announces only a change of the sync log.
  if (!changed.empty() && ids.empty()) {
    signal_change(*engine);
    send_event(*engine, EngineEvent{engine_event::Changed{}});
  }
  if (ids.empty()) co_return index_result;
  // The removal is committed whatever the index says: the interface must learn of it.
  for (const auto& id : ids) {
    send_event(*engine, EngineEvent{engine_event::Deleted{kind, id}});
  }
  signal_change(*engine);
  co_return index_result;
}

rt::awaitable<std::expected<void, DeliveryError>> index_stored_messages(EngineHandle engine,
                                                                        std::vector<Id16> ids) {
  if (!engine->index || ids.empty()) co_return std::expected<void, DeliveryError>{};
  if (engine->index->write_later(ids)) co_return std::expected<void, DeliveryError>{};
  auto index_job = [index = engine->index, ids = std::move(ids)]() {
    return index->update_messages(ids, {});
  };
  std::expected<void, std::string> written;
  try {
    written = co_await rt::spawn_blocking(std::move(index_job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return std::unexpected(DeliveryError::task_failed());
  }
  if (!written) {
    co_return std::unexpected(
        DeliveryError{delivery_error::SearchIndexError{std::move(written.error())}});
  }
  co_return std::expected<void, DeliveryError>{};
}

namespace {

// Whether the entry has a recipient at `address` with work: waiting or delivering, or delivered
// with devices still to reach (the reach retries live in memory only, so after a restart this is
// what wakes the sender for them). The entry holds its content key.
bool entry_has_work_at(const OutboxEntry& entry, std::string_view address) {
  for (std::size_t i = 0; i < entry.recipients.size(); ++i) {
    const auto& r = entry.recipients[i];
    if (r.address.view() == address && (r.status.index() < 2 || fanout_open(entry, i))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Through the outbox's index by address: the entries that lost their content key (every finished
// message, which the outbox keeps) are not walked, and each address stops at its first entry
// with work.
bool find_outbox_work_address(const MailState& state,
                              const std::function<bool(std::string_view)>& f) {
  return state.outbox.any_indexed_peer([&state, &f](std::string_view address) {
    return peer_has_outbox_work(state, address) && f(address);
  });
}

bool peer_has_outbox_work(const MailState& state, std::string_view address) {
  return state.outbox.any_indexed(
      address, [address](const OutboxEntry& entry) { return entry_has_work_at(entry, address); });
}

}  // namespace vantrel::mail
