#include "vantrel/api/session/recipient_check.hpp"

#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

RecipientCheck classify_recipients(const mail::ContactKeyBook& keys,
                                   const mail::ContactsState& contacts,
                                   const std::vector<std::string>& texts) {
  RecipientCheck out;
  for (const std::string& text : texts) {
    auto address = proto::parse_user_address(text);
    if (!address) {
      out.unknown.push_back(text);
      continue;
    }
    const std::string canonical = proto::fmt_user_address(*address);
    if (!contacts.contacts.contains(canonical)) {
      out.unknown.push_back(text);
      continue;
    }
    if (contacts.book.deleted.contains(canonical)) {
      out.deleted.push_back(text);
      continue;
    }
    if (contacts.book.disabled.contains(canonical)) {
      out.disabled.push_back(text);
      continue;
    }
    auto entry = keys.find(canonical);
    if (entry != keys.end() && mail::has_pending_key_change(entry->second)) {
      const auto& digest = entry->second.user_digest;
      out.key_change.emplace_back(text, proto::Bytes(digest.begin(), digest.end()));
    }
  }
  out.all_clear =
      out.key_change.empty() && out.unknown.empty() && out.deleted.empty() && out.disabled.empty();
  return out;
}

std::optional<proto::ErrorKind> recipient_check_kind(const RecipientCheck& check) {
  if (!check.key_change.empty()) return proto::ErrorKind::KeyChangePending;
  if (!check.unknown.empty()) return proto::ErrorKind::NotFound;
  if (!check.deleted.empty()) return proto::ErrorKind::AccountDeleted;
  if (!check.disabled.empty()) return proto::ErrorKind::ContactDisabled;
  return std::nullopt;
}

rt::awaitable<std::optional<proto::ErrorKind>> check_recipients(
    mail::SharedContacts& contacts, const std::vector<std::string>& texts) {
  auto keys = co_await contacts.keys.read();
  auto state = co_await contacts.state.read();
  co_return recipient_check_kind(classify_recipients(*keys, *state, texts));
}

}  // namespace vantrel::api
