/*
 * Turns the mailbox's index entries and stored records into what the interface shows: folders with
 * counts, pages of a listing, whole conversations and single link targets. Names and ids arriving
 * as text are resolved first, and what can't be resolved ends as NotFound. A listing is either
 * read as a ready page from the mailbox's list views or gathered as rows, sorted and cut; both
 * ways end in `summary_of`. A conversation goes member by member through `stored_message_record`
 * and `message_record_view`. The store may be null, in which case the index still supplies dates,
 * flags and senders while content is absent.
 */
#include "vantrel/api/mail/mail_views.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/imported_content.hpp"
#include "vantrel/api/mail/inline_images.hpp"
#include "vantrel/api/session/calendar.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/mail/place.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/scan/html/render.hpp"
#include "vantrel/scan/links/links.hpp"
#include "vantrel/search/query.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

namespace {

using proto::FolderRef;
using proto::Id16;
using proto::MailItem;

// Counts too large for the view stay at 4294967295 instead of wrapping; a plain cast would turn
// 4294967296 into 0.
std::uint32_t saturate32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// These names are the ids `folders_view` gives its views, so the two lists must change together.
std::optional<MailViewKind> view_of(std::string_view name) noexcept {
  if (name == "starred") return MailViewKind::Starred;
  if (name == "unread") return MailViewKind::Unread;
  if (name == "snoozed") return MailViewKind::Snoozed;
  if (name == "scheduled") return MailViewKind::Scheduled;
  return std::nullopt;
}

// The metadata may be null, which counts as having no user folders; `has_label` treats labels the
// same way.
bool has_user_folder(const mail::Mailbox& mailbox, std::uint32_t number) {
  return mailbox.meta != nullptr && mailbox.meta->folders.contains(number);
}
bool has_label(const mail::Mailbox& mailbox, std::uint32_t number) {
  return mailbox.meta != nullptr && mailbox.meta->labels.contains(number);
}

// Items come in shard order, not by date, so a caller that needs an order must sort. Null shards
// are skipped.
void each_item(const mail::Mailbox& mailbox, const std::function<void(const MailItem&)>& f) {
  for (const auto& shard : mailbox.shards) {
    if (shard == nullptr) continue;
    for (const auto& [id, item] : *shard) f(item);
  }
}

// One row of a listing before its summary is built.
struct Row {
  bool pinned = false;
  // The conversation's latest date, or the message's own date in a single-message row.
  std::uint64_t latest = 0;
  // The count of unread members in a threaded row, 0 or 1 in a single-message row.
  std::uint64_t unread = 0;
  Id16 id{};
  // A row sets either `entry` or `item`. Both point into the list views or the mailbox, which must
  // not change while rows are in use.
  const mail::ConversationEntry* entry = nullptr;  // threaded rows
  const MailItem* item = nullptr;                  // single-message rows
};

// Pinned rows lead under any sort. The id settles equal dates, so the order is fixed and the pages
// of an unchanged mailbox do not overlap.
bool row_before(const Row& a, const Row& b, ipc::ListSort sort) noexcept {
  if (a.pinned != b.pinned) return a.pinned;
  // Only having unread mail matters here, not how much: rows with 3 and 1 unread tie at this step
  // and go on to the date.
  if (sort == ipc::ListSort::UnreadFirst && (a.unread > 0) != (b.unread > 0)) return a.unread > 0;
  if (a.latest != b.latest) {
    return sort == ipc::ListSort::Oldest ? a.latest < b.latest : a.latest > b.latest;
  }
  return mail::Id16Less{}(a.id, b.id);
}

// The first 160 characters of a text, white space runs as one space, cut on a UTF-8 boundary.
std::string preview_of(std::string_view text) {
  std::string out;
  bool space = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 160;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A space is only noted here and written before the next character, so white space at either
      // end vanishes: "  a \n b " becomes "a b".
      space = !out.empty();
      ++i;
      continue;
    }
    // The lead byte gives the length of the character, so 0xE2 takes three bytes and a character
    // is appended whole.
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // A character whose bytes run past the end of the text is dropped rather than copied in part.
    if (i + len > text.size()) break;
    if (space) {
      out.push_back(' ');
      space = false;
    }
    out.append(text.substr(i, len));
    i += len;
    // Joining spaces are not counted: 160 single letters with spaces between them give a preview
    // of 319 characters.
    ++chars;
  }
  return out;
}

// Label 7 becomes "label:7", the key used alike for messages, summaries and the label list.
std::string label_key(std::uint32_t label) { return "label:" + std::to_string(label); }

// A person is listed once, by their user id where the party has one: the same person's messages
// may carry their name or not (mail from before their card named them).
void add_participant(ipc::ListingItemView& v, std::string shown, std::string user_id) {
  // A summary names at most ten participants; later ones are dropped.
  if (v.participants.size() >= 10) return;
  if (!user_id.empty()
          ? std::find(v.participant_ids.begin(), v.participant_ids.end(), user_id) !=
                v.participant_ids.end()
          : std::find(v.participants.begin(), v.participants.end(), shown) != v.participants.end())
    return;
  v.participants.push_back(std::move(shown));
  // Parties without a user id add no entry here, so the two lists may differ in length and must
  // not be paired by index.
  if (!user_id.empty()) v.participant_ids.push_back(std::move(user_id));
}

