/*
 * Turns mail text into index tokens and converts between UTF-8 and the engine's wide strings. A
 * chain starts at a tokenizer that reads the whole value, and each filter around it pulls one
 * token at a time and rewrites it in attributes shared along the chain. Two chains exist, one for
 * words and one for whole addresses, and the field name selects between them. Indexing can reuse a
 * chain per thread by giving its tokenizer a new reader, while `analyze` builds a fresh chain and
 * collects its tokens.
 */
#include "index/analyzers.hpp"

#include <ASCIIFoldingFilter.h>
#include <OffsetAttribute.h>
#include <PositionIncrementAttribute.h>
#include <TermAttribute.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

namespace vantrel::search::index {

namespace {

using Lucene::newLucene;
using Lucene::String;  // the engine's class macros name it unqualified

constexpr UChar32 kReplacement = 0xFFFD;

// ASCII is decided without a Unicode lookup. Punctuation ends a run, so "don't" gives "don" and
// "t", and "a_b" gives "a" and "b".
bool is_token_char(wchar_t w) noexcept {
  if (w < 0x80) {
    return (w >= L'a' && w <= L'z') || (w >= L'A' && w <= L'Z') || (w >= L'0' && w <= L'9');
  }
  const auto c = static_cast<UChar32>(w);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The length limit is in UTF-8 bytes while the text is held one code point per element, so 40
// Cyrillic letters count as 80 bytes and are dropped, though 40 ASCII letters are kept.
std::size_t utf8_length(wchar_t w) noexcept {
  const auto c = static_cast<std::uint32_t>(w);
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The runs of letters and digits of the whole input, one per call; a run of more than
// kLongestTokenBytes bytes is passed over, and the next token's increment counts it.
class TextTokenizer final : public Lucene::Tokenizer {
 public:
  explicit TextTokenizer(const Lucene::ReaderPtr& input) : Lucene::Tokenizer(input) {
    term_ = addAttribute<Lucene::TermAttribute>();
    offset_ = addAttribute<Lucene::OffsetAttribute>();
    increment_ = addAttribute<Lucene::PositionIncrementAttribute>();
  }
  LUCENE_CLASS(TextTokenizer);

  bool incrementToken() override {
    clearAttributes();
    // The input is read at the first token, not on construction or reset, which merely take the
    // reader.
    if (!loaded_) load();
    std::int32_t skipped = 0;
    while (next_ < text_.size()) {
      while (next_ < text_.size() && !is_token_char(text_[next_])) ++next_;
      if (next_ == text_.size()) break;
      const std::size_t start = next_;
      std::size_t bytes = 0;
      while (next_ < text_.size() && is_token_char(text_[next_]))
        bytes += utf8_length(text_[next_++]);
      if (bytes > kLongestTokenBytes) {
        ++skipped;
        continue;
      }
      term_->setTermBuffer(text_.data(), static_cast<std::int32_t>(start),
                           static_cast<std::int32_t>(next_ - start));
      // Offsets count wide characters of the input, not UTF-8 bytes, and are set before any filter
      // changes the token's length.
      offset_->setOffset(correctOffset(static_cast<std::int32_t>(start)),
                         correctOffset(static_cast<std::int32_t>(next_)));
      // For "a", a 70-letter run, then "b", the token "b" gets increment 2 and lands at position
      // 2, so a phrase "a b" does not match across the gap.
      increment_->setPositionIncrement(1 + skipped);
      return true;
    }
    return false;
  }

  // The final offset is the end of the whole text, including separators or a dropped run after the
  // last token.
  void end() override {
    const auto last = correctOffset(static_cast<std::int32_t>(text_.size()));
    offset_->setOffset(last, last);
  }

  using Lucene::Tokenizer::reset;
  // All three members must be put back together: a `loaded_` left true would serve the previous
  // value's text, and a stale `next_` would skip the start of the new one.
  void reset(const Lucene::ReaderPtr& reader) override {
    Lucene::Tokenizer::reset(reader);
    text_.clear();
    next_ = 0;
    loaded_ = false;
  }

 private:
  // Reads until the reader reports its end, so that a run crossing a 4096-character chunk border
  // stays whole and each token is one contiguous slice of `text_`.
  void load() {
    for (;;) {
      const auto n = input->read(chunk_.data(), 0, static_cast<std::int32_t>(chunk_.size()));
      if (n <= 0) break;
      text_.append(chunk_.data(), static_cast<std::size_t>(n));
    }
    loaded_ = true;
  }

  Lucene::TermAttributePtr term_;
  Lucene::OffsetAttributePtr offset_;
  Lucene::PositionIncrementAttributePtr increment_;
  std::wstring text_;
  // The read buffer, made once: the analyzer reuses the tokenizer for every value of a thread.
  std::vector<wchar_t> chunk_ = std::vector<wchar_t>(4096);
  std::size_t next_ = 0;
  bool loaded_ = false;
};

// Lower-cases each token: an ASCII token in place, any other by full Unicode lower-casing.
class FullLowerFilter final : public Lucene::TokenFilter {
 public:
  explicit FullLowerFilter(const Lucene::TokenStreamPtr& input) : Lucene::TokenFilter(input) {
    // The attribute is the same object the input stream fills, so a change made here is what the
    // next filter sees.
    term_ = addAttribute<Lucene::TermAttribute>();
  }
  LUCENE_CLASS(FullLowerFilter);

  bool incrementToken() override {
    if (!input->incrementToken()) return false;
    wchar_t* text = term_->termBufferArray();
    // The buffer may be longer than the term, so the loops must stop at this length.
    const std::int32_t length = term_->termLength();
    bool ascii = true;
    for (std::int32_t i = 0; i < length && ascii; ++i) ascii = text[i] < 0x80;
    if (ascii) {
      for (std::int32_t i = 0; i < length; ++i) {
        if (text[i] >= L'A' && text[i] <= L'Z') text[i] = static_cast<wchar_t>(text[i] + 32);
      }
      return true;
    }
    lower_full(text, length);
    return true;
  }

 private:
  // Goes through UTF-16, which ICU's string functions take, and back to one code point per
  // element. The result may differ in length: "İ" becomes "i" and a combining dot, so the term is
  // replaced rather than edited in place.
  void lower_full(const wchar_t* text, std::int32_t length) {
    utf16_.clear();
    for (std::int32_t i = 0; i < length; ++i) {
      auto c = static_cast<UChar32>(text[i]);
      // A lone surrogate or an out-of-range value has no valid UTF-16 form.
      if (c < 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) c = kReplacement;
      if (c < 0x10000) {
        utf16_.push_back(static_cast<UChar>(c));
      } else {
        utf16_.push_back(U16_LEAD(c));
        utf16_.push_back(U16_TRAIL(c));
      }
    }
    // A first guess meant to spare the second call: 5 units get room for 23.
    lowered_.resize(utf16_.size() * 3 + 8);
    UErrorCode status = U_ZERO_ERROR;
    auto n = u_strToLower(lowered_.data(), static_cast<std::int32_t>(lowered_.size()),
                          utf16_.data(), static_cast<std::int32_t>(utf16_.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered_.resize(static_cast<std::size_t>(n));
      // The overflowing call returned the length it needs, which sizes the retry. The status must
      // be cleared first, because ICU functions return at once when given a failed one. An exact
      // fit without a terminator is a warning, not a failure, so it passes the check below.
      status = U_ZERO_ERROR;
      n = u_strToLower(lowered_.data(), n, utf16_.data(), static_cast<std::int32_t>(utf16_.size()),
                       "", &status);
    }
    if (U_FAILURE(status)) return;  // the token stays as it was
    wide_.clear();
    // The loop has no step of its own: `U16_NEXT` moves `i` by one unit, or by two for a surrogate
    // pair.
    for (std::int32_t i = 0; i < n;) {
      UChar32 c = 0;
      U16_NEXT(lowered_.data(), i, n, c);
      wide_.push_back(static_cast<wchar_t>(c));
    }
    term_->setTermBuffer(wide_.data(), 0, static_cast<std::int32_t>(wide_.size()));
  }

  Lucene::TermAttributePtr term_;
  // Scratch buffers, kept between tokens to reuse their memory.
  std::u16string utf16_;
  std::u16string lowered_;
  std::wstring wide_;
};

// The streams an analyzer keeps per thread: the source is given each new reader.
class ReusedStreams final : public Lucene::LuceneObject {
 public:
  LUCENE_CLASS(ReusedStreams);
  Lucene::TokenizerPtr source;
  // The outermost filter, which wraps `source`; both must belong to the same chain.
  Lucene::TokenStreamPtr result;
};

// An analyzer of one source tokenizer and its filters, reused per thread as the engine's own are.
template <class Build>
class ChainAnalyzer final : public Lucene::Analyzer {
 public:
  LUCENE_CLASS(ChainAnalyzer);

  Lucene::TokenStreamPtr tokenStream(const Lucene::String&,
                                     const Lucene::ReaderPtr& reader) override {
    return Build::chain(Build::source(reader));
  }

  Lucene::TokenStreamPtr reusableTokenStream(const Lucene::String&,
                                             const Lucene::ReaderPtr& reader) override {
    // Only this analyzer keeps streams in its slot, so the cast needs no check.
    auto saved = boost::static_pointer_cast<ReusedStreams>(getPreviousTokenStream());
    if (!saved) {
      saved = newLucene<ReusedStreams>();
      saved->source = Build::source(reader);
      saved->result = Build::chain(saved->source);
      setPreviousTokenStream(saved);
    } else {
      // Resetting the tokenizer is enough, since the filters pull from it. The stream returned is
      // the one handed out before on this thread, so a caller must be done with one value before
      // asking for the next.
      saved->source->reset(reader);
    }
    return saved->result;
  }
};

struct TextChain {
  static Lucene::TokenizerPtr source(const Lucene::ReaderPtr& reader) {
    return newLucene<TextTokenizer>(reader);
  }
  static Lucene::TokenStreamPtr chain(const Lucene::TokenStreamPtr& source) {
    // "Grüße" is lower-cased to "grüße", then folded to "grusse".
    return newLucene<Lucene::ASCIIFoldingFilter>(newLucene<FullLowerFilter>(source));
  }
};

struct AddressChain {
  static Lucene::TokenizerPtr source(const Lucene::ReaderPtr& reader) {
    return newLucene<Lucene::KeywordTokenizer>(reader);
  }
  static Lucene::TokenStreamPtr chain(const Lucene::TokenStreamPtr& source) {
    // Addresses are not folded to ASCII, so two that differ only by an accent stay distinct.
    return newLucene<FullLowerFilter>(source);
  }
};

}  // namespace

Lucene::String to_engine_text(std::string_view utf8) {
  Lucene::String out;
  // The byte count is an upper bound, as each code point takes at least one byte.
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<wchar_t>(bytes[i++]));
      continue;
    }
    UChar32 c = 0;
    // Gives a negative value for a malformed sequence and still moves `i` past it, so the loop
    // goes on with the bytes after it.
    U8_NEXT(bytes, i, length, c);
    out.push_back(static_cast<wchar_t>(c < 0 ? kReplacement : c));
  }
  return out;
}

std::string to_utf8(const Lucene::String& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t w : text) {
    auto c = static_cast<UChar32>(w);
    // Surrogates and values beyond U+10FFFF have no UTF-8 encoding.
    if (c < 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) c = kReplacement;
    std::array<std::uint8_t, 4> buffer{};
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer.data(), n, 4, c, error);
    (void)error;  // a scalar value always fits in four bytes
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  return out;
}

