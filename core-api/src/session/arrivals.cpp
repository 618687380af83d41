#include "vantrel/api/session/arrivals.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/folder_jobs.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/auto_reply.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/api/session/mailbox_reads.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/session_tasks.hpp"
#include "vantrel/api/session/spam_filter.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/html/conversion.hpp"

namespace vantrel::api {

namespace {

using rt::log::Level;

// The sender as its display form; a sender text that does not read stays as it is.
std::string display_address(std::string_view text) {
  auto parsed = proto::parse_user_address(text);
  return parsed ? proto::fmt_user_address(*parsed) : std::string(text);
}

// The view's fields copied out of the record, with the markup of a message without a text body
// kept aside for its conversion (`body_from_markup`), which need not run under the store's lock.
struct ViewParts {
  ArrivalView view;
  std::string markup;
};

ViewParts view_parts(const proto::MessageRecord& record) {
  const proto::MessageContent& c = record.content;
  ViewParts out;
  ArrivalView& v = out.view;
  v.sender_address = display_address(record.sender.view());
  v.sender_name = std::string(c.from.display_name.view());
  v.subject = std::string(c.subject.view());
  if (!c.text_body.str().empty()) {
    v.body = std::string(c.text_body.view());
  } else {
    out.markup = std::string(c.html_body.view());
  }
  for (const auto* list : {&c.to, &c.cc}) {
    for (const proto::MailParty& p : list->items()) {
      v.recipients.push_back({std::string(p.user_id.view()), std::string(p.display_name.view())});
    }
  }
  v.has_attachments = !c.attachments.items().empty();
  return out;
}

ArrivalView body_from_markup(ViewParts parts) {
  if (!parts.markup.empty()) {
    // Markup that does not convert gives no text rather than its tags.
    auto text = scan::html::html_to_plain_text(parts.markup);
    if (text) parts.view.body = std::move(*text);
  }
  return std::move(parts.view);
}

ArrivalView view_of(const proto::MessageRecord& record) {
  return body_from_markup(view_parts(record));
}

// How one move into a system folder ended.
enum class Filing : std::uint8_t { Filed, NotApplied, Failed };
struct FilingResult {
  Filing filing = Filing::Failed;
  proto::ErrorKind kind = proto::ErrorKind::Internal;
};

// The session's model, built from the stored samples when none is cached; none when the samples
// cannot be read.
rt::awaitable<std::shared_ptr<const mail::SpamModel>> spam_model(const SessionHandle& session) {
  if (auto cached = spam_model_cached(*session)) co_return cached;
  auto samples = co_await mail::engine_job(
      session_engine(*session),
      [](mail::MailState&, store::Store& store,
         const mail::StoreJobEnv&) -> std::expected<records::SpamRecords, mail::DeliveryError> {
        auto r = records::spam_records(store);
        if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
        return std::move(*r);
      });
  if (!samples) co_return nullptr;
  auto model = std::make_shared<const mail::SpamModel>(build_spam_model(*samples));
  spam_model_cache_put(*session, model);
  co_return model;
}

// The outcome's actions with their places named as the mail actions name them.
std::vector<ipc::MailAction> outcome_actions(const mail::Mailbox& mailbox,
                                             const FilterOutcome& outcome) {
  const proto::MailboxMeta& meta = mail::meta_of(mailbox);
  std::vector<ipc::MailAction> actions;
  for (const std::string& name : outcome.labels) {
    std::string key = name;
    for (const auto& [id, label] : meta.labels) {
      if (label.name == name) {
        key = "label:" + std::to_string(id);
        break;
      }
    }
    actions.push_back(ipc::action::AddLabel{std::move(key)});
  }
  if (outcome.star) actions.push_back(ipc::action::Star{});
  if (outcome.mark_read) actions.push_back(ipc::action::MarkRead{});
  if (outcome.move_to) {
    std::string key = *outcome.move_to;
    if (!resolve_folder_selector(mailbox, key)) {
      for (const auto& [id, folder] : meta.folders) {
        if (folder.name == key) {
          key = "folder:" + std::to_string(id);
          break;
        }
      }
    }
    actions.push_back(ipc::action::Move{std::move(key)});
  }
  if (outcome.trash) actions.push_back(ipc::action::Trash{});
  return actions;
}

// The filter actions as one store job: named places resolved under the job's own lock, then the
// landed body.
struct OutcomeActions {
  proto::Id16 item{};
  FilterOutcome outcome;
  MailStateBodyResult<std::vector<SkippedFilterAction>> operator()(mail::MailState& state,
                                                                   store::Store& store,
                                                                   const mail::StoreJobEnv& env) {
    ipc::Target target;
    target.messages = {proto::id16_to_hex(item)};
    return apply_filter_actions(std::move(target), outcome_actions(state.mailbox, outcome))(
        state, store, env);
  }
};

// The view's parts of a record on this device, read inside a store job: the record, signature
// and all, is not carried back through the job's result. None for content held elsewhere.
std::expected<std::optional<ViewParts>, mail::DeliveryError> stored_view_parts(
    mail::MailState& state, store::Store& store, proto::Id16 item) {
  auto record = mail::stored_record_in(state, store, item);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::nullopt;
  return view_parts(**record);
}

// What an arrival's steps read besides the message, taken before its store job.
struct ArrivalInputs {
  std::optional<proto::UserAddress> support;  // the support account, when there is one
  proto::UserAddress own;
  std::shared_ptr<const mail::SpamModel> spam;  // none: the spam filter is off or has no model
  KindResult<SharedFilters> filters;
  bool any_rule = false;              // an enabled rule
  bool rules_read_automated = false;  // an enabled rule asks whether the mail is automated
  bool reply = false;                 // the automatic reply is on
  bool needs_view() const noexcept { return support || spam || any_rule || reply; }
};

rt::awaitable<ArrivalInputs> arrival_inputs(const SessionHandle& session) {
  ArrivalInputs in;
  in.support = support::support_contact_account();
  in.own = session->own_address;
  if (session->spam_filter.load()) in.spam = co_await spam_model(session);
  in.filters = co_await current_filters(session);
  if (in.filters) {
    for (const auto& rule : (*in.filters)->rules) {
      in.any_rule = in.any_rule || rule.enabled;
      in.rules_read_automated = in.rules_read_automated || (rule.enabled && rule.automated);
    }
    in.reply = (*in.filters)->auto_reply.enabled;
  }
  co_return in;
}

// Where an arrival goes, decided on its view alone: support mail to Support, a reported sender's
// mail that scores as spam to Spam, anything else to the rules (their outcome, none matched when
// no rule is on).
enum class Route : std::uint8_t { Support, Spam, Rules };
struct ArrivalDecision {
  Route route = Route::Rules;
  FilterOutcome outcome;
};

ArrivalDecision decide_arrival(const ArrivalInputs& in, const ArrivalView& v) {
  if (in.support && is_support_mail(*in.support, in.own, v)) return {Route::Support, {}};
  // A sender never reported costs one look-up, no feature work.
  if (in.spam && mail::sender_has_spam_reports(*in.spam, v.sender_address) &&
      mail::is_spam(*in.spam, v.sender_address,
                    spam_features(v.sender_address, v.subject, v.body))) {
    return {Route::Spam, {}};
  }
  ArrivalDecision d;
  if (in.any_rule) d.outcome = filter_rules_apply((*in.filters)->rules, v);
  return d;
}

// What the decision's store actions did: the body's failure, whether the move into a system
// folder changed the item, and the commit's change set.
struct StoreActions {
  std::optional<mail::DeliveryError> failed;
  bool moved = false;
  mail::MailboxCommitResult changes;
};

// The decision's store actions inside a store job: the move into Support or Spam, or the
// matched rules' actions; nothing when no rule matched.
StoreActions store_actions(mail::MailState& state, store::Store& store,
                           const mail::StoreJobEnv& env, proto::Id16 item,
                           const ArrivalDecision& d) {
  StoreActions out;
  if (d.route == Route::Rules) {
    if (d.outcome.matched == 0) return out;
    auto r = OutcomeActions{item, d.outcome}(state, store, env);
    if (!r) {
      out.failed = std::move(r.error());
      return out;
    }
    out.changes = std::move(r->changes);
    return out;
  }
  auto r = FileArrival{item, d.route == Route::Spam}(state, store, env);
  if (!r) {
    out.failed = std::move(r.error());
    return out;
  }
  out.moved = r->value && *r->value > 0;
  out.changes = std::move(r->changes);
  return out;
}

// The engine's part after a filter actions job: the commit's removals applied, and the
// message's search document rewritten when a move or trash changed it.
rt::awaitable<KindResult<void>> apply_actions_commit(mail::EngineHandle engine, proto::Id16 item,
                                                     bool refiled,
                                                     std::vector<mail::ItemId> removed) {
  std::vector<mail::ItemId> changed;
  if (refiled) changed.push_back(item);
  auto applied = co_await mail::engine_apply_indexed(engine, std::move(changed), std::move(removed),
                                                     mail::kRemovedByChange);
  if (!applied) co_return std::unexpected(session_error_kind(applied.error()));
  co_return KindResult<void>{};
}

// The row in one store job, then the synced record; the caller holds the filters lock.
rt::awaitable<KindResult<void>> store_filters(const SessionHandle& session,
                                              proto::MailFilters record) {
  auto bytes = proto::encode_filters(record);
  if (!bytes) co_return std::unexpected(proto::ErrorKind::StorageFailed);
  const mail::EngineHandle& engine = session_engine(*session);
  auto saved = std::make_shared<const proto::MailFilters>(std::move(record));
  // A named job (GCC 12 destroys a temporary closure of a co_await expression twice).
  auto job = [saved](mail::MailState&, store::Store& store,
                     const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    auto r = records::save_filters_row(store, *saved);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return {};
  };
  auto stored = co_await mail::engine_job(engine, std::move(job));
  session->filters_cached = stored ? std::move(saved) : nullptr;
  if (!stored) co_return std::unexpected(session_error_kind(stored.error()));
  auto synced = co_await mail::write_filters_record(engine, std::move(*bytes));
  if (!synced) {
    VANTREL_EVENT(Level::Warn, kArrivalsLogTarget, "filters_sync_failed",
                  rt::log::code(session_error_kind(synced.error())));
  }
  co_return KindResult<void>{};
}

class ArrivalProcessing final : public ArrivalHandler {
 public:
  rt::awaitable<std::uint8_t> handle_arrival(const SessionHandle& session,
                                             const proto::Id16& item) override {
    const ArrivalOutcome o = co_await api::handle_arrival(session, item);
    co_return o.flag;
  }
  // Arrivals the receiver fell behind on are skipped: their messages stay where they landed.
  rt::awaitable<void> handle_lag(const SessionHandle&, std::uint64_t) override { co_return; }
};

}  // namespace

bool known_state_check(const mail::ContactKeyBook& book, std::string_view text) {
  const auto address = proto::parse_user_address(text);
  if (!address) return false;
  const auto entry = mail::find_contact_entry(book, *address);
  if (!entry) return false;
  const auto& devices = mail::entry_device_list(**entry).devices.items();
  return std::any_of(devices.begin(), devices.end(), [](const proto::DeviceListEntry& d) {
    return proto::device_kind_wire(d.kind) >= proto::device_kind_wire(proto::DeviceKind::Gateway);
  });
}

std::vector<std::string_view> known_state_select(const mail::ContactKeyBook& book,
                                                 std::span<const std::string_view> texts) {
  std::vector<std::string_view> known;
  for (const std::string_view text : texts) {
    if (known_state_check(book, text)) known.push_back(text);
  }
  return known;
}

namespace {

// The automated flag of each view, under one read of the session's key book: each sender of the
// views looked up once, however many of its messages they hold.
rt::awaitable<void> mark_automated(const SessionHandle& session,
                                   std::span<ArrivalView* const> views) {
  if (session->key_records == nullptr || views.empty()) co_return;
  std::vector<std::string_view> senders;
  senders.reserve(views.size());
  for (const ArrivalView* v : views) senders.push_back(v->sender_address);
  std::sort(senders.begin(), senders.end());
  senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
  std::vector<std::string_view> known;
  {
    auto keys = co_await session->key_records->keys.read();
    known = known_state_select(*keys, senders);
  }
  for (ArrivalView* v : views) {
    v->automated = std::binary_search(known.begin(), known.end(), v->sender_address);
  }
}

// The automated flag of one view.
rt::awaitable<void> mark_automated(const SessionHandle& session, ArrivalView& view) {
  ArrivalView* const one = &view;
  co_await mark_automated(session, std::span<ArrivalView* const>(&one, 1));
}

// The view from what the store job found on this device: the markup of a message without a text
// body turned into text here, outside the store's lock; content held elsewhere is fetched from
// the own device that has it. None when it cannot be had.
rt::awaitable<std::optional<ArrivalView>> view_from(mail::EngineHandle engine, proto::Id16 item,
                                                    std::optional<ViewParts> local) {
  if (local) co_return body_from_markup(std::move(*local));
  auto fetched = co_await mail::fetch_from_peer(engine, item);
  if (!fetched) co_return std::nullopt;
  const auto* stored = std::get_if<mail::fetch_result::Stored>(&*fetched);
  if (stored == nullptr) co_return std::nullopt;
  co_return view_of(stored->record);
}

}  // namespace

rt::awaitable<std::optional<ArrivalView>> load_arrival_view(SessionHandle session,
                                                            proto::Id16 item) {
  auto local = co_await mail::engine_job(
      session_engine(*session),
      [item](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&) {
        return stored_view_parts(state, store, item);
      });
  if (!local) co_return std::nullopt;
  auto view = co_await view_from(session_engine(*session), item, std::move(*local));
  if (view) co_await mark_automated(session, *view);
  co_return view;
}

bool is_support_mail(const proto::UserAddress& support, const proto::UserAddress& own,
                     const ArrivalView& view) {
  const std::string support_text = proto::fmt_user_address(support);
  if (view.sender_address != support_text && proto::fmt_user_address(own) != support_text)
    return false;
  const auto armour = proto::parse_support_armour(view.body);
  const auto* found = std::get_if<proto::ArmourFound>(&armour);
  return found != nullptr && found->part.has_value();
}

rt::awaitable<KindResult<void>> filter_actions_job(SessionHandle session, proto::Id16 item,
                                                   FilterOutcome outcome) {
  const mail::EngineHandle& engine = session_engine(*session);
  const bool refiled = outcome.move_to || outcome.trash;
  // A named job: GCC 12 destroys an aggregate temporary inside a co_await expression twice.
  OutcomeActions job{item, std::move(outcome)};
  auto r = co_await mail::engine_job(engine, std::move(job));
  if (!r) co_return std::unexpected(session_error_kind(r.error()));
  co_return co_await apply_actions_commit(engine, item, refiled, std::move(r->changes.removed));
}

namespace {

// The cached record, else the row read once and cached; the caller holds the filters lock.
rt::awaitable<KindResult<SharedFilters>> filters_locked(const SessionHandle& session) {
  if (session->filters_cached) co_return session->filters_cached;
  auto r = co_await mail::engine_job(
      session_engine(*session),
      [](mail::MailState&, store::Store& store,
         const mail::StoreJobEnv&) -> std::expected<SharedFilters, mail::DeliveryError> {
        auto f = records::load_filters_row(store);
        if (!f) return std::unexpected(mail::DeliveryError::storage(std::move(f.error())));
        return std::make_shared<const proto::MailFilters>(std::move(*f));
      });
  if (!r) co_return std::unexpected(session_error_kind(r.error()));
  session->filters_cached = *r;
  co_return std::move(*r);
}

}  // namespace

rt::awaitable<KindResult<SharedFilters>> current_filters(SessionHandle session) {
  auto guard = co_await session->filters_lock.lock();
  co_return co_await filters_locked(session);
}

rt::awaitable<KindResult<proto::MailFilters>> load_filters(SessionHandle session) {
  auto shared = co_await current_filters(std::move(session));
  if (!shared) co_return std::unexpected(shared.error());
  co_return **shared;
}

rt::awaitable<KindResult<void>> save_filters(SessionHandle session, proto::MailFilters record) {
  auto guard = co_await session->filters_lock.lock();
  co_return co_await store_filters(session, std::move(record));
}

rt::awaitable<KindResult<proto::MailFilters>> change_filters(SessionHandle session,
                                                             FiltersChange change) {
  auto guard = co_await session->filters_lock.lock();
  auto current = co_await filters_locked(session);
  if (!current) co_return std::unexpected(current.error());
  proto::MailFilters record = **current;
  if (auto changed = change(record); !changed) co_return std::unexpected(changed.error());
  auto saved = co_await store_filters(session, record);
  if (!saved) co_return std::unexpected(saved.error());
  co_return record;
}

rt::awaitable<KindResult<proto::MailFilters>> update_filters(SessionHandle session,
                                                             proto::MailFilters next) {
  FiltersChange replace = [next = std::move(next)](proto::MailFilters& f) -> KindResult<void> {
    return records::replace_filters(f, next);
  };
  co_return co_await change_filters(std::move(session), std::move(replace));
}

rt::awaitable<KindResult<proto::MailFilters>> set_filters(SessionHandle session,
                                                          proto::MailFilters form) {
  if (auto ok = validate_mail_filters(form); !ok) co_return std::unexpected(ok.error());
  std::vector<records::FilterTarget> targets;
  targets.reserve(form.rules.size());
  for (const auto& rule : form.rules) targets.push_back({rule.add_label, rule.move_to});
  auto checked = co_await records::check_filter_targets_job(
      mail::engine_job_context(session_engine(*session)), std::move(targets));
  if (!checked.outcome) co_return std::unexpected(session_error_kind(checked.outcome.error()));
  if (*checked.outcome != records::kTargetsAccepted) {
    co_return std::unexpected(static_cast<proto::ErrorKind>(*checked.outcome));
  }
  if (!form.auto_reply.html.empty()) {
    auto body = compose::normalize_body(form.auto_reply.html);
    if (!body) co_return std::unexpected(body.error());
    form.auto_reply.html = std::move(body->html);
  }
  auto saved = co_await update_filters(std::move(session), std::move(form));
  if (saved) VANTREL_EVENT(Level::Info, kArrivalsLogTarget, "mail_filters_saved");
  co_return saved;
}

namespace {

// One message of a batch of the run: its row as the batch's store job located it, opened off the
// store's thread; `single` for one read on its own (content not on this device, or a record the
// store mends first); neither for one passed over (a row that cannot be read). Then its view and
// what the rules make of it.
struct RunEntry {
  proto::Id16 id{};
  std::optional<mail::LocatedRecord> located;
  bool single = false;
  std::optional<ArrivalView> view;
  FilterOutcome outcome;
};
// Shared with the pool's jobs, which may outlive an aborted run.
using RunBatch = std::shared_ptr<std::vector<RunEntry>>;
using RunIds = std::shared_ptr<const std::vector<proto::Id16>>;

// The batch of `ids` from `first`: up to `options.batch_messages` rows located in one store job,
// fewer once their sealed bytes reach `options.batch_bytes`; its length says how many were read.
rt::awaitable<KindResult<RunBatch>> locate_batch(SessionHandle session, RunIds ids,
                                                 std::size_t first, FilterRunOptions options) {
  const std::size_t count =
      std::min(std::max<std::size_t>(options.batch_messages, 1), ids->size() - first);
  auto job = [ids, first, count, max_bytes = options.batch_bytes](
                 mail::MailState& state, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<RunBatch, mail::DeliveryError> {
    const std::span<const proto::Id16> wanted(ids->data() + first, count);
    auto located = mail::locate_inbox_records(state.mailbox, store, wanted, max_bytes);
    auto batch = std::make_shared<std::vector<RunEntry>>(located.size());
    for (std::size_t i = 0; i < located.size(); ++i) {
      RunEntry& entry = (*batch)[i];
      entry.id = wanted[i];
      if (!located[i]) continue;
      if (*located[i]) {
        entry.located = std::move(*located[i]);
      } else {
        entry.single = true;
      }
    }
    return batch;
  };
  auto r = co_await mail::engine_job(session_engine(*session), std::move(job));
  if (!r) co_return std::unexpected(session_error_kind(r.error()));
  co_return std::move(*r);
}

using RunStep = std::function<void(RunEntry&)>;

// One slice of the batch on the blocking pool.
rt::awaitable<bool> run_slice(RunBatch batch, RunStep step, std::size_t begin, std::size_t end) {
  auto job = [batch = std::move(batch), step = std::move(step), begin, end] {
    for (std::size_t i = begin; i < end; ++i) step((*batch)[i]);
    return true;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// `step` over every entry of the batch, in slices on the blocking pool side by side; awaited
// until all have run. A slice that throws leaves its entries without a view. A batch too small
// to share runs here, as the pool's hand-over would cost more than its steps.
rt::awaitable<void> on_pool(const RunBatch& batch, RunStep step) {
  constexpr std::size_t kMinSlice = 64;
  if (batch->size() < 2 * kMinSlice) {
    for (RunEntry& entry : *batch) step(entry);
    co_return;
  }
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t slices = std::clamp<std::size_t>(batch->size() / kMinSlice, 2, threads);
  std::vector<rt::TaskHandle<bool>> running;
  running.reserve(slices);
  for (std::size_t k = 0; k < slices; ++k) {
    const std::size_t begin = batch->size() * k / slices;
    const std::size_t end = batch->size() * (k + 1) / slices;
    running.push_back(rt::spawn("filter_run_slice", run_slice(batch, step, begin, end)));
  }
  for (auto& slice : running) (void)co_await slice.join();
}

// The batch's views and outcomes: the located rows opened and viewed on the pool, the views
// marked automated under one read of the key book, the rules applied on the pool. Entries read
// on their own are left to the run's loop.
rt::awaitable<void> judge_batch(const SessionHandle& session, const RunBatch& batch,
                                const SharedFilters& filters) {
  // Named steps: GCC 12 destroys a closure made inside a co_await expression twice.
  RunStep open = [](RunEntry& entry) {
    if (!entry.located) return;
    auto record = mail::open_located_record(*entry.located);
    entry.located.reset();
    if (!record) return;  // unreadable: passed over
    if (!*record) {
      entry.single = true;
      return;
    }
    entry.view = view_of(**record);
  };
  co_await on_pool(batch, std::move(open));
  std::vector<ArrivalView*> viewed;
  for (RunEntry& entry : *batch) {
    if (entry.view) viewed.push_back(&*entry.view);
  }
  co_await mark_automated(session, viewed);
  RunStep judge = [filters](RunEntry& entry) {
    if (entry.view) entry.outcome = filter_rules_apply(filters->rules, *entry.view);
    entry.view.reset();
  };
  co_await on_pool(batch, std::move(judge));
}

}  // namespace

rt::awaitable<KindResult<std::uint32_t>> run_filters(SessionHandle session,
                                                     FilterRunOptions options) {
  auto loaded = co_await current_filters(session);
  if (!loaded) co_return std::unexpected(loaded.error());
  const SharedFilters filters = std::move(*loaded);
  bool any_rule = false;
  for (const auto& rule : filters->rules) any_rule = any_rule || rule.enabled;
  if (!any_rule) co_return 0u;
  auto listed = co_await mail::engine_job(session_engine(*session), inbox_received_ids_job());
  if (!listed) co_return std::unexpected(session_error_kind(listed.error()));
  const RunIds ids = std::make_shared<const std::vector<proto::Id16>>(std::move(*listed));
  if (ids->empty()) co_return 0u;
  // The next batch is read while this one is judged and its actions applied (a test's hook
  // between batches sees each batch read after the one before has been handled).
  const auto read = [&](std::size_t first) {
    return rt::spawn("filter_run_read", locate_batch(session, ids, first, options));
  };
  std::uint32_t matched = 0;
  std::size_t next = 0;
  auto reading = read(0);
  while (next < ids->size()) {
    auto joined = co_await reading.join();
    if (!joined) co_return std::unexpected(proto::ErrorKind::Internal);
    if (!*joined) co_return std::unexpected(joined->error());
    const RunBatch batch = std::move(**joined);
    next += batch->size();
    if (next < ids->size() && !options.after_batch) reading = read(next);
    co_await judge_batch(session, batch, filters);
    for (RunEntry& entry : *batch) {
      // Content held by another own device only is fetched here; one that cannot be had is
      // passed over.
      if (entry.single) {
        auto view = co_await load_arrival_view(session, entry.id);
        if (!view) continue;
        entry.outcome = filter_rules_apply(filters->rules, *view);
      }
      if (entry.outcome.matched == 0) continue;
      const std::uint32_t rules = entry.outcome.matched;
      auto applied = co_await filter_actions_job(session, entry.id, std::move(entry.outcome));
      if (!applied) co_return std::unexpected(applied.error());
      VANTREL_EVENT(Level::Info, kArrivalsLogTarget, "filter_matched",
                    rt::log::Field("rules", rules));
      if (matched != UINT32_MAX) ++matched;
    }
    if (options.after_batch) {
      co_await options.after_batch(next);
      if (next < ids->size()) reading = read(next);
    }
  }
  co_return matched;
}

namespace {

// The arrival's one store job: its view read and, when the view needs nothing done outside the
// store's lock (no markup to convert, no rule asking whether the mail is automated, which the
// key book answers), the decision and its store actions in the same job. Without `decided`, the
// caller finishes the view and decides.
struct ArrivalJobValue {
  std::optional<ViewParts> parts;  // none: the content is not on this device
  std::optional<ArrivalDecision> decided;
  StoreActions done;
};

// The rules' turn of an arrival without a view, or without its filters: nothing to match or
// answer; filters that could not be loaded are logged. The flag is 0.
std::uint8_t without_view(const ArrivalInputs& in) {
  if (!in.filters) {
    VANTREL_EVENT(Level::Warn, kArrivalsLogTarget, "filters_load_failed",
                  rt::log::code(in.filters.error()));
  }
  return 0;
}

// The move into Support or Spam after its store actions: the commit applied, the filing logged.
// The flag: 1 for spam, which must not notify.
rt::awaitable<std::uint8_t> finish_filing(const SessionHandle& session, Route route,
                                          StoreActions done) {
  FilingResult r{done.moved ? Filing::Filed : Filing::NotApplied};
  if (done.failed) {
    r = {Filing::Failed, session_error_kind(*done.failed)};
  } else {
    auto applied = co_await mail::engine_apply(
        session_engine(*session), std::move(done.changes.removed), mail::kRemovedByChange);
    if (!applied) r = {Filing::Failed, session_error_kind(applied.error())};
  }
  if (route == Route::Support) {
    switch (r.filing) {
      case Filing::Filed:
        VANTREL_EVENT(Level::Info, kArrivalsLogTarget, "support_mail_filed");
        break;
      case Filing::NotApplied:
        VANTREL_EVENT(Level::Warn, kArrivalsLogTarget, "support_filing_failed");
        break;
      case Filing::Failed:
        VANTREL_EVENT(Level::Warn, kArrivalsLogTarget, "support_filing_failed",
                      rt::log::code(r.kind));
        break;
    }
    co_return 0;
  }
  switch (r.filing) {
    case Filing::Filed:
      VANTREL_EVENT(Level::Info, kSpamLogTarget, "spam_filed");
      break;
    case Filing::NotApplied:
      VANTREL_EVENT(Level::Warn, kSpamLogTarget, "spam_filing_failed");
      break;
    case Filing::Failed:
      VANTREL_EVENT(Level::Warn, kSpamLogTarget, "spam_filing_failed", rt::log::code(r.kind));
      break;
  }
  co_return 1;
}

// The rules' turn after their store actions: the commit applied and the match logged, then,
// matched or not and whatever the actions did, the automatic reply's. The quiet flag.
rt::awaitable<std::uint8_t> finish_rules(const SessionHandle& session, proto::Id16 item,
                                         const ArrivalInputs& in, ArrivalView& view,
                                         const FilterOutcome& outcome, StoreActions done) {
  std::uint8_t quiet = 0;
  if (outcome.matched > 0) {
    KindResult<void> applied;
    if (done.failed) {
      applied = std::unexpected(session_error_kind(*done.failed));
    } else {
      applied = co_await apply_actions_commit(session_engine(*session), item,
                                              outcome.move_to || outcome.trash,
                                              std::move(done.changes.removed));
    }
    if (applied) {
      quiet = filter_outcome_quiet(outcome) ? 1 : 0;
      VANTREL_EVENT(Level::Info, kArrivalsLogTarget, "filter_matched",
                    rt::log::Field("rules", outcome.matched));
    } else {
      VANTREL_EVENT(Level::Warn, kArrivalsLogTarget, "filters_failed",
                    rt::log::code(applied.error()));
    }
  }
  // The reply reads whether the mail is automated; a reply that is off is never due.
  if (in.reply) {
    if (!in.rules_read_automated) co_await mark_automated(session, view);
    auto replied = co_await send_auto_reply(session, **in.filters, view, item);
    if (!replied) {
      VANTREL_EVENT(Level::Warn, kArrivalsLogTarget, "auto_reply_failed",
                    rt::log::code(replied.error()));
    }
  }
  co_return quiet;
}

}  // namespace

rt::awaitable<ArrivalOutcome> handle_arrival(SessionHandle session, proto::Id16 item) {
  auto inputs = co_await arrival_inputs(session);
  const auto in = std::make_shared<const ArrivalInputs>(std::move(inputs));
  if (!in->needs_view()) co_return ArrivalOutcome{without_view(*in), item};
  const mail::EngineHandle& engine = session_engine(*session);
  auto job = [in, item](mail::MailState& state, store::Store& store, const mail::StoreJobEnv& env)
      -> std::expected<ArrivalJobValue, mail::DeliveryError> {
    auto parts = stored_view_parts(state, store, item);
    if (!parts) return std::unexpected(std::move(parts.error()));
    ArrivalJobValue out{std::move(*parts), std::nullopt, {}};
    if (out.parts && out.parts->markup.empty() && !in->rules_read_automated) {
      out.decided = decide_arrival(*in, out.parts->view);
      out.done = store_actions(state, store, env, item, *out.decided);
    }
    return out;
  };
  auto ran = co_await mail::engine_job(engine, std::move(job));
  // A message gone, or whose content cannot be read, is left where it is.
  if (!ran) co_return ArrivalOutcome{without_view(*in), item};
  std::optional<ArrivalView> view;
  ArrivalDecision decision;
  StoreActions done;
  if (ran->decided) {
    view = std::move(ran->parts->view);
    decision = std::move(*ran->decided);
    done = std::move(ran->done);
  } else {
    view = co_await view_from(engine, item, std::move(ran->parts));
    if (!view) co_return ArrivalOutcome{without_view(*in), item};
    if (in->rules_read_automated) co_await mark_automated(session, *view);
    decision = decide_arrival(*in, *view);
  }
  if (!ran->decided && (decision.route != Route::Rules || decision.outcome.matched > 0)) {
    auto second =
        [item, decision](
            mail::MailState& state, store::Store& store,
            const mail::StoreJobEnv& env) -> std::expected<StoreActions, mail::DeliveryError> {
      return store_actions(state, store, env, item, decision);
    };
    auto acted = co_await mail::engine_job(engine, std::move(second));
    if (acted) {
      done = std::move(*acted);
    } else {
      done.failed = std::move(acted.error());
    }
  }
  if (decision.route != Route::Rules) {
    const std::uint8_t flag = co_await finish_filing(session, decision.route, std::move(done));
    co_return ArrivalOutcome{flag, item};
  }
  if (!in->filters) co_return ArrivalOutcome{without_view(*in), item};
  const std::uint8_t quiet =
      co_await finish_rules(session, item, *in, *view, decision.outcome, std::move(done));
  co_return ArrivalOutcome{quiet, item};
}

void install_arrival_processing() {
  if (!arrival_handler()) set_arrival_handler(std::make_shared<ArrivalProcessing>());
}

}  // namespace vantrel::api
