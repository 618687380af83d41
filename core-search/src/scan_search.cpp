#include "vantrel/search/scan_search.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/scan/links/confusables.hpp"

namespace vantrel::search {

namespace {

using proto::FolderRef;
using scan::links::unicode_lower;

// A tree node's name and "/"-joined path, both lower-cased in full.
struct NodeKeys {
  std::uint32_t id = 0;
  std::string name;
  std::string path;
};

std::string joined_path(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back('/');
    out += n;
  }
  return out;
}

template <class Entries, class PathOf>
std::vector<NodeKeys> node_keys(const Entries& entries, PathOf path_of) {
  std::vector<NodeKeys> keys;
  keys.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    keys.push_back({id, unicode_lower(entry.name), unicode_lower(joined_path(path_of(id)))});
  }
  return keys;
}

std::vector<std::uint32_t> matching_nodes(const std::vector<NodeKeys>& keys,
                                          std::string_view lower) {
  std::vector<std::uint32_t> ids;
  for (const auto& k : keys) {
    if (k.name == lower || k.path == lower) ids.push_back(k.id);
  }
  return ids;
}

// Same kind, and for user folders the same number.
bool same_view(const FolderRef& a, const FolderRef& b) noexcept {
  return a.number == b.number && (a.number != FolderRef::kUser || a.node == b.node);
}

bool flag_holds(const FlagFilter& filter, bool value) noexcept {
  return !filter || *filter == value;
}

class ScanningHandle final : public SearchHandle {
 public:
  SearchResult<std::vector<Id16>> search(const MailSource& source,
                                         const proto::SearchRequest& request, std::size_t limit,
                                         const PartyNames& names = {}) const override {
    return scan_search(source, request, limit, names);
  }
  bool indexed() const noexcept override { return false; }
};

// An imported message's sender as a "from" filter compares it: its mail address whole, which the
// user id holds only cut to its bound.
std::string_view imported_sender(const proto::MessageContent& content) {
  return content.from.org_address ? content.from.org_address->view() : content.from.user_id.view();
}

}  // namespace

std::shared_ptr<const proto::MessageContent> MailboxSource::load(
    const proto::MailItem& item) const {
  if (store_ == nullptr) return nullptr;
  auto record = mail::load_message_record(mailbox_, *store_, item.id);
  if (!record || !*record) return nullptr;
  return std::make_shared<const proto::MessageContent>(std::move((*record)->content));
}

ResolvedFilters resolve_filters(const ParsedQuery& query, const proto::MailboxMeta& meta) {
  ResolvedFilters out;
  if (!query.labels.empty()) {
    const auto labels =
        node_keys(meta.labels, [&](std::uint32_t id) { return mail::label_path(meta, id); });
    for (const auto& name : query.labels) {
      out.label_groups.push_back(matching_nodes(labels, unicode_lower(name)));
    }
  }
  if (!query.folders.empty()) {
    const auto folders =
        node_keys(meta.folders, [&](std::uint32_t id) { return mail::folder_path(meta, id); });
    for (const auto& name : query.folders) {
      const std::string lower = unicode_lower(name);
      const auto view = parse_view_name(lower);
      if (view && view->number != FolderRef::kUser) {
        out.folder_groups.push_back({*view});
        continue;
      }
      std::vector<FolderRef> group;
      for (const auto id : matching_nodes(folders, lower)) group.push_back(FolderRef::user(id));
      out.folder_groups.push_back(std::move(group));
    }
  }
  return out;
}

