/*
 * Implements draft and contact group storage on two backings, and converts drafts between the
 * compose form and the loaded record form. RecordComposeStore edits a record in place and notes
 * which drafts and whether groups changed, while DraftsOpsComposeStore forwards to an operations
 * object and converts at that border. Drafts are handed out as copies, so an edit takes effect
 * only when the caller passes the draft back through put_draft. MemoryComposeStore owns its
 * operations object and reads its poisoned flag under a mutex.
 */
#include "vantrel/api/compose/compose_store.hpp"

#include "compose/draft_forms.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::api::compose {

std::optional<ComposeDraft> RecordComposeStore::get_draft(const Id16& id) const {
  const auto it = record_.drafts.find(id);
  if (it == record_.drafts.end()) return std::nullopt;
  return it->second;
}

std::vector<Id16> RecordComposeStore::list_drafts() const {
  std::vector<Id16> ids;
  ids.reserve(record_.drafts.size());
  for (const auto& [id, d] : record_.drafts) ids.push_back(id);
  return ids;
}

void RecordComposeStore::put_draft(const Id16& id, ComposeDraft draft) {
  record_.drafts.insert_or_assign(id, std::move(draft));
  changed_.insert(id);
}

std::optional<ComposeDraft> RecordComposeStore::remove_draft(const Id16& id) {
  // Marked before the lookup, so an id with no draft is noted as well. Writes and removals share
  // this set; whether the id is still in the record tells them apart.
  changed_.insert(id);
  const auto it = record_.drafts.find(id);
  if (it == record_.drafts.end()) return std::nullopt;
  ComposeDraft d = std::move(it->second);
  record_.drafts.erase(it);
  return d;
}

// Saves by exact name: an existing group gets the new members and keeps its id, and the counter
// stays put. With the counter at 5, an unknown name creates group 5 and moves the counter to 6.
std::uint32_t create_listed_group(std::vector<ContactGroup>& groups, std::uint32_t& next_id,
                                  std::string name, std::vector<std::string> members) {
  for (auto& g : groups) {
    if (g.name == name) {
      g.members = std::move(members);
      return g.id;
    }
  }
  const std::uint32_t id = next_id;
  if (next_id != std::numeric_limits<std::uint32_t>::max()) ++next_id;
  groups.push_back(ContactGroup{std::move(name), std::move(members), id});
  return id;
}

bool update_listed_group(std::vector<ContactGroup>& groups, std::uint32_t id, std::string name,
                         std::vector<std::string> members) {
  for (auto& g : groups) {
    if (g.id == id) {
      g.name = std::move(name);
      g.members = std::move(members);
      return true;
    }
  }
  return false;
}

bool delete_listed_group(std::vector<ContactGroup>& groups, std::uint32_t id) {
  return std::erase_if(groups, [id](const ContactGroup& g) { return g.id == id; }) != 0;
}

std::uint32_t RecordComposeStore::create_group(std::string name, std::vector<std::string> members) {
  // Set without a condition because creating either replaces a group's members or adds a group.
  groups_changed_ = true;
  return create_listed_group(record_.groups, record_.group_counter, std::move(name),
                             std::move(members));
}

bool RecordComposeStore::update_group(std::uint32_t id, std::string name,
                                      std::vector<std::string> members) {
  const bool updated = update_listed_group(record_.groups, id, std::move(name), std::move(members));
  // Combined with the earlier value so that an update that finds no group does not clear a change
  // already noted.
  groups_changed_ = groups_changed_ || updated;
  return updated;
}

bool RecordComposeStore::delete_group(std::uint32_t id) {
  const bool removed = delete_listed_group(record_.groups, id);
  groups_changed_ = groups_changed_ || removed;
  return removed;
}

// Copies field by field, mirrored by loaded_from_compose_draft. A field added to the draft must go
// into both, or it is lost when a draft is stored and read back. The content bytes are copied,
// leaving the loaded draft intact.
ComposeDraft compose_draft_from_loaded(const records::LoadedDraft& loaded) {
  const proto::AppDraft& d = loaded.draft;
  ComposeDraft out;
  out.thread = d.thread;
  out.in_reply_to = d.in_reply_to;
  out.to = d.to;
  out.cc = d.cc;
  out.bcc = d.bcc;
  out.subject = d.subject;
  out.html = d.html;
  out.text = d.text;
  out.hide_if_forwarded = d.hide_if_forwarded;
  out.read_receipt = d.read_receipt;
  out.disappear_after = d.disappear_after;
  out.attachment_counter = d.attachment_counter;
  out.saved_at = d.saved_at;
  out.due = d.due;
  out.attachments.reserve(loaded.attachments.size());
  for (const auto& a : loaded.attachments) {
    out.attachments.push_back({a.attachment.id, a.attachment.name, a.attachment.mime,
                               a.attachment.inline_,
                               proto::Bytes(a.content.begin(), a.content.end())});
  }
  return out;
}

