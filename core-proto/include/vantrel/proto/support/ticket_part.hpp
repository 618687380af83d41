#pragma once
// The ticket part of support mail: one step of a support ticket (opening it, a message, a status
// change, a rating, or one of the team's steps), its compact JSON text, the diagnostics an opening
// part may carry, and the armour (a marker line and one line of URL-safe base64 of the JSON text)
// at the end of a plain-text body. Every operation is a pure function and reports failures as
// values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/support/support_kinds.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kSupportArmourMarker = "-----vantrel-support-----";
inline constexpr std::size_t kSupportPayloadMax = 65'536;  // base64 characters of one part
inline constexpr std::size_t kSupportSubjectMax = 200;
inline constexpr std::size_t kSupportCommentMax = 2'000;
inline constexpr std::size_t kSupportAgentMax = 64;
inline constexpr std::size_t kSupportTagsMax = 10;
inline constexpr std::size_t kSupportTagMax = 32;
inline constexpr std::size_t kDiagnosticsTextMax = 128;
inline constexpr std::size_t kDiagnosticsSettingsMax = 64;
inline constexpr std::size_t kDiagnosticsKeyMax = 64;
inline constexpr std::size_t kDiagnosticsLogsMax = 200;
inline constexpr std::size_t kDiagnosticsLogMax = 300;

using TicketId = Id16;

// Facts about the installation an opening part may carry. Lengths count Unicode scalar values.
struct Diagnostics {
  std::string app_version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string locale;
  std::string deployment;
  std::map<std::string, std::string> settings;  // written in ascending byte order of the keys
  std::vector<std::string> logs;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

enum class TicketErrorKind : std::uint8_t {
  Malformed = 0,
  UnsupportedVersion = 1,
  InvalidTicketId = 2,
  Inconsistent = 3,
  InvalidField = 4,  // `field` names the value
  InvalidScore = 5,
  TooLarge = 6,  // `field` names the limit: "tags", "part", "settings" or "logs"
};

struct TicketError {
  TicketErrorKind kind = TicketErrorKind::Malformed;
  std::string field;  // empty unless the kind is InvalidField or TooLarge
  friend bool operator==(const TicketError&, const TicketError&) = default;
};

// The bodies of the eight kinds, in the order of `EntryKind`.
struct OpenStep {
  std::string subject;
  Severity severity = Severity::Normal;
  Category category = Category::Other;
  std::optional<Diagnostics> diagnostics;
  friend bool operator==(const OpenStep&, const OpenStep&) = default;
};
struct MessageStep {
  friend bool operator==(const MessageStep&, const MessageStep&) = default;
};
struct StatusStep {
  TicketStatus status = TicketStatus::Open;
  friend bool operator==(const StatusStep&, const StatusStep&) = default;
};
struct RatingStep {
  std::uint8_t score = 0;
  std::string comment;  // empty when there is none
  friend bool operator==(const RatingStep&, const RatingStep&) = default;
};
struct AssignStep {
  std::string agent;  // may be empty
  friend bool operator==(const AssignStep&, const AssignStep&) = default;
};
struct NoteStep {
  friend bool operator==(const NoteStep&, const NoteStep&) = default;
};
struct MergeStep {
  TicketId into{};
  friend bool operator==(const MergeStep&, const MergeStep&) = default;
};
struct TagsStep {
  std::vector<std::string> tags;
  friend bool operator==(const TagsStep&, const TagsStep&) = default;
};

using TicketStep = std::variant<OpenStep, MessageStep, StatusStep, RatingStep, AssignStep, NoteStep,
                                MergeStep, TagsStep>;

struct TicketPart {
  TicketId ticket{};
  TicketStep step;
  EntryKind kind() const noexcept { return static_cast<EntryKind>(step.index()); }
  friend bool operator==(const TicketPart&, const TicketPart&) = default;
};

using TicketResult = std::expected<TicketPart, TicketError>;

// The body carries no armour at its end: the body exactly as given. Both outcomes are views of
// the body passed to `parse_support_armour`, valid as long as it is.
struct ArmourNotFound {
  std::string_view body;
  friend bool operator==(const ArmourNotFound&, const ArmourNotFound&) = default;
};
// The armour closes the body: the text above it (white space trimmed from its end) and the part,
// or why the part could not be read.
struct ArmourFound {
  std::string_view text;
  TicketResult part;
  friend bool operator==(const ArmourFound&, const ArmourFound&) = default;
};
using ArmourOutcome = std::variant<ArmourNotFound, ArmourFound>;

// The limits of a diagnostics record; fails only with InvalidField or TooLarge.
std::expected<void, TicketError> diagnostics_check(const Diagnostics& d);
// The checks every part passes when written and when read; the first failure is returned.
std::expected<void, TicketError> support_ticket_fields(const TicketPart& part);
// The compact JSON text of a checked part.
std::expected<std::string, TicketError> support_part_json(const TicketPart& part);
// Reads and checks a part from its JSON text: unknown and repeated names, wrong types and text
// that is not UTF-8 are Malformed.
TicketResult support_ticket_parse(std::string_view json);
// The armour's payload line: URL-safe base64 without padding of the JSON text.
std::expected<std::string, TicketError> support_part_render(const TicketPart& part);
// The body, trimmed at its end, then (after a blank line when it is not empty) the marker line
// and the payload line, each ending in a bare line feed.
std::expected<std::string, TicketError> render_support_armour(std::string_view body,
                                                              const TicketPart& part);
// Looks for the armour as the last two lines of the body; only that armour counts.
ArmourOutcome parse_support_armour(std::string_view body);

// "open", "message", ... as the JSON field `kind` carries it.
std::string_view support_part_kind_text(const TicketPart& part) noexcept;
// Assign, note, merge and tags: the support team's steps.
bool support_entry_kind_check(const TicketPart& part) noexcept;
// Open, message, rating, and a status step that sets open or closed.
bool support_customer_kind(const TicketPart& part) noexcept;

}  // namespace vantrel::proto
