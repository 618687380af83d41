#pragma once
// Reading and writing the versioned records of the mail tables with their words: a record that
// does not encode or decode is Store(Malformed(word)); store failures pass unchanged. Every
// encoding lands in a wiping buffer sized beforehand, so no plaintext copy is left behind.

#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail::detail {

template <class T>
MailResult<T> lift(store::StoreResult<T> r) {
  if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A job's failure: variant 11 carrying a store error, else 10 carrying the mail-store error.
inline DeliveryError job_error(MailStoreError e) {
  if (e.kind == MailStoreError::Kind::Store) return DeliveryError::storage(std::move(e.store));
  return DeliveryError::mail(std::move(e));
}

// The version 0 and the record, in a buffer that wipes itself.
template <class T>
MailResult<proto::WipedBytes> encode_stored(const T& record, std::string_view word) {
  proto::SizeSink size;
  if (!proto::encode_value(size, record)) return std::unexpected(MailStoreError::malformed(word));
  proto::WipedBytes out;
  out.reserve(size.size() + 1);
  out.push_back(0x00);
  proto::BasicBufferSink<proto::WipedBytes> sink(out);
  if (!proto::encode_value(sink, record)) return std::unexpected(MailStoreError::malformed(word));
  return out;
}

template <class T>
MailResult<T> decode_stored(proto::ByteView payload, std::string_view word) {
  auto r = proto::decode_versioned<T>(payload);
  if (!r) return std::unexpected(MailStoreError::malformed(word));
  return std::move(*r);
}

// Every row of a table in row-id order, decoded; the first row that does not decode ends the
// listing. The opened payloads are wiped by the scan.
template <class T>
MailResult<std::vector<std::pair<store::RowId, T>>> list_stored(store::Store& store,
                                                                std::string_view table,
                                                                std::string_view word) {
  std::vector<std::pair<store::RowId, T>> out;
  auto r = store::store_list_rows(store, table,
                                  [&](const store::RowId& id, const store::ItemId&,
                                      proto::ByteView payload) -> store::StoreResult<void> {
                                    auto rec = proto::decode_versioned<T>(payload);
                                    if (!rec) {
                                      return std::unexpected(store::StoreError::malformed(word));
                                    }
                                    out.emplace_back(id, std::move(*rec));
                                    return {};
                                  });
  if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
  return out;
}

// The same for a table of frames owed to peers: a row that does not decode is left out (and left
// in the store) with one warning "pending_row_unreadable" naming the table, so one damaged row
// does not hold back every peer's work; a store failure still fails the listing.
template <class T>
MailResult<std::vector<std::pair<store::RowId, T>>> list_stored_readable(store::Store& store,
                                                                         std::string_view table) {
  std::vector<std::pair<store::RowId, T>> out;
  auto r = store::store_list_rows(store, table,
                                  [&](const store::RowId& id, const store::ItemId&,
                                      proto::ByteView payload) -> store::StoreResult<void> {
                                    auto rec = proto::decode_versioned<T>(payload);
                                    if (!rec) {
                                      VANTREL_EVENT(rt::log::Level::Warn, "vantrel::mail::store",
                                                    "pending_row_unreadable", {"table", table});
                                      return {};
                                    }
                                    out.emplace_back(id, std::move(*rec));
                                    return {};
                                  });
  if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
  return out;
}

// One row read outside a transaction and decoded; none when absent.
template <class T>
MailResult<std::optional<T>> get_stored(store::Store& store, std::string_view table,
                                        const store::RowId& row_id, std::string_view word) {
  auto row = store::store_get_row(store, table, row_id);
  if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
  if (!row->has_value()) return std::optional<T>{};
  auto rec = decode_stored<T>((*row)->payload, word);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<T>(std::move(*rec));
}

}  // namespace vantrel::mail::detail
