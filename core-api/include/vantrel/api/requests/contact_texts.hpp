#pragma once
// Contact requests handed over as text instead of over the network. The requester makes a
// "vantrel-contact:" request text sealed to one device of the addressee and keeps the request's
// secret in the contact exchange record; the addressee pastes it, the request is opened and
// checked like a network one and waits in the book and in the contact exchange record; accepting
// it (`accept_contact_request`) makes the requester a contact and answers this account's own
// contact text, the reply, which the requester pastes in turn to complete the exchange.
//
// Every receive and text acceptance of one session runs alone under the contacts state's
// text-exchange lock; the network record's lock is taken only around its own jobs.

#include <cstdint>
#include <memory>
#include <string>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/requests/outgoing_requests.hpp"
#include "vantrel/api/session/session.hpp"

namespace vantrel::api::requests {

enum class ExchangeResult : std::uint8_t {
  Pending = 0,         // a request taken in; it waits for acceptance
  AlreadyContact = 1,  // the requester is a contact already; nothing kept
  ContactAdded = 2,    // a reply completed this account's exchange
  Dropped = 3,         // the book dropped the request (a blocked sender); nothing said why
};

struct ExchangeOutcome {
  ExchangeResult result = ExchangeResult::Pending;
  std::string user_id;        // empty for Dropped
  std::string safety_number;  // ContactAdded only
  friend bool operator==(const ExchangeOutcome&, const ExchangeOutcome&) = default;
};

// A request to `target` (form 3 through an invite, or 1 by id, as `send_contact_request` makes
// them) sealed to the first device of its lookup that has pre-keys, as a contact text; the
// request's secret kept in the contact exchange record under the addressee's address text until
// its reply comes. Kinds as `send_contact_request`'s (the asking back aside), then the record's
// storage kind.
rt::awaitable<KindResult<std::string>> make_contact_request_text(std::shared_ptr<Session> session,
                                                                 ContactRequestTarget target,
                                                                 std::string note,
                                                                 PeerLookup lookup = {});

// A pasted contact text, in this order: invalid_contact_text for anything but one exact text
// (16 to 262,144 bytes after trimming white space, the prefix, unpadded URL-safe base64 of one
// canonical record); contact_text_outdated for the earlier request form.
// A reply: verification_failed for a card that does not verify; not_found without a kept
// exchange with its account; the lookup's kind; verification_failed when the directory's key is
// not the card's; then the contact added with the kept secret and the entry gone.
// A request: contact_text_other_device when made for another device; invalid_contact_text when
// seen before (its replay tag), when it does not open or its card does not verify or is not the
// sender's; invalid_user_id for this account's own; discovery_off (read from `settings`);
// sponsored_only for a sender outside the organisation that sponsors this account (the screening
// of business/sponsorship.hpp over `sponsors`, by default the session's); the lookup's kind;
// verification_failed when the directory's key or device is not the request's; then the book's
// admission: a blocked sender Dropped, a contact AlreadyContact, a refusal its kind; else the
// request kept (the book, the contact exchange record) and Pending.
rt::awaitable<KindResult<ExchangeOutcome>> receive_contact_text(
    std::shared_ptr<Session> session, std::string text, PeerLookup lookup = {},
    std::shared_ptr<SettingsService> settings = nullptr,
    std::optional<business::SponsorServices> sponsors = std::nullopt);

// The pasted request of `user` kept in the contact exchange record accepted: not_found without
// one (or without its card in the book); the lookup's kind; verification_failed when the
// directory's key is not the card's, or its device list does not hold the requesting device
// with its key, or the request was made for another device of this account; then the contact
// added, the entry gone and the reply answered with `network` false.
rt::awaitable<KindResult<ExchangeAcceptance>> accept_text_request(std::shared_ptr<Session> session,
                                                                  std::string user,
                                                                  PeerLookup lookup = {});

}  // namespace vantrel::api::requests
