#pragma once
// The HTML tokenizer: every state of the standard's tokenization, character references (named,
// decimal and hexadecimal, with the replacement table for C1 code points), and tokens that keep
// the byte range of their source text. Tokens go to a sink, which may switch the tokenizer's
// state between tokens (the tree builder does so after title, script, style and the like).
//
// The tokenizer works on UTF-8 bytes: every character with a meaning in markup is ASCII, so
// other bytes pass through unchanged. Callers that take text from outside repair it first with
// `to_valid_utf8`; carriage returns are normalised by the tokenizer itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::scan::html {

// Namespaces of the foreign attributes that tree construction adjusts (xlink:href, xml:lang,
// xmlns, ...); the name then holds the local part.
enum class AttributeNamespace : std::uint8_t { None, XLink, Xml, Xmlns };

struct Attribute {
  std::string name;
  std::string value;
  AttributeNamespace ns = AttributeNamespace::None;
};

enum class TokenKind : std::uint8_t { Doctype, StartTag, EndTag, Comment, Characters, EndOfFile };

struct Token {
  TokenKind kind = TokenKind::EndOfFile;
  std::string name;                   // tag name (ASCII lower case) or DOCTYPE name
  std::vector<Attribute> attributes;  // start tags: in source order, duplicates dropped
  bool self_closing = false;
  std::string data;  // Characters: the decoded run; Comment: its text
  // DOCTYPE only.
  bool has_name = false;
  bool has_public_id = false;
  bool has_system_id = false;
  bool force_quirks = false;
  std::string public_id;
  std::string system_id;
  // The byte range of the token's source in the tokenizer's input (after newline normalisation).
  std::size_t begin = 0;
  std::size_t end = 0;

  const std::string* attribute(std::string_view attribute_name) const noexcept;
};

// The states a sink or a caller may set; the others are internal.
enum class TokenizerState : std::uint8_t {
  Data,
  Rcdata,
  Rawtext,
  ScriptData,
  Plaintext,
  CdataSection,
};

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Called for every token, in order; the token is reused after the call returns.
  virtual void on_token(Token& token) = 0;
  // True when "<![CDATA[" opens a CDATA section (the adjusted current node is foreign).
  virtual bool cdata_allowed() const { return false; }
};

class Tokenizer {
 public:
  // `input` must outlive the tokenizer. A copy is made only when it holds carriage returns.
  explicit Tokenizer(std::string_view input);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Standalone mode: after a start tag the tokenizer itself switches to RCDATA (title, textarea),
  // RAWTEXT (style, xmp, iframe, noembed, noframes), script data (script) or PLAINTEXT
  // (plaintext), as tree construction does for HTML content with scripting off.
  void set_standalone(bool on) noexcept { standalone_ = on; }
  void set_state(TokenizerState state) noexcept;
  // The name an end tag must have to end RCDATA, RAWTEXT or script data.
  void set_last_start_tag(std::string_view name) { last_start_tag_.assign(name); }

  // Tokenizes the whole input, ending with one EndOfFile token.
  void run(TokenSink& sink);

  // The text the byte ranges refer to.
  std::string_view input() const noexcept { return text_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string normalised_;
  std::string_view text_;
  std::string last_start_tag_;
  bool standalone_ = false;
  TokenizerState initial_ = TokenizerState::Data;
};

// Replaces every byte sequence that is not well-formed UTF-8 with U+FFFD, as the standard's
// UTF-8 decoder does (maximal subparts). Returns the input unchanged when it is well-formed.
std::string to_valid_utf8(std::string_view input);
// True when `input` is well-formed UTF-8.
bool is_valid_utf8(std::string_view input) noexcept;

// Looks up a named character reference (without "&", with or without its ";"); empty when the
// name is not one of the standard's names.
std::string_view named_reference(std::string_view name) noexcept;
// The number of named references in the table.
std::size_t named_reference_count() noexcept;

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vantrel::scan::html
