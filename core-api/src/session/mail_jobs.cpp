/*
 * Runs the mailbox and outbox commands: creating and changing labels and folders, emptying the
 * trash, deleting forever, and retrying, cancelling or remotely deleting sent messages. The work
 * is split in two. A job body gets the MailState and the Store, resolves the ids against the
 * mailbox as it is then, changes it and commits; a coroutine around it awaits the result and then
 * sends events, signals the change, starts senders or updates the index. Announcements therefore
 * follow a job that succeeded. Tree operations share one wrapper that carries a refusal as a value
 * beside the committed changes, so a refused operation is told apart from a failed store.
 */
#include "vantrel/api/session/mail_jobs.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/folder_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/mail/sync/recipient_actions.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api {

namespace {

using mail::Mailbox;
using mail::TreeResult;
using proto::ErrorKind;
using proto::FolderRef;

// Being an std::unexpected, the result converts to a TreeResult of whatever value type the caller
// returns.
std::unexpected<ErrorKind> fail(ErrorKind kind) { return std::unexpected(kind); }

// The parts of a path, each trimmed and checked as a node name.
TreeResult<std::vector<std::string>> path_parts(std::string_view name) {
  // On success this holds at least one part, because the loop checks and pushes a part before it
  // can break; plan_path and create_parts rely on that. An empty name is one empty part handed to
  // normalise_node_name, and a trailing slash adds an empty last part that is checked the same
  // way.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    // For "a/bc" the first pass finds the slash at 1, takes "a" and sets start to 2; the second
    // finds none, takes "bc" to the end and leaves the loop.
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Tested before the push, so a path of exactly kPathPartsMax parts passes and the next part is
    // refused.
    if (parts.size() == kPathPartsMax) return fail(ErrorKind::InvalidName);
    auto checked = mail::normalise_node_name(part);
    if (!checked) return fail(checked.error());
    parts.push_back(std::move(*checked));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The existing child of `parent` whose lower-cased name is `lower`, if any.
template <class Map>
std::optional<std::uint32_t> child_named(const Map& nodes, std::optional<std::uint32_t> parent,
                                         const std::string& lower) {
  // A linear scan over the nodes. The caller must pass `lower` already lower-cased, since only the
  // stored name is folded here. An empty `parent` equals the empty parent of a top-level node, so
  // the same comparison serves both the top level and deeper ones.
  for (const auto& [id, e] : nodes) {
    if (e.parent == parent && mail::unicode_lower(e.name) == lower) return id;
  }
  return std::nullopt;
}

// The plan of a path: the existing node the new parts go under, and the index of the first part
// to create. Refuses an existing last part, and more nodes than the tree may hold.
template <class Map>
TreeResult<std::pair<std::optional<std::uint32_t>, std::size_t>> plan_path(
    const Map& nodes, std::optional<std::uint32_t> parent, const std::vector<std::string>& parts) {
  // With parts Work, Clients, Acme and only Work existing, the loop stops at first_new = 1 with
  // `parent` set to Work, so Clients and Acme are created under it.
  std::size_t first_new = 0;
  // Stops short of the last part, which must be new. first_new therefore ends at parts.size() - 1
  // at most, and at least one part is left to create.
  while (first_new + 1 < parts.size()) {
    const auto found = child_named(nodes, parent, mail::unicode_lower(parts[first_new]));
    if (!found) break;
    parent = found;
    ++first_new;
  }
  // The last part can clash only when all parts before it were found. Otherwise its parent does
  // not exist yet, and `parent` is a higher node whose children say nothing about it.
  if (first_new + 1 == parts.size() &&
      child_named(nodes, parent, mail::unicode_lower(parts.back()))) {
    return fail(ErrorKind::InvalidName);
  }
  // Counts the missing parts together, so a path that would overrun the limit halfway is refused
  // before its first node is made. The subtraction is at least 1 and cannot wrap.
  if (nodes.size() + (parts.size() - first_new) > proto::kMetaTreeMax) {
    return fail(ErrorKind::InvalidName);
  }
  return std::pair{parent, first_new};
}

// Creates the planned parts in order; a refusal past the checks puts the mailbox back as it was,
// so a path is created whole or not at all.
template <class Id, class Create>
TreeResult<Id> create_parts(Mailbox& mailbox, const std::vector<std::string>& parts,
                            std::size_t first_new, std::optional<Id> parent, Create create) {
  // One node alone needs no copy: the tree operation checks everything before it changes.
  std::optional<Mailbox> saved;
  // Two or more creations can fail after the first has already changed the mailbox, so the whole
  // Mailbox is copied before the first one.
  if (parts.size() - first_new > 1) saved = mailbox;
  std::optional<Id> at = parent;
  for (std::size_t i = first_new; i < parts.size(); ++i) {
    // The third argument marks the last part, which lets the label version give the colour to that
    // node alone.
    auto made = create(parts[i], at, i + 1 == parts.size());
    if (!made) {
      if (saved) mailbox = std::move(*saved);
      return fail(made.error());
    }
    // The node just made is the parent of the next part.
    at = *made;
  }
  // Holds a value even when `parent` was empty, because plan_path leaves at least one part and the
  // loop has run.
  return *at;
}

// Counts the items filed under the trash folder over the shards that are present; an empty shard
// slot is skipped. Each comparison adds 0 or 1. The trash jobs use it to report counts.
std::uint64_t trash_items(const Mailbox& mailbox) {
  std::uint64_t count = 0;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) count += item.folder.number == FolderRef::kTrash;
  }
  return count;
}

