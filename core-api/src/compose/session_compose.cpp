/*
 * Runs one compose operation against a session's drafts, groups and mailbox. `session_compose_run`
 * gathers contacts, policy limits and signatures, locks the own state and sends a job to the mail
 * engine; there the operation works on a copy of the mailbox and an overlay of drafts. The job
 * commits the mailbox, then writes drafts and groups, and the frame moves the result into the
 * cached own state. Draft and group writes that fail stay in the cache, marked unsaved, and the
 * next call tries them again. Pushes to other devices follow once the lock is released.
 */
#include "vantrel/api/compose/session_compose.hpp"

#include "vantrel/api/own_state/own_records.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "compose/draft_forms.hpp"
#include "records/draft_writes.hpp"
#include "session/static_slot.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/signature_resolution.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api::compose {

namespace {

detail::StaticSlot<ComposeFaultHook>& fault_hook() {
  static detail::StaticSlot<ComposeFaultHook> slot;
  return slot;
}
// Without a hook no fault is injected; the steps asked about are "commit", "rows" and "persist".
std::optional<ErrorKind> injected_fault(std::string_view step) {
  const ComposeFaultHook hook = fault_hook().get();
  return hook ? hook(step) : std::nullopt;
}

// The compose store of one session call: reads go to the own state, changes into an overlay
// that the frame moves into the own state only once the store holds them.
class OwnStateComposeStore final : public ComposeStore {
 public:
  OwnStateComposeStore(const OwnState& own, const ComposeContext& context, mail::Mailbox& mailbox,
                       std::vector<Id16> sent)
      : own_(own), context_(context), mailbox_(mailbox), sent_(std::move(sent)) {
    groups_.reserve(own.groups.size());
    for (const auto& g : own.groups)
      groups_.push_back(ContactGroup{g.name, g.members.strings(), g.id});
    counter_ = own.groups_version;
  }

  const mail::Mailbox& mailbox() const override { return mailbox_; }
  mail::Mailbox& mailbox_mut() override { return mailbox_; }
  // The overlay wins over the own state, and an empty entry in it means removed, so a draft
  // deleted in this call is not found again through `own_`.
  std::optional<ComposeDraft> get_draft(const Id16& id) const override {
    if (const auto it = overlay_.find(id); it != overlay_.end()) return it->second;
    const LoadedDraft* d = find_draft(own_, id);
    if (d == nullptr) return std::nullopt;
    return compose_draft_from_loaded(*d);
  }
  // Starts from the cached ids, then adds the drafts put and takes out those removed in this call.
  // With cached {1, 2}, a put of 3 and a removal of 1, the result is {2, 3}.
  std::vector<Id16> list_drafts() const override {
    std::set<Id16> ids;
    for (const auto& [id, d] : own_.drafts) ids.insert(id);
    for (const auto& [id, d] : overlay_) {
      if (d) {
        ids.insert(id);
      } else {
        ids.erase(id);
      }
    }
    return {ids.begin(), ids.end()};
  }
  void put_draft(const Id16& id, ComposeDraft draft) override {
    overlay_.insert_or_assign(id, std::move(draft));
  }
  std::optional<ComposeDraft> remove_draft(const Id16& id) override {
    auto before = get_draft(id);
    // An empty entry is stored instead of erasing the id: it hides the cached draft and later
    // tells the job to delete the stored one.
    overlay_.insert_or_assign(id, std::nullopt);
    return before;
  }
  std::vector<ContactPair> list_contacts() const override { return context_.contacts; }
  std::vector<ContactGroup> list_groups() const override { return groups_; }
  std::uint32_t create_group(std::string name, std::vector<std::string> members) override {
    groups_changed_ = true;
    return create_listed_group(groups_, counter_, std::move(name), std::move(members));
  }
  bool update_group(std::uint32_t id, std::string name, std::vector<std::string> members) override {
    const bool updated = update_listed_group(groups_, id, std::move(name), std::move(members));
    // Only an update that happened sets the flag, and a later failed one does not clear it.
    groups_changed_ = groups_changed_ || updated;
    return updated;
  }
  bool delete_group(std::uint32_t id) override {
    const bool removed = delete_listed_group(groups_, id);
    groups_changed_ = groups_changed_ || removed;
    return removed;
  }
  ComposeRestrictions compose_restrictions() const override { return context_.restrictions; }
  const ResolvedSignatures* signature_blocks() const override {
    return context_.signatures ? &*context_.signatures : nullptr;
  }
  std::vector<Id16> sent_lately() const override { return sent_; }

