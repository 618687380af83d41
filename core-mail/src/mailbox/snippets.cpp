/*
 * Stores named templates and signatures in the mailbox metadata, with one body per name within
 * each kind. put_snippet and remove_snippet check their input against a read-only view first and
 * call meta_for_write only when a change will follow, so refused calls leave the metadata
 * untouched. templates and signatures expose the stored lists, and encode_meta and
 * encode_meta_for_sync turn the metadata into bytes.
 */
#include "vantrel/mail/mailbox/snippets.hpp"

#include <algorithm>

#include "vantrel/mail/mailbox/trees.hpp"

namespace vantrel::mail {

namespace {

std::vector<proto::Snippet>& snippet_list(proto::MailboxMeta& meta, SnippetKind kind) {
  return kind == SnippetKind::Template ? meta.templates : meta.signatures;
}

// Null means the mailbox has no metadata, which readers treat as an empty list instead of creating
// it.
const std::vector<proto::Snippet>* snippet_list_of(const Mailbox& mailbox, SnippetKind kind) {
  if (!mailbox.meta) return nullptr;
  return kind == SnippetKind::Template ? &mailbox.meta->templates : &mailbox.meta->signatures;
}

// The name trimmed of white space only (normalise_node_name's trim, without its checks).
std::string trimmed_name(std::string_view name) {
  std::string s(name);
  // Whatever the trim keeps of a name that fails the other checks cannot name a stored entry,
  // which all passed them; so a refused name answers "nothing there".
  auto n = normalise_node_name(s, NameUse::Snippet);
  return n ? std::move(*n) : std::string();
}

}  // namespace

std::expected<std::string, proto::ErrorKind> put_snippet(Mailbox& mailbox, SnippetKind kind,
                                                         std::string_view name,
                                                         proto::ByteView body) {
  auto n = normalise_node_name(name, NameUse::Snippet);
  if (!n || body.size() > kSnippetBodyMax) return std::unexpected(proto::ErrorKind::InvalidDraft);
  const auto* list = snippet_list_of(mailbox, kind);
  const auto same = [&](const proto::Snippet& s) { return s.name == *n; };
  const bool present = list != nullptr && std::any_of(list->begin(), list->end(), same);
  // The limit applies to new names only; an existing one can still get a new body when the list is
  // full.
  if (!present && list != nullptr && list->size() >= proto::kMetaSnippetsMax) {
    return std::unexpected(proto::ErrorKind::InvalidDraft);
  }
  auto& target = snippet_list(meta_for_write(mailbox), kind);
  // Searched again in the list meta_for_write gives, as `list` was taken before that call and may
  // be null.
  if (auto it = std::find_if(target.begin(), target.end(), same); it != target.end()) {
    it->body.assign(body.begin(), body.end());
  } else {
    target.push_back(proto::Snippet{*n, proto::Bytes(body.begin(), body.end())});
  }
  return std::move(*n);
}

bool remove_snippet(Mailbox& mailbox, SnippetKind kind, std::string_view name) {
  const std::string n = trimmed_name(name);
  const auto* list = snippet_list_of(mailbox, kind);
  // An empty n stands for a refused name, so it is answered before the list is searched.
  if (n.empty() || list == nullptr ||
      std::none_of(list->begin(), list->end(), [&](const auto& s) { return s.name == n; })) {
    return false;
  }
  std::erase_if(snippet_list(meta_for_write(mailbox), kind),
                [&](const proto::Snippet& s) { return s.name == n; });
  return true;
}

// The span views the mailbox's own list, so adding or removing a template can leave it dangling.
std::span<const proto::Snippet> templates(const Mailbox& mailbox) {
  if (const auto* l = snippet_list_of(mailbox, SnippetKind::Template)) return *l;
  return {};
}

std::span<const proto::Snippet> signatures(const Mailbox& mailbox) {
  if (const auto* l = snippet_list_of(mailbox, SnippetKind::Signature)) return *l;
  return {};
}

std::expected<proto::Bytes, proto::ProtoError> encode_meta(const proto::MailboxMeta& meta) {
  return proto::encode_mailbox_meta(meta, proto::MetaTrees::Written);
}

std::expected<proto::Bytes, proto::ProtoError> encode_meta_for_sync(
    const proto::MailboxMeta& meta) {
  return proto::encode_mailbox_meta(meta, proto::MetaTrees::Empty);
}

}  // namespace vantrel::mail
