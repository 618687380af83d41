#include "vantrel/shell/contacts/contacts_events.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/requests/introductions.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/ipc/json/writer.hpp"

namespace vantrel::shell {

struct ContactsChangedPayload {
  std::string kind;
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> status;
};

}  // namespace vantrel::shell

namespace vantrel::ipc {

template <>
struct Json<shell::ContactsChangedPayload> : Record<shell::ContactsChangedPayload> {
  using R = shell::ContactsChangedPayload;
  static constexpr std::string_view name = "ContactsChanged";
  static const auto& members() {
    static constexpr auto m =
        std::tuple{member("kind", &R::kind), member("user_id", &R::user_id),
                   member("display_name", &R::display_name), member("status", &R::status)};
    return m;
  }
};

}  // namespace vantrel::ipc

namespace vantrel::shell {

namespace {

constexpr std::array<std::string_view, 5> kRequestStatusTexts = {"sending", "waiting", "delivered",
                                                                 "failed", "expired"};

}  // namespace

std::optional<std::string> contacts_changed_json(const api::ContactChange& change) {
  ContactsChangedPayload p;
  p.user_id = change.text;
  switch (change.kind) {
    case api::requests::kChangeContactAdded:
      p.kind = "contact_added";
      p.display_name = change.second_text.value_or("");
      break;
    case api::requests::kChangeRequestReceived:
      p.kind = "request_received";
      p.display_name = change.second_text.value_or("");
      break;
    case api::requests::kChangeIntroductionReceived:
      p.kind = "introduction_received";
      break;
    case api::requests::kChangeOutdatedRequest:
      p.kind = "outdated_request";
      p.display_name = change.second_text.value_or("");
      break;
    case 1:
      if (!change.status || *change.status >= kRequestStatusTexts.size()) return std::nullopt;
      p.kind = "request_status";
      p.status = std::string(kRequestStatusTexts[*change.status]);
      break;
    default:
      return std::nullopt;
  }
  return ipc::to_json(p);
}

rt::awaitable<void> contacts_event_pump(EventSink sink,
                                        rt::BroadcastReceiver<api::ContactChange> receiver) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      if (next.error().kind == rt::BroadcastRecvError::Closed) co_return;
      ContactsChangedPayload lagged;
      lagged.kind = "lagged";
      sink("contacts_changed", ipc::to_json(lagged));
      continue;
    }
    if (auto payload = contacts_changed_json(*next)) sink("contacts_changed", std::move(*payload));
  }
}

void start_contacts_event_pump(api::Session& session, EventSink sink) {
  if (!session.contacts_state) return;
  session.runtime.spawn(
      "contacts_event_pump",
      contacts_event_pump(std::move(sink), api::contacts_change_receiver(*session.contacts_state)));
}

}  // namespace vantrel::shell