  std::map<Id16, std::optional<ComposeDraft>>& overlay() noexcept { return overlay_; }
  bool groups_changed() const noexcept { return groups_changed_; }
  proto::ContactGroups groups_record() const {
    proto::ContactGroups out;
    for (const auto& g : groups_)
      out.groups.push_back(proto::ContactGroup{g.id, g.name, proto::TextList(g.members)});
    out.number = counter_;
    return out;
  }

 private:
  // References only: the own state, the context and the mailbox must outlive this object, which
  // holds because the frame keeps the lock and awaits the job.
  const OwnState& own_;
  const ComposeContext& context_;
  mail::Mailbox& mailbox_;
  std::vector<Id16> sent_;
  // Per changed id the new draft, or nothing for a removal; an id that is not in here is
  // unchanged.
  std::map<Id16, std::optional<ComposeDraft>> overlay_;
  std::vector<ContactGroup> groups_;
  std::uint32_t counter_ = 0;
  bool groups_changed_ = false;
};

// What one call's store job did.
struct ComposeJobOutcome {
  std::optional<ErrorKind> refused;  // the operation's kind, or storage_failed for the commit
  bool committed = false;
  std::vector<Id16> removed;
  std::optional<ErrorKind> persist_failed;
  std::vector<std::pair<Id16, records::AttachmentIndex>> indexes;
  std::optional<proto::ContactGroups> groups;  // the operation's groups, when it changed them
  // The loaded form of every draft the operation changed (none: removed), ready for the cache.
  std::map<Id16, std::optional<LoadedDraft>> changed;
};

// Compares the marks of the working copy with those of the mailbox it was copied from; when they
// agree, no mailbox commit is made.
bool pending_differs(const mail::PendingChanges& a, const mail::PendingChanges& b) {
  return a.changed != b.changed || a.removed.size() != b.removed.size() ||
         a.meta_dirty != b.meta_dirty;
}

// The store job of one call, whose outcome `compose_frame` applies. `refused` means that the frame
// takes over nothing, while `persist_failed` means that the mailbox step went through but the
// drafts or groups were not stored.
struct ComposeJobBody {
  const OwnState* own = nullptr;
  const ComposeContext* context = nullptr;
  std::vector<Id16> sent;
  std::set<Id16> unsaved;
  bool unsaved_groups = false;
  ComposeBody body;
  std::uint64_t now = 0;
  ComposeRows rows;

