#pragma once
// The folder layout of the offsite copies: a template of at most eight "/"-separated segments,
// each literal text and the placeholders {year}, {month}, {day}, {folder}, {direction} and
// {sender}, checked once and rendered for each message into a directory text whose segments are
// safe on every file system.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::api::offsite {

inline constexpr std::size_t kPathTemplateSegmentsMax = 8;

enum class Placeholder : std::uint8_t { Year, Month, Day, Folder, Direction, Sender };

struct PathTemplate {
  // A segment is a run of literal texts and placeholders, in order.
  using Part = std::variant<std::string, Placeholder>;
  std::vector<std::vector<Part>> segments;
  friend bool operator==(const PathTemplate&, const PathTemplate&) = default;
};

// Segments that are empty or only white space are skipped. invalid_settings for more than eight
// segments left, a segment "." or "..", a backslash, a name in braces that is none of the six, an
// opening brace left open, a closing brace outside a placeholder, or a control character (below
// U+0020, U+007F to U+009F) in literal text.
std::expected<PathTemplate, proto::ErrorKind> parse_path_template(std::string_view text);

// What the placeholders of one message stand for.
struct PathFields {
  std::uint64_t date = 0;   // the message's date, Unix seconds (UTC)
  std::string_view folder;  // the folder's display name
  bool sent = false;        // direction "sent", else "received"; the sender is then "me"
  std::string_view sender;  // the name part of the message's sender (received mail)
};

// The segments rendered, each through `safe_path_segment`, joined with "/"; an empty template
// renders as the empty text.
std::string render_path_template(const PathTemplate& parsed, const PathFields& fields);

}  // namespace vantrel::api::offsite