// The answer for a label or folder text that does not resolve in the mailbox, kept in one place
// for the rename, move, delete and auto-tag jobs.
MailboxOutcome parse_failed() { return MailboxOutcome::NotFound; }

// The frame's body around one tree operation: the operation between the two encodings of the
// retention record, then one commit of what it changed.
template <class T, class Op>
auto tree_body(Op op) {
  return [op = std::move(op)](mail::MailState& state, store::Store& store,
                              const mail::StoreJobEnv& env) mutable
         -> std::expected<TreeJobValue<T>, mail::DeliveryError> {
    // Written inside the commit's callback and read after it, so a successful commit must have run
    // the callback. It is optional because there is no result to hold until then.
    std::optional<std::expected<T, MailboxOutcome>> outcome;
    bool items_changed = false;
    // Points into the job's state, or is null when the account has no sync state. The operation
    // may use it during the call but must not keep it.
    const sync::SyncState* synced = state.sync ? &*state.sync : nullptr;
    auto committed = mail::commit_retention_change(state.mailbox, store, env.now, [&](Mailbox& m) {
      // The operation itself does not say whether it touched messages, so the growth of the
      // pending list tells: 3 entries before and 5 after means items changed, while an equal
      // length means only the tree did, or nothing.
      const std::size_t before = m.pending.changed.size();
      outcome.emplace(op(m, synced));
      items_changed = m.pending.changed.size() > before;
    });
    // Only a failed commit becomes the job's error. A refusal by the operation travels in the
    // value's `outcome`, next to whatever the commit changed.
    if (!committed) return std::unexpected(mail::DeliveryError::mail(std::move(committed.error())));
    return TreeJobValue<T>{std::move(*outcome), std::move(*committed), items_changed};
  };
}

// Bridges the mail layer's result to the jobs' outcome type, for operations that give back no
// value.
std::expected<void, MailboxOutcome> as_outcome(const TreeResult<void>& r) {
  if (!r) return std::unexpected(mailbox_outcome_of(r.error()));
  return {};
}

// `op` is called with the Mailbox and the sync state, possibly null, and must return
// std::expected<T, MailboxOutcome>. It has to own what it captures, since it outlives the call
// that builds the job; that is why the jobs below move their strings into it.
template <class T>
rt::awaitable<TreeJobResult<T>> run_tree_job(mail::StoreJobContext ctx, auto op) {
  return mail::run_store_job(std::move(ctx), tree_body<T>(std::move(op)));
}

// Borrows the mail store's not-available error, which outbox_job_error_kind turns into NotFound
// for the caller.
mail::DeliveryError outbox_not_found() {
  return mail::DeliveryError::mail(mail::MailStoreError::not_available());
}

// An outbox job's failure as the commands answer it: the outbox's not-found (an unknown message
// or recipient) is not_found, the rest as the engine maps them.
ErrorKind outbox_job_error_kind(const mail::DeliveryError& e) {
  // Null when the error is not a mail error, such as a storage or crypto failure; those go to the
  // general mapping below.
  const auto* m = e.get<mail::delivery_error::MailError>();
  if (m != nullptr && m->error.kind == mail::MailStoreError::Kind::NotAvailable) {
    return ErrorKind::NotFound;
  }
  return session_error_kind(e);
}

// The delete requests of a message's delivered recipients, nothing written.
std::expected<std::vector<proto::PendingDelete>, mail::DeliveryError> delete_requests_for(
    const mail::OutboxEntry& entry, const crypto::IdentityKey& identity,
    const proto::DeviceId& own_device, const proto::Id16& message_id, std::uint64_t now) {
  std::vector<proto::PendingDelete> out;
  for (const proto::OutboxRecipient& r : entry.recipients) {
    // Checked before the delivery status, so a recipient whose index has no reach fails the whole
    // request even if it was never delivered to. Nothing has been written at this point, so
    // returning needs no cleanup.
    if (r.index >= entry.reaches.size()) return std::unexpected(outbox_not_found());
    const proto::OutboxReach& reach = entry.reaches[r.index];
    // A message that was read was also delivered, so both states count.
    const bool delivered = std::holds_alternative<proto::RecipientDelivered>(r.status) ||
                           std::holds_alternative<proto::RecipientRead>(r.status);
    if (!delivered || !r.delivered_to) continue;
    const auto& devices = reach.devices;
    // The request goes to the one device that took the delivery, and only if the recipient's reach
    // lists that device. Others are passed over without an error.
    if (std::find(devices.begin(), devices.end(), *r.delivered_to) == devices.end()) continue;
    auto request = crypto::sign_delete_request(identity, message_id, own_device, now);
    if (!request) {
      return std::unexpected(
          mail::DeliveryError{mail::delivery_error::CryptoFailed{request.error()}});
    }
    auto address = proto::AddressText::copy(r.address.view());
    if (!address) return std::unexpected(outbox_not_found());
    out.push_back(proto::PendingDelete{std::move(*address), *r.delivered_to, std::move(*request)});
  }
  return out;
}