  JobResult<ComposeJobOutcome> operator()(mail::MailState& state, store::Store& store,
                                          const mail::StoreJobEnv&) {
    ComposeJobOutcome out;
    // The operation changes this copy, so a refusal drops its mailbox changes with it.
    mail::Mailbox work = state.mailbox;
    OwnStateComposeStore cs(*own, *context, work, std::move(sent));
    if (auto r = body(cs, now); !r) {
      out.refused = r.error();
      return out;
    }
    // The mailbox first: the draft rows below need their mail items.
    if (rows) {
      if (!commit_with_rows(state, store, std::move(work), out)) return out;
    } else if (pending_differs(work.pending, state.mailbox.pending)) {
      if (auto fault = injected_fault("commit")) {
        out.refused = *fault;
        return out;
      }
      auto committed = mail::mailbox_commit(work, store, now);
      if (!committed) {
        out.refused = ErrorKind::StorageFailed;
        return out;
      }
      // Replaced only after the commit succeeded, so the state in memory does not run ahead of the
      // store.
      state.mailbox = std::move(work);
      out.committed = true;
      out.removed = std::move(committed->removed);
    }
    // The drafts an earlier write missed, then this call's, each once. This call's drafts are
    // built once in their loaded form, written, and then handed to the cache as they are.
    std::vector<records::DraftChange> changes;
    auto previous_of = [&](const Id16& id) {
      const auto it = own->attachment_indexes.find(id);
      return it != own->attachment_indexes.end() ? it->second : records::AttachmentIndex{};
    };
    // A draft the cache no longer holds is passed on as a removal. One that this call changed is
    // skipped here, as its overlay entry is newer.
    for (const Id16& id : unsaved) {
      if (cs.overlay().contains(id)) continue;
      const LoadedDraft* d = find_draft(*own, id);
      changes.push_back(records::DraftChange{
          id, previous_of(id), d != nullptr ? std::optional<LoadedDraft>(*d) : std::nullopt});
    }
    // Marks where this call's changes begin: with two earlier misses and one new draft,
    // `first_own` is 2 and only entry 2 goes back in `changed`. The cache already reflects the
    // earlier ones.
    const std::size_t first_own = changes.size();
    for (auto& [id, d] : cs.overlay()) {
      changes.push_back(records::DraftChange{
          id, previous_of(id),
          d ? std::optional<LoadedDraft>(loaded_from_compose_draft(std::move(*d))) : std::nullopt});
    }
    std::optional<proto::ContactGroups> groups;
    // `out.groups` is set only for a change made by this call, which is also pushed; a record
    // missed earlier is written again without a push.
    if (cs.groups_changed()) out.groups = cs.groups_record();
    if (cs.groups_changed() || unsaved_groups) groups = cs.groups_record();
    if (!changes.empty() || groups) persist(store, changes, groups, out);
    for (std::size_t i = first_own; i < changes.size(); ++i) {
      out.changed.emplace(changes[i].draft_id, std::move(changes[i].save));
    }
    return out;
  }

  // The mailbox's writes and the call's rows as one transaction: on any failure none of them is
  // kept and the state's mailbox stays as it was.
  bool commit_with_rows(mail::MailState& state, store::Store& store, mail::Mailbox work,
                        ComposeJobOutcome& out) const {
    const auto refuse = [&out](ErrorKind kind) {
      out.refused = kind;
      return false;
    };
    std::optional<mail::MailboxCommitPlan> plan;
    if (pending_differs(work.pending, state.mailbox.pending)) {
      if (auto fault = injected_fault("commit")) return refuse(*fault);
      auto planned = mail::plan_mailbox_commit(work, store, now, {}, std::nullopt);
      if (!planned) return refuse(ErrorKind::StorageFailed);
      plan = std::move(*planned);
    }
    store::JoinedTransaction joined(store);
    if (!joined.begin()) return refuse(ErrorKind::StorageFailed);
    std::optional<mail::MailboxCommitWritten> written;
    if (plan) {
      auto w = mail::mail_store_transaction(
          store, [&](store::StoreTxn& txn) { return mail::mailbox_commit_txn(txn, *plan); });
      if (!w) return refuse(ErrorKind::StorageFailed);  // the scope rolls every step back
      written = std::move(*w);
    }
    // From here on the rows may have changed the mail state in memory (its sync log): a
    // transaction that does not commit leaves it to be read again.
    const auto undone = [&](ErrorKind kind) {
      state.stale = true;
      return refuse(kind);
    };
    if (auto written_rows = rows(state, store, now); !written_rows)
      return undone(written_rows.error());
    if (auto fault = injected_fault("rows")) return undone(*fault);
    if (!joined.commit()) return undone(ErrorKind::StorageFailed);
    if (!plan) return true;
    // The working mailbox is brought up to date only after the commit, from the same plan and from
    // what writing it returned.
    auto applied = mail::apply_mailbox_commit(work, store, *plan, std::move(*written));
    if (!applied) {
      // Committed, but the mailbox did not take the plan: the next job reads it again.
      state.stale = true;
      return refuse(ErrorKind::StorageFailed);
    }
    state.mailbox = std::move(work);
    out.committed = true;
    out.removed = std::move(applied->removed);
    return true;
  }

