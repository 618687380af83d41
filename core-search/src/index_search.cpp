#include "vantrel/search/index_search.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::search {

namespace {

bool any_flag(const QueryFlags& flags) noexcept {
  return flags.starred || flags.unread || flags.pinned || flags.scheduled || flags.snoozed;
}

class IndexedHandle final : public SearchHandle {
 public:
  explicit IndexedHandle(IndexQueryRun run) : run_(std::move(run)) {}

  SearchResult<std::vector<Id16>> search(const MailSource& source,
                                         const proto::SearchRequest& request,
                                         std::size_t limit) const override {
    const mail::Mailbox& mailbox = source.mailbox();
    const ParsedQuery query = parse_query(request.query);
    const ResolvedFilters filters = resolve_filters(query, mail::meta_of(mailbox));
    const auto passes = [&](const proto::MailItem& item) {
      const bool scheduled = query.flags.scheduled.has_value() &&
                             item.folder.number == proto::FolderRef::kDrafts &&
                             source.scheduled(item.id);
      return item_passes(item, scheduled, query, filters, request);
    };

    IndexQuery asked{request.from, request.date_from, request.date_to, request.has_attachment, {},
                     {}};
    if (any_flag(query.flags) || !filters.label_groups.empty() || !filters.folder_groups.empty() ||
        request.folder || request.label) {
      std::vector<Id16> candidates;
      for (const auto& shard : mailbox.shards) {
        if (!shard) continue;
        for (const auto& [id, item] : *shard) {
          if (passes(item)) candidates.push_back(id);
        }
      }
      if (candidates.empty()) return std::vector<Id16>{};
      asked.candidates = std::move(candidates);
    }

    const std::size_t page = std::max<std::size_t>(limit, 1);
    std::vector<Id16> kept;
    std::set<Id16, mail::Id16Less> seen;
    for (;;) {
      auto ids = run_(query.text, asked, limit);
      if (!ids) return std::unexpected(proto::ErrorKind::StorageFailed);
      for (const auto& id : *ids) {
        if (!seen.insert(id).second) continue;
        const proto::MailItem* item = mail::mailbox_find(mailbox, id);
        if (item != nullptr && passes(*item)) kept.push_back(id);
        if (kept.size() >= limit) return kept;
      }
      // A short page is the index's last; a full one may hide more behind the dropped ids. The
      // next page leaves out what was seen: with candidates they are taken out of the list, else
      // named to the index as ids that never match.
      if (ids->size() < page) return kept;
      if (asked.candidates) {
        std::erase_if(*asked.candidates, [&](const Id16& id) { return seen.contains(id); });
        if (asked.candidates->empty()) return kept;
      } else {
        asked.excluded.assign(seen.begin(), seen.end());
      }
    }
  }

  bool indexed() const noexcept override { return true; }

 private:
  IndexQueryRun run_;
};

}  // namespace

std::shared_ptr<SearchHandle> indexed_search_handle(IndexQueryRun run) {
  return std::make_shared<IndexedHandle>(std::move(run));
}

}  // namespace vantrel::search