// The account's other devices stop their deliveries to the cancelled recipients too, with the
// next sync (each that filed the sent copy or took the message over holds it in its outbox). A
// failed save of the log leaves the ops pending for its next save: the cancel stands.
void tell_own_devices_cancelled(mail::MailState& state, store::Store& store,
                                const proto::Id16& message_id,
                                std::span<const std::string> cancelled, std::uint64_t now) {
  // With no cancelled recipients there is nothing to record for the other devices.
  if (cancelled.empty()) return;
  // The second field carries an expiry when a retry is recorded (see outbox_retry_job); a
  // cancellation has none to pass on.
  const mail::SyncedRecipientAction action{
      static_cast<std::uint8_t>(mail::RecipientActionKind::Cancelled), 0};
  (void)mail::record_recipient_actions(state, store, message_id, cancelled, action, now);
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added. StorageFailed
// leaves the switch for the shared return, which also serves a value outside the enumeration.
ErrorKind mailbox_outcome_kind(MailboxOutcome outcome) noexcept {
  switch (outcome) {
    case MailboxOutcome::NotFound:
      return ErrorKind::NotFound;
    case MailboxOutcome::InvalidName:
      return ErrorKind::InvalidName;
    case MailboxOutcome::InvalidSetting:
      return ErrorKind::InvalidSetting;
    case MailboxOutcome::StorageFailed:
      break;
  }
  return ErrorKind::StorageFailed;
}

// InvalidName also speaks of colours because create_label_path answers a bad colour with that same
// outcome.
std::string_view mailbox_outcome_message(MailboxOutcome outcome) noexcept {
  switch (outcome) {
    case MailboxOutcome::NotFound:
      return "Not found.";
    case MailboxOutcome::InvalidName:
      return "Choose a name of 1 to 128 characters that is not already used (and a colour like "
             "#3366ff).";
    case MailboxOutcome::InvalidSetting:
      return "That setting is not one of the available choices.";
    case MailboxOutcome::StorageFailed:
      break;
  }
  return "Could not read or write data on this device.";
}

// Narrows the error kinds to the four outcomes a tree job can report. Three pass through and come
// back unchanged from mailbox_outcome_kind; any other kind, InvalidUserId for one, becomes
// StorageFailed and stays so on the way back.
MailboxOutcome mailbox_outcome_of(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound:
      return MailboxOutcome::NotFound;
    case ErrorKind::InvalidName:
      return MailboxOutcome::InvalidName;
    case ErrorKind::InvalidSetting:
      return MailboxOutcome::InvalidSetting;
    default:
      return MailboxOutcome::StorageFailed;
  }
}

// Name, colour, parent and plan are checked in that order before the first node is made, so these
// refusals leave the mailbox untouched. On success the result is the node of the last part.
TreeResult<std::uint32_t> create_label_path(Mailbox& mailbox, std::string_view name,
                                            std::optional<std::string> colour,
                                            const std::optional<std::string>& parent,
                                            const sync::SyncState* synced) {
  auto parts = path_parts(name);
  if (!parts) return fail(parts.error());
  if (!mail::colour_valid(colour)) return fail(ErrorKind::InvalidName);
  std::optional<std::uint32_t> under;
  // A parent that is given but does not resolve is refused; falling through would create the path
  // at the top level instead.
  if (parent) {
    auto p = records::parse_label_view(mailbox, *parent);
    if (!p) return fail(ErrorKind::NotFound);
    under = *p;
  }
  auto plan = plan_path(meta_of(mailbox).labels, under, *parts);
  if (!plan) return fail(plan.error());
  return create_parts<std::uint32_t>(
      mailbox, *parts, plan->second, plan->first,
      [&](const std::string& part, std::optional<std::uint32_t> at, bool last) {
        // Parts created along the way get no colour, and ones that already exist are not touched.
        // "Work/Acme" in red makes a red Acme and, if Work is missing, a plain Work.
        return mail::create_label(mailbox, part, last ? colour : std::nullopt, at, synced);
      });
}

// The folder counterpart of create_label_path. The walk runs on bare node numbers, as labels do,
// and FolderRef is put on at the edges.
TreeResult<FolderRef> create_folder_path(Mailbox& mailbox, std::string_view name,
                                         const std::optional<std::string>& parent,
                                         const sync::SyncState* synced) {
  auto parts = path_parts(name);
  if (!parts) return fail(parts.error());
  std::optional<std::uint32_t> under;
  if (parent) {
    auto p = records::parse_system_folder(mailbox, *parent);
    if (!p) return fail(ErrorKind::NotFound);
    // Only user folders have a node to nest under. Another folder, such as the trash, does resolve
    // but cannot be a parent, hence InvalidSetting and not NotFound.
    if (p->number != FolderRef::kUser) return fail(ErrorKind::InvalidSetting);
    under = p->node;
  }
  auto plan = plan_path(meta_of(mailbox).folders, under, *parts);
  if (!plan) return fail(plan.error());
  auto made =
      create_parts<std::uint32_t>(mailbox, *parts, plan->second, plan->first,
                                  [&](const std::string& part, std::optional<std::uint32_t> at,
                                      bool) -> TreeResult<std::uint32_t> {
                                    std::optional<FolderRef> p;
                                    // An empty `at` stays an empty parent, which makes the folder
                                    // at the top level.
                                    if (at) p = FolderRef::user(*at);
                                    auto f = mail::create_folder(mailbox, part, p, synced);
                                    if (!f) return fail(f.error());
                                    return f->node;
                                  });
  // Repacked because the error has to move from a result holding a node number to one holding a
  // FolderRef.
  if (!made) return fail(made.error());
  return FolderRef::user(*made);
}

