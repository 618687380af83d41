#pragma once
// The content-line layer the calendar and contact-card files share: a whole text read into
// unfolded, parsed lines under fixed limits, TEXT values escaped and unescaped, parameter values
// prepared, and one line written with its folding. It knows no property names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::mail {

inline constexpr std::size_t kContentTextMaxBytes = 524288;
inline constexpr std::size_t kContentLinesMax = 20000;
inline constexpr std::size_t kContentParamsMax = 32;
inline constexpr std::size_t kContentParamValuesMax = 32;
inline constexpr std::size_t kContentNameMax = 64;
inline constexpr std::size_t kContentFoldOctets = 75;

struct ContentParam {
  std::string name;                 // upper-cased
  std::vector<std::string> values;  // 1 to 32, quotes removed, case kept
  friend bool operator==(const ContentParam&, const ContentParam&) = default;
};

struct ContentLine {
  std::string name;                  // upper-cased, group prefix dropped
  std::vector<ContentParam> params;  // in line order, at most 32
  std::string value;                 // unchanged: not trimmed, not unescaped
  friend bool operator==(const ContentLine&, const ContentLine&) = default;
};

enum class ContentError : std::uint8_t { TooLarge = 0, Malformed = 1 };

// Over 524,288 bytes: TooLarge before anything is parsed. Lines split at LF (one CR removed,
// empty pieces skipped), a leading space or tab continues the previous line; a 20,001st logical
// line is TooLarge, any line that does not parse Malformed.
std::expected<std::vector<ContentLine>, ContentError> read_content_lines(std::string_view text);
std::expected<ContentLine, ContentError> parse_content_line(std::string_view line);

// The first value of the first parameter named `name` (upper case), or none.
std::optional<std::string_view> first_param_value(const ContentLine& line, std::string_view name);

std::string unescape_text(std::string_view value);
std::string escape_text(std::string_view text);
// Quotes, control characters (the tab included) and U+007F to U+009F removed; between double
// quotes when ',', ':' or ';' remains.
std::string quote_param_value(std::string_view text);
// The first step of quote_param_value alone: the copy without quotes and controls.
std::string ical_param_text(std::string_view text);

// One content line written piece by piece straight into `out`: each piece is appended as it
// comes (a text escaped and without what it drops, decided byte by byte while it is copied), and
// `end` folds the line once where it passes 75 octets and adds its CRLF: a physical line never
// passes 75 octets before its CRLF, a continuation begins with one space, and no UTF-8 sequence
// of the written line is split (a malformed byte counts as one octet). Pieces therefore join as
// if written whole.
class ContentLineWriter {
 public:
  // A fold that is never reached: the writer then only escapes and drops.
  static constexpr std::size_t kUnfolded = static_cast<std::size_t>(-1) / 2;

  explicit ContentLineWriter(std::string& out, std::size_t fold = kContentFoldOctets) noexcept
      : out_(out), start_(out.size()), fold_(fold) {}
  // The bytes as they are.
  void put(std::string_view piece) { out_.append(piece); }
  // A TEXT value escaped as `escape_text` does it.
  void put_text(std::string_view text);
  // ";", the name, "=" and the value as `quote_param_value` makes it.
  void put_param(std::string_view name, std::string_view value);
  // A parameter value as `ical_param_text` makes it: without quotes and controls.
  void put_param_text(std::string_view text);
  // The text with every control character (the tab included) left out.
  void put_without_controls(std::string_view text);
  // The line folded, then its CRLF.
  void end() {
    if (out_.size() - start_ > fold_) fold_line();
    out_ += "\r\n";
  }

 private:
  void fold_line();
  // `classes` holds a ByteClass (content_lines.cpp) for each byte value; `Special` the ASCII
  // printable bytes it does not keep.
  template <char... Special>
  void put_classified(std::string_view text, const std::uint8_t* classes);

  std::string& out_;
  std::size_t start_;  // where the line begins in `out_`
  std::size_t fold_;
};

// Appends name, ";"-joined name=value parameters, ":" and the value, folded at 75 octets without
// splitting a UTF-8 sequence, and CRLF.
void write_content_line(std::string& out, std::string_view name,
                        const std::vector<std::pair<std::string, std::string>>& params,
                        std::string_view value);

}  // namespace vantrel::mail
