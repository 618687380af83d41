#include "vantrel/api/mail/mail_search.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/mail/imported_content.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/search/index_search.hpp"
#include "vantrel/search/query.hpp"
#include "vantrel/search/search_index.hpp"

namespace vantrel::api {

namespace {

// The hit of `id`, whose item is `item` (null when the mailbox lacks it): where it lies and its
// flags from the mailbox; what it shows from `text` (what the index keeps of it) when given, else
// from its message, loaded. A draft is always loaded: its text changes where a received or
// imported message's does not.
ipc::SearchHitView hit_of(const mail::ThreadIndex& threads, const search::MailSource& source,
                          const proto::Id16& id, const proto::MailItem* item,
                          std::optional<search::HitText>&& text) {
  ipc::SearchHitView hit;
  hit.message_id = proto::id16_to_hex(id);
  const auto thread = threads.item_thread.find(id);
  hit.conversation_id =
      thread != threads.item_thread.end() ? proto::id16_to_hex(thread->second) : hit.message_id;
  if (item == nullptr) return hit;
  hit.folder = search::view_name(item->folder);
  hit.date = item->date;
  hit.unread = !item->read;
  hit.has_attachments = item->has_attachments;
  if (text && item->origin != proto::MailOrigin::Draft) {
    hit.subject = std::move(text->subject);
    hit.from = std::move(text->from);
    hit.preview = std::move(text->preview);
  } else if (const auto content = source.load(*item)) {
    auto shown = search::hit_text(content->subject.view(), content->from.display_name.view(),
                                  content->from.user_id.view(), content->text_body.view());
    hit.subject = std::move(shown.subject);
    hit.from = std::move(shown.from);
    hit.preview = std::move(shown.preview);
  }
  return hit;
}

// The first 200 ids' hits, "truncated" when there were more; `texts`, when given, holds beside
// each id what the index keeps of its message (moved into the hits), and `items` its item when
// already found in this read of the mailbox (else null).
ipc::SearchResults results_of(const search::MailSource& source, std::vector<proto::Id16> ids,
                              std::vector<std::optional<search::HitText>>* texts = nullptr,
                              const std::vector<const proto::MailItem*>* items = nullptr) {
  ipc::SearchResults results;
  results.truncated = ids.size() > ipc::kSearchHitsMax;
  if (results.truncated) ids.resize(ipc::kSearchHitsMax);
  if (ids.empty()) return results;
  // The mailbox's own thread index when it is built, else one made for this search.
  const mail::Mailbox& mailbox = source.mailbox();
  std::shared_ptr<const mail::ThreadIndex> threads = mailbox.threads;
  if (threads == nullptr)
    threads = std::make_shared<const mail::ThreadIndex>(mail::build_thread_index(mailbox));
  results.hits.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const proto::MailItem* item = items != nullptr && i < items->size() ? (*items)[i] : nullptr;
    if (item == nullptr) item = mail::mailbox_find(mailbox, ids[i]);
    std::optional<search::HitText> text;
    if (texts != nullptr && i < texts->size()) text = std::move((*texts)[i]);
    results.hits.push_back(hit_of(*threads, source, ids[i], item, std::move(text)));
  }
  return results;
}

// Whether the words of `value` stand in `name`'s words as a run, in order; the last one only a
// beginning when `beginning`.
bool words_in(const std::vector<std::string>& name, const std::vector<std::string>& value,
              bool beginning) {
  if (value.empty() || value.size() > name.size()) return false;
  for (std::size_t at = 0; at + value.size() <= name.size(); ++at) {
    bool all = true;
    for (std::size_t i = 0; all && i < value.size(); ++i) {
      const bool last = i + 1 == value.size();
      all = beginning && last ? name[at + i].starts_with(value[i]) : name[at + i] == value[i];
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

std::vector<ContactName> contact_names(std::span<const ContactSnapshotEntry> contacts,
                                       const proto::ContactNotes& notes) {
  std::vector<ContactName> out;
  out.reserve(contacts.size());
  for (const auto& c : contacts) {
    const auto entry = notes.entries.find(c.user_id);
    const bool nicknamed = entry != notes.entries.end() && !entry->second.nickname.empty();
    out.push_back({c.user_id, nicknamed ? entry->second.nickname : c.display_name});
  }
  return out;
}

namespace {

// The party words of a query's text (its filters and flag words taken out).
std::vector<std::string_view> party_words_of(std::string_view text) {
  auto words = search::split_quoted_words(text);
  std::erase_if(words, [](std::string_view w) { return !search::party_word(w); });
  return words;
}

// `contact_party_names` over the party words of the query's text.
search::PartyNames party_names_of(const std::vector<std::string_view>& party_words,
                                  std::span<const ContactName> contacts) {
  search::PartyNames names;
  std::vector<std::vector<std::string>> contact_words;
  for (const auto word : party_words) {
    const auto party = search::party_word(word);
    if (!party || names.contains(word)) continue;
    const auto value = search::index_words(party->value);
    if (value.empty()) continue;
    // Each contact's name read into words once, at the first word that asks.
    if (contact_words.empty()) {
      contact_words.reserve(contacts.size());
      for (const auto& c : contacts) contact_words.push_back(search::index_words(c.name));
    }
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      if (words_in(contact_words[i], value, party->beginning))
        addresses.push_back(contacts[i].user_id);
    }
    if (!addresses.empty()) names.emplace(std::string(word), std::move(addresses));
  }
  return names;
}

}  // namespace

search::PartyNames contact_party_names(std::string_view query,
                                       std::span<const ContactName> contacts) {
  const std::string text = search::parse_query(query).text;
  return party_names_of(party_words_of(text), contacts);
}

rt::awaitable<search::PartyNames> session_party_names(std::shared_ptr<Session> session,
                                                      std::string query) {
  const std::string text = search::parse_query(query).text;
  const auto party_words = party_words_of(text);
  if (party_words.empty()) co_return search::PartyNames{};
  auto service = session_contacts_service(session);
  if (service == nullptr) co_return search::PartyNames{};
  const auto contacts = co_await contacts_snapshot(*service, false);
  auto notes = co_await load_contact_notes(*session);
  const auto named = contact_names(contacts, notes ? *notes : proto::ContactNotes{});
  co_return party_names_of(party_words, named);
}

std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(const search::MailSource& source,
                                                                const search::SearchHandle& handle,
                                                                const proto::SearchRequest& request,
                                                                const search::PartyNames& names) {
  if (auto checked = ipc::check_search_request(request); !checked)
    return std::unexpected(checked.error());
  auto ids = handle.search(source, request, ipc::kSearchAskMax, names);
  if (!ids) return std::unexpected(ids.error());
  return results_of(source, std::move(*ids));
}

std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(MailRead& read,
                                                                const search::SearchHandle& handle,
                                                                const proto::SearchRequest& request,
                                                                const search::PartyNames& names) {
  // The thread index is built into the mailbox's cell, for this search and the next.
  mail::thread_index(read.state.mailbox);
  const StoredMailSource source(read.state.mailbox, read.store);
  return search_mail(source, handle, request, names);
}

std::expected<ipc::SearchResults, proto::ErrorKind> search_mail(MailSource& mail,
                                                                const search::SearchHandle& handle,
                                                                const proto::SearchRequest& request,
                                                                const search::PartyNames& names) {
  using Answer = std::expected<ipc::SearchResults, proto::ErrorKind>;
  const auto* index = dynamic_cast<const search::IndexSearchHandle*>(&handle);
  std::optional<Answer> answer;
  const auto read = [&mail, &answer](const std::function<void(MailRead&)>& step) -> bool {
    auto r = mail.read(step);
    if (!r) answer.emplace(std::unexpected(session_error_kind(r.error())));
    return r.has_value() && !answer;
  };
  if (index == nullptr) {
    if (read([&](MailRead& r) { answer.emplace(search_mail(r, handle, request, names)); })) {
      return Answer(std::unexpected(proto::ErrorKind::Internal));
    }
    return std::move(*answer);
  }
  if (auto checked = ipc::check_search_request(request); !checked)
    return std::unexpected(checked.error());
  // Each step with the mailbox in its own read; each query between two reads.
  search::IndexSearch search(request, ipc::kSearchAskMax, names);
  // The search's hits once it is done, built in the read that ended it.
  const auto answer_kept = [&](MailRead& r, const StoredMailSource& source) {
    mail::thread_index(r.state.mailbox);
    answer.emplace(results_of(source, search.kept(), &search.kept_texts(), &search.kept_items()));
  };
  if (!read([&](MailRead& r) {
        const StoredMailSource source(r.state.mailbox, r.store);
        if (!search.plan(source)) answer_kept(r, source);
      }))
    return std::move(*answer);
  for (;;) {
    auto page = index->run(search);
    if (!page) return std::unexpected(page.error());
    if (!read([&](MailRead& r) {
          const StoredMailSource source(r.state.mailbox, r.store);
          if (search.take_page(source, *page)) answer_kept(r, source);
        }))
      return std::move(*answer);
  }
}

}  // namespace vantrel::api
