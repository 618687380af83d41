#include "vantrel/api/offsite/offsite_records.hpp"

#include <utility>

#include "vantrel/api/offsite/path_template.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;
using store::StoreError;

constexpr store::RowId kConfigRow = store::repeated_row_id(proto::kOffsiteConfigRowByte);
constexpr store::RowId kStatusRow = store::repeated_row_id(proto::kOffsiteStatusRowByte);
constexpr std::uint32_t kDeleteAfterDaysMax = 36'500;

// Wipes an encoded row over its whole capacity when it goes.
struct WipedBytes {
  proto::Bytes bytes;
  ~WipedBytes() {
    bytes.resize(bytes.capacity());
    proto::wipe_bytes(bytes.data(), bytes.size());
  }
};

// The row's plaintext (a zeroing buffer, wiped when the row goes) read by `read`, or none.
template <class Read>
auto read_singleton(Store& store, std::string_view table, const store::RowId& row_id, Read read)
    -> StoreResult<
        typename std::invoke_result_t<Read, std::optional<proto::ByteView>>::value_type> {
  auto row = store::store_get_row(store, table, row_id);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<proto::ByteView> bytes;
  if (*row) bytes = proto::ByteView((*row)->payload.data(), (*row)->payload.size());
  auto value = read(bytes);
  if (!value) return std::unexpected(StoreError::malformed(table));
  return std::move(*value);
}

// Replaces the row's payload; an absent row is created with a store item of its own.
StoreResult<void> put_row(store::StoreTxn& txn, std::string_view table, const store::RowId& row_id,
                          proto::ByteView payload) {
  auto updated = store::txn_update_row(txn, table, row_id, payload);
  if (updated || updated.error().kind != StoreError::Kind::NotFound) return updated;
  auto item = store::txn_create_item(txn);
  if (!item) return std::unexpected(std::move(item.error()));
  return store::txn_insert_row(txn, table, row_id, *item, payload);
}

template <class Encoded>
StoreResult<void> write_singleton(Store& store, std::string_view table, const store::RowId& row_id,
                                  Encoded encoded) {
  if (!encoded) return std::unexpected(StoreError::malformed(table));
  WipedBytes bytes{std::move(*encoded)};
  return store::store_transaction(
      store, [&](store::StoreTxn& txn) { return put_row(txn, table, row_id, bytes.bytes); });
}

// A body over the store alone, its StoreError carried as the frame's Storage error.
template <class F>
auto store_body(F f) {
  return [f = std::move(f)](mail::MailState&, Store& store, const mail::StoreJobEnv&) mutable {
    auto r = f(store);
    using T = typename decltype(r)::value_type;
    using Out = std::expected<T, mail::DeliveryError>;
    if (!r) return Out(std::unexpected(mail::DeliveryError::storage(std::move(r.error()))));
    if constexpr (std::is_void_v<T>) {
      return Out();
    } else {
      return Out(std::move(*r));
    }
  };
}

}  // namespace

std::expected<void, ErrorKind> offsite_settings_check(const proto::OffsiteConfig& config) {
  const std::unexpected<ErrorKind> refused(ErrorKind::InvalidSettings);
  const proto::OffsiteSettings& s = config.settings;
  if (config.destination) {
    if (!crypto::offsite_destination_valid(*config.destination)) return refused;
    if (crypto::destination_needs_entra(*config.destination) && !s.entra) return refused;
  }
  if (s.entra && !crypto::entra_app_check(*s.entra)) return refused;
  if (config.enabled && (!config.destination || s.rules.empty())) return refused;
  for (const auto& rule : s.rules) {
    if (!crypto::offsite_rule_check(rule)) return refused;
  }
  if (!parse_path_template(s.path_template.view())) return refused;
  if (s.delete_local_after_days &&
      (*s.delete_local_after_days < 1 || *s.delete_local_after_days > kDeleteAfterDaysMax)) {
    return refused;
  }
  return {};
}

StoreResult<proto::OffsiteConfig> load_offsite_config(Store& store) {
  return read_singleton(
      store, proto::kOffsiteConfigTable, kConfigRow,
      [](std::optional<proto::ByteView> row) -> std::expected<proto::OffsiteConfig, ErrorKind> {
        auto config = proto::read_offsite_config(row);
        if (!config) return config;
        if (auto c = offsite_settings_check(*config); !c) {
          return std::unexpected(ErrorKind::StorageFailed);
        }
        return config;
      });
}