  // A failure is recorded and does not refuse the call: the mailbox step is already done at this
  // point, so the frame keeps the changes in its cache and marks them for the next call.
  static void persist(store::Store& store, const std::vector<records::DraftChange>& changes,
                      const std::optional<proto::ContactGroups>& groups, ComposeJobOutcome& out) {
    if (auto fault = injected_fault("persist")) {
      out.persist_failed = *fault;
      return;
    }
    auto applied = records::write_draft_changes(store, changes, groups);
    if (!applied) {
      out.persist_failed = ErrorKind::StorageFailed;
      return;
    }
    for (auto& r : *applied) {
      if (r.blobs) out.indexes.emplace_back(r.draft_id, std::move(*r.blobs));
    }
  }
};

}  // namespace

// Addresses marked deleted in the book are left out even though their records remain.
std::vector<ContactPair> session_contact_pairs(const mail::ContactsState& state) {
  std::vector<ContactPair> out;
  out.reserve(state.contacts.size());
  for (const auto& [address, record] : state.contacts) {
    if (state.book.deleted.contains(address)) continue;
    out.push_back(ContactPair{address, record.card.display_name.str()});
  }
  return out;
}

void set_compose_fault_hook(ComposeFaultHook hook) { fault_hook().set(std::move(hook)); }

// Forgets old entries as it reads, so the map does not grow without end. Exactly at the limit an
// entry still counts: with a memory of 100 seconds, one noted at 1000 is kept at 1100 and dropped
// at 1101.
std::vector<Id16> recently_sent_drafts(Session& session, std::uint64_t now) {
  std::lock_guard lock(session.sent_drafts_mutex);
  std::erase_if(session.sent_drafts,
                [now](const auto& entry) { return entry.second + kSentDraftMemorySecs < now; });
  std::vector<Id16> out;
  out.reserve(session.sent_drafts.size());
  for (const auto& [id, at] : session.sent_drafts) out.push_back(id);
  return out;
}

void note_sent_draft(Session& session, const Id16& id, std::uint64_t now) {
  std::lock_guard lock(session.sent_drafts_mutex);
  session.sent_drafts.insert_or_assign(id, now);
}

