/*
 * Gathers the figures shown with the safety settings: spam counts, one contact's receive limit,
 * and the send limit. Preferences come from the settings service's current value, while counts and
 * usage come from the session's mail engine. The two readers that return a KindResult refuse with
 * NotInitialized when the session or the settings are absent; the send limit has no error to
 * return and gives a default view without a session.
 */
#include "vantrel/api/app/safety_views.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

namespace {

// Saturates instead of wrapping: with a 64-bit size_t, 4294967296 becomes 4294967295, where a bare
// cast would give 0.
std::uint32_t capped(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The spam counts: the stored samples by direction and the messages in Spam, in one store job.
struct SpamCountsJob {
  std::expected<ipc::SpamCountsView, mail::DeliveryError> operator()(
      mail::MailState& state, store::Store& store, const mail::StoreJobEnv&) const {
    auto samples = records::spam_records(store);
    if (!samples) return std::unexpected(mail::DeliveryError::storage(std::move(samples.error())));
    std::size_t spam = 0;
    for (const auto& [row, sample] : *samples) spam += sample.spam ? 1 : 0;
    std::size_t in_folder = 0;
    // A shard can be null, so each one is tested before it is walked.
    for (const auto& shard : state.mailbox.shards) {
      if (!shard) continue;
      for (const auto& [id, item] : *shard) {
        if (item.folder.number == proto::FolderRef::kSpam) ++in_folder;
      }
    }
    // The spam samples are a subset of all samples, so the subtraction cannot wrap: 10 samples
    // with 4 marked spam give 4 and 6. The folder count is independent of both.
    return ipc::SpamCountsView{capped(spam), capped(samples->size() - spam), capped(in_folder)};
  }
};

}  // namespace

rt::awaitable<KindResult<ipc::SafetySettingsView>> read_safety_settings(AppSession& app) {
  if (!app.session || !app.settings) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  const proto::SafetyPrefs safety = app.settings->current().sections.safety;
  auto counts = co_await mail::engine_job(session_engine(*app.session), SpamCountsJob{});
  if (!counts) co_return std::unexpected(session_error_kind(counts.error()));
  co_return ipc::safety_settings_view(safety, *counts);
}

rt::awaitable<KindResult<ipc::ReceiveLimitView>> receive_limit_view(AppSession& app,
                                                                    std::string user_id) {
  if (!app.session || !app.settings) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  const auto parsed = proto::parse_user_address(user_id);
  if (!parsed) co_return std::unexpected(proto::ErrorKind::NotFound);
  // Formatting the parsed address gives one spelling for the contact comparison, the custom_limits
  // lookup and the engine query. Text that does not parse gets the same NotFound as an address
  // that is no contact.
  const std::string canonical = proto::fmt_user_address(*parsed);
  bool known = false;
  if (app.session->contact_records != nullptr) {
    auto contacts = co_await app.session->contact_records->state.read();
    for (const auto& c : compose::session_contact_pairs(*contacts))
      known = known || c.user_id == canonical;
  }
  if (!known) co_return std::unexpected(proto::ErrorKind::NotFound);
  const proto::SafetyPrefs safety = app.settings->current().sections.safety;
  ipc::ReceiveLimitView view;
  view.user_id = canonical;
  // An entry with a number is a custom limit and an entry without one means unlimited. With no
  // entry, view.choice keeps its initial value and default_limit tells what applies.
  if (const auto it = safety.custom_limits.find(canonical); it != safety.custom_limits.end()) {
    if (it->second) {
      view.choice = ipc::limit::Custom{*it->second};
    } else {
      view.choice = ipc::limit::Unlimited{};
    }
  }
  view.default_limit = safety.receive_default;
  view.received_last_hour = mail::received_last_hour_at(*session_engine(*app.session), canonical);
  co_return view;
}

rt::awaitable<ipc::SendLimitView> send_limit_view(AppSession& app) {
  std::map<std::string, std::string> names;
  if (app.session && app.session->contact_records != nullptr) {
    auto contacts = co_await app.session->contact_records->state.read();
    // Without contact records the map stays empty and the limit is still read. If a user id occurs
    // twice, emplace keeps the first name.
    for (auto& c : compose::session_contact_pairs(*contacts))
      names.emplace(c.user_id, c.display_name);
  }
  if (!app.session) co_return ipc::SendLimitView{};
  co_return records::mail_send_limit(*session_engine(*app.session), names);
}

}  // namespace vantrel::api
