#include "vantrel/store/item_id.hpp"

namespace vantrel::store {

std::string to_hex(const proto::Id16& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0x0F];
  }
  return out;
}

std::string debug_string(const ItemId& id) { return "ItemId(" + to_string(id) + ")"; }

}  // namespace vantrel::store
