/*
 * Builds an I/O error from errno and turns search errors into a readable message or a fixed name
 * for their kind. The message uses whichever payload belongs to the kind, so a new kind needs a
 * case in both switches.
 */
#include "vantrel/search/search_error.hpp"

#include <cerrno>

namespace vantrel::search {

// errno is read here, so call this before anything else that could overwrite it.
SearchError SearchError::last_io_error(std::string what) {
  return io_error(std::error_code(errno, std::generic_category()), std::move(what));
}

std::string search_error_message(const SearchError& e) {
  switch (e.kind) {
    case SearchError::Kind::Store:
      return "store: " + (e.store ? store::store_error_message(*e.store) : std::string());
    case SearchError::Kind::Crypto:
      return "crypto: " + std::string(crypto::crypto_error_message(e.crypto));
    case SearchError::Kind::Io:
      // The payload is optional and may not be dereferenced when absent.
      if (!e.io) return "io: ";
      return "io: " + e.io->what + ": " + e.io->code.message();
    case SearchError::Kind::Malformed:
      return "malformed " + e.text;
    case SearchError::Kind::Tampered:
      return e.text + " does not authenticate";
    case SearchError::Kind::Index:
      return "index: " + e.text;
  }
  return {};
}

std::string_view search_error_name(SearchError::Kind k) noexcept {
  switch (k) {
    case SearchError::Kind::Store:
      return "Store";
    case SearchError::Kind::Crypto:
      return "Crypto";
    case SearchError::Kind::Io:
      return "Io";
    case SearchError::Kind::Malformed:
      return "Malformed";
    case SearchError::Kind::Tampered:
      return "Tampered";
    case SearchError::Kind::Index:
      return "Index";
  }
  // Reached only by a value outside the listed kinds.
  return "Index";
}

}  // namespace vantrel::search
