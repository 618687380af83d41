/*
 * Answers a mail search by letting the index propose ids and the mailbox decide which of them
 * count. Planning parses the request and, where flags, labels or folders restrict it, collects the
 * ids that may match; drafts are matched by a scan instead of by the index. Index pages are then
 * checked against the mailbox one after another, and the ids seen narrow the next query until the
 * limit is met or the index has no more. Planning must come first, since the later steps use its
 * parsed query and filters; the drafts are merged last.
 */
#include "vantrel/search/index_search.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::search {

namespace {

bool any_flag(const QueryFlags& flags) noexcept {
  return flags.starred || flags.unread || flags.pinned || flags.scheduled || flags.snoozed;
}

}  // namespace

IndexSearch::IndexSearch(proto::SearchRequest request, std::size_t limit, PartyNames names)
    : request_(std::move(request)), limit_(limit) {
  asked_.names = std::move(names);
}

bool IndexSearch::passes(const MailSource& source, const proto::MailItem& item) const {
  return item_passes(source, item, query_, filters_, request_);
}

// Returns true when the index has to be asked, false when the kept hits are already final.
bool IndexSearch::plan(const MailSource& source) {
  const mail::Mailbox& mailbox = source.mailbox();
  query_ = parse_query(request_.query);
  filters_ = resolve_filters(query_, mail::meta_of(mailbox));
  // Replaces the whole query, so nothing of an earlier plan stays in it; only the names are moved
  // out of the old value and back in.
  asked_ = IndexQuery{
      request_.from,          request_.date_from, request_.date_to, request_.has_attachment, {}, {},
      std::move(asked_.names)};
  if (!any_flag(query_.flags) && filters_.label_groups.empty() && filters_.folder_groups.empty() &&
      !request_.folder && !request_.label)
    return true;
  std::vector<Id16> candidates;
  std::vector<const proto::MailItem*> drafts;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (!passes(source, item)) continue;
      if (item.origin == proto::MailOrigin::Draft) {
        drafts.push_back(&item);
      } else {
        candidates.push_back(id);
      }
    }
  }
  drafts_ = scan_matching(source, query_, request_, asked_.names, std::move(drafts), limit_);
  // With no candidates only drafts can match, so they are merged at once and the index is not
  // asked.
  if (candidates.empty()) {
    add_drafts(source);
    return false;
  }
  asked_.candidates = std::move(candidates);
  return true;
}

// Rebuilds the three parallel kept lists with the drafts in date order. With a limit of 3, three
// kept hits and two drafts are sorted as five and the newest three stay.
void IndexSearch::add_drafts(const MailSource& source) {
  if (drafts_.empty()) return;
  const mail::Mailbox& mailbox = source.mailbox();
  struct Hit {
    const proto::MailItem* item;
    std::optional<HitText> text;
  };
  std::vector<Hit> hits;
  hits.reserve(kept_.size() + drafts_.size());
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    // The last page's items were found in this read already.
    const proto::MailItem* item = i < kept_items_.size() ? kept_items_[i] : nullptr;
    // A null pointer marks a hit from an earlier page; it is looked up again, and dropped if the
    // mailbox no longer has it.
    if (item == nullptr) item = mail::mailbox_find(mailbox, kept_[i]);
    if (item != nullptr) hits.push_back({item, std::move(kept_texts_[i])});
  }
  for (const Id16& id : drafts_) {
    if (const proto::MailItem* item = mail::mailbox_find(mailbox, id)) hits.push_back({item, {}});
  }
  drafts_.clear();
  // Equal items keep their order, so an index hit stays ahead of a draft that ties with it.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return newer_first(*a.item, *b.item); });
  if (hits.size() > limit_) hits.resize(limit_);
  kept_.clear();
  kept_texts_.clear();
  kept_items_.clear();
  for (auto& hit : hits) {
    kept_.push_back(hit.item->id);
    kept_texts_.push_back(std::move(hit.text));
    kept_items_.push_back(hit.item);
  }
}

bool IndexSearch::take_page(const MailSource& source, IndexPage& page) {
  const bool done = take_index_page(source, page);
  // Drafts wait for the last page because kept hits count towards the limit: merged earlier, they
  // could end the paging before newer index hits arrived.
  if (done) add_drafts(source);
  return done;
}

// Returns true when no further page is needed. With a limit of 50, a page of 50 new ids of which 3
// fail leaves 47 kept, so another page is asked for.
bool IndexSearch::take_index_page(const MailSource& source, IndexPage& page) {
  // The items of earlier pages were found in other reads of the mailbox.
  std::fill(kept_items_.begin(), kept_items_.end(), nullptr);
  seen_.reserve(seen_.size() + page.ids.size());
  for (std::size_t i = 0; i < page.ids.size(); ++i) {
    const Id16& id = page.ids[i];
    // Ids that fail the checks below are recorded too, so the next query does not bring them back.
    if (!seen_.insert(id).second) continue;
    const proto::MailItem* item = mail::mailbox_find(source.mailbox(), id);
    if (item != nullptr && passes(source, *item)) {
      kept_.push_back(id);
      kept_items_.push_back(item);
      // A page may carry fewer texts than ids; an empty entry keeps the lists aligned.
      kept_texts_.push_back(i < page.texts.size() ? std::move(page.texts[i]) : std::nullopt);
    }
    if (kept_.size() >= limit_) return true;
  }
  // A short page is the index's last; a full one may hide more behind the dropped ids. The next
  // page leaves out what was seen: with candidates they are taken out of the list, else named to
  // the index as ids that never match. Since the index orders by date, newest first, what it
  // gives next is what followed the last page.
  if (page.ids.size() < std::max<std::size_t>(limit_, 1)) return true;
  if (asked_.candidates) {
    std::erase_if(*asked_.candidates, [&](const Id16& id) { return seen_.contains(id); });
    return asked_.candidates->empty();
  }
  asked_.excluded.assign(seen_.begin(), seen_.end());
  return false;
}

SearchResult<IndexPage> IndexSearchHandle::run(const IndexSearch& search) const {
  auto page = run_(search.text(), search.query(), search.limit());
  // Whatever error the index gave, the caller sees a storage failure.
  if (!page) return std::unexpected(proto::ErrorKind::StorageFailed);
  return std::move(*page);
}

SearchResult<std::vector<Id16>> IndexSearchHandle::search(const MailSource& source,
                                                          const proto::SearchRequest& request,
                                                          std::size_t limit,
                                                          const PartyNames& names) const {
  IndexSearch search(request, limit, names);
  if (!search.plan(source)) return search.kept();
  for (;;) {
    auto page = run(search);
    // A failure on a later page gives up the hits already kept.
    if (!page) return std::unexpected(page.error());
    if (search.take_page(source, *page)) return search.kept();
  }
}

std::shared_ptr<SearchHandle> indexed_search_handle(IndexQueryRun run) {
  return std::make_shared<IndexSearchHandle>(std::move(run));
}

}  // namespace vantrel::search
