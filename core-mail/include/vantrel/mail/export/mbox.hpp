#pragma once
// mbox files as the export writes them: line feeds only, a "From MAILER-DAEMON" separator with
// the date in the C asctime form, From lines quoted with one more '>' at any depth.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::mail {

// Appends one entry: the separator line, every line of `message` with one trailing CR removed
// and ">From " quoting, and one empty line.
void append_mbox_message(std::string& mbox, std::string_view message, std::int64_t date);

}  // namespace vantrel::mail
