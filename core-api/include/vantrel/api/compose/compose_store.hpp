#pragma once
// The store every compose operation is written against, and the records it keeps: the drafts
// (ordered by 16-byte id, attachments with their content), the contact groups with their
// counter, and the context a store is built with (contacts, the organisation's restrictions, the
// signature blocks).
//
// `RecordComposeStore` works over an own-state record, a context and a mailbox that it borrows,
// and tracks what it changed (draft ids, a groups flag); it serves a running session's store job
// and, over records of its own, the in-memory store of `MemoryComposeStore`, which is what the
// compose commands use while no session runs. That one lives behind a lock; an operation that
// panics poisons it, and every later use answers internal.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/drafts_store.hpp"
#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/drafts.hpp"

namespace vantrel::api::compose {

using proto::Id16;

// An attachment as a draft keeps it: its content travels with the draft.
using ComposeAttachment = proto::SyncedDraftAttachment;

// The draft record: the stored fields, with content-carrying attachments, and the due time.
struct ComposeDraft : proto::DraftFields<ComposeAttachment> {
  std::optional<std::uint64_t> due;  // Unix seconds; none for a plain draft
  friend bool operator==(const ComposeDraft&, const ComposeDraft&) = default;
};

struct ContactGroup {
  std::string name;
  std::vector<std::string> members;
  std::uint32_t id = 0;
  friend bool operator==(const ContactGroup&, const ContactGroup&) = default;
};

// The group operations of a store that keeps its groups as a list with the next id (the record's
// and the running session's): a create with a name already listed replaces that group's members
// and keeps its id; the next id stops at its maximum. Update and delete answer whether the id
// was there.
std::uint32_t create_listed_group(std::vector<ContactGroup>& groups, std::uint32_t& next_id,
                                  std::string name, std::vector<std::string> members);
bool update_listed_group(std::vector<ContactGroup>& groups, std::uint32_t id, std::string name,
                         std::vector<std::string> members);
bool delete_listed_group(std::vector<ContactGroup>& groups, std::uint32_t id);

// The own-state record: drafts, groups, the next group id.
struct ComposeRecord {
  std::vector<ContactGroup> groups;
  std::map<Id16, ComposeDraft, mail::Id16Less> drafts;
  std::uint32_t group_counter = 0;
};

struct ComposeRestrictions {
  std::optional<std::uint64_t> max_attachment_bytes;
  std::uint16_t blocked_classes = 0;
  bool strict = false;
  friend bool operator==(const ComposeRestrictions&, const ComposeRestrictions&) = default;
};

// The resolved signature blocks and images of one compose call.
using signature::ResolvedSignatures;

struct ContactPair {
  std::string user_id;
  std::string display_name;
  friend bool operator==(const ContactPair&, const ContactPair&) = default;
};

struct ComposeContext {
  std::vector<ContactPair> contacts;
  ComposeRestrictions restrictions;
  std::optional<ResolvedSignatures> signatures;
};

class ComposeStore {
 public:
  virtual ~ComposeStore() = default;
  virtual const mail::Mailbox& mailbox() const = 0;
  virtual mail::Mailbox& mailbox_mut() = 0;
  virtual std::optional<ComposeDraft> get_draft(const Id16& id) const = 0;
  virtual std::vector<Id16> list_drafts() const = 0;
  virtual void put_draft(const Id16& id, ComposeDraft draft) = 0;
  virtual std::optional<ComposeDraft> remove_draft(const Id16& id) = 0;
  virtual std::vector<ContactPair> list_contacts() const = 0;
  virtual std::vector<ContactGroup> list_groups() const = 0;
  // A group of a byte-equal name takes the members and keeps its id; else a new group is
  // appended under the counter, which then rises (it stays at its top once there).
  virtual std::uint32_t create_group(std::string name, std::vector<std::string> members) = 0;
  virtual bool update_group(std::uint32_t id, std::string name,
                            std::vector<std::string> members) = 0;
  virtual bool delete_group(std::uint32_t id) = 0;
  virtual ComposeRestrictions compose_restrictions() const = 0;
  virtual const ResolvedSignatures* signature_blocks() const = 0;
  // The drafts the dispatch queued lately (the undo answers already_sent for them); none where
  // nothing dispatches.
  virtual std::vector<Id16> sent_lately() const { return {}; }
};

class RecordComposeStore final : public ComposeStore {
 public:
  RecordComposeStore(ComposeRecord& record, const ComposeContext& context, mail::Mailbox& mailbox)
      : record_(record), context_(context), mailbox_(mailbox) {}

