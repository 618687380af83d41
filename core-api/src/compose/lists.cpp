// Contact groups, snippets, recipient suggestions and the file names of saved exports.

#include <algorithm>

#include "compose/compose_text.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api::compose {

namespace {

bool is_contact(const std::vector<ContactPair>& contacts, std::string_view id) {
  return std::any_of(contacts.begin(), contacts.end(),
                     [&](const ContactPair& c) { return c.user_id == id; });
}

// Trimmed name, unique members (at most 100), every member a contact.
ComposeResult<std::pair<std::string, std::vector<std::string>>> checked_group(
    const ComposeStore& store, std::string_view name, std::span<const std::string> members) {
  auto checked = check_group_name(name);
  if (!checked) return std::unexpected(checked.error());
  auto unique = unique_members(members);
  if (unique.size() > kMaxRecipients) return std::unexpected(ErrorKind::TooManyRecipients);
  const auto contacts = store.list_contacts();
  for (const auto& m : unique)
    if (!is_contact(contacts, m)) return std::unexpected(ErrorKind::NotAContact);
  return std::pair{std::move(*checked), std::move(unique)};
}

mail::SnippetKind mail_kind(ipc::SnippetKind k) {
  return k == ipc::SnippetKind::Signature ? mail::SnippetKind::Signature
                                          : mail::SnippetKind::Template;
}

std::string lowered_form(std::string_view s) {
  return mail::unicode_lower(proto::trim_white_space(s));
}

// Drops white space and hyphens, so an id typed in groups compares equal to the plain one: "ab-12
// cd" becomes "ab12cd".
std::string compact_form(std::string_view lowered) {
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const text::Step st = text::utf8_step(lowered, i);
    if (!text::is_white_space(st.cp) && st.cp != '-') out.append(lowered.substr(i, st.len));
    i += st.len;
  }
  return out;
}

}  // namespace

// Sorts by the lowered name, kept beside each view so that it is computed once per group and not
// in each comparison. Groups whose lowered names are equal keep the store's order.
std::vector<ipc::ContactGroupView> groups_view(const ComposeStore& store) {
  const auto contacts = store.list_contacts();
  struct Keyed {
    std::string key;
    ipc::ContactGroupView view;
  };
  std::vector<Keyed> keyed;
  for (const auto& g : store.list_groups()) {
    ipc::ContactGroupView v;
    v.id = g.id;
    v.name = g.name;
    for (const auto& m : g.members) {
      const auto it = std::find_if(contacts.begin(), contacts.end(),
                                   [&](const ContactPair& c) { return c.user_id == m; });
      // A member who is no longer a contact is left out of the view; the stored group is not
      // changed.
      if (it != contacts.end()) v.members.push_back({it->user_id, it->display_name, std::nullopt});
    }
    keyed.push_back({mail::unicode_lower(g.name), std::move(v)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<ipc::ContactGroupView> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.view));
  return out;
}

// Reads a group back after a write, so an id that is not found is an Internal error and not a
// NotFound.
ComposeResult<ipc::ContactGroupView> contact_group_view(const ComposeStore& store,
                                                        std::uint32_t id) {
  for (auto& v : groups_view(store))
    if (v.id == id) return std::move(v);
  return std::unexpected(ErrorKind::Internal);
}

ComposeResult<ipc::ContactGroupView> add_group(ComposeStore& store, std::string_view name,
                                               std::span<const std::string> members) {
  auto checked = checked_group(store, name, members);
  if (!checked) return std::unexpected(checked.error());
  const auto groups = store.list_groups();
  const bool exists = std::any_of(groups.begin(), groups.end(),
                                  [&](const ContactGroup& g) { return g.name == checked->first; });
  // The limit stops new names only: with kMaxGroups groups stored, a name already in the list
  // still goes on to `create_group`.
  if (!exists && groups.size() >= kMaxGroups) return std::unexpected(ErrorKind::InvalidDraft);
  const std::uint32_t id =
      store.create_group(std::move(checked->first), std::move(checked->second));
  return contact_group_view(store, id);
}

// Without an id this adds a group; with one it replaces that group's name and members. Both paths
// run `checked_group` before the store is changed.
ComposeResult<ipc::ContactGroupView> save_group(ComposeStore& store,
                                                std::optional<std::uint32_t> id,
                                                std::string_view name,
                                                std::span<const std::string> members) {
  if (!id) return add_group(store, name, members);
  auto checked = checked_group(store, name, members);
  if (!checked) return std::unexpected(checked.error());
  const auto groups = store.list_groups();
  if (std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return g.id == *id; }))
    return std::unexpected(ErrorKind::NotFound);
  // The group's own entry is left out of the test, so saving it under its present name works,
  // while a name held by another group is refused.
  if (std::any_of(groups.begin(), groups.end(),
                  [&](const auto& g) { return g.id != *id && g.name == checked->first; }))
    return std::unexpected(ErrorKind::InvalidDraft);
  if (!store.update_group(*id, std::move(checked->first), std::move(checked->second)))
    return std::unexpected(ErrorKind::NotFound);
  return contact_group_view(store, *id);
}

ComposeResult<void> remove_group(ComposeStore& store, std::uint32_t id) {
  if (!store.delete_group(id)) return std::unexpected(ErrorKind::NotFound);
  return {};
}

