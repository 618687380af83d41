/*
 * Keeps one encoded envelope in a single application-state row: one job writes the bytes, the
 * other reads them back. Both build a body that run_store_job runs, and both derive the key from
 * kRulePackRow, so what one stores the other finds.
 */
#include "vantrel/mail/delivery/rule_pack_jobs.hpp"

#include <utility>

#include "vantrel/mail/store/app_state.hpp"

namespace vantrel::mail {

rt::awaitable<StoreJobResult<void>> save_rule_pack_job(StoreJobContext ctx, proto::Bytes envelope) {
  auto body = [envelope = std::move(envelope)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<void, DeliveryError> {
    // The bytes are stored as given, without decoding, so a malformed envelope would surface at
    // whoever decodes it after a load.
    if (auto put = put_app_state(store, app_state_row(kRulePackRow), envelope); !put) {
      return std::unexpected(DeliveryError::storage(std::move(put.error())));
    }
    return {};
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<std::optional<proto::Bytes>>> load_rule_pack_job(StoreJobContext ctx) {
  auto body = [](MailState&, store::Store& store,
                 const StoreJobEnv&) -> std::expected<std::optional<proto::Bytes>, DeliveryError> {
    // A read failure becomes a Storage error, distinct from the optional result.
    auto row = read_raw_row(store, app_state_row(kRulePackRow));
    if (!row) return std::unexpected(DeliveryError::storage(std::move(row.error())));
    return std::move(*row);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