Lucene::AnalyzerPtr registered_analyzer(std::string_view name) {
  if (name == "vantrel_text") return newLucene<ChainAnalyzer<TextChain>>();
  if (name == "vantrel_addr") return newLucene<ChainAnalyzer<AddressChain>>();
  return {};
}

Lucene::AnalyzerPtr field_analyzer() {
  auto wrapper = newLucene<Lucene::PerFieldAnalyzerWrapper>(registered_analyzer("vantrel_text"));
  wrapper->addAnalyzer(L"from_addr", registered_analyzer("vantrel_addr"));
  return wrapper;
}

std::vector<AnalyzedToken> analyze(const Lucene::AnalyzerPtr& analyzer, std::string_view field,
                                   std::string_view text) {
  auto stream = analyzer->tokenStream(to_engine_text(field),
                                      newLucene<Lucene::StringReader>(to_engine_text(text)));
  auto term = stream->addAttribute<Lucene::TermAttribute>();
  auto increment = stream->addAttribute<Lucene::PositionIncrementAttribute>();
  std::vector<AnalyzedToken> tokens;
  // Starts before the first position, so a first token with increment 1 lands at 0, or at 1 when
  // one overlong run came before it.
  std::int64_t position = -1;
  stream->reset();
  while (stream->incrementToken()) {
    position += increment->getPositionIncrement();
    // The text is copied out now because the stream overwrites its term at the next token.
    tokens.push_back({to_utf8(term->term()), static_cast<std::uint32_t>(position)});
  }
  stream->end();
  stream->close();
  return tokens;
}

}  // namespace vantrel::search::index