void add_party(ipc::ListingItemView& v, const proto::MailParty& p) {
  // A party without a display name is shown by its user id.
  add_participant(v, p.display_name.str().empty() ? p.user_id.str() : p.display_name.str(),
                  p.user_id.str());
}

// The summary of a conversation from its members, or of one message. `items` is room for the
// members found, kept by the caller across the rows of a page.
ipc::ListingItemView summary_of(const mail::Mailbox& mailbox, store::Store* store, const Row& row,
                                std::vector<const MailItem*>& items) {
  ipc::ListingItemView v;
  v.id = id_text(row.id);
  v.latest = row.latest;
  v.unread = saturate32(row.unread);
  v.pinned = row.pinned;
  // The vector is reused from row to row, so the last row's members must go first.
  items.clear();
  if (row.item != nullptr) {
    items.push_back(row.item);
  } else if (row.entry != nullptr) {
    for (const auto& m : row.entry->members) {
      // Members the mailbox no longer holds are passed over, so `message_count` counts those
      // found, not those the entry names.
      if (const auto* it = mail::mailbox_find(mailbox, m)) items.push_back(it);
    }
    v.starred = row.entry->starred;
  }
  v.message_count = saturate32(items.size());
  // Mail from files was never signed by its sender.
  v.verified = std::none_of(items.begin(), items.end(), [](const MailItem* it) {
    return it->origin == proto::MailOrigin::Imported;
  });
  // The set merges the members' labels, so one carried by several messages is listed once, in
  // ascending order.
  std::set<std::uint32_t> labels;  // allocates only for members that carry labels
  for (const auto* it : items) {
    v.has_attachments = v.has_attachments || it->has_attachments;
    v.starred = v.starred || it->starred;
    labels.insert(it->labels.begin(), it->labels.end());
  }
  v.labels.reserve(labels.size());
  for (auto l : labels) v.labels.push_back(label_key(l));
  // With no member found there is no message to take a subject, preview or participant from.
  if (items.empty()) return v;
  const MailItem* first = items.front();
  const MailItem* latest = items.front();
  // A draft being written names and previews the conversation only when it holds nothing else.
  const bool has_mail = std::any_of(items.begin(), items.end(), [](const MailItem* it) {
    return it->origin != proto::MailOrigin::Draft;
  });
  // True for a draft in a conversation that also holds other mail; such drafts are passed over
  // below.
  const auto passed = [has_mail](const MailItem* it) {
    return has_mail && it->origin == proto::MailOrigin::Draft;
  };
  // Finds the oldest and the newest message. The starting item may itself be a passed-over draft,
  // so the first other message replaces it whatever its date. With a draft at 10 and mail at 5 and
  // 8, `first` ends at 5 and `latest` at 8. Equal newest dates go to the higher id.
  for (const auto* it : items) {
    if (passed(it)) continue;
    if (passed(latest) || it->date > latest->date ||
        (it->date == latest->date && !mail::Id16Less{}(it->id, latest->id)))
      latest = it;
    if (passed(first) || it->date < first->date) first = it;
  }
  // At most two records are loaded for a row, however long the conversation is, and just one when
  // the oldest message is also the newest.
  auto first_record = stored_message_record(mailbox, store, first->id);
  auto latest_record =
      latest == first ? std::nullopt : stored_message_record(mailbox, store, latest->id);
  const auto* latest_content = latest == first
                                   ? (first_record ? &first_record->content : nullptr)
                                   : (latest_record ? &latest_record->content : nullptr);
  // The subject comes from the oldest message and the preview from the newest, so a reply changes
  // the preview but not the subject.
  if (first_record) v.subject = first_record->content.subject.str();
  if (latest_content != nullptr) v.preview = preview_of(latest_content->text_body.view());
  // Names are at hand only for the one or two loaded messages; the others give the sender id kept
  // in their index entry.
  for (const auto* it : items) {
    const proto::MessageContent* content = nullptr;
    if (it == first && first_record) content = &first_record->content;
    if (it == latest && latest_content != nullptr) content = latest_content;
    if (content != nullptr && it->origin == proto::MailOrigin::Sent) {
      // One's own message is about the people it went to, not its sender.
      for (const auto* list : {&content->to, &content->cc})
        for (const auto& to : list->items()) add_party(v, to);
    } else if (content != nullptr) {
      add_party(v, content->from);
    } else if (it->sender) {
      add_participant(v, *it->sender, *it->sender);
    }
  }
  return v;
}

std::string cursor_text(const ipc::ListingItemView& item) { return ipc::listing_cursor(item); }

ipc::RecipientView party_view(const proto::MailParty& p) {
  ipc::RecipientView r;
  r.user_id = p.user_id.str();
  r.display_name = p.display_name.str();
  if (p.org_address) r.org_address = p.org_address->str();
  return r;
}

