#pragma once
// The ticket part of support mail: one step of a support ticket (opening it, a message, a status
// change, a rating, or one of the team's steps), its compact JSON text, the diagnostics an opening
// part may carry, and the armour (a marker line and one line of URL-safe base64 of the JSON text)
// at the end of a plain-text body. Every operation is a pure function and reports failures as
// values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// One setting of a diagnostics record: views of the record's storage.
struct DiagnosticsSetting {
  std::string_view key;
  std::string_view value;
  friend bool operator==(const DiagnosticsSetting&, const DiagnosticsSetting&) = default;
};

// Facts about the installation an opening part may carry. Lengths count Unicode scalar values.
// The settings and the log lines (up to 64 and 200 of them) are kept in one buffer the record
// owns, so reading or copying a record takes a few allocations rather than one per text; the views
// its accessors give are valid until the record is changed or dropped.
class Diagnostics {
 public:
  std::string app_version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string locale;
  std::string deployment;

  Diagnostics() = default;
  Diagnostics(std::string app_version_, std::string os_, std::string os_version_, std::string arch_,
              std::string locale_, std::string deployment_)
      : app_version(std::move(app_version_)),
        os(std::move(os_)),
        os_version(std::move(os_version_)),
        arch(std::move(arch_)),
        locale(std::move(locale_)),
        deployment(std::move(deployment_)) {}

  // The settings in ascending byte order of their keys (the order they are written in).
  auto settings() const {
    return std::views::transform(std::span(settings_), [base = texts_.data()](const Setting& s) {
      return DiagnosticsSetting{{base + s.key.at, s.key.size}, {base + s.value.at, s.value.size}};
    });
  }
  std::size_t settings_size() const noexcept { return settings_.size(); }
  // Adds a setting in its place in key order; false (and the record unchanged) when the key is
  // already there.
  bool add_setting(std::string_view key, std::string_view value);

  // The log lines, oldest first.
  auto logs() const {
    return std::views::transform(std::span(logs_), [base = texts_.data()](const Text& t) {
      return std::string_view(base + t.at, t.size);
    });
  }
  std::size_t logs_size() const noexcept { return logs_.size(); }
  void add_log(std::string_view line);

  // Room for `text_bytes` of setting and log texts, `settings` settings and `logs` lines.
  void reserve(std::size_t text_bytes, std::size_t settings, std::size_t logs);

  friend bool operator==(const Diagnostics& a, const Diagnostics& b);

 private:
  struct Text {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct Setting {
    Text key;
    Text value;
  };
  Text keep(std::string_view s);
  std::string_view text(Text t) const noexcept { return {texts_.data() + t.at, t.size}; }

  std::string texts_;  // every setting's key and value and every log line, back to back
  std::vector<Setting> settings_;
  std::vector<Text> logs_;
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
