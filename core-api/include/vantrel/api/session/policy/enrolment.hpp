#pragma once
// Enrolling this device into its organisation with an enrolment link: the link read and its
// expiry checked, the organisation's anchor fetched from the link's policy service and opened
// with the link's key (it must be sealed for the link's organisation and signed by it), the
// organisation state installed, the service's address kept in row 0xC3 for the watch, and one
// policy round run so the device holds the current policy when enrolment answers.
//
// An enrolment over a different organisation is refused (already_enrolled) with nothing changed;
// one over the same organisation keeps its state and runs the rest again. Enrolment starts no
// watch of its own: its callers start it.

#include <string>
#include <string_view>

#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::api {

// The longest policy service address row 0xC3 holds (after the trailing '/' are removed).
inline constexpr std::size_t kPolicyUrlMax = 256;

// Installs a fresh state for the organisation (this device, nothing applied, confirmed now),
// saves it and runs the policy pass. A failed save leaves the new state installed in memory.
rt::awaitable<KindResult<void>> org_state_init(const SessionHandle& session,
                                               proto::OrgIdentity identity);

// Keeps the policy service address for the watch: trailing '/' removed, then it must be
// non-empty, at most 256 bytes and begin with exactly "https://" or "http://" (invalid_settings).
rt::awaitable<KindResult<void>> save_policy_url(const SessionHandle& session, std::string url);

// Enrols with the link text; answers the organisation's name. invalid_link (the text does not
// read), invite_expired (expired before this second), already_enrolled (another organisation),
// verification_failed (the anchor does not read, open or verify), the service's failures as
// their error kinds. The link's text is the caller's to wipe; nothing of it is logged.
rt::awaitable<KindResult<std::string>> enroll_device(const SessionHandle& session,
                                                     std::string_view link_text);

}  // namespace vantrel::api