ipc::MessageOrigin origin_of(proto::MailOrigin o) noexcept {
  switch (o) {
    case proto::MailOrigin::Received:
      return ipc::MessageOrigin::Received;
    case proto::MailOrigin::Sent:
      return ipc::MessageOrigin::Sent;
    case proto::MailOrigin::Draft:
      return ipc::MessageOrigin::Draft;
    case proto::MailOrigin::Imported:
      break;
  }
  // Imported is also the answer for a value outside the enumerators.
  return ipc::MessageOrigin::Imported;
}

// The scan record of one stored attachment: the kept verdict, else the scan of its content read
// back now; none while the content is not all in.
std::optional<ipc::ScanFacts> attachment_scan_of(store::Store& store, scan::rules::RuleState* rules,
                                                 const Id16& id, const proto::MessageRecord& record,
                                                 std::size_t index) {
  // The index must lie inside the record's attachments; it is not checked here.
  const auto& ref = record.content.attachments.items()[index];
  const std::string name = ref.name.str();
  // A kept verdict spares reading the attachment back and scanning it again.
  if (auto kept = stored_scan_facts(rules, id, index, name)) return kept;
  crypto::SecretBytes content;
  if (!read_record_attachment(store, id, record, static_cast<std::uint32_t>(index), content))
    return std::nullopt;
  return attachment_scan_word(rules, id, index, content, name);
}

// The target of a link as the interface may open it: written without white space, a control
// character or a quote (the parser would encode them), then serialised and checked as an http or
// https address with a host, or a mailto address.
std::optional<std::string> openable_target(std::string_view written) {
  if (std::any_of(written.begin(), written.end(), [](char c) {
        // Without the cast, a platform with signed `char` would see UTF-8 bytes as negative and
        // refuse them as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == '"' || c == '\'';
      }))
    return std::nullopt;
  auto href = scan::links::safe_link_url(written);
  // Both steps must pass: the address has to serialise, and its result, not the text as written,
  // has to be openable.
  if (!href || !ipc::link_openable(*href)) return std::nullopt;
  return href;
}

ipc::LinkWarning link_warning_view(const scan::links::LinkWarning& w) {
  namespace in = scan::links::warning;
  namespace out = ipc::link_warning;
  if (const auto* t = std::get_if<in::TextNamesOtherSite>(&w))
    return out::TextNamesOtherSite{t->shown};
  if (const auto* l = std::get_if<in::LookAlike>(&w)) return out::LookAlike{l->resembles};
  if (std::holds_alternative<in::UnusualScheme>(w)) return out::UnusualScheme{};
  // Whatever alternative is not matched above ends here, so a newly added kind of warning would be
  // shown as this one until it gets its own case.
  return out::Unparseable{};
}

// The links of a message body, numbered as `link_lookup` finds them; markup that cannot be
// read lists none.
std::vector<ipc::LinkView> link_views(std::string_view html) {
  std::vector<ipc::LinkView> out;
  auto links = scan::links::scan_message_links(html);
  if (!links) return out;
  out.reserve(links->size());
  std::uint32_t index = 0;
  for (auto& l : *links) {
    ipc::LinkView v;
    // A link that can't be opened takes a number too; leaving it out would shift the later links
    // away from what `link_lookup` counts.
    v.index = index++;
    // This reads `l.href`, so it has to come before the move below empties it.
    v.openable = openable_target(l.href).has_value();
    v.text = std::move(l.text);
    v.href = std::move(l.href);
    v.host = std::move(l.host);
    for (const auto& w : l.warnings) v.warnings.push_back(link_warning_view(w));
    out.push_back(std::move(v));
  }
  return out;
}

// The text of a message and the support ticket a support block at its end names: the text
// before the block's marker line, and the ticket's id when the block's data reads; a text
// without a block is shown whole.
void set_text_and_ticket(ipc::ConversationMessageView& v, std::string_view text) {
  const auto armour = proto::parse_support_armour(text);
  // Any other outcome of the parse leaves a null pointer here, and the text is kept as it came.
  const auto* found = std::get_if<proto::ArmourFound>(&armour);
  if (found == nullptr) {
    v.text = std::string(text);
    return;
  }
  v.text = std::string(found->text);
  if (found->part) v.support_ticket = id_text(found->part->ticket);
}

// The devices content is awaited from, null for none.
std::optional<std::vector<ipc::AwaitedDeviceView>> awaited_list(
    std::span<const ipc::AwaitedDeviceView> awaited) {
  if (awaited.empty()) return std::nullopt;
  return std::vector<ipc::AwaitedDeviceView>(awaited.begin(), awaited.end());
}

}  // namespace