// On success the value is the text id of the last label in the path, for example "label:7" for
// node 7.
rt::awaitable<TreeJobResult<std::string>> label_create_job(mail::StoreJobContext ctx,
                                                           std::string name,
                                                           std::optional<std::string> colour,
                                                           std::optional<std::string> parent) {
  return run_tree_job<std::string>(
      std::move(ctx),
      [name = std::move(name), colour = std::move(colour), parent = std::move(parent)](
          Mailbox& m, const sync::SyncState* synced) -> std::expected<std::string, MailboxOutcome> {
        auto made = create_label_path(m, name, colour, parent, synced);
        if (!made) return std::unexpected(mailbox_outcome_of(made.error()));
        return "label:" + std::to_string(*made);
      });
}

// Answers with the text id of the last folder in the path, for example "folder:7".
rt::awaitable<TreeJobResult<std::string>> folder_create_job(mail::StoreJobContext ctx,
                                                            std::string name,
                                                            std::optional<std::string> parent) {
  return run_tree_job<std::string>(
      std::move(ctx),
      [name = std::move(name), parent = std::move(parent)](
          Mailbox& m, const sync::SyncState* synced) -> std::expected<std::string, MailboxOutcome> {
        auto made = create_folder_path(m, name, parent, synced);
        if (!made) return std::unexpected(mailbox_outcome_of(made.error()));
        return "folder:" + std::to_string(made->node);
      });
}

// Gives an import its target folder: the existing top-level folder of that name, or a new one.
// Running it again with the same name finds the folder that the first run made. Unlike
// folder_create_job, the name is not split at slashes here.
rt::awaitable<TreeJobResult<std::string>> import_folder_job(mail::StoreJobContext ctx,
                                                            std::string name) {
  return run_tree_job<std::string>(
      std::move(ctx),
      [name = std::move(name)](
          Mailbox& m, const sync::SyncState* synced) -> std::expected<std::string, MailboxOutcome> {
        const auto same = [&](const std::string& other) {
          // The length test must come first: this form of std::equal reads as many characters from
          // `name` as `other` has.
          return other.size() == name.size() &&
                 std::equal(other.begin(), other.end(), name.begin(), [](char a, char b) {
                   // Folds only A to Z, so 'Q' matches 'q', while bytes outside ASCII must be
                   // identical. This is narrower than the unicode_lower comparison used for paths.
                   const auto low = [](char c) {
                     return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                   };
                   return low(a) == low(b);
                 });
        };
        for (const auto& [id, folder] : mail::meta_of(m).folders) {
          // A nested folder of the same name does not count, since the import wants one at the top
          // level. Returning here leaves the tree unchanged.
          if (!folder.parent && same(folder.name)) return "folder:" + std::to_string(id);
        }
        auto made = mail::create_top_folder(m, name, synced);
        if (!made) return std::unexpected(mailbox_outcome_of(made.error()));
        return "folder:" + std::to_string(made->node);
      });
}

// The label is resolved inside the job, against the mailbox being changed, not when the job is
// built.
rt::awaitable<TreeJobResult<void>> label_rename_job(mail::StoreJobContext ctx, std::string label,
                                                    std::string name,
                                                    std::optional<std::string> colour) {
  return run_tree_job<void>(
      std::move(ctx),
      [label = std::move(label), name = std::move(name), colour = std::move(colour)](
          Mailbox& m, const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto id = records::parse_label_view(m, label);
        if (!id) return std::unexpected(parse_failed());
        return as_outcome(mail::rename_label(m, *id, name, colour));
      });
}

rt::awaitable<TreeJobResult<void>> folder_rename_job(mail::StoreJobContext ctx, std::string folder,
                                                     std::string name) {
  return run_tree_job<void>(
      std::move(ctx),
      [folder = std::move(folder), name = std::move(name)](
          Mailbox& m, const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto f = records::parse_system_folder(m, folder);
        if (!f) return std::unexpected(parse_failed());
        return as_outcome(mail::rename_folder(m, *f, name));
      });
}

rt::awaitable<TreeJobResult<void>> label_move_job(mail::StoreJobContext ctx, std::string label,
                                                  std::optional<std::string> parent) {
  return run_tree_job<void>(
      std::move(ctx),
      [label = std::move(label), parent = std::move(parent)](
          Mailbox& m, const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto id = records::parse_label_view(m, label);
        if (!id) return std::unexpected(parse_failed());
        // Stays empty when no parent is given, and is passed to move_label that way. A parent that
        // is given but unknown ends the job above the move, so a mistyped id is not taken for no
        // parent.
        std::optional<std::uint32_t> p;
        if (parent) {
          auto parsed = records::parse_label_view(m, *parent);
          if (!parsed) return std::unexpected(parse_failed());
          p = *parsed;
        }
        return as_outcome(mail::move_label(m, *id, p));
      });
}

