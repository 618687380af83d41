#pragma once
// The mail HTML sanitiser: a fragment parse (div context), an allow-list of elements and
// attributes, URL checks, a style filter, a per-instance link rel and attribute filter, and a
// serialiser that escapes every text and attribute.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantrel::scan::html {

enum class HtmlError : std::uint8_t {
  TooLarge = 0,   // the input is longer than kMaxHtmlBytes
  Unsettled = 1,  // outgoing HTML did not reach a fixed point
};

inline constexpr std::size_t kMaxHtmlBytes = 10'485'760;

// What the sanitiser is allowed to keep.
struct SanitizerSettings {
  std::set<std::string> tags;                // elements kept; others are unwrapped
  std::set<std::string> clean_content_tags;  // elements removed with everything inside them
  std::set<std::string> generic_attributes;  // attributes allowed on every element
  std::map<std::string, std::set<std::string>> tag_attributes;  // attributes allowed per element
  std::set<std::string> style_properties;  // CSS properties kept in style attributes
  std::set<std::string> url_schemes;       // schemes allowed in href and src
  bool allow_relative_urls = false;
  bool strip_comments = true;
};

// Applies the mail allow-list to settings being built (the sets above are replaced).
void html_allowlist(SanitizerSettings& settings);

// The verdict of an attribute filter on one attribute that survived the allow-list.
struct AttributeVerdict {
  enum class Kind : std::uint8_t { Keep, Replace, Remove };
  Kind kind = Kind::Keep;
  std::string text;  // the new value, for Replace

  static AttributeVerdict keep() { return {}; }
  static AttributeVerdict replace(std::string value) { return {Kind::Replace, std::move(value)}; }
  static AttributeVerdict remove() { return {Kind::Remove, {}}; }
};

using AttributeFilter = std::function<AttributeVerdict(
    std::string_view element, std::string_view attribute, std::string_view value)>;

class Sanitizer {
 public:
  // `link_rel`: the rel attribute every a element gets (none: a elements get no rel); a rel
  // attribute of the input never survives when one is set.
  Sanitizer(SanitizerSettings settings, std::optional<std::string> link_rel,
            AttributeFilter filter);
  ~Sanitizer();
  Sanitizer(Sanitizer&&) noexcept;
  Sanitizer& operator=(Sanitizer&&) noexcept;

  // Parses `html` as a fragment in a div and returns the cleaned serialisation. No length check.
  std::string clean(std::string_view html) const;

  const SanitizerSettings& settings() const noexcept;
  const std::optional<std::string>& link_rel() const noexcept;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> c_;
};

// The attribute rule of the shared sanitiser: a cid href is removed, an img src is kept only as
// a cid reference, a div's data-signature only as "org", "disclaimer" or "user".
AttributeVerdict shared_attribute_rule(std::string_view element, std::string_view attribute,
                                       std::string_view value);

// The process-wide sanitiser (allow-list, rel "noopener noreferrer nofollow", the shared rule),
// built once on first use and read-only afterwards.
const Sanitizer& shared_sanitizer();

// Cleans mail HTML with the shared sanitiser; TooLarge for input over kMaxHtmlBytes, checked
// before anything is parsed or allocated.
std::expected<std::string, HtmlError> sanitize_html(std::string_view html);

}  // namespace vantrel::scan::html
