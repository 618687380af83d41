#include "vantrel/api/session/auto_reply.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kAutoReplyIdLabel = "vantrel/v1/auto-reply-id";

}  // namespace

proto::Id16 auto_reply_id(const proto::Id16& arrived) noexcept {
  const auto* label = reinterpret_cast<const std::uint8_t*>(kAutoReplyIdLabel.data());
  const crypto::ByteView parts[] = {crypto::ByteView(label, kAutoReplyIdLabel.size()),
                                    crypto::ByteView(arrived.data(), arrived.size())};
  const auto digest = crypto::blake3_hash_parts(std::span<const crypto::ByteView>(parts));
  proto::Id16 id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

rt::awaitable<KindResult<void>> send_auto_reply(SessionHandle session,
                                                const proto::MailFilters& record,
                                                const ArrivalView& view, proto::Id16 item) {
  const std::uint64_t now = session_now_secs(*session);
  const std::string own = proto::fmt_user_address(session->own_address);
  const std::string& sender = view.sender_address;
  std::optional<std::uint64_t> last;
  if (const auto it = record.replied.find(sender); it != record.replied.end()) last = it->second;
  const ipc::AutomatedMarks marks{view.automated, std::nullopt};
  if (!ipc::auto_reply_due(record.auto_reply, sender, own, now, last, marks)) {
    co_return KindResult<void>{};
  }

  // Composed as any reply of this account: the compose frame adds the signatures and pushes the
  // drafts and groups to the own devices afterwards.
  const FilterReplyTo to{sender, view.subject, item};
  std::function<compose::ComposeResult<ipc::SendScheduled>(compose::ComposeStore&, std::uint64_t)>
      build = [reply = record.auto_reply, to](compose::ComposeStore& store, std::uint64_t at) {
        return build_filter_reply(store, reply, to, at);
      };
  auto scheduled_call = compose::session_compose<ipc::SendScheduled>(session, std::move(build));
  auto scheduled = co_await std::move(scheduled_call);
  if (!scheduled) {
    // A sender who is not a contact gets no reply and stays unanswered.
    if (scheduled.error() == proto::ErrorKind::NotAContact) co_return KindResult<void>{};
    co_return std::unexpected(scheduled.error());
  }
  if (const auto id = proto::id16_from_hex(scheduled->id)) {
    std::lock_guard lock(session->auto_reply_mutex);
    session->auto_reply_table.insert_or_assign(*id, auto_reply_id(item));
  }

  // The answered time is written to the record as it is now (another writer may have saved
  // since this arrival loaded it).
  FiltersChange note = [&sender, now](proto::MailFilters& f) -> KindResult<void> {
    records::bounded_map_insert(f, sender, now);
    return {};
  };
  auto saved = co_await change_filters(session, std::move(note));
  if (!saved) co_return std::unexpected(saved.error());
  VANTREL_EVENT(rt::log::Level::Info, kArrivalsLogTarget, "auto_reply_queued");
  co_return KindResult<void>{};
}

}  // namespace vantrel::api
