/*
 * Drops messages from the search index and then writes it once, and gives MessageIndex a default
 * update that handles removals alone.
 */
#include "vantrel/mail/store/search_index.hpp"

namespace vantrel::mail {

std::expected<void, std::string> remove_from_search_index(MessageIndex* index,
                                                          std::span<const proto::Id16> ids) {
  // An empty list succeeds even without an index.
  if (ids.empty()) return {};
  if (index == nullptr) return std::unexpected(std::string(kIndexWriterUnavailable));
  for (const auto& id : ids) {
    // A failed delete returns at once, so write_messages is not reached.
    if (auto removed = index->delete_message(id); !removed) return removed;
  }
  return index->write_messages();
}

bool MessageIndex::write_later(std::span<const proto::Id16>) { return false; }

std::expected<void, std::string> MessageIndex::update_messages(
    std::span<const proto::Id16>, std::span<const proto::Id16> removed) {
  return remove_from_search_index(this, removed);
}

}  // namespace vantrel::mail