std::optional<proto::MessageRecord> stored_message_record(const mail::Mailbox& mailbox,
                                                          store::Store* store, const Id16& id) {
  // No store, a failed load and a record that isn't there all come back as none; callers treat
  // each as content that is not here.
  if (store == nullptr) return std::nullopt;
  // An imported message keeps its source bytes in place of a record.
  if (const MailItem* item = mail::mailbox_find(mailbox, id);
      item != nullptr && item->origin == proto::MailOrigin::Imported) {
    auto content = load_imported_content(*store, *item);
    if (!content) return std::nullopt;
    // The record is put together from the parsed source so that callers handle imported and other
    // mail alike. Id and date come from the index entry.
    proto::MessageRecord record;
    record.message_id = item->message_id;
    record.time = item->date;
    record.content = std::move(*content);
    record.content_complete = true;
    return record;
  }
  auto r = mail::load_message_record(mailbox, *store, id);
  // The outer check is for a failed load, the inner one for a load that found no record.
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

ipc::ConversationMessageView message_record_view(
    store::Store* store, scan::rules::RuleState* rules,
    std::span<const ipc::AwaitedDeviceView> awaited, const MailItem& item,
    const std::optional<proto::MessageRecord>& record) {
  ipc::ConversationMessageView v;
  // These fields come from the index entry alone, so they are filled even when the record is
  // missing.
  v.id = id_text(item.id);
  v.date = item.date;
  v.unread = !item.read;
  v.starred = item.starred;
  v.pinned = item.pinned;
  v.folder = folder_key(item.folder);
  for (auto l : item.labels) v.labels.push_back(label_key(l));
  v.snoozed_until = item.snoozed_until;
  v.origin = origin_of(item.origin);
  // Neither a file's mail nor one's own draft was signed by a sender.
  v.verified =
      item.origin != proto::MailOrigin::Imported && item.origin != proto::MailOrigin::Draft;
  // Without a record the message still appears, with the sender the index knows and the devices
  // its content is awaited from. Nothing below may run, as it all reads the record.
  if (!record) {
    v.from.user_id = item.sender.value_or("");
    v.not_available = awaited_list(awaited);
    return v;
  }
  const auto& c = record->content;
  v.from = party_view(c.from);
  for (const auto& p : c.to) v.to.push_back(party_view(p));
  for (const auto& p : c.cc) v.cc.push_back(party_view(p));
  v.subject = c.subject.str();
  set_text_and_ticket(v, c.text_body.view());
  // `entries` and `scans` run side by side: each attachment adds exactly one element to both, and
  // later steps match them by index.
  std::vector<ipc::AttachmentEntry> entries;
  std::vector<std::optional<ipc::ScanFacts>> scans;
  // Removed attachments show no scan record: what was kept of them is gone.
  const bool not_kept = attachments_not_kept(item);
  std::uint32_t index = 0;
  for (const auto& a : c.attachments) {
    ipc::AttachmentEntry e;
    e.index = index;
    e.name = a.name.str();
    e.declared_mime = a.mime.str();
    e.size = a.size;
    e.not_kept = not_kept;
    if (!not_kept) e.holders.assign(awaited.begin(), awaited.end());
    entries.push_back(std::move(e));
    // An attachment without a scan still adds an empty element, which keeps later scans beside
    // their own entries.
    scans.push_back(not_kept || store == nullptr
                        ? std::nullopt
                        : attachment_scan_of(*store, rules, item.id, *record, index));
    // The first calendar file whose content is in and reads as an invitation is the message's
    // invitation; a file that does not read leaves the message shown without one.
    if (!not_kept && store != nullptr && !v.invite &&
        mail::is_calendar_attachment(a.name.view(), a.mime.view()) &&
        (item.origin == proto::MailOrigin::Received || item.origin == proto::MailOrigin::Sent)) {
      // Drafts and imported mail do not get this far, so a calendar file in them stays an ordinary
      // attachment.
      crypto::SecretBytes content;
      if (read_message_attachment(*store, MessageAttachment{item.id, *record, index}, content))
        v.invite = calendar_invite_view(index, content);
    }
    ++index;
  }
  // A message without markup gets neither `html` nor `links`; its text was already set above.
  if (!c.html_body.str().empty()) {
    const auto& refs = c.attachments.items();
    // Lets the picture step read an attachment's bytes when it needs them. False for removed
    // attachments, without a store, or when the read fails.
    const auto fetch = [&](std::size_t i, crypto::SecretBytes& out) {
      return !not_kept && store != nullptr &&
             read_message_attachment(
                 *store, MessageAttachment{item.id, *record, static_cast<std::uint32_t>(i)}, out);
    };
    // This needs the scan results, so it must run before `scans` is moved into the attachment
    // state below.
    const auto pictures = inline_pictures(c.html_body.view(), refs, scans, fetch);
    // `shown` is read at every attachment index and marks the ones displayed inside the body.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].inline_shown = pictures.shown[i];
    // Only sanitised markup reaches the view; markup that does not render shows as nothing.
    auto html = scan::html::render_received_html(c.html_body.view(), pictures.images);
    if (html) v.html = std::move(*html);
    // Links are taken from the body as stored, the same text `link_lookup` scans, so the numbers
    // agree. They are listed even when rendering fails.
    v.links = link_views(c.html_body.view());
  }
  // Both lists are moved away here, so this stays the last step that uses them.
  v.attachments = attachment_scan_state(std::move(entries), std::move(scans), rules, item.id);
  return v;
}

namespace {

ipc::ConversationMessageView message_view(const mail::Mailbox& mailbox, store::Store* store,
                                          scan::rules::RuleState* rules,
                                          std::span<const ipc::AwaitedDeviceView> awaited,
                                          const MailItem& item) {
  return message_record_view(store, rules, awaited, item,
                             stored_message_record(mailbox, store, item.id));
}

// A place in the flattened tree: the node's number and how many parents lie above it, 0 for a
// root.
struct TreeNode {
  std::uint32_t id = 0;
  std::uint32_t depth = 0;
};

// Tree order: each node followed by its children, siblings by ascending number.
template <class Map>
std::vector<TreeNode> tree_order(const Map& nodes) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::vector<std::uint32_t> roots;
  for (const auto& [id, node] : nodes) {
    // A node becomes a root when it has no parent, names one that isn't in the map, or names
    // itself, so a folder whose parent is gone still shows.
    if (node.parent && nodes.contains(*node.parent) && *node.parent != id) {
      children[*node.parent].push_back(id);
    } else {
      roots.push_back(id);
    }
  }
  std::vector<TreeNode> out;
  std::set<std::uint32_t> seen;
  // Goes depth first. With roots 1 and 3, 2 under 1 and 4 under 2, the order is 1, 2, 4, 3 with
  // depths 0, 1, 2, 0.
  std::function<void(std::uint32_t, std::uint32_t)> walk = [&](std::uint32_t id, std::uint32_t d) {
    // A node already placed is not placed again, which also bounds the recursion.
    if (!seen.insert(id).second) return;
    out.push_back({id, d});
    if (auto it = children.find(id); it != children.end()) {
      for (auto c : it->second) walk(c, d + 1);
    }
  };
  for (auto r : roots) walk(r, 0);
  return out;
}

// Builds entries shared by folders and labels. `key` makes the id text, `counts` gives a node's
// own numbers and `fill` sets what differs between the two kinds.
template <class Map, class KeyFn, class CountFn, class FillFn>
std::vector<ipc::FolderItemView> tree_entries(const Map& nodes, KeyFn key, CountFn counts,
                                              FillFn fill) {
  const auto order = tree_order(nodes);
  std::vector<ipc::FolderItemView> out;
  // Paths of the nodes done so far. Parents come before their children in `order`, so a parent's
  // path is ready when a child needs it.
  std::map<std::uint32_t, std::string> paths;
  for (const auto& n : order) {
    const auto& node = nodes.at(n.id);
    ipc::FolderItemView v;
    v.id = key(n.id);
    v.name = node.name;
    const auto c = counts(n.id);
    v.unread = saturate32(c.unread);
    v.total = saturate32(c.total);
    std::string path = node.name;
    // Only a node placed under its parent gets a parent key and a joined path, such as
    // "Work/Bills"; a root's path is its bare name.
    if (node.parent && paths.contains(*node.parent) && n.depth > 0) {
      v.parent = key(*node.parent);
      path = paths[*node.parent] + "/" + node.name;
    }
    paths[n.id] = path;
    v.path = path;
    v.depth = n.depth;
    fill(v, node);
    out.push_back(std::move(v));
  }
  // Tree counts, from the end: each node's own unread and its direct children's tree counts.
  std::map<std::string, std::uint64_t> tree;
  // Going backwards meets children before their parents, so a node's sum is complete when it is
  // reached. A folder with 2 unread, a child with 3 and a grandchild with 1 get 6, 4 and 1.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    const std::uint64_t own = it->unread + tree[it->id];
    it->unread_tree = saturate32(own);
    // The whole subtree's sum is passed up, not just the node's own count, so one pass serves any
    // depth.
    if (it->parent) tree[*it->parent] += saturate32(own);
  }
  return out;
}

}  // namespace

