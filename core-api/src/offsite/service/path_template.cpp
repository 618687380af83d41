#include "vantrel/api/offsite/path_template.hpp"

#include <array>
#include <utility>

#include "vantrel/api/offsite/offsite_rules.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;

constexpr std::array<std::pair<std::string_view, Placeholder>, 6> kPlaceholders{{
    {"year", Placeholder::Year},
    {"month", Placeholder::Month},
    {"day", Placeholder::Day},
    {"folder", Placeholder::Folder},
    {"direction", Placeholder::Direction},
    {"sender", Placeholder::Sender},
}};

std::unexpected<ErrorKind> refused() { return std::unexpected(ErrorKind::InvalidSettings); }

// One segment's literal texts and placeholders; none when the segment is refused.
std::expected<std::vector<PathTemplate::Part>, ErrorKind> parse_segment(std::string_view seg) {
  if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return refused();
  std::vector<PathTemplate::Part> parts;
  std::size_t i = 0;
  while (i < seg.size()) {
    const std::size_t brace = seg.find_first_of("{}", i);
    const std::string_view literal = seg.substr(i, brace - i);
    if (!literal.empty()) {
      if (records::has_control_character(literal)) return refused();
      parts.emplace_back(std::string(literal));
    }
    if (brace == std::string_view::npos) break;
    if (seg[brace] == '}') return refused();
    const std::size_t close = seg.find('}', brace + 1);
    if (close == std::string_view::npos) return refused();
    const std::string_view name = seg.substr(brace + 1, close - brace - 1);
    const auto* known = [&]() -> const Placeholder* {
      for (const auto& [n, p] : kPlaceholders) {
        if (n == name) return &p;
      }
      return nullptr;
    }();
    if (known == nullptr) return refused();
    parts.emplace_back(*known);
    i = close + 1;
  }
  return parts;
}

}  // namespace

std::expected<PathTemplate, ErrorKind> parse_path_template(std::string_view text) {
  PathTemplate out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view seg = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!proto::trim_white_space(seg).empty()) {
      if (out.segments.size() == kPathTemplateSegmentsMax) return refused();
      auto parts = parse_segment(seg);
      if (!parts) return std::unexpected(parts.error());
      out.segments.push_back(std::move(*parts));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string render_path_template(const PathTemplate& parsed, const PathFields& fields) {
  // "YYYY-MM-DDTHH:MM:SSZ": the date's digits are read from the one UTC calendar routine.
  const std::string date = rfc3339_utc(fields.date);
  std::string out;
  std::string segment;
  for (const auto& parts : parsed.segments) {
    segment.clear();
    for (const auto& part : parts) {
      if (const auto* literal = std::get_if<std::string>(&part)) {
        segment += *literal;
        continue;
      }
      switch (std::get<Placeholder>(part)) {
        case Placeholder::Year:
          segment.append(date, 0, 4);
          break;
        case Placeholder::Month:
          segment.append(date, 5, 2);
          break;
        case Placeholder::Day:
          segment.append(date, 8, 2);
          break;
        case Placeholder::Folder:
          segment += fields.folder;
          break;
        case Placeholder::Direction:
          segment += fields.sent ? "sent" : "received";
          break;
        case Placeholder::Sender:
          segment += fields.sent ? "me" : fields.sender;
          break;
      }
    }
    if (!out.empty()) out += '/';
    out += safe_path_segment(segment);
  }
  return out;
}

}  // namespace vantrel::api::offsite