namespace {

// What a call changed in memory, for the pushes to the other devices after the lock is released.
struct ComposePushes {
  std::vector<Id16> drafts;
  bool groups = false;
};

// Holds the own-state lock from before the job until the cache is updated, so no other holder of
// the lock sees the state in between. `pushes` is filled for the caller, which sends them after
// the lock is gone.
rt::awaitable<KindResult<void>> compose_frame(SessionHandle session, ComposeBody body,
                                              ComposeRows rows, ComposePushes& pushes) {
  using Result = KindResult<void>;
  if (session == nullptr) co_return Result(std::unexpected(ErrorKind::NotInitialized));
  ComposeContext context;
  // The organisation's attachment rules bind what a draft takes, at the moment it is attached.
  const PolicyRestrictions rules = policy_restrictions(*session);
  context.restrictions.max_attachment_bytes = rules.attachment_limit;
  context.restrictions.blocked_classes = rules.blocked_types;
  if (session->contact_records != nullptr) {
    // The read guard ends with this block, before the own-state lock is asked for; the job works
    // from the copied pairs.
    auto contacts = co_await session->contact_records->state.read();
    context.contacts = session_contact_pairs(*contacts);
  }
  // The signature blocks are resolved before the own-state lock is taken; a resolution that
  // fails counts as none, so no compose call fails for its signature.
  try {
    context.signatures = co_await resolve_signatures(session);
  } catch (const std::exception&) {
    context.signatures.reset();
  }
  // Read once, so that the draft times, the list of sent drafts and the commit agree on one time.
  const std::uint64_t now = session_now_secs(*session);
  std::vector<Id16> sent = recently_sent_drafts(*session, now);
  const mail::EngineHandle& engine = session_engine(*session);

  auto guard = co_await session->loaded_state.lock();
  OwnState& own = *guard;
  // The job borrows `own` and `context` from this coroutine, which stays alive because the job is
  // awaited before either goes away.
  ComposeJobBody job{&own,
                     &context,
                     std::move(sent),
                     session->unsaved_drafts,
                     session->unsaved_groups,
                     std::move(body),
                     now,
                     std::move(rows)};
  auto ran = co_await mail::engine_job(engine, std::move(job));
  if (!ran) co_return Result(std::unexpected(session_error_kind(ran.error())));
  ComposeJobOutcome& out = *ran;
  // Nothing in the cache has changed yet, so a refusal can simply return.
  if (out.refused) co_return Result(std::unexpected(*out.refused));

  // The cache takes the changes whether or not the store holds them; what it lacks is marked.
  std::set<Id16> touched;
  for (auto& [id, d] : out.changed) {
    touched.insert(id);
    if (d) {
      own.drafts.insert_or_assign(id, std::move(*d));
    } else {
      remove_draft(own, id);
    }
  }
  if (!out.persist_failed) {
    // The earlier misses were written with this call's changes.
    session->unsaved_drafts.clear();
    session->unsaved_groups = false;
    for (auto& [id, index] : out.indexes) {
      if (LoadedDraft* d = find_draft(own, id)) d->attachment_index = index;
    }
    own_state_merge(own, std::move(out.indexes));
  } else {
    // Added to the earlier misses, which were not written either and stay marked.
    session->unsaved_drafts.insert(touched.begin(), touched.end());
  }
  pushes.drafts.assign(touched.begin(), touched.end());
  pushes.groups = out.groups.has_value();
  if (out.groups) {
    own.groups = std::move(out.groups->groups);
    // The version never goes back, even if the record carries a smaller number.
    own.groups_version = std::max(own.groups_version, out.groups->number);
    if (out.persist_failed) session->unsaved_groups = true;
  }
  // The engine learns of the committed mailbox even when the drafts were not stored; a persist
  // failure is answered only after that.
  if (out.committed) {
    auto applied = co_await mail::engine_apply(engine, std::move(out.removed), 0);
    if (!applied) co_return Result(std::unexpected(session_error_kind(applied.error())));
  }
  if (out.persist_failed) co_return Result(std::unexpected(*out.persist_failed));
  co_return Result{};
}

}  // namespace

// Asks the engine's records for a forward kept with the draft; false means that the lookup worked
// and found none.
rt::awaitable<KindResult<bool>> draft_is_forward(SessionHandle session, Id16 id) {
  const mail::EngineHandle& engine = session_engine(*session);
  auto forward_call = records::load_forward_job(mail::engine_job_context(engine), id);
  auto forward = co_await std::move(forward_call);
  // Announced before the outcome is looked at, so a job that changed something and then failed is
  // still reported.
  if (forward.changed) {
    mail::signal_change(*engine);
    mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Changed{}});
  }
  if (!forward.outcome) co_return std::unexpected(session_error_kind(forward.outcome.error()));
  co_return forward.outcome->has_value();
}

rt::awaitable<KindResult<void>> session_compose_run(SessionHandle session, ComposeBody body,
                                                    ComposeRows rows) {
  ComposePushes pushes;
  // `pushes` lives here and is read after the frame has finished and released its lock. The result
  // is returned last, so an error answer does not suppress the pushes.
  auto r = co_await compose_frame(session, std::move(body), std::move(rows), pushes);
  // The other devices hear of every change the call made, whatever it answered.
  co_await own_state::push_draft_to_devices(session, std::move(pushes.drafts));
  if (pushes.groups) co_await own_state::push_groups_to_devices(session);
  co_return r;
}

}  // namespace vantrel::api::compose