std::expected<Id16, MailKind> parse_id_text(std::string_view text) noexcept {
  // Malformed text gets the same answer as an unknown id. The length check also keeps the digit
  // reads below inside the text.
  if (text.size() != 32) return std::unexpected(MailKind::NotFound);
  Id16 id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = proto::hex_digit_value(text[2 * i]);
    const int lo = proto::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(MailKind::NotFound);
    // Two digits make one byte, the high half first: "1f" gives 1 * 16 + 15 = 31.
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::string id_text(const Id16& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    // The high half is written first, so byte 165 becomes "a5", the order `parse_id_text` reads.
    s[2 * i] = kHex[id[i] >> 4];
    s[2 * i + 1] = kHex[id[i] & 15];
  }
  return s;
}

std::string folder_key(const FolderRef& folder) { return search::view_name(folder); }

std::expected<FolderRef, MailKind> resolve_folder_selector(const mail::Mailbox& mailbox,
                                                           std::string_view text) {
  const auto folder = search::parse_view_name(text);
  // A name that parses is enough for a system folder; a user folder must also exist in this
  // mailbox.
  if (!folder || (folder->number == FolderRef::kUser && !has_user_folder(mailbox, folder->node)))
    return std::unexpected(MailKind::NotFound);
  return *folder;
}

