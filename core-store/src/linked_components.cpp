/*
 * Lists SQLite as the sole component, its version read from the library itself.
 */
#include "vantrel/store/linked_components.hpp"

#include <sqlite3.h>

namespace vantrel::store {

std::vector<config::Component> store_linked_components() {
  return {{"SQLite", sqlite3_libversion(), "Local database", "blessing"}};
}

}  // namespace vantrel::store
