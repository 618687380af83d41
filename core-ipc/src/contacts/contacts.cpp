/*
 * Converts contact and safety records to and from the views shown to the user. The functions keep
 * no state: lists come back as new vectors, and safety settings go out through one function and
 * return through its counterpart.
 */
#include "vantrel/ipc/contacts/contacts.hpp"

#include <algorithm>
#include <cstdint>

namespace vantrel::ipc {

std::vector<ContactExtrasView> contact_extras(
    const proto::ContactNotes& notes, const std::map<std::string, std::string>& display_names) {
  std::vector<ContactExtrasView> out;
  out.reserve(notes.entries.size());
  // Notes decide which contacts appear: a display name without a note adds no row, and a note
  // without a display name gets an empty one.
  for (const auto& [user_id, note] : notes.entries) {
    const auto name = display_names.find(user_id);
    out.push_back(ContactExtrasView{user_id,
                                    name == display_names.end() ? std::string() : name->second,
                                    note.nickname, note.notes, std::nullopt});
  }
  return out;
}

std::vector<OwnInviteView> open_invites(std::vector<OwnInviteView> invites, std::uint64_t now) {
  // An invite expiring exactly at now is already closed: with now at 100, 100 is dropped and 101
  // stays.
  std::erase_if(invites, [&](const OwnInviteView& i) { return i.expires_at <= now; });
  // Soonest to expire first; invites with equal times keep the order they came in.
  std::stable_sort(invites.begin(), invites.end(),
                   [](const auto& a, const auto& b) { return a.expires_at < b.expires_at; });
  return invites;
}

SafetyView safety_view(const proto::SafetyPrefs& prefs) {
  return SafetyView{prefs.receive_default, prefs.spam_filter, prefs.spam_purge_days};
}

// The full record comes in by value and only the viewed fields are replaced, so the rest, such as
// custom_limits, is carried over unchanged.
proto::SafetyPrefs with_safety_view(proto::SafetyPrefs prefs, const SafetyView& view) {
  prefs.receive_default = view.receive_default;
  prefs.spam_filter = view.spam_filter;
  prefs.spam_purge_days = view.spam_purge_days;
  return prefs;
}

SafetySettingsView safety_settings_view(const proto::SafetyPrefs& prefs, SpamCountsView spam) {
  // A contact with an entry has a setting of its own (a limit, or none for no limit).
  const std::size_t own = std::min<std::size_t>(prefs.custom_limits.size(), UINT32_MAX);
  return SafetySettingsView{safety_view(prefs), spam, static_cast<std::uint32_t>(own)};
}

}  // namespace vantrel::ipc
