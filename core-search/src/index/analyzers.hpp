#pragma once
// The index's two analyzers and the text conversions between the mail store's UTF-8 and the
// engine's wide strings (UTF-32 on this platform).
//
// "vantrel_text": tokens are the maximal runs of Unicode alphabetic or numeric characters, each
// numbered in text order; a token of 64 UTF-8 bytes or more is dropped (its number stays used);
// then every token is lower-cased in full and folded to ASCII with the engine's folding filter.
// "vantrel_addr": the whole value is one token, an empty one too, lower-cased in full.

#include <LuceneHeaders.h>
#include <Tokenizer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::search::index {

inline constexpr std::size_t kLongestTokenBytes = 63;

// UTF-8 to the engine's text; each malformed sequence becomes U+FFFD.
Lucene::String to_engine_text(std::string_view utf8);
// The engine's text to UTF-8; a value that is no Unicode scalar becomes U+FFFD.
std::string to_utf8(const Lucene::String& text);

// The analyzer registered under `name` ("vantrel_text" or "vantrel_addr"), or null.
Lucene::AnalyzerPtr registered_analyzer(std::string_view name);

// The analyzer of the index's fields: "from_addr" through "vantrel_addr", every other field
// through "vantrel_text".
Lucene::AnalyzerPtr field_analyzer();

// One token an analyzer gave: its text in UTF-8 and its position.
struct AnalyzedToken {
  std::string text;
  std::uint32_t position = 0;
  friend bool operator==(const AnalyzedToken&, const AnalyzedToken&) = default;
};

// Every token `analyzer` makes of `text` for `field`, in order.
std::vector<AnalyzedToken> analyze(const Lucene::AnalyzerPtr& analyzer, std::string_view field,
                                   std::string_view text);

}  // namespace vantrel::search::index
