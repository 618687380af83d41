#pragma once
// The libraries core-store links, for the about panel, with the version SQLite reports at run time.

#include <vector>

#include "vantrel/proto/desktop/about_info.hpp"

namespace vantrel::store {

std::vector<config::Component> store_linked_components();

}  // namespace vantrel::store