namespace {

// Keeps two lists in step: the draft's own metadata list and the list that pairs metadata with
// content. The metadata must be copied into the first before it is moved into the second. The size
// is taken from the actual data.
void add_loaded_attachment(records::LoadedDraft& out, const ComposeAttachment& a) {
  proto::DraftAttachment meta{a.id, a.name, a.mime, a.inline_, a.data.size(), {}};
  out.draft.attachments.push_back(meta);
  out.attachments.push_back({std::move(meta), crypto::to_secret_bytes(a.data)});
}

}  // namespace

records::LoadedDraft loaded_from_compose_draft(const ComposeDraft& draft) {
  records::LoadedDraft out;
  proto::AppDraft& d = out.draft;
  d.thread = draft.thread;
  d.in_reply_to = draft.in_reply_to;
  d.to = draft.to;
  d.cc = draft.cc;
  d.bcc = draft.bcc;
  d.subject = draft.subject;
  d.html = draft.html;
  d.text = draft.text;
  d.hide_if_forwarded = draft.hide_if_forwarded;
  d.read_receipt = draft.read_receipt;
  d.disappear_after = draft.disappear_after;
  d.attachment_counter = draft.attachment_counter;
  d.saved_at = draft.saved_at;
  d.due = draft.due;
  for (const auto& a : draft.attachments) add_loaded_attachment(out, a);
  return out;
}

// Converts a draft the caller gives up while limiting peak memory. The attachments are taken out
// first, so the const overload converts just the remaining fields; they are then added one by one,
// and each source buffer is freed before the next is copied.
records::LoadedDraft loaded_from_compose_draft(ComposeDraft&& draft) {
  std::vector<ComposeAttachment> attachments = std::move(draft.attachments);
  draft.attachments.clear();
  records::LoadedDraft out = loaded_from_compose_draft(std::as_const(draft));
  out.draft.attachments.reserve(attachments.size());
  out.attachments.reserve(attachments.size());
  for (auto& a : attachments) {
    add_loaded_attachment(out, a);
    // Swapping with an empty temporary releases the buffer, whereas clear() would keep its
    // capacity.
    proto::Bytes().swap(a.data);
  }
  return out;
}

std::optional<ComposeDraft> DraftsOpsComposeStore::get_draft(const Id16& id) const {
  auto d = ops_.draft_get(id);
  if (!d) return std::nullopt;
  return compose_draft_from_loaded(*d);
}

std::vector<Id16> DraftsOpsComposeStore::list_drafts() const {
  std::vector<Id16> ids;
  for (const auto& [id, d] : ops_.draft_list()) ids.push_back(id);
  // Sorting gives callers a stable order that does not depend on how the operations object lists
  // its drafts.
  std::sort(ids.begin(), ids.end(), mail::Id16Less{});
  return ids;
}

void DraftsOpsComposeStore::put_draft(const Id16& id, ComposeDraft draft) {
  ops_.draft_put(id, loaded_from_compose_draft(draft));
}

std::optional<ComposeDraft> DraftsOpsComposeStore::remove_draft(const Id16& id) {
  auto d = ops_.draft_remove(id);
  if (!d) return std::nullopt;
  return compose_draft_from_loaded(*d);
}

// Contacts from the context come first, followed by the stored text pairs. The two are not merged,
// so an entry present in both is listed twice.
std::vector<ContactPair> DraftsOpsComposeStore::list_contacts() const {
  std::vector<ContactPair> out = context_.contacts;
  for (auto& [id, name] : ops_.text_pairs()) out.push_back({std::move(id), std::move(name)});
  return out;
}

std::vector<ContactGroup> DraftsOpsComposeStore::list_groups() const {
  std::vector<ContactGroup> out;
  for (auto& g : ops_.group_list()) out.push_back({std::move(g.name), std::move(g.members), g.id});
  return out;
}

std::uint32_t DraftsOpsComposeStore::create_group(std::string name,
                                                  std::vector<std::string> members) {
  return ops_.group_save_by_name(std::move(name), std::move(members));
}

bool DraftsOpsComposeStore::update_group(std::uint32_t id, std::string name,
                                         std::vector<std::string> members) {
  return ops_.group_update(id, std::move(name), std::move(members));
}

bool DraftsOpsComposeStore::delete_group(std::uint32_t id) { return ops_.group_remove(id); }

MemoryComposeStore::MemoryComposeStore(std::unique_ptr<DraftsOps> ops)
    : ops_(std::move(ops)), mailbox_(mail::new_mailbox({}, {})) {}

// The lock covers just this read; the flag may change as soon as the call returns, so the result
// is a snapshot.
bool MemoryComposeStore::poisoned() const {
  std::lock_guard lk(m_);
  return poisoned_;
}

}  // namespace vantrel::api::compose
