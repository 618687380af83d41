#pragma once
// What the discovery commands read and change in the contact book through the contacts
// service: the own invites still valid, the expiry of a kept invite, the card an introduction
// passes on, and the signed introduction with its text form.

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/invite_link.hpp"

namespace vantrel::api {

class ContactsService;
struct Session;

// The invites that have not expired at `now`, the earliest expiry first.
std::vector<ipc::OwnInviteView> own_invites(const ContactsService& service, std::uint64_t now);

// Every kept invite with the key of `invite` expiring at `expires_at` (the book itself keeps an
// invite for at least an hour).
void set_invite_expiry(const ContactsService& service, const proto::InviteLink& invite,
                       std::uint64_t expires_at);

// The card the book holds for `introduced`; not_found unless both it and `receiver` are
// contacts.
KindResult<proto::ContactCard> introduced_card(const ContactsService& service,
                                               const std::string& introduced,
                                               const std::string& receiver);

// An introduction of `card` to `receiver`, signed with the account's identity and expiring at
// `expires_at`, with its text form; invalid_introduction without the account's identity or for
// a record that cannot be made, internal when it cannot be written as text.
struct SignedIntroduction {
  proto::IntroducedCardBody record;
  std::string text;
};
KindResult<SignedIntroduction> sign_introduction(const Session& session,
                                                 const proto::ContactCard& card,
                                                 const proto::UserAddress& receiver,
                                                 std::uint64_t expires_at, std::uint64_t now);

}  // namespace vantrel::api