bool item_passes(const proto::MailItem& item, bool scheduled, const ParsedQuery& query,
                 const ResolvedFilters& filters, const proto::SearchRequest& request) {
  for (const auto& group : filters.label_groups) {
    if (std::none_of(group.begin(), group.end(),
                     [&](std::uint32_t l) { return item.labels.contains(l); }))
      return false;
  }
  for (const auto& group : filters.folder_groups) {
    if (std::none_of(group.begin(), group.end(),
                     [&](const FolderRef& f) { return same_view(item.folder, f); }))
      return false;
  }
  const QueryFlags& flags = query.flags;
  if (!flag_holds(flags.starred, item.starred) || !flag_holds(flags.unread, !item.read) ||
      !flag_holds(flags.pinned, item.pinned))
    return false;
  if (!flag_holds(flags.scheduled, item.folder.number == FolderRef::kDrafts && scheduled))
    return false;
  // Snoozed mail hides from every search that does not ask for it.
  if (item.snoozed_until.has_value() != flags.snoozed.value_or(false)) return false;
  // Only received mail has a sender address of its own; an imported message's sender is the
  // From of the message itself, which each backend matches against the message (the scan on its
  // loaded content, the index on its document's sender address).
  if (request.from && item.origin != proto::MailOrigin::Imported &&
      (!item.sender || !proto::ascii_iequal(*item.sender, *request.from)))
    return false;
  if (request.date_from && item.date < *request.date_from) return false;
  if (request.date_to && item.date >= *request.date_to) return false;
  if (request.has_attachment && *request.has_attachment != item.has_attachments) return false;
  if (request.label && !item.labels.contains(*request.label)) return false;
  if (request.folder) {
    if (const auto view = parse_view_name(*request.folder); view && !same_view(item.folder, *view))
      return false;
  }
  return true;
}

bool item_passes(const MailSource& source, const proto::MailItem& item, const ParsedQuery& query,
                 const ResolvedFilters& filters, const proto::SearchRequest& request) {
  const bool scheduled = query.flags.scheduled.has_value() &&
                         item.folder.number == FolderRef::kDrafts && source.scheduled(item.id);
  return item_passes(item, scheduled, query, filters, request);
}