  const mail::Mailbox& mailbox() const override { return mailbox_; }
  mail::Mailbox& mailbox_mut() override { return mailbox_; }
  std::optional<ComposeDraft> get_draft(const Id16& id) const override;
  std::vector<Id16> list_drafts() const override;
  void put_draft(const Id16& id, ComposeDraft draft) override;
  std::optional<ComposeDraft> remove_draft(const Id16& id) override;
  std::vector<ContactPair> list_contacts() const override { return context_.contacts; }
  std::vector<ContactGroup> list_groups() const override { return record_.groups; }
  std::uint32_t create_group(std::string name, std::vector<std::string> members) override;
  bool update_group(std::uint32_t id, std::string name, std::vector<std::string> members) override;
  bool delete_group(std::uint32_t id) override;
  ComposeRestrictions compose_restrictions() const override { return context_.restrictions; }
  const ResolvedSignatures* signature_blocks() const override {
    return context_.signatures ? &*context_.signatures : nullptr;
  }

  const std::set<Id16, mail::Id16Less>& changed_drafts() const noexcept { return changed_; }
  bool groups_changed() const noexcept { return groups_changed_; }

 private:
  ComposeRecord& record_;
  const ComposeContext& context_;
  mail::Mailbox& mailbox_;
  std::set<Id16, mail::Id16Less> changed_;
  bool groups_changed_ = false;
};

// The two forms of a draft: the compose record and the loaded draft of the drafts store (its
// attachments' content in zeroing buffers, no blob ids yet).
ComposeDraft compose_draft_from_loaded(const records::LoadedDraft& loaded);
records::LoadedDraft loaded_from_compose_draft(const ComposeDraft& draft);

// The compose store over the in-memory drafts store of the `Drafts` state: drafts and groups are
// the drafts store's, its text pairs the contact list; the mailbox and the context are borrowed.
class DraftsOpsComposeStore final : public ComposeStore {
 public:
  DraftsOpsComposeStore(DraftsOps& ops, const ComposeContext& context, mail::Mailbox& mailbox)
      : ops_(ops), context_(context), mailbox_(mailbox) {}

  const mail::Mailbox& mailbox() const override { return mailbox_; }
  mail::Mailbox& mailbox_mut() override { return mailbox_; }
  std::optional<ComposeDraft> get_draft(const Id16& id) const override;
  std::vector<Id16> list_drafts() const override;
  void put_draft(const Id16& id, ComposeDraft draft) override;
  std::optional<ComposeDraft> remove_draft(const Id16& id) override;
  std::vector<ContactPair> list_contacts() const override;
  std::vector<ContactGroup> list_groups() const override;
  std::uint32_t create_group(std::string name, std::vector<std::string> members) override;
  bool update_group(std::uint32_t id, std::string name, std::vector<std::string> members) override;
  bool delete_group(std::uint32_t id) override;
  ComposeRestrictions compose_restrictions() const override { return context_.restrictions; }
  const ResolvedSignatures* signature_blocks() const override {
    return context_.signatures ? &*context_.signatures : nullptr;
  }

 private:
  DraftsOps& ops_;
  const ComposeContext& context_;
  mail::Mailbox& mailbox_;
};

// The compose store of the program while no session runs: the drafts store (empty at start,
// never written anywhere) with a mailbox of its own, behind one blocking lock.
class MemoryComposeStore {
 public:
  explicit MemoryComposeStore(std::unique_ptr<DraftsOps> ops = new_drafts_store());

  // Runs `op` on the store under the lock. A poisoned lock answers internal without running it;
  // an operation that throws poisons the lock and answers internal.
  template <class T>
  std::expected<T, proto::ErrorKind> run(
      const std::function<std::expected<T, proto::ErrorKind>(ComposeStore&)>& op) {
    std::lock_guard lk(m_);
    if (poisoned_) return std::unexpected(proto::ErrorKind::Internal);
    try {
      DraftsOpsComposeStore store(*ops_, context_, mailbox_);
      return op(store);
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(proto::ErrorKind::Internal);
    }
  }

  bool poisoned() const;

 private:
  mutable std::mutex m_;
  bool poisoned_ = false;
  std::unique_ptr<DraftsOps> ops_;
  ComposeContext context_;
  mail::Mailbox mailbox_;
};

}  // namespace vantrel::api::compose
