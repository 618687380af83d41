#pragma once
// The mail search over a source of mail items: the request's query parsed, its label and folder
// names resolved against the mailbox's trees, the item filter of the request and the flags, and
// the scanning form of the search, which walks every item and matches the query's words as
// substrings of each message's lower-cased text. A `SearchHandle` is the one search interface
// the session hands out; without a search index every handle is of the scanning form.
//
// Everything runs on the calling thread, which holds the mail state for the whole search (a
// store job of the engine); nothing here locks or keeps state between searches.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/search/query.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::search {

using proto::Id16;

template <class T>
using SearchResult = std::expected<T, proto::ErrorKind>;

// Where a search finds mail: the mailbox (items, labels, folders), each message's content and the
// drafts scheduled to be sent.
class MailSource {
 public:
  virtual ~MailSource() = default;
  virtual const mail::Mailbox& mailbox() const = 0;
  // The message of the item, or null when it cannot be loaded.
  virtual std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const = 0;
  // Whether the item of that id is among the drafts scheduled to be sent.
  virtual bool scheduled(const Id16& id) const = 0;
};

// The source of a mailbox whose contents lie in `store` (null: no message loads), with the ids
// of the scheduled drafts. Borrows all three; they must outlive it.
class MailboxSource final : public MailSource {
 public:
  MailboxSource(const mail::Mailbox& mailbox, store::Store* store,
                const std::set<Id16>* scheduled = nullptr) noexcept
      : mailbox_(mailbox), store_(store), scheduled_(scheduled) {}
  const mail::Mailbox& mailbox() const override { return mailbox_; }
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override;
  bool scheduled(const Id16& id) const override {
    return scheduled_ != nullptr && scheduled_->contains(id);
  }

 private:
  const mail::Mailbox& mailbox_;
  store::Store* store_;
  const std::set<Id16>* scheduled_;
};

// The query's label and folder names against the mailbox: one group per name, in query order.
// A label group holds every label whose name or "/"-joined path equals the name (both sides
// lower-cased in full); a folder group the one standard view the lower-cased name names, else
// every user folder matched as labels are. A name that matches nothing gives an empty group.
struct ResolvedFilters {
  std::vector<std::vector<std::uint32_t>> label_groups;
  std::vector<std::vector<proto::FolderRef>> folder_groups;
};
ResolvedFilters resolve_filters(const ParsedQuery& query, const proto::MailboxMeta& meta);

// The query and the request against one item (`scheduled`: whether it is a draft scheduled to be
// sent): every label and folder group, the set flags (a snoozed item only for a query with
// "is:snoozed"), the sender address (ASCII case ignored; an imported item, which has none, is left
// to its message's From), the dates (from inclusive, to exclusive), the attachment mark, the label
// and the folder.
bool item_passes(const proto::MailItem& item, bool scheduled, const ParsedQuery& query,
                 const ResolvedFilters& filters, const proto::SearchRequest& request);
// The same for an item of `source`, which is asked whether a draft is scheduled only when the
// query has the flag.
bool item_passes(const MailSource& source, const proto::MailItem& item, const ParsedQuery& query,
                 const ResolvedFilters& filters, const proto::SearchRequest& request);

// The text the query's words are looked for in, lower-cased in full, each part followed by a line
// feed: the subject, the body text (malformed UTF-8 as U+FFFD), the sender's name and address,
// each recipient's name and address, each attachment's file name.
std::string message_search_text(const proto::MessageContent& content);

// Newest first; equal dates by the larger id (bytes compared from the first).
bool newer_first(const proto::MailItem& a, const proto::MailItem& b) noexcept;

// Of the items `passed` (each of `source`, each passing the filter), the ids of those that hold
// the query's words as the scan matches them (a "from:" or "to:" word also by the addresses
// `names` gives it): every item when the query has no words, else those whose message loads and
// holds every word (lower-cased in full) as a substring; an imported item under a "from" only
// when its message loads and its From address is that one. The newest first, at most `limit`.
std::vector<Id16> scan_matching(const MailSource& source, const ParsedQuery& query,
                                const proto::SearchRequest& request, const PartyNames& names,
                                std::vector<const proto::MailItem*> passed, std::size_t limit);

// The scanning form: the ids of the items of `source` that pass the filter and, when the query
// has words, whose message loads and holds every word (lower-cased in full) as a substring (a
// party word in its parties' names and addresses, or one of them has an address `names` gives
// for it; an imported item under a "from" only when its message loads and its From address is
// that one); the newest first (equal dates: the larger id first), at most `limit`. Contents are
// loaded only for items that passed the filter, and only when there are words.
std::vector<Id16> scan_search(const MailSource& source, const proto::SearchRequest& request,
                              std::size_t limit, const PartyNames& names = {});

// The one search interface: the ids of the messages of `source` that match `request` (its party
// words also by the people `names` gives for them), in the order the hits are shown, at most
// `limit`; or an error kind.
class SearchHandle {
 public:
  virtual ~SearchHandle() = default;
  virtual SearchResult<std::vector<Id16>> search(const MailSource& source,
                                                 const proto::SearchRequest& request,
                                                 std::size_t limit,
                                                 const PartyNames& names = {}) const = 0;
  // Whether the handle searches an index (false: it scans the source).
  virtual bool indexed() const noexcept = 0;
};

// A new handle of the scanning form (it keeps no state).
std::shared_ptr<SearchHandle> scanning_search_handle();

}  // namespace vantrel::search