namespace {

// One word of the query as the scan looks for it: anywhere in the message's text, or only in its
// sender's or its recipients' names and addresses (a party word), where the people the contact
// book names by it (`named`, lower-case) are found by their address as well.
struct ScanWord {
  enum class Part : std::uint8_t { Anywhere, Sender, Recipients };
  std::string text;  // lower-case
  Part part = Part::Anywhere;
  std::vector<std::string> named;
};

// A word is found inside longer words anyway, so a word's beginning asked for with a trailing
// "*" is the word without it. A party word keeps to its parties. A word that leaves nothing asks
// nothing.
std::optional<ScanWord> scan_word(std::string_view typed) {
  ScanWord word;
  std::string_view value = typed;
  if (const auto party = party_word(typed)) {
    word.part = party->part == PartyWord::Part::Sender ? ScanWord::Part::Sender
                                                       : ScanWord::Part::Recipients;
    value = party->value;
  } else if (value.ends_with('*')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return std::nullopt;
  word.text = unicode_lower(value);
  return word;
}

// The query's words as the scan reads them: a party word whole, its value with the white space
// its quotes hold; every other word split at white space, quotes meaning nothing.
std::vector<ScanWord> scan_words(std::string_view text, const PartyNames& names) {
  std::vector<ScanWord> words;
  for (const auto quoted : split_quoted_words(text)) {
    if (party_word(quoted)) {
      if (auto word = scan_word(quoted)) {
        if (const auto it = names.find(quoted); it != names.end()) {
          for (const auto& address : it->second) word->named.push_back(unicode_lower(address));
          std::sort(word->named.begin(), word->named.end());
        }
        words.push_back(std::move(*word));
      }
      continue;
    }
    for (const auto w : split_query_words(quoted)) {
      if (auto word = scan_word(w)) words.push_back(std::move(*word));
    }
  }
  return words;
}

// The sender, or every recipient.
template <class Visit>
void for_each_party(const proto::MessageContent& content, ScanWord::Part part, Visit visit) {
  if (part == ScanWord::Part::Sender) {
    visit(content.from);
    return;
  }
  for (const auto* list : {&content.to, &content.cc}) {
    for (const auto& p : *list) visit(p);
  }
}

// The names and addresses of the sender, or of every recipient, lower-case, a line feed after
// each, so that no word matches across two of them.
std::string parties_text(const proto::MessageContent& content, ScanWord::Part part) {
  std::string text;
  for_each_party(content, part, [&text](const proto::MailParty& p) {
    text.append(p.display_name.view());
    text.push_back('\n');
    text.append(p.user_id.view());
    text.push_back('\n');
  });
  return unicode_lower(text);
}

// Whether one of the word's parties has an address of someone the word names.
bool named_party(const ScanWord& word, const proto::MessageContent& content) {
  if (word.named.empty()) return false;
  bool found = false;
  for_each_party(content, word.part, [&](const proto::MailParty& p) {
    if (!found)
      found =
          std::binary_search(word.named.begin(), word.named.end(), unicode_lower(p.user_id.view()));
  });
  return found;
}

bool words_match(const std::vector<ScanWord>& words, const proto::MessageContent& content) {
  std::optional<std::string> texts[3];
  return std::all_of(words.begin(), words.end(), [&](const ScanWord& w) {
    auto& text = texts[static_cast<std::size_t>(w.part)];
    if (!text) {
      text = w.part == ScanWord::Part::Anywhere ? message_search_text(content)
                                                : parties_text(content, w.part);
    }
    return text->find(w.text) != std::string::npos || named_party(w, content);
  });
}

}  // namespace

std::string message_search_text(const proto::MessageContent& content) {
  std::string text;
  const auto part = [&text](std::string_view s) {
    text.append(s);
    text.push_back('\n');
  };
  part(content.subject.view());
  part(content.text_body.view());
  part(content.from.display_name.view());
  part(content.from.user_id.view());
  for (const auto* list : {&content.to, &content.cc}) {
    for (const auto& p : *list) {
      part(p.display_name.view());
      part(p.user_id.view());
    }
  }
  for (const auto& a : content.attachments) part(a.name.view());
  // One pass over the whole text: the line feeds between the parts are not touched by it, and
  // malformed bytes come out as U+FFFD.
  return unicode_lower(text);
}

bool newer_first(const proto::MailItem& a, const proto::MailItem& b) noexcept {
  if (a.date != b.date) return a.date > b.date;
  return mail::Id16Less{}(b.id, a.id);
}

std::vector<Id16> scan_matching(const MailSource& source, const ParsedQuery& query,
                                const proto::SearchRequest& request, const PartyNames& names,
                                std::vector<const proto::MailItem*> passed, std::size_t limit) {
  const std::vector<ScanWord> words = scan_words(query.text, names);
  std::erase_if(passed, [&](const proto::MailItem* item) {
    const bool imported_from = request.from && item->origin == proto::MailOrigin::Imported;
    if (words.empty() && !imported_from) return false;
    const auto content = source.load(*item);
    if (content == nullptr) return true;
    if (imported_from && !proto::ascii_iequal(imported_sender(*content), *request.from))
      return true;
    return !words_match(words, *content);
  });
  const std::size_t keep = std::min(limit, passed.size());
  std::partial_sort(
      passed.begin(), passed.begin() + static_cast<std::ptrdiff_t>(keep), passed.end(),
      [](const proto::MailItem* a, const proto::MailItem* b) { return newer_first(*a, *b); });
  std::vector<Id16> ids;
  ids.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) ids.push_back(passed[i]->id);
  return ids;
}

std::vector<Id16> scan_search(const MailSource& source, const proto::SearchRequest& request,
                              std::size_t limit, const PartyNames& names) {
  const mail::Mailbox& mailbox = source.mailbox();
  const ParsedQuery query = parse_query(request.query);
  const ResolvedFilters filters = resolve_filters(query, meta_of(mailbox));
  std::vector<const proto::MailItem*> passed;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item_passes(source, item, query, filters, request)) passed.push_back(&item);
    }
  }
  return scan_matching(source, query, request, names, std::move(passed), limit);
}

std::shared_ptr<SearchHandle> scanning_search_handle() {
  return std::make_shared<ScanningHandle>();
}

}  // namespace vantrel::search
