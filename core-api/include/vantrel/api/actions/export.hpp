#pragma once
// What the exports share besides loading: the file name made from a message's subject, a folder
// key or a conversation's title.

#include <string>
#include <string_view>

namespace vantrel::api {

// Every code point that is not a Unicode letter or number, '-' or '_' becomes a blank (a byte
// that is not UTF-8 too); the words are joined by single blanks; the first 64 code points are
// kept and trimmed; nothing left gives `default_name` unchanged. Then "." and the extension.
// (The save dialog's own clean-up of a name the user typed is compose's `export_file_name`.)
std::string export_subject_file_name(std::string_view text, std::string_view default_name,
                                     std::string_view extension);

}  // namespace vantrel::api
