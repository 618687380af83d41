#include "vantrel/ipc/mail/actions.hpp"

#include <algorithm>
#include <limits>

#include "mail/counts.hpp"

namespace vantrel::ipc {

namespace {

constexpr std::uint64_t kDaySecs = 86'400;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// RFC 3834: the keyword before any parameter or comment, compared without regard to case.
bool auto_submitted_is_no(std::string_view value) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  std::size_t n = 0;
  while (n < value.size() && value[n] != ';' && value[n] != '(' && !is_space(value[n])) ++n;
  const std::string_view word = value.substr(0, n);
  return word.size() == 2 && (word[0] | 0x20) == 'n' && (word[1] | 0x20) == 'o';
}

}  // namespace

bool action_narrows(const MailAction& a) noexcept {
  return std::holds_alternative<action::Star>(a) || std::holds_alternative<action::Pin>(a) ||
         std::holds_alternative<action::Move>(a) || std::holds_alternative<action::Archive>(a) ||
         std::holds_alternative<action::Trash>(a) || std::holds_alternative<action::Restore>(a) ||
         std::holds_alternative<action::Snooze>(a) || std::holds_alternative<action::Unsnooze>(a);
}

std::expected<TargetPlaces, proto::ErrorKind> check_target(const Target& t) {
  if (t.conversations.size() + t.messages.size() > kTargetIdsMax) {
    return std::unexpected(proto::ErrorKind::InvalidSetting);
  }
  TargetPlaces places;
  const auto place_of = [](const std::optional<std::string>& key)
      -> std::expected<std::optional<Place>, proto::ErrorKind> {
    if (!key) return std::optional<Place>{};
    auto p = parse_place_key(*key);
    if (!p) return std::unexpected(proto::ErrorKind::NotFound);
    return p;
  };
  auto scope = place_of(t.scope);
  if (!scope) return std::unexpected(scope.error());
  auto all = place_of(t.all);
  if (!all) return std::unexpected(all.error());
  if (*all && (*all)->kind == PlaceKind::View && (*all)->name == "scheduled") {
    return std::unexpected(proto::ErrorKind::InvalidSetting);
  }
  places.narrowing = *scope ? *scope : *all;
  places.all = *all;
  return places;
}

bool auto_reply_due(const proto::AutoReply& reply, std::string_view sender, std::string_view own,
                    std::uint64_t now, std::optional<std::uint64_t> last_sent,
                    const AutomatedMarks& marks) {
  if (!reply.enabled || sender == own) return false;
  if (marks.automated) return false;
  if (marks.auto_submitted && !auto_submitted_is_no(*marks.auto_submitted)) return false;
  if (reply.start && now < *reply.start) return false;
  if (reply.end && now >= *reply.end) return false;
  if (!last_sent) return true;
  if (now < *last_sent) return false;
  const std::uint64_t days = std::max<std::uint64_t>(reply.resend_after_days, 1);
  return now - *last_sent >= saturating_mul(days, kDaySecs);
}

proto::MailFilters filters_from_form(const proto::MailFilters& stored, proto::MailFilters form) {
  form.replied = stored.replied;
  form.next_rule_id = stored.next_rule_id;
  return form;
}

SendLimitView send_limit_view(std::uint32_t limit, std::span<const std::uint64_t> sends,
                              std::uint64_t now, std::vector<BackoffPeerView> backing_off) {
  SendLimitView v;
  v.limit = limit;
  // The engine's own rule, so the view never says "you may send" while the engine refuses.
  const proto::SendWindowAnswer window = proto::send_window_answer(limit, sends, now);
  v.sent_last_minute = window.counted;
  v.paused_until = window.paused_until;
  std::erase_if(backing_off, [now](const BackoffPeerView& b) { return b.until <= now; });
  std::sort(backing_off.begin(), backing_off.end(),
            [](const BackoffPeerView& a, const BackoffPeerView& b) {
              if (a.user_id != b.user_id) return a.user_id < b.user_id;
              return a.until < b.until;
            });
  v.backing_off = std::move(backing_off);
  return v;
}

}  // namespace vantrel::ipc
