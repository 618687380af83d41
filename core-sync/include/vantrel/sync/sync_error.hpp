#pragma once
// The one error of the sync log. `Store` carries the store's error untouched; the others carry
// nothing. `NotLoaded` is never raised here: it is for callers that hold no loaded state yet.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/store/store_error.hpp"

namespace vantrel::sync {

struct SyncError {
  enum class Kind : std::uint8_t {
    Store = 0,    // a store read or write failed
    Corrupt = 1,  // undecodable data, an op id that does not match its stamp, a bad signer result
    DeviceMismatch = 2,  // no key for the op's device, or a key of another device
    BadSignature = 3,    // the signature is malformed or does not verify
    FromFuture = 4,      // a received op over an hour ahead of now
    Oversize = 5,        // a value, key text, op or message over its bound
    SigningFailed = 6,   // the device key failed to sign
    NotLoaded = 7,       // the caller holds no loaded sync state
  };
  Kind kind = Kind::Corrupt;
  store::StoreError store;  // Store only

  static SyncError of(Kind k) {
    SyncError e;
    e.kind = k;
    return e;
  }
  static SyncError from_store(store::StoreError s) {
    SyncError e;
    e.kind = Kind::Store;
    e.store = std::move(s);
    return e;
  }
  static SyncError corrupt() { return of(Kind::Corrupt); }
  static SyncError device_mismatch() { return of(Kind::DeviceMismatch); }
  static SyncError bad_signature() { return of(Kind::BadSignature); }
  static SyncError from_future() { return of(Kind::FromFuture); }
  static SyncError oversize() { return of(Kind::Oversize); }
  static SyncError signing_failed() { return of(Kind::SigningFailed); }
  static SyncError not_loaded() { return of(Kind::NotLoaded); }

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// "Store", "Corrupt", ...
std::string_view sync_error_name(SyncError::Kind k) noexcept;
// A readable description for logs; a store failure adds the store's own text.
std::string describe(const SyncError& e);

}  // namespace vantrel::sync