rt::awaitable<TreeJobResult<void>> folder_move_job(mail::StoreJobContext ctx, std::string folder,
                                                   std::optional<std::string> parent) {
  return run_tree_job<void>(
      std::move(ctx),
      [folder = std::move(folder), parent = std::move(parent)](
          Mailbox& m, const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto f = records::parse_system_folder(m, folder);
        if (!f) return std::unexpected(parse_failed());
        // The same rule as for labels: no parent is passed on as empty, an unknown parent is
        // refused.
        std::optional<FolderRef> p;
        if (parent) {
          auto parsed = records::parse_system_folder(m, *parent);
          if (!parsed) return std::unexpected(parse_failed());
          p = *parsed;
        }
        return as_outcome(mail::move_folder(m, *f, p));
      });
}

rt::awaitable<TreeJobResult<void>> label_delete_job(mail::StoreJobContext ctx, std::string label) {
  return run_tree_job<void>(
      std::move(ctx),
      [label = std::move(label)](Mailbox& m,
                                 const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto id = records::parse_label_view(m, label);
        if (!id) return std::unexpected(parse_failed());
        return as_outcome(mail::delete_label(m, *id));
      });
}

// Without a mode the folder is deleted with ArchiveAll.
rt::awaitable<TreeJobResult<void>> folder_delete_job(mail::StoreJobContext ctx, std::string folder,
                                                     std::optional<mail::FolderDeleteMode> mode) {
  return run_tree_job<void>(
      std::move(ctx),
      [folder = std::move(folder), mode](
          Mailbox& m, const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto f = records::parse_system_folder(m, folder);
        if (!f) return std::unexpected(parse_failed());
        return as_outcome(
            mail::delete_folder(m, *f, mode.value_or(mail::FolderDeleteMode::ArchiveAll)));
      });
}

rt::awaitable<TreeJobResult<void>> folder_auto_tag_job(mail::StoreJobContext ctx,
                                                       std::string folder,
                                                       std::optional<std::string> label) {
  return run_tree_job<void>(
      std::move(ctx),
      [folder = std::move(folder), label = std::move(label)](
          Mailbox& m, const sync::SyncState*) -> std::expected<void, MailboxOutcome> {
        auto f = records::parse_system_folder(m, folder);
        if (!f) return std::unexpected(parse_failed());
        // No label means an empty tag is passed on, while a label that does not resolve refuses
        // the job and leaves the folder's setting as it was.
        std::optional<std::uint32_t> tag;
        if (label) {
          auto parsed = records::parse_label_view(m, *label);
          if (!parsed) return std::unexpected(parse_failed());
          tag = *parsed;
        }
        return as_outcome(mail::set_folder_auto_tag(m, *f, tag));
      });
}

// Only reads the state, so it writes and commits nothing of its own.
rt::awaitable<mail::StoreJobResult<std::uint64_t>> trash_count_job(mail::StoreJobContext ctx) {
  return mail::run_store_job(
      std::move(ctx),
      [](mail::MailState& state, store::Store&,
         const mail::StoreJobEnv&) -> std::expected<std::uint64_t, mail::DeliveryError> {
        return trash_items(state.mailbox);
      });
}

// Reports the number deleted as the difference between two counts around the purge: 12 items
// before and 2 after give 10. The changes are handed back too, because the caller still has to
// apply the removed ids to the engine.
rt::awaitable<mail::StoreJobResult<TrashDeleted>> trash_delete_job(mail::StoreJobContext ctx) {
  return mail::run_store_job(
      std::move(ctx),
      [](mail::MailState& state, store::Store& store,
         const mail::StoreJobEnv& env) -> std::expected<TrashDeleted, mail::DeliveryError> {
        const std::uint64_t before = trash_items(state.mailbox);
        auto removed = mail::empty_trash(state.mailbox, store, env.now);
        if (!removed) return std::unexpected(mail::DeliveryError::mail(std::move(removed.error())));
        const std::uint64_t after = trash_items(state.mailbox);
        // The counts are unsigned, so the comparison keeps a larger second count from wrapping
        // into a huge number.
        return TrashDeleted{before > after ? before - after : 0, std::move(*removed)};
      });
}

