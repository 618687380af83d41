#pragma once
// Introductions this account receives: a contact (the introducer) hands this account the signed
// card of a third user, which lets this account send that user a request with the introduction
// as its proof. A received introduction is checked against the book (addressed to this account,
// before its expiry, from a contact, the introduced card valid and naming neither this account
// nor the introducer, the introducer's signature) and kept in the session's app-state row
// "introductions" under the introduced user's address text, where the request it allows is sent
// once. Its receipt is published as the contact change {3, introduced user}.
//
// The row's read-modify-write runs under the contacts state's text-exchange lock.

#include <cstdint>
#include <memory>
#include <string>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/requests/outgoing_requests.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/identity/received_introductions.hpp"

namespace vantrel::api::requests {

inline constexpr records::RowSpec kIntroductionsRow{0xB4, "introductions", 4'194'304};
inline constexpr std::uint8_t kChangeIntroductionReceived = 3;
// The longest note of an introduced request, in characters.
inline constexpr std::size_t kIntroducedNoteMaxChars = 280;

// The stored introductions (none stored: empty), or the store's kind.
rt::awaitable<KindResult<proto::ReceivedIntroductions>> load_introductions(const Session& session);
rt::awaitable<KindResult<void>> save_introductions(const Session& session,
                                                   proto::ReceivedIntroductions record);

struct IntroductionEntry {
  std::string user_id;  // the introduced user's address text
  proto::RecordedIntroduction entry;
  friend bool operator==(const IntroductionEntry&, const IntroductionEntry&) = default;
};

// A decoded introduction taken in at `time`: invalid_introduction when a check above fails;
// the row's storage kind; else the entry kept (replacing an earlier one of that user, used or
// not) and answered.
rt::awaitable<KindResult<IntroductionEntry>> accept_introduction(std::shared_ptr<Session> session,
                                                                 proto::IntroducedCardBody record,
                                                                 std::uint64_t time);
// A pasted "vantrel-intro:" text (trimmed; 14 to 131,072 bytes): invalid_introduction when it is
// no introduction text, else as `accept_introduction` at `now`.
rt::awaitable<KindResult<IntroductionEntry>> receive_introduction(std::shared_ptr<Session> session,
                                                                  std::string text,
                                                                  std::uint64_t now);
// The request an introduction allows, in this order: invalid_setting for a note over 280
// characters or not UTF-8; invalid_user_id; not_found without an introduction of that user;
// invite_expired at or after its expiry; already_sent once one went out on it; then the network
// request (`send_contact_request`, form 2) and its kinds; last the introduction marked used.
rt::awaitable<KindResult<void>> send_introduced_request(std::shared_ptr<Session> session,
                                                        std::string user_id, std::string note,
                                                        std::uint64_t now, PeerLookup lookup = {});

}  // namespace vantrel::api::requests
