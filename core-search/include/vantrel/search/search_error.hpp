#pragma once
// The one error of the full-text index: its storage (the sealed index files and their records)
// and the engine behind it. `kind`'s numeric value is the variant's index; the payload fields are
// set only by the variants that carry them. Copies share the store and I/O payloads.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/store/store_error.hpp"

namespace vantrel::search {

// An operating-system I/O failure: its error code and what was being done ("open <path>").
struct IoFailure {
  std::error_code code;
  std::string what;
};

struct SearchError {
  enum class Kind : std::uint8_t {
    Store = 0,      // store: the store's error
    Crypto = 1,     // crypto: the random source or the cipher
    Io = 2,         // io: a file-system call
    Malformed = 3,  // text: what was malformed ("file record", "read range", ...)
    Tampered = 4,   // text: what did not authenticate ("index chunk")
    Index = 5,      // text: the engine's report
  };

  Kind kind = Kind::Index;
  std::shared_ptr<const store::StoreError> store;
  crypto::CryptoError crypto = crypto::CryptoError::Rng;
  std::shared_ptr<const IoFailure> io;
  std::string text;

  SearchError() = default;
  // A variant that carries only a text (Malformed, Tampered, Index).
  SearchError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  // A store call's failure (so a store transaction body may answer this error).
  explicit SearchError(store::StoreError e)
      : kind(Kind::Store), store(std::make_shared<const store::StoreError>(std::move(e))) {}

  // Equal kinds and payloads (the shared ones compared by value).
  friend bool operator==(const SearchError& a, const SearchError& b) noexcept {
    const bool same_store = a.store == b.store || (a.store && b.store && *a.store == *b.store);
    const bool same_io =
        a.io == b.io || (a.io && b.io && a.io->code == b.io->code && a.io->what == b.io->what);
    return a.kind == b.kind && a.crypto == b.crypto && a.text == b.text && same_store && same_io;
  }

  static SearchError crypto_error(crypto::CryptoError c) {
    SearchError e;
    e.kind = Kind::Crypto;
    e.crypto = c;
    return e;
  }
  static SearchError io_error(std::error_code code, std::string what) {
    SearchError e;
    e.kind = Kind::Io;
    e.io = std::make_shared<const IoFailure>(IoFailure{code, std::move(what)});
    return e;
  }
  // From errno, right after the failed call.
  static SearchError last_io_error(std::string what);
  static SearchError malformed(std::string_view what) {
    return {Kind::Malformed, std::string(what)};
  }
  static SearchError tampered(std::string_view what) { return {Kind::Tampered, std::string(what)}; }
  static SearchError index(std::string_view what) { return {Kind::Index, std::string(what)}; }
};

// "store: ...", "crypto: ...", "io: ...", "malformed file record", "index chunk does not
// authenticate", "index: ...".
std::string search_error_message(const SearchError& e);
// The variant's name ("Malformed").
std::string_view search_error_name(SearchError::Kind k) noexcept;

template <class T>
using IndexResult = std::expected<T, SearchError>;

}  // namespace vantrel::search