// Queues delete requests for the copies already delivered and withdraws the message from its
// remaining recipients, in one transaction. The value lists the queued requests; `cancelled` is a
// second result, filled only once the commit has succeeded, and may be null.
rt::awaitable<mail::StoreJobResult<std::vector<QueuedDelete>>> remote_delete_job(
    mail::StoreJobContext ctx, proto::Id16 message_id,
    std::shared_ptr<const crypto::DeviceKeySet> keys,
    std::shared_ptr<std::vector<std::string>> cancelled) {
  // The job holds its own transaction over the queueing and the cancellations.
  ctx.one_transaction = false;
  return mail::run_store_job(
      std::move(ctx),
      [message_id, keys = std::move(keys), cancelled = std::move(cancelled)](
          mail::MailState& state, store::Store& store, const mail::StoreJobEnv& env)
          -> std::expected<std::vector<QueuedDelete>, mail::DeliveryError> {
        const auto found = state.outbox.find(message_id);
        // Missing keys get the same answer as an unknown message, since no request could be signed
        // without them.
        if (found == state.outbox.end() || !keys) return std::unexpected(outbox_not_found());
        // A copy, not a reference: the withdrawal below changes the outbox in memory, and this is
        // what undo puts back.
        const mail::OutboxEntry before = found->second;
        auto requests =
            delete_requests_for(before, keys->identity, env.own_device, message_id, env.now);
        if (!requests) return std::unexpected(std::move(requests.error()));

        // The requests and the cancellations commit together or not at all: requests that went
        // out for a withdrawal that failed would delete copies the sender still counts as sent.
        store::JoinedTransaction joined(store);
        if (auto b = joined.begin(); !b) {
          return std::unexpected(mail::DeliveryError::storage(std::move(b.error())));
        }
        // Aborting the transaction takes back the store's side only. The outbox map in memory has
        // to be restored by hand, or it would show recipients as cancelled that the store still
        // has as pending.
        auto undo = [&] { state.outbox.insert_or_assign(message_id, before); };
        if (!requests->empty()) {
          if (auto q = mail::queue_delete_notices(store, *requests); !q) {
            joined.abort();
            undo();
            return std::unexpected(mail::DeliveryError::mail(std::move(q.error())));
          }
        }
        // No recipient is named here, so the withdrawal is not narrowed to one as it can be in
        // cancel_outbox_recipients. The result lists the recipients that were cancelled.
        auto withdrawn = mail::outbox_record_progress(state.outbox, store, message_id);
        if (!withdrawn) {
          joined.abort();
          undo();
          return std::unexpected(mail::DeliveryError::mail(std::move(withdrawn.error())));
        }
        // The outbox in memory already carries the withdrawal at this point, so a failed commit
        // needs undo as well.
        if (auto c = joined.commit(); !c) {
          undo();
          return std::unexpected(mail::DeliveryError::storage(std::move(c.error())));
        }
        // Runs after the commit, so trouble with the sync log cannot take back the withdrawal. It
        // also has to come before the list is moved out on the next line.
        tell_own_devices_cancelled(state, store, message_id, *withdrawn, env.now);
        if (cancelled) *cancelled = std::move(*withdrawn);
        std::vector<QueuedDelete> out;
        out.reserve(requests->size());
        for (auto& r : *requests) {
          out.push_back(QueuedDelete{std::string(r.recipient.view()), std::move(r.request)});
        }
        return out;
      });
}

// Runs remote_delete_job and then tells the rest of the engine. Returns the number of delete
// requests queued, not of recipients cancelled: two delivered and one still waiting give 2.
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> remote_delete_message(
    mail::EngineHandle engine, proto::Id16 message_id) {
  // Awaited up front because the job's body is a plain function and cannot wait for the keys
  // itself.
  auto keys = co_await engine->key_set.get();
  // Shared between this coroutine and the job, which fills it. It is meaningful only after the
  // outcome has been checked.
  auto cancelled = std::make_shared<std::vector<std::string>>();
  auto job =
      remote_delete_job(mail::engine_job_context(engine), message_id, std::move(keys), cancelled);
  auto r = co_await std::move(job);
  if (!r.outcome) co_return std::unexpected(outbox_job_error_kind(r.outcome.error()));
  for (const std::string& who : *cancelled) {
    mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Status{
                                  who, proto::RecipientCancelled{}, message_id}});
  }
  // If nothing was queued or cancelled, nothing changed, and there is nobody to signal.
  if (!r.outcome->empty() || !cancelled->empty()) {
    mail::signal_change(*engine);
    // A sender is needed for each queued request, as the recipient may have none running once the
    // message itself was delivered.
    for (const QueuedDelete& d : *r.outcome) (void)mail::ensure_sender(engine, d.recipient);
  }
  // Held at the largest 32-bit value, so a larger size cannot wrap to a small count.
  co_return static_cast<std::uint32_t>(
      std::min<std::size_t>(r.outcome->size(), std::numeric_limits<std::uint32_t>::max()));
}

rt::awaitable<mail::StoreJobResult<void>> outbox_retry_job(mail::StoreJobContext ctx,
                                                           proto::Id16 message_id,
                                                           std::string recipient,
                                                           std::uint64_t period) {
  return mail::run_store_job(
      std::move(ctx),
      [message_id, recipient = std::move(recipient), period](
          mail::MailState& state, store::Store& store,
          const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
        auto r = mail::outbox_retry_recipient(state.outbox, store, message_id, recipient, env.now,
                                              period);
        if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
        // Looked up after the retry, so the expiry passed to the other devices is the one that now
        // stands. Without an entry there is no expiry to send, and the retry still counts as done.
        if (const mail::OutboxEntry* entry = mail::find_outbox_entry(state.outbox, message_id)) {
          const mail::SyncedRecipientAction retried{
              static_cast<std::uint8_t>(mail::RecipientActionKind::Retried),
              entry->record.expires_at};
          (void)mail::record_recipient_actions(state, store, message_id, std::span(&recipient, 1),
                                               retried, env.now);
        }
        return {};
      });
}

