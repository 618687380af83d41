#pragma once
// A second connection to an open store, for reads on another thread beside the store's owner.

#include "vantrel/store/store.hpp"

namespace vantrel::store {

// A `Store` on a connection of its own to an open store's database: it holds a copy of the
// store's item keys as they are now, no lock file, no group commit and no epoch or master key;
// it refuses every transaction (WrongMasterKey, as an erased store does) and SQLite refuses any
// other write on it. It sees what is committed; a row of an item created after it was opened
// does not open on it (UnknownItem). The owner must not change the store while this copies its
// keys; afterwards each side is used by its own thread.
StoreResult<Store> open_store_reader(const Store& store);

}  // namespace vantrel::store
