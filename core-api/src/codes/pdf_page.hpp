#pragma once
// A PDF of one 288 x 432 point page drawn by a content stream, with Helvetica (WinAnsi) as F1.
// Kept apart, with a plain interface, because qpdf's headers must compile as C++17 under clang.

#include <optional>
#include <string>

namespace vantrel::api {

// PDF version 1.7 with a deterministic file id; none when qpdf fails.
std::optional<std::string> single_page_pdf(const std::string& content);

}  // namespace vantrel::api
