#pragma once
// The contact-exchange record of the session (app_state row 0xB1): read and written whole as
// store jobs of the session's engine; the encode buffer is wiped after every write. The lookup
// of a user for the exchange is the account's verified directory lookup.

#include <cstdint>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/identity/contact_exchange.hpp"

namespace vantrel::api {

// The stored record (absent: both maps empty), or the store failure's kind (internal for a job
// that did not finish).
rt::awaitable<KindResult<proto::ContactExchange>> load_contact_exchange(const Session& session);
rt::awaitable<KindResult<void>> save_contact_exchange(const Session& session,
                                                      proto::ContactExchange record);

// The exchange code's error number as an error kind: 0 and 8 invalid_contact_text, 1
// verification_failed, 3 rate_limited, 5 invalid_introduction, 6 not_found, 7 invalid_invite,
// anything else internal.
proto::ErrorKind exchange_error_code(std::uint8_t variant) noexcept;

}  // namespace vantrel::api
