#pragma once
// The one error of the encrypted local store. `kind`'s numeric value is the variant's index; the
// other fields are set only by the variants that carry them.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/crypto_error.hpp"

namespace vantrel::store {

struct StoreError {
  enum class Kind : std::uint8_t {
    WrongMasterKey = 0,
    Tampered = 1,      // text: what failed to open ("row", "blob", "key bucket", ...)
    Malformed = 2,     // text: the record's label
    SchemaTooNew = 3,  // found, supported
    InvalidTableName = 4,
    UnknownItem = 5,
    NotFound = 6,
    AlreadyExists = 7,
    TooLarge = 8,  // text: what is too large ("payload", "blob", "key store", ...)
    Held = 9,
    Setting = 10,   // text: the setting
    Crypto = 11,    // crypto
    Database = 12,  // code: the SQLite extended result code; text: its message
    InUse = 13,
    Io = 14,  // code: errno; text: the operation and path
  };

  Kind kind = Kind::Database;
  std::string text;
  std::int32_t code = 0;
  std::uint32_t found = 0;
  std::uint32_t supported = 0;
  crypto::CryptoError crypto = crypto::CryptoError::Rng;

  static StoreError wrong_master_key() { return of(Kind::WrongMasterKey); }
  static StoreError tampered(std::string_view what) { return with_text(Kind::Tampered, what); }
  static StoreError malformed(std::string_view label) { return with_text(Kind::Malformed, label); }
  static StoreError schema_too_new(std::uint32_t found, std::uint32_t supported) {
    StoreError e = of(Kind::SchemaTooNew);
    e.found = found;
    e.supported = supported;
    return e;
  }
  static StoreError invalid_table_name() { return of(Kind::InvalidTableName); }
  static StoreError unknown_item() { return of(Kind::UnknownItem); }
  static StoreError not_found() { return of(Kind::NotFound); }
  static StoreError already_exists() { return of(Kind::AlreadyExists); }
  static StoreError too_large(std::string_view what) { return with_text(Kind::TooLarge, what); }
  static StoreError held() { return of(Kind::Held); }
  static StoreError setting(std::string_view what) { return with_text(Kind::Setting, what); }
  static StoreError crypto_error(crypto::CryptoError c) {
    StoreError e = of(Kind::Crypto);
    e.crypto = c;
    return e;
  }
  static StoreError database(std::int32_t code, std::string_view message) {
    StoreError e = with_text(Kind::Database, message);
    e.code = code;
    return e;
  }
  static StoreError in_use() { return of(Kind::InUse); }
  static StoreError io(std::int32_t err, std::string_view what) {
    StoreError e = with_text(Kind::Io, what);
    e.code = err;
    return e;
  }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  static StoreError of(Kind k) {
    StoreError e;
    e.kind = k;
    return e;
  }
  static StoreError with_text(Kind k, std::string_view t) {
    StoreError e = of(k);
    e.text.assign(t);
    return e;
  }
};

// The display text: "malformed inbox record", "too large: payload", "item is under hold", ...
std::string store_error_message(const StoreError& e);
// The debug form: the variant's name ("Malformed").
std::string_view store_error_name(StoreError::Kind k) noexcept;

inline constexpr std::uint8_t kStoreErrorCount = 15;

}  // namespace vantrel::store
