#include "vantrel/api/contacts/book_access.hpp"

#include <utility>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/contacts/introductions.hpp"

namespace vantrel::api {

std::vector<ipc::OwnInviteView> own_invites(const ContactsService& service, std::uint64_t now) {
  std::vector<ipc::OwnInviteView> out;
  auto state = service.shared()->state.read_blocking();
  for (auto& listing : mail::list_invites(*state, now)) {
    out.push_back({std::move(listing.id), listing.expires_at});
  }
  return out;
}

void set_invite_expiry(const ContactsService& service, const proto::InviteLink& invite,
                       std::uint64_t expires_at) {
  auto book = service.shared()->state.write_blocking();
  for (auto& kept : book->book.invites) {
    if (kept.key == invite.key) kept.expires_at = expires_at;
  }
}

KindResult<proto::ContactCard> introduced_card(const ContactsService& service,
                                               const std::string& introduced,
                                               const std::string& receiver) {
  auto book = service.shared()->state.read_blocking();
  const auto it = book->contacts.find(introduced);
  if (it == book->contacts.end() || book->contacts.find(receiver) == book->contacts.end()) {
    return std::unexpected(proto::ErrorKind::NotFound);
  }
  return it->second.card;
}

KindResult<SignedIntroduction> sign_introduction(const Session& session,
                                                 const proto::ContactCard& card,
                                                 const proto::UserAddress& receiver,
                                                 std::uint64_t expires_at, std::uint64_t now) {
  if (!session.identity || !session.identity->account_identity) {
    return std::unexpected(proto::ErrorKind::InvalidIntroduction);
  }
  auto record =
      mail::make_introduction(*session.identity->account_identity, session.identity->own_address,
                              card, receiver, expires_at, now);
  if (!record) return std::unexpected(proto::ErrorKind::InvalidIntroduction);
  auto text = mail::format_introduction_text(*record);
  if (!text) return std::unexpected(proto::ErrorKind::Internal);
  return SignedIntroduction{std::move(*record), std::move(*text)};
}

}  // namespace vantrel::api