rt::awaitable<std::expected<void, proto::ErrorKind>> retry_outbox_recipient(
    mail::EngineHandle engine, proto::Id16 message_id, std::string recipient) {
  // `recipient` is copied into the job because the event and the sender below need it afterwards.
  auto job = outbox_retry_job(mail::engine_job_context(engine), message_id, recipient,
                              engine->config.long_horizon.secs);
  auto r = co_await std::move(job);
  if (!r.outcome) co_return std::unexpected(outbox_job_error_kind(r.outcome.error()));
  mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Status{
                                recipient, proto::RecipientWaiting{}, message_id}});
  mail::signal_change(*engine);
  (void)mail::ensure_sender(engine, recipient);
  co_return std::expected<void, proto::ErrorKind>{};
}

// Awaits a tree job and brings the engine up to date with it. There are three results to tell
// apart: the job failed, the index update failed, or the operation was refused.
template <class T>
rt::awaitable<std::expected<T, proto::ErrorKind>> run_tree_command(
    mail::EngineHandle engine, rt::awaitable<TreeJobResult<T>> job) {
  auto r = co_await std::move(job);
  if (!r.outcome) co_return std::unexpected(session_error_kind(r.outcome.error()));
  TreeJobValue<T>& done = *r.outcome;
  // Changed messages keep their documents (a tree operation changes their folders and labels,
  // which a search reads from the mailbox): only the removed ones reach the index, which
  // announces them. Changes alone are announced here.
  if (done.items_changed && done.changes.removed.empty()) {
    mail::signal_change(*engine);
    mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Changed{}});
  }
  // Comes before the refusal check on purpose: the commit goes through even when the operation
  // refused, and messages it removed must still leave the index.
  auto indexed = co_await mail::engine_apply_indexed(
      std::move(engine), {}, std::move(done.changes.removed), mail::kRemovedByChange);
  if (!indexed) co_return std::unexpected(session_error_kind(indexed.error()));
  if (!done.outcome) co_return std::unexpected(mailbox_outcome_kind(done.outcome.error()));
  // A void outcome has no value to move out, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, proto::ErrorKind>{};
  } else {
    co_return std::move(*done.outcome);
  }
}

// The template is defined in this source file, so the two result types used by the jobs are
// instantiated here for callers elsewhere to link against. A job with a new result type needs a
// line of its own.
template rt::awaitable<std::expected<std::string, proto::ErrorKind>> run_tree_command(
    mail::EngineHandle, rt::awaitable<TreeJobResult<std::string>>);
template rt::awaitable<std::expected<void, proto::ErrorKind>> run_tree_command(
    mail::EngineHandle, rt::awaitable<TreeJobResult<void>>);

// Splits a count into deleted and held back: 10 found and 7 deleted give 7 and 3. The two numbers
// can come from different moments, so 5 found and 8 deleted give 8 and 0 instead of wrapping. Both
// are capped to 32 bits.
ipc::DeleteForeverResult delete_forever_result(std::uint64_t trash_count, std::uint64_t deleted) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t held = trash_count > deleted ? trash_count - deleted : 0;
  return ipc::DeleteForeverResult{static_cast<std::uint32_t>(std::min(deleted, kMax)),
                                  static_cast<std::uint32_t>(std::min(held, kMax))};
}

// Cancels one recipient, or with no `canonical` does not narrow the cancellation. Returns how many
// were cancelled, which can be zero.
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> cancel_outbox_recipients(
    mail::EngineHandle engine, proto::Id16 message_id, std::optional<std::string> canonical) {
  auto cancel = [message = message_id, canonical](mail::MailState& state, store::Store& store,
                                                  const mail::StoreJobEnv& env)
      -> std::expected<std::vector<std::string>, mail::DeliveryError> {
    // A view into the captured string, valid because the closure holds that string for as long as
    // its body runs.
    std::optional<std::string_view> only;
    if (canonical) only = *canonical;
    auto r = mail::outbox_record_progress(state.outbox, store, message, only);
    if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
    tell_own_devices_cancelled(state, store, message, *r, env.now);
    return std::move(*r);
  };
  // Here the engine's job supplies the transaction, whereas remote_delete_job turns that off and
  // opens its own.
  auto cancelled = co_await mail::engine_job(engine, std::move(cancel),
                                             mail::JobCommit{.one_transaction = true});
  if (!cancelled) co_return std::unexpected(session_error_kind(cancelled.error()));
  for (const std::string& who : *cancelled) {
    mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Status{
                                  who, proto::RecipientCancelled{}, message_id}});
  }
  mail::signal_change(*engine);
  co_return static_cast<std::uint32_t>(
      std::min<std::size_t>(cancelled->size(), std::numeric_limits<std::uint32_t>::max()));
}

