/*
 * Loads the tickets of the account and carries out what a user or the support desk does to them.
 * Every entry point goes through one loading step, which extracts the items in an engine job, adds
 * the team's entries on the support account, has support mail filed and builds the views. Actions
 * first look up the ticket in such a load, then take one of two ways: replies, status changes and
 * ratings go out as mail, while assignments, notes, merges and tags are recorded as team entries.
 * Views are rebuilt by each load, so nothing here keeps ticket state between calls.
 */
#include "vantrel/api/support/support_tickets.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/support/diagnostics.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/api/support/support_mail.hpp"
#include "vantrel/api/support/support_store.hpp"
#include "vantrel/api/support/team_entries.hpp"
#include "vantrel/api/support/ticket_views.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::support {

namespace {

using proto::ErrorKind;

// The result of one load. `settings` keeps its error instead of failing the load, since it matters
// for the deadlines alone.
struct Loaded {
  SupportViewer viewer;
  SupportExtraction extraction;
  std::expected<proto::SupportSettings, ErrorKind> settings;
  std::vector<ipc::TicketItemView> views;
};

// Besides reading, this has support mail moved out of Inbox and Sent, so even a plain listing can
// change folders.
rt::awaitable<KindResult<Loaded>> load(SessionHandle session) {
  const auto account = support_contact_account();
  if (!account) co_return std::unexpected(ErrorKind::SupportUnavailable);
  Loaded out;
  out.viewer.support_account = proto::fmt_user_address(*account);
  const std::string own = proto::fmt_user_address(session->own_address);
  out.viewer.support_view = own == out.viewer.support_account;
  const mail::EngineHandle& engine = session_engine(*session);
  // Copied before the job starts. The job's lambda captures this and the other locals by
  // reference, which holds because the job is awaited before they go out of scope.
  const AccountDevices devices = account_devices(*session);
  std::optional<ErrorKind> team_failed;
  auto read = co_await mail::engine_job(
      engine,
      [&](mail::MailState& state, store::Store& store,
          const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        out.extraction =
            extract_support_items(state.mailbox, store, own, out.viewer.support_account);
        out.settings = load_support_settings(store);
        // The team's own steps count on the support account only.
        if (!out.viewer.support_view) return true;
        // The ids are collected before the loop below, because that loop inserts into the same
        // items vector and would invalidate iterators over it. The set also makes sure a ticket
        // with two openings has its team entries gathered once.
        std::set<proto::TicketId> tickets;
        for (const auto& item : out.extraction.items)
          if (item.part.kind() == proto::EntryKind::Open) tickets.insert(item.part.ticket);
        for (const auto& ticket : tickets) {
          auto team =
              gather_team_entries(state, store, ticket, devices.others, out.viewer.support_account);
          // The job's error type is DeliveryError, so an ErrorKind is carried out through
          // team_failed and the job itself ends normally.
          if (!team) {
            team_failed = team.error();
            return true;
          }
          out.extraction.items.insert(out.extraction.items.end(),
                                      std::make_move_iterator(team->begin()),
                                      std::make_move_iterator(team->end()));
        }
        return true;
      });
  if (!read) co_return std::unexpected(ErrorKind::Internal);
  if (team_failed) co_return std::unexpected(*team_failed);
  // The items were read before this move, so the views below do not depend on whether filing
  // succeeded.
  if (!out.extraction.to_file.empty()) {
    auto filing = file_support_messages(*session, out.extraction.to_file);
    co_await std::move(filing);
  }
  const std::uint64_t now = engine_now_secs(*session);
  for (auto& t : build_ticket_views(out.viewer, out.extraction.items)) {
    ipc::TicketItemView view{std::move(t), std::nullopt};
    // The deadlines are the support desk's: a user sees none, and neither without settings.
    if (out.viewer.support_view && out.settings)
      view.sla = ticket_sla(view.summary, *out.settings, now);
    out.views.push_back(std::move(view));
  }
  co_return out;
}

// The ticket of the loaded views with that id, and its opening's diagnostics.
std::optional<ipc::TicketDetailView> detail(const Loaded& loaded, std::string_view id_text) {
  for (const auto& view : loaded.views) {
    if (view.summary.id != id_text) continue;
    ipc::TicketDetailView out{view, std::nullopt};
    // entries is never empty: opened_ticket creates each summary with the opening as its first
    // entry, and later entries are appended.
    const std::string& opening = view.summary.entries.front().message_id;
    // Matched by message id, not ticket id. Two items may open the same ticket, and the
    // diagnostics must come from the one that build_ticket_views accepted.
    for (const auto& item : loaded.extraction.items) {
      const auto* open = std::get_if<proto::OpenStep>(&item.part.step);
      if (open == nullptr || proto::id16_to_hex(item.message_id) != opening) continue;
      if (open->diagnostics) out.diagnostics = view_diagnostics(*open->diagnostics);
      break;
    }
    return out;
  }
  return std::nullopt;
}

// An id is 16 bytes, so 32 digits. Upper case is refused because detail compares ids as text,
// without decoding them.
bool lower_hex_id(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The ticket with that id, its unread entries first marked read when `mark_read` says so.
rt::awaitable<KindResult<ipc::TicketDetailView>> find_ticket(SessionHandle session,
                                                             std::string id_text, bool mark_read) {
  // These two checks need no mailbox access, so a malformed id is refused before the costly load.
  if (!support_contact_account()) co_return std::unexpected(ErrorKind::SupportUnavailable);
  if (!lower_hex_id(id_text)) co_return std::unexpected(ErrorKind::NotFound);
  auto loaded = co_await load(session);
  if (!loaded) co_return std::unexpected(loaded.error());
  // detail returns a copy, so `shown` does not point into `loaded`, which is replaced further
  // down.
  auto shown = detail(*loaded, id_text);
  if (!shown) co_return std::unexpected(ErrorKind::NotFound);
  std::vector<proto::Id16> unread;
  for (const auto& entry : shown->ticket.summary.entries) {
    if (!entry.unread) continue;
    if (auto id = proto::id16_from_hex(entry.message_id)) unread.push_back(*id);
  }
  // With nothing to mark, the first load is already the answer.
  if (!mark_read || unread.empty()) co_return std::move(*shown);
  (void)co_await engine_mark_read(session_engine(*session), std::move(unread));
  // Loads afresh instead of clearing flags by hand, so the unread marks and counts show what is
  // stored. As the outcome of marking is not looked at, entries that could not be marked simply
  // appear unread.
  loaded = co_await load(std::move(session));
  if (!loaded) co_return std::unexpected(loaded.error());
  shown = detail(*loaded, id_text);
  if (!shown) co_return std::unexpected(ErrorKind::NotFound);
  co_return std::move(*shown);
}

}  // namespace

rt::awaitable<KindResult<std::vector<ipc::TicketItemView>>> load_ticket_list(
    SessionHandle session) {
  auto loaded = co_await load(std::move(session));
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return std::move(loaded->views);
}

rt::awaitable<KindResult<ipc::TicketDetailView>> open_ticket(SessionHandle session,
                                                             std::string id_text) {
  co_return co_await find_ticket(std::move(session), std::move(id_text), true);
}

// Sends or records one action. The ticket is looked up without marking it read, so acting on a
// ticket leaves its unread entries as they are.
rt::awaitable<KindResult<void>> act_on_ticket(SessionHandle session, std::string id_text,
                                              ipc::TicketAction action) {
  auto shown = co_await find_ticket(session, id_text, false);
  if (!shown) co_return std::unexpected(shown.error());
  // Refers into `shown`, which therefore has to stay in place until the request is filled.
  const ipc::TicketSummary& ticket = shown->ticket.summary;
  const auto ticket_id = proto::id16_from_hex(ticket.id);
  const auto account = support_contact_account();
  if (!ticket_id) co_return std::unexpected(ErrorKind::NotFound);
  if (!account) co_return std::unexpected(ErrorKind::SupportUnavailable);
  const std::string support_account = proto::fmt_user_address(*account);
  const bool desk = proto::fmt_user_address(session->own_address) == support_account;

  SupportMessageRequest request;
  // The desk writes to whoever opened the ticket; everyone else writes to the support account.
  request.recipient = desk ? ticket.requester : support_account;
  // ticket.subject is the opening's own subject, so the prefix does not pile up over several
  // replies.
  request.subject = "Re: " + ticket.subject;
  request.reply_reference = ticket.latest_message;
  const auto files = [&](std::span<const ipc::FileInput> given) -> KindResult<void> {
    auto decoded = decode_ticket_files(given);
    if (!decoded) return std::unexpected(decoded.error());
    request.attachments = std::move(*decoded);
    return {};
  };
  // Starts as a refusal. A branch whose conditions do not hold leaves it so, and the request is
  // then rejected before sending.
  KindResult<void> ready = std::unexpected(ErrorKind::InvalidDraft);
  if (const auto* reply = std::get_if<ipc::ticket::Reply>(&action)) {
    // Text or at least one file is required; files alone make a valid reply.
    if (!proto::trim_white_space(reply->text).empty() || !reply->files.empty()) {
      ready = files(reply->files);
      request.text = reply->text;
      request.part = proto::TicketPart{*ticket_id, proto::MessageStep{}};
    }
  } else if (const auto* status = std::get_if<ipc::ticket::Status>(&action)) {
    // The opener can reopen or close a ticket; the remaining statuses are the desk's to set.
    const bool owner_status = status->status == proto::TicketStatus::Open ||
                              status->status == proto::TicketStatus::Closed;
    if (desk || owner_status) {
      ready = files(status->files);
      request.text = status->text;
      request.part = proto::TicketPart{*ticket_id, proto::StatusStep{status->status}};
    }
  } else if (const auto* rate = std::get_if<ipc::ticket::Rate>(&action)) {
    // Ratings come from the user's side and only once the ticket is resolved or closed.
    const bool settled = ticket.status == proto::TicketStatus::Resolved ||
                         ticket.status == proto::TicketStatus::Closed;
    if (!desk && settled) {
      // The shortened comment is both the mail's text and the step's comment, so the two agree.
      request.text = proto::take_chars(rate->comment, proto::kSupportCommentMax);
      request.part = proto::TicketPart{*ticket_id, proto::RatingStep{rate->score, request.text}};
      ready = {};
    }
  }
  // The team's own steps: recorded on this device and shared with the account's others.
  std::optional<std::pair<proto::TicketStep, std::string>> team;
  if (const auto* assign = std::get_if<ipc::ticket::Assign>(&action)) {
    team.emplace(proto::AssignStep{assign->agent}, std::string());
  } else if (const auto* note = std::get_if<ipc::ticket::Note>(&action)) {
    team.emplace(proto::NoteStep{}, note->text);
  } else if (const auto* merge = std::get_if<ipc::ticket::Merge>(&action)) {
    const auto into = proto::id16_from_hex(merge->into);
    // A ticket cannot be merged into itself. The comparison is textual, but the same id in upper
    // case gets no further, since find_ticket refuses it with NotFound.
    if (!into || merge->into == ticket.id) co_return std::unexpected(ErrorKind::InvalidDraft);
    // The target must be one of the tickets in the account's own views.
    auto target = co_await find_ticket(session, merge->into, false);
    if (!target) co_return std::unexpected(target.error());
    team.emplace(proto::MergeStep{*into}, std::string());
  } else if (const auto* tags = std::get_if<ipc::ticket::Tags>(&action)) {
    team.emplace(proto::TagsStep{ticket_tags_normalise(tags->tags)}, std::string());
  }
  if (team) {
    // One test covers the four team steps. It stands before the test of `ready`, which these steps
    // leave at its initial refusal.
    if (!desk) co_return std::unexpected(ErrorKind::InvalidDraft);
    // A named part: GCC 12 destroys an aggregate temporary of a co_await expression twice.
    proto::TicketPart part{*ticket_id, std::move(team->first)};
    auto recorded = record_team_event(std::move(session), std::move(part), std::move(team->second));
    co_return co_await std::move(recorded);
  }
  if (!ready) co_return std::unexpected(ready.error());
  auto sent = co_await send_support_message(std::move(session), std::move(request));
  if (!sent) co_return std::unexpected(sent.error());
  co_return KindResult<void>{};
}

}  // namespace vantrel::api::support