StoreResult<void> save_offsite_config(Store& store, const proto::OffsiteConfig& config) {
  if (!offsite_settings_check(config)) {
    return std::unexpected(StoreError::malformed(proto::kOffsiteConfigTable));
  }
  return write_singleton(store, proto::kOffsiteConfigTable, kConfigRow,
                         proto::encode_offsite_config_row(config));
}

StoreResult<proto::OffsiteStatus> load_offsite_status(Store& store) {
  return read_singleton(store, proto::kOffsiteStatusTable, kStatusRow, proto::read_offsite_status);
}

StoreResult<void> save_offsite_status(Store& store, const proto::OffsiteStatus& status) {
  return write_singleton(store, proto::kOffsiteStatusTable, kStatusRow,
                         proto::encode_offsite_status_row(status));
}

StoreResult<OffsiteCopies> load_offsite_items(Store& store) {
  OffsiteCopies out;
  auto listed = store::store_list_rows(store, proto::kOffsiteItemsTable,
                                       [&](const store::RowId& id, const store::ItemId&,
                                           proto::ByteView payload) -> StoreResult<void> {
                                         if (auto item = proto::decode_offsite_item(payload))
                                           out.emplace_back(id, std::move(*item));
                                         return {};
                                       });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return out;
}

StoreResult<void> write_offsite_items(Store& store, const OffsiteCopies& items) {
  if (items.empty()) return {};
  return store::store_transaction(store, [&](store::StoreTxn& txn) -> StoreResult<void> {
    for (const auto& [id, item] : items) {
      auto encoded = proto::encode_offsite_item_row(item);
      if (!encoded) return std::unexpected(StoreError::malformed(proto::kOffsiteItemsTable));
      if (auto put = put_row(txn, proto::kOffsiteItemsTable, id, *encoded); !put) return put;
    }
    return {};
  });
}

StoreResult<void> delete_offsite_items(Store& store, std::span<const proto::Id16> ids) {
  if (ids.empty()) return {};
  return store::store_transaction(store, [&](store::StoreTxn& txn) -> StoreResult<void> {
    for (const auto& id : ids) {
      auto row = store::txn_get_row(txn, proto::kOffsiteItemsTable, id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) continue;
      const store::ItemId item = (*row)->item;
      row->reset();
      if (auto gone = store::txn_delete_item(txn, item); !gone) return gone;
    }
    return {};
  });
}

rt::awaitable<StoreJobResult<proto::OffsiteConfig>> load_offsite_config_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_offsite_config));
}

rt::awaitable<StoreJobResult<void>> save_offsite_config_job(StoreJobContext ctx,
                                                            proto::OffsiteConfig config) {
  return mail::run_store_job(std::move(ctx), store_body([config = std::move(config)](Store& s) {
                               return save_offsite_config(s, config);
                             }));
}

rt::awaitable<StoreJobResult<proto::OffsiteStatus>> load_offsite_status_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_offsite_status));
}

rt::awaitable<StoreJobResult<void>> save_offsite_status_job(StoreJobContext ctx,
                                                            proto::OffsiteStatus status) {
  return mail::run_store_job(std::move(ctx), store_body([status = std::move(status)](Store& s) {
                               return save_offsite_status(s, status);
                             }));
}

rt::awaitable<StoreJobResult<OffsiteCopies>> load_offsite_items_job(StoreJobContext ctx) {
  return mail::run_store_job(std::move(ctx), store_body(load_offsite_items));
}

rt::awaitable<StoreJobResult<void>> write_offsite_items_job(StoreJobContext ctx,
                                                            OffsiteCopies items) {
  return mail::run_store_job(std::move(ctx), store_body([items = std::move(items)](Store& s) {
                               return write_offsite_items(s, items);
                             }));
}

rt::awaitable<StoreJobResult<void>> delete_offsite_items_job(StoreJobContext ctx,
                                                             std::vector<proto::Id16> ids) {
  return mail::run_store_job(std::move(ctx), store_body([ids = std::move(ids)](Store& s) {
                               return delete_offsite_items(s, ids);
                             }));
}

}  // namespace vantrel::api::offsite