std::expected<ListSelector, MailKind> resolve_list_selector(const mail::Mailbox& mailbox,
                                                            std::string_view text) {
  ListSelector s;
  // Folder names are tried first, then views, then labels, and the first match wins. The folder
  // case leaves `kind` at its default.
  if (auto f = resolve_folder_selector(mailbox, text)) {
    s.folder = *f;
    return s;
  }
  if (auto v = view_of(text)) {
    s.kind = ListSelector::Kind::View;
    s.view = *v;
    return s;
  }
  const auto place = ipc::parse_place_key(text);
  // A place key of another kind, or a label that has been removed, is not found.
  if (!place || place->kind != ipc::PlaceKind::Label || !has_label(mailbox, place->number))
    return std::unexpected(MailKind::NotFound);
  s.kind = ListSelector::Kind::Label;
  s.label = place->number;
  return s;
}

std::optional<proto::AppDraft> stored_draft(const mail::Mailbox& mailbox, store::Store& store,
                                            const Id16& draft) {
  const MailItem* item = mail::mailbox_find(mailbox, draft);
  // The index must call the item a draft before the draft table is asked.
  if (item == nullptr || item->origin != proto::MailOrigin::Draft) return std::nullopt;
  // A failed read, a missing row and a payload that won't decode all give none, so callers can't
  // tell them apart.
  auto row = store::store_get_row(store, proto::kAppDraftTable, draft);
  if (!row || !*row) return std::nullopt;
  auto decoded = proto::decode_app_draft((*row)->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::uint64_t> stored_draft_due(const mail::Mailbox& mailbox, store::Store& store,
                                              const Id16& draft) {
  auto stored = stored_draft(mailbox, store, draft);
  // None means either that there is no such stored draft or that it has no due time.
  return stored ? stored->due : std::nullopt;
}

namespace {
bool scheduled_draft(const mail::Mailbox& mailbox, store::Store* store, const MailItem& item) {
  // The cheap index checks come first, so the store is read only for drafts lying in the drafts
  // folder. Without a store nothing counts as scheduled.
  return store != nullptr && item.origin == proto::MailOrigin::Draft &&
         item.folder.number == FolderRef::kDrafts &&
         stored_draft_due(mailbox, *store, item.id).has_value();
}
}  // namespace

bool message_in_scope(const mail::Mailbox& mailbox, store::Store* store, const MailItem& item,
                      const ListSelector& scope) {
  // The due time lies in the stored draft, not in the index entry, so this one view needs the
  // store; every other scope is decided from the entry.
  if (scope.kind == ListSelector::Kind::View && scope.view == MailViewKind::Scheduled)
    return scheduled_draft(mailbox, store, item);
  return message_in_scope(item, scope);
}

bool message_in_scope(const MailItem& item, const ListSelector& scope) noexcept {
  const bool snoozed = item.snoozed_until.has_value();
  switch (scope.kind) {
    case ListSelector::Kind::Folder:
      // Folder and label scopes do not look at snoozing: a snoozed message still belongs to its
      // folder and labels.
      return item.folder == scope.folder;
    case ListSelector::Kind::Label:
      return item.labels.contains(scope.label);
    case ListSelector::Kind::View:
      break;
  }
  const bool trash = item.folder.number == FolderRef::kTrash;
  switch (scope.view) {
    case MailViewKind::Snoozed:
      // Trash is not left out here, unlike in the starred and unread views below.
      return snoozed;
    case MailViewKind::Starred:
      return !snoozed && !trash && item.starred;
    case MailViewKind::Unread:
      return !snoozed && !trash && !item.read;
    case MailViewKind::Scheduled:
      // The index entry can't settle this view, so this overload answers false for it; callers
      // that need it use the one with a store.
      break;
  }
  return false;
}

std::expected<ipc::FolderListing, MailKind> list_folder(mail::Mailbox& mailbox, store::Store* store,
                                                        std::string_view folder,
                                                        std::uint32_t offset, std::uint32_t limit,
                                                        const ipc::ListOptions& options) {
  auto sel = resolve_list_selector(mailbox, folder);
  if (!sel) return std::unexpected(sel.error());
  // A larger limit is cut to the page maximum, not refused.
  const std::uint32_t page_max = std::min(limit, ipc::kListingPageMax);
  const auto& views = mail::list_views(mailbox);
  ipc::FolderListing out;
  out.folder = std::string(folder);
  // Folders and labels have ready-made lists in the views; the named views must be gathered from
  // the mailbox.
  const bool listed = sel->kind != ListSelector::Kind::View;
  // For a named view this key means nothing, and it is used only where `listed` holds.
  const mail::ListKey key = sel->kind == ListSelector::Kind::Label
                                ? mail::label_list_key(sel->label)
                                : mail::folder_list_key(sel->folder);

  // The ready lists serve the threaded, newest-first order directly, so only the page asked for is
  // touched. Other orders gather and sort every row below.
  if (listed && options.threaded && options.sort == ipc::ListSort::Newest) {
    const auto page = mail::list_page(views, key, offset, page_max);
    out.total = saturate32(page.length);
    out.offset = offset;
    out.items.reserve(page.entries.size());
    std::vector<const MailItem*> items;
    for (const auto& e : page.entries) {
      Row r{e.pinned, e.latest, e.unread, e.thread_id, &e, nullptr};
      out.items.push_back(summary_of(mailbox, store, r, items));
    }
    // The sum is made in 64 bits, as an offset near 4294967295 plus the page would wrap in 32. A
    // cursor is given only when more conversations follow.
    if (!out.items.empty() && std::uint64_t{offset} + out.items.size() < page.length)
      out.next_cursor = cursor_text(out.items.back());
    return out;
  }

  // The conversations of the place.
  std::vector<const mail::ConversationEntry*> conversations;
  if (listed) {
    // A place without a list gives null and ends as an empty listing, not an error.
    if (const auto* slots = mail::list_slots(views, key)) {
      for (auto slot : *slots) conversations.push_back(&views.entries[slot]);
    }
  } else if (sel->view != MailViewKind::Scheduled) {
    for (const auto& [thread, slot] : views.by_thread) {
      const auto& e = views.entries[slot];
      // One member in scope is enough to bring in the whole conversation.
      const bool in = std::any_of(e.members.begin(), e.members.end(), [&](const Id16& m) {
        const auto* it = mail::mailbox_find(mailbox, m);
        return it != nullptr && message_in_scope(mailbox, store, *it, *sel);
      });
      if (in) conversations.push_back(&e);
    }
  }
  std::vector<Row> rows;
  // A scheduled draft is listed on its own, never as the conversation a reply draft is part of.
  if (sel->kind == ListSelector::Kind::View && sel->view == MailViewKind::Scheduled) {
    each_item(mailbox, [&](const MailItem& it) {
      // The row sorts by the draft's own date, not by its due time.
      if (scheduled_draft(mailbox, store, it))
        rows.push_back({it.pinned, it.date, it.read ? 0u : 1u, it.id, nullptr, &it});
    });
  }
  for (const auto* e : conversations) {
    // A threaded listing takes its numbers from the conversation entry, already summed over the
    // members.
    if (options.threaded) {
      rows.push_back({e->pinned, e->latest, e->unread, e->thread_id, e, nullptr});
      continue;
    }
    // Unthreaded, each member the mailbox still holds becomes a row of its own, with its own date
    // and an unread count of 0 or 1.
    for (const auto& m : e->members) {
      const auto* it = mail::mailbox_find(mailbox, m);
      if (it == nullptr) continue;
      rows.push_back({it->pinned, it->date, it->read ? 0u : 1u, it->id, nullptr, it});
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return row_before(a, b, options.sort); });
  // An offset past the end gives an empty page at the end. Of 120 rows in pages of 50, offset 100
  // gives the last 20 and no cursor, and offset 500 is answered as 120.
  const std::size_t start = std::min<std::size_t>(offset, rows.size());
  out.total = saturate32(rows.size());
  out.offset = saturate32(start);
  const std::size_t end = std::min(rows.size(), start + page_max);
  out.items.reserve(end - start);
  std::vector<const MailItem*> items;
  for (std::size_t i = start; i < end; ++i)
    out.items.push_back(summary_of(mailbox, store, rows[i], items));
  // The cursor comes from the last item shown, and none is given once the rows are used up.
  if (!out.items.empty() && end < rows.size()) out.next_cursor = cursor_text(out.items.back());
  return out;
}

ipc::FoldersView folders_view(mail::Mailbox& mailbox, store::Store* store) {
  const auto& views = mail::list_views(mailbox);
  ipc::FoldersView out;
  // This is the order in which the system folders are returned.
  static constexpr std::uint32_t kOrder[] = {
      FolderRef::kInbox, FolderRef::kSupport, FolderRef::kOutbox, FolderRef::kDrafts,
      FolderRef::kSent,  FolderRef::kArchive, FolderRef::kSpam,   FolderRef::kTrash};
  auto counts_of = [&](mail::ListKey key) {
    // A folder or label without a list counts as zero.
    return mail::list_count(views, key).value_or(mail::ListCounts{});
  };
  for (auto n : kOrder) {
    const auto c = counts_of(mail::folder_list_key(FolderRef::of(n)));
    // The support folder appears only while it holds something.
    if (n == FolderRef::kSupport && c.total == 0) continue;
    ipc::FolderItemView v;
    v.id = search::view_name(FolderRef::of(n));
    v.kind = ipc::FolderItemKind::System;
    v.unread = saturate32(c.unread);
    v.total = saturate32(c.total);
    out.folders.push_back(std::move(v));
  }
  if (mailbox.meta != nullptr) {
    const auto& meta = *mailbox.meta;
    auto user = tree_entries(
        meta.folders, [](std::uint32_t id) { return "folder:" + std::to_string(id); },
        [&](std::uint32_t id) { return counts_of(mail::folder_list_key(FolderRef::user(id))); },
        [&](ipc::FolderItemView& v, const proto::FolderEntry& node) {
          v.kind = ipc::FolderItemKind::Folder;
          // A folder may still name a label that has been deleted; the tag is shown only while
          // that label exists.
          if (node.auto_tag && meta.labels.contains(*node.auto_tag))
            v.auto_tag = label_key(*node.auto_tag);
        });
    out.folders.insert(out.folders.end(), user.begin(), user.end());
    out.labels = tree_entries(
        meta.labels, [](std::uint32_t id) { return label_key(id); },
        [&](std::uint32_t id) { return counts_of(mail::label_list_key(id)); },
        [](ipc::FolderItemView& v, const proto::LabelEntry& node) {
          v.kind = ipc::FolderItemKind::Label;
          v.color = node.color;
        });
  }
  mail::ListCounts starred, unread, snoozed, scheduled;
  // One pass over the mailbox counts all four views. The conditions must match `message_in_scope`,
  // or a count would disagree with the list it stands beside.
  each_item(mailbox, [&](const MailItem& it) {
    // Counted before the snoozed case returns, so a snoozed draft with a due time counts in both
    // views.
    if (scheduled_draft(mailbox, store, it)) {
      ++scheduled.total;
      if (!it.read) ++scheduled.unread;
    }
    if (it.snoozed_until) {
      ++snoozed.total;
      if (!it.read) ++snoozed.unread;
      // Snoozed messages are kept out of the starred and unread counts, as they are out of those
      // lists.
      return;
    }
    if (it.folder.number == FolderRef::kTrash) return;
    if (it.starred) {
      ++starred.total;
      if (!it.read) ++starred.unread;
    }
    if (!it.read) {
      ++unread.total;
      // Everything in this view is unread, so both numbers rise together.
      ++unread.unread;
    }
  });
  const std::pair<std::string_view, mail::ListCounts> kViews[] = {
      {"starred", starred}, {"unread", unread}, {"snoozed", snoozed}, {"scheduled", scheduled}};
  for (const auto& [name, c] : kViews) {
    ipc::FolderItemView v;
    // Only the id is set; `name` stays empty for views, as it does for system folders.
    v.id = std::string(name);
    v.kind = ipc::FolderItemKind::View;
    v.unread = saturate32(c.unread);
    v.total = saturate32(c.total);
    out.views.push_back(std::move(v));
  }
  return out;
}

std::expected<ipc::ConversationView, MailKind> build_conversation_view(
    mail::Mailbox& mailbox, store::Store* store, std::string_view id, scan::rules::RuleState* rules,
    std::span<const ipc::AwaitedDeviceView> awaited) {
  auto parsed = parse_id_text(id);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<Id16> members;
  const auto& index = mail::thread_index(mailbox);
  if (auto it = index.thread_members.find(*parsed); it != index.thread_members.end()) {
    // A copy, since the sorting below must not reorder the index's own list.
    members = it->second;
  } else if (mail::mailbox_find(mailbox, *parsed) != nullptr) {
    // An id that names no thread but a known message is shown as a conversation of that message
    // alone.
    members.push_back(*parsed);
  } else {
    return std::unexpected(MailKind::NotFound);
  }
  mail::sort_thread_members(mailbox, members);
  std::vector<ipc::ConversationMessageView> messages;
  messages.reserve(members.size());
  for (const auto& m : members) {
    // A member the index names but the mailbox lacks is skipped; if that leaves nothing, the
    // answer is NotFound.
    if (const auto* it = mail::mailbox_find(mailbox, m))
      messages.push_back(message_view(mailbox, store, rules, awaited, *it));
  }
  if (messages.empty()) return std::unexpected(MailKind::NotFound);
  return ipc::conversation_view(id, std::move(messages));
}

std::expected<ipc::MailLocation, MailKind> locate_message(mail::Mailbox& mailbox,
                                                          std::string_view id) {
  auto parsed = parse_id_text(id);
  if (!parsed) return std::unexpected(parsed.error());
  const auto* item = mail::mailbox_find(mailbox, *parsed);
  if (item == nullptr) return std::unexpected(MailKind::NotFound);
  const auto thread = mail::thread_of(mailbox, *parsed);
  // A message in no thread is its own conversation, which `build_conversation_view` accepts as
  // well.
  return ipc::MailLocation{id_text(thread.value_or(*parsed)), folder_key(item->folder)};
}

std::expected<std::string, MailKind> link_lookup(mail::Mailbox& mailbox, store::Store* store,
                                                 std::string_view id, std::uint32_t index) {
  auto parsed = parse_id_text(id);
  if (!parsed || mail::mailbox_find(mailbox, *parsed) == nullptr)
    return std::unexpected(MailKind::NotFound);
  auto record = stored_message_record(mailbox, store, *parsed);
  if (!record) return std::unexpected(MailKind::NotFound);
  // Scans the same stored body as `link_views` did, so an index shown with the message names the
  // same link here.
  auto links = scan::links::scan_message_links(record->content.html_body.view());
  if (!links || index >= links->size()) return std::unexpected(MailKind::NotFound);
  // The target is checked again from the stored markup, so an index whose link was listed as not
  // openable is answered NotFound instead of its address.
  auto href = openable_target((*links)[index].href);
  if (!href) return std::unexpected(MailKind::NotFound);
  return std::move(*href);
}

}  // namespace vantrel::api
