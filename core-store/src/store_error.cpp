/*
 * Turns store errors into text: a fixed name for each kind, and a message that adds the error's
 * own details where the kind carries any.
 */
#include "vantrel/store/store_error.hpp"

#include <array>
#include <cstring>

namespace vantrel::store {

namespace {
// strerrordesc_np gives null for a number it does not know, so 99999 becomes "error 99999".
std::string describe_errno(int err) {
  const char* d = strerrordesc_np(err);
  return d != nullptr ? std::string(d) : "error " + std::to_string(err);
}

// Indexed by the value of the Kind, so the order here must follow the enumeration; a kind inserted
// in the middle would shift the names after it.
constexpr std::array<std::string_view, kStoreErrorCount> kNames = {
    "WrongMasterKey", "Tampered", "Malformed",     "SchemaTooNew", "InvalidTableName",
    "UnknownItem",    "NotFound", "AlreadyExists", "TooLarge",     "Held",
    "Setting",        "Crypto",   "Database",      "InUse",        "Io",
};
}  // namespace

// A value past the table gives "Unknown" instead of reading beyond it.
std::string_view store_error_name(StoreError::Kind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string store_error_message(const StoreError& e) {
  using K = StoreError::Kind;
  switch (e.kind) {
    case K::WrongMasterKey:
      return "wrong master key";
    case K::Tampered:
      return "tampered " + e.text;
    case K::Malformed:
      return "malformed " + e.text;
    case K::SchemaTooNew:
      return "store schema too new: found " + std::to_string(e.found) + ", supported " +
             std::to_string(e.supported);
    case K::InvalidTableName:
      return "invalid table name";
    case K::UnknownItem:
      return "unknown item";
    case K::NotFound:
      return "not found";
    case K::AlreadyExists:
      return "row already exists";
    case K::TooLarge:
      return "too large: " + e.text;
    case K::Held:
      return "item is under hold";
    case K::Setting:
      return "invalid setting: " + e.text;
    case K::Crypto:
      return "crypto: " + std::string(crypto::crypto_error_message(e.crypto));
    case K::Database:
      return "database: " + e.text;
    case K::InUse:
      return "store is in use by another process";
    // Code 0 means there is no system error to describe. With EACCES the result is, for example,
    // "io: list /s/blobs: Permission denied".
    case K::Io: {
      std::string s = "io: " + e.text;
      if (e.code != 0) s += std::string(": ") + describe_errno(e.code);
      return s;
    }
  }
  // Reached only by a value that is none of the enumerators above.
  return "unknown store error";
}

}  // namespace vantrel::store
