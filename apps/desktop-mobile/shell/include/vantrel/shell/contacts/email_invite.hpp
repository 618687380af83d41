#pragma once
// Mailing an invite link through the system's mail program: the link checked, the subject and
// body checked before anything is opened, and the "mailto:" text built.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"

namespace vantrel::shell {

inline constexpr std::size_t kInviteSubjectMax = 200;  // Unicode scalar values
inline constexpr std::size_t kInviteBodyMax = 2'000;

inline constexpr std::size_t kInviteNoteMax = 280;

// The note of a request sent from an invite, checked before anything is sent: at most 280
// characters and 280 bytes of UTF-8 (what the request carries) with no control character but
// line feed; invalid_setting otherwise.
api::KindResult<void> invite_note_check(std::string_view note);

// Each byte of the UTF-8 text as is when it is an ASCII letter or digit, '-', '.', '_' or '~',
// else '%' and two upper-case hexadecimal digits.
std::string invite_mailto_text(std::string_view text);

// The mail link for `url`: "mailto:?subject=" E(subject) "&body=" E(body "\n\n" url "\n").
// invalid_link: `url` is no invite link of the "vantrel" scheme or has expired at `now`.
// invalid_setting: a subject over 200 or a body over 2,000 characters, text that is not UTF-8,
// or a control character other than line feed (0-31 but 10, and 127-159).
api::KindResult<std::string> email_invite_link(std::string_view url, std::string_view subject,
                                               std::string_view body, std::uint64_t now);

}  // namespace vantrel::shell