ipc::SnippetsView snippets_view(const ComposeStore& store) {
  ipc::SnippetsView v;
  auto copy = [](std::span<const proto::Snippet> list, std::vector<ipc::SignatureItemView>& out) {
    for (const auto& s : list) out.push_back({s.name, std::string(s.body.begin(), s.body.end())});
  };
  copy(mail::signatures(store.mailbox()), v.signatures);
  copy(mail::templates(store.mailbox()), v.templates);
  return v;
}

// The body goes through the normaliser like a draft's. The view returned carries the cleaned HTML
// and the name that `put_snippet` gave back, which can differ from what was passed in.
ComposeResult<ipc::SignatureItemView> save_snippet(ComposeStore& store, ipc::SnippetKind kind,
                                                   std::string_view name, std::string_view html) {
  auto body = normalize_body(html);
  if (!body) return std::unexpected(body.error());
  // `bytes` points into `body->html`, so the string is moved into the result only after
  // `put_snippet` has returned.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->html.data());
  auto stored = mail::put_snippet(store.mailbox_mut(), mail_kind(kind), name,
                                  proto::ByteView(bytes, body->html.size()));
  if (!stored) return std::unexpected(ErrorKind::InvalidDraft);
  return ipc::SignatureItemView{std::move(*stored), std::move(body->html)};
}

ComposeResult<void> remove_snippet(ComposeStore& store, ipc::SnippetKind kind,
                                   std::string_view name) {
  const auto k = mail_kind(kind);
  const std::string_view trimmed = proto::trim_white_space(name);
  const auto list = k == mail::SnippetKind::Signature ? mail::signatures(store.mailbox())
                                                      : mail::templates(store.mailbox());
  if (std::none_of(list.begin(), list.end(), [&](const auto& s) { return s.name == trimmed; }))
    return std::unexpected(ErrorKind::NotFound);
  mail::remove_snippet(store.mailbox_mut(), k, name);
  return {};
}

// `taken` carries over from one call to the next, so an address used in an earlier list is not
// repeated in a later one. With `taken` holding me, and candidates me, a, x, a, x of which only a
// is a contact, the result is {a} and `skipped` grows by 1.
std::vector<std::string> collect_reply_recipients(
    std::span<const std::string> candidates, std::set<std::string, std::less<>>& taken,
    const std::function<bool(std::string_view)>& is_contact, std::uint32_t& skipped) {
  std::vector<std::string> kept;
  for (const std::string& address : candidates) {
    // Inserted before the contact test, so a repeated non-contact is counted once.
    if (!taken.insert(address).second) continue;
    if (is_contact(address)) {
      kept.push_back(address);
    } else if (skipped < UINT32_MAX) {
      ++skipped;
    }
  }
  return kept;
}

// Ranks each contact: 0 for the exact id, 1 for a prefix of name or id (or an empty query), 2 for
// a match further in, 3 for none, which is dropped. The query "AB-12" becomes q = "ab-12" and qc =
// "ab12"; the id "ab12-cd" compacts to "ab12cd", which starts with qc and ranks 1.
std::vector<ipc::RecipientView> suggest_recipients(const ComposeStore& store,
                                                   std::string_view query) {
  const std::string q = lowered_form(query);
  const std::string qc = compact_form(q);
  struct Scored {
    std::string key;
    std::uint8_t rank;
    const ContactPair* pair;
  };
  // `Scored` points into this list, so it has to outlive `kept`.
  const auto contacts = store.list_contacts();
  std::vector<Scored> kept;
  for (const auto& c : contacts) {
    std::string n = lowered_form(c.display_name);
    const std::string ic = compact_form(lowered_form(c.user_id));
    std::uint8_t rank = 3;
    // `qc` is empty for a query of hyphens alone, and an empty text is a prefix of any id; the
    // guards on `qc` keep such a query from matching everyone.
    if (!qc.empty() && ic == qc) {
      rank = 0;
    } else if (q.empty() || n.starts_with(q) || (!qc.empty() && ic.starts_with(qc))) {
      rank = 1;
    } else if (n.find(q) != std::string::npos ||
               (!qc.empty() && ic.find(qc) != std::string::npos)) {
      rank = 2;
    }
    if (rank < 3) kept.push_back({std::move(n), rank, &c});
  }
  // Best rank first, then by lowered name. The cut to kMaxSuggestions comes after the sort, so it
  // drops the weakest matches.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.key < b.key;
  });
  std::vector<ipc::RecipientView> out;
  for (std::size_t i = 0; i < kept.size() && i < kMaxSuggestions; ++i)
    out.push_back({kept[i].pair->user_id, kept[i].pair->display_name, std::nullopt});
  return out;
}

// Reduces a suggested name to its last path component and adds the extension when it is missing.
// With the extension "pdf", "a/b/Report" gives "Report.pdf", and "x\Report.PDF" stays
// "Report.PDF".
std::string export_file_name(std::string_view suggested, std::string_view extension,
                             std::string_view default_name) {
  const std::size_t sep = suggested.find_last_of("/\\");
  if (sep != std::string_view::npos) suggested.remove_prefix(sep + 1);
  std::string_view piece = proto::trim_white_space(suggested);
  // An empty name and the two dot names cannot name a file, and Windows reads a colon as a drive
  // or stream mark; the default name stands in.
  if (piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos)
    piece = default_name;
  const std::string lower = text::ascii_lowered(piece);
  std::string tail = ".";
  tail.append(extension);
  if (lower.ends_with(tail)) return std::string(piece);
  std::string out(piece);
  out += tail;
  return out;
}

}  // namespace vantrel::api::compose