// The address is parsed and formatted again before use, so the outbox is searched with the
// canonical spelling and not with what the user typed.
rt::awaitable<std::expected<void, proto::ErrorKind>> outbox_retry(const Session& session,
                                                                  std::string id,
                                                                  std::string recipient) {
  auto message = parse_id_text(id);
  if (!message) co_return std::unexpected(ErrorKind::NotFound);
  auto address = proto::parse_user_address(recipient);
  if (!address) co_return std::unexpected(ErrorKind::InvalidUserId);
  auto r = co_await retry_outbox_recipient(session_engine(session), *message,
                                           proto::fmt_user_address(*address));
  // Past the id's check, a retry the outbox refuses (an unknown message or recipient, one that
  // has not expired) is the store's refusal.
  if (!r && r.error() == ErrorKind::NotFound) co_return std::unexpected(ErrorKind::StorageFailed);
  co_return r;
}

// Two jobs run in turn: the first checks that the message is one this account sent, the second
// does the deleting. The mailbox may change between them, which is why the second looks up the
// outbox entry for itself.
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> remote_delete(const Session& session,
                                                                            std::string id) {
  auto message = parse_id_text(id);
  if (!message) co_return std::unexpected(ErrorKind::NotFound);
  const mail::EngineHandle engine = session_engine(session);
  auto sent = [id = *message](
                  mail::MailState& state, store::Store&,
                  const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
    // An unknown message and a received one both give false, and so the same NotFound.
    return item != nullptr && item->origin == proto::MailOrigin::Sent;
  };
  auto checked = co_await mail::engine_job(engine, std::move(sent));
  if (!checked) co_return std::unexpected(session_error_kind(checked.error()));
  if (!*checked) co_return std::unexpected(ErrorKind::NotFound);
  auto asked = co_await remote_delete_message(engine, *message);
  if (!asked) {
    // The sent message has no outbox record to withdraw it from.
    co_return std::unexpected(asked.error() == ErrorKind::NotFound ? ErrorKind::StorageFailed
                                                                   : asked.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::api::session::actions", "remote_delete_requested");
  co_return *asked;
}

// Counting and purging are separate jobs, so a message may enter or leave the trash in between;
// delete_forever_result copes with a deleted number above the count.
rt::awaitable<std::expected<ipc::DeleteForeverResult, proto::ErrorKind>> empty_trash(
    const Session& session) {
  const mail::EngineHandle engine = session_engine(session);
  auto counted = co_await trash_count_job(mail::engine_job_context(engine));
  if (!counted.outcome) co_return std::unexpected(session_error_kind(counted.outcome.error()));
  auto purged = co_await trash_delete_job(mail::engine_job_context(engine));
  if (!purged.outcome) co_return std::unexpected(session_error_kind(purged.outcome.error()));
  // Passes the removed ids to the engine before answering, so a success means that this step went
  // through as well.
  auto applied = co_await mail::engine_apply(engine, std::move(purged.outcome->changes.removed),
                                             mail::kRemovedByChange);
  if (!applied) co_return std::unexpected(session_error_kind(applied.error()));
  co_return delete_forever_result(*counted.outcome, purged.outcome->deleted);
}

rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> outbox_cancel(
    const Session& session, std::string id, std::optional<std::string> recipient) {
  auto message = parse_id_text(id);
  if (!message) co_return std::unexpected(ErrorKind::NotFound);
  std::optional<std::string> canonical;
  // A recipient that does not parse ends the command. Leaving `canonical` empty instead would
  // widen the request from one recipient to the whole message.
  if (recipient) {
    auto address = proto::parse_user_address(*recipient);
    if (!address) co_return std::unexpected(ErrorKind::InvalidUserId);
    canonical = proto::fmt_user_address(*address);
  }
  co_return co_await cancel_outbox_recipients(session_engine(session), *message,
                                              std::move(canonical));
}

// Resolves the target to message ids, then expires those. The answer compares how many ids were
// found with how many were really removed.
rt::awaitable<std::expected<ipc::DeleteForeverResult, proto::ErrorKind>> delete_forever(
    const Session& session, ipc::Target target) {
  const mail::EngineHandle engine = session_engine(session);
  // The result is nested: the outer error is a failed job, the inner one a target that was
  // refused. They are checked in that order below. The target is resolved by the rules of the
  // Trash action.
  auto resolve = [target = std::move(target)](mail::MailState& state, store::Store&,
                                              const mail::StoreJobEnv&)
      -> std::expected<std::expected<std::vector<proto::Id16>, ErrorKind>, mail::DeliveryError> {
    return resolve_action_target(state.mailbox, target, ipc::MailAction{ipc::action::Trash{}});
  };
  auto resolved = co_await mail::engine_job(engine, std::move(resolve));
  if (!resolved) co_return std::unexpected(session_error_kind(resolved.error()));
  if (!*resolved) co_return std::unexpected(resolved->error());
  // Read before the ids are moved into expire_items, after which the list no longer holds them.
  const std::uint64_t candidates = (*resolved)->size();
  auto removed = co_await mail::expire_items(engine, std::move(**resolved));
  if (!removed) co_return std::unexpected(session_error_kind(removed.error()));
  co_return delete_forever_result(candidates, removed->removed.size());
}

}  // namespace vantrel::api
