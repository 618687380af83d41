/*
 * Renders an item id as text inside its type name.
 */
#include "vantrel/store/item_id.hpp"

namespace vantrel::store {

std::string debug_string(const ItemId& id) { return "ItemId(" + to_string(id) + ")"; }

}  // namespace vantrel::store
