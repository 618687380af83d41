/*
 * Builds a list of address and display name pairs sorted by address, from the user's own name and
 * the contacts that are not deleted. The session coroutine also stores the result in the session
 * under its mutex, and the delivery pass looks names up in such a list by binary search.
 */
#include "vantrel/api/session/display_names.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

records::NameList display_names_of(std::string_view own_text, std::string_view own_name,
                                   const mail::ContactsState& contacts) {
  std::map<std::string, std::string, std::less<>> names;
  // Goes in first because emplace keeps an existing key, so a contact with the same address cannot
  // replace the user's own name.
  if (!own_name.empty()) names.emplace(own_text, own_name);
  for (const auto& [text, record] : contacts.contacts) {
    if (contacts.book.deleted.contains(text)) continue;
    const std::string_view name = record.card.display_name.view();
    if (!name.empty()) names.emplace(text, name);
  }
  return records::NameList(std::make_move_iterator(names.begin()),
                           std::make_move_iterator(names.end()));
}

rt::awaitable<records::NameList> session_names(Session& session) {
  const std::string own_text = proto::fmt_user_address(session.own_address);
  std::string own_name;
  {
    // The name is copied in this scope so that the mutex is released before the co_await below.
    std::lock_guard lock(session.identity_mutex);
    own_name = session.identity_record.display_name;
  }
  records::NameList names;
  if (session.contact_records != nullptr) {
    auto state = co_await session.contact_records->state.read();
    names = display_names_of(own_text, own_name, *state);
  } else {
    names = display_names_of(own_text, own_name, mail::ContactsState{});
  }
  {
    std::unique_lock lock(session.names.mutex);
    session.names.names = std::map<std::string, std::string>(names.begin(), names.end());
  }
  co_return names;
}

std::string_view name_of(const records::NameList& names, std::string_view address) {
  // Needs the list sorted by address; the returned view points into it, so the list must outlive
  // the view.
  const auto it =
      std::lower_bound(names.begin(), names.end(), address,
                       [](const records::NamePair& p, std::string_view a) { return p.first < a; });
  if (it == names.end() || it->first != address) return {};
  return it->second;
}

void name_deliveries(ipc::ConversationView& view, const records::NameList& names) {
  for (ipc::ConversationMessageView& m : view.messages) {
    if (!m.delivery) continue;
    for (ipc::DeliveryView& d : *m.delivery) {
      const std::string_view name = name_of(names, d.user_id);
      if (name.empty()) {
        // Clears a name left from earlier when the address has none now.
        d.display_name.reset();
      } else {
        d.display_name = std::string(name);
      }
    }
  }
}

}  // namespace vantrel::api
