// A single pass over a TOML text that measures how deep its values nest, without building them.
#include <vector>

#include "vantrel/proto/deployment/deployment_file.hpp"

namespace vantrel::config {
namespace {

// Where the scan stands between tokens.
enum class Position {
  Key,         // reading a key: at the start of a top-level line or inside an inline table
  Header,      // inside a [table] or [[array]] header
  Value,       // after `=` or inside an array, before the value
  AfterValue,  // after a scalar, a string or a closed container, until `,`, a bracket or EOL
};

// An open array or inline table and the depth of the node it is.
struct Container {
  bool array;
  std::size_t depth;
};

// The index just past the string that opens at `i` (a quote), or text.size() when it never
// closes. A multi-line string ends at the first run of three or more of its quote; a run of four
// or five gives its first one or two quotes to the string. Basic strings take `\` as an escape of
// the next byte; literal strings have no escapes. A single-line string also ends at a newline,
// which the parser refuses.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const bool multi = text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''");
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (basic && c == '\\') {
      i += 2;
      continue;
    }
    if (c == quote) {
      if (!multi) return i + 1;
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == quote) ++run;
      if (run >= 3) return i + (run < 5 ? run : 5);
      i += run;
      continue;
    }
    if (!multi && c == '\n') return i;
    ++i;
  }
  return text.size();
}

}  // namespace

bool toml_nesting_within_bound(std::string_view text) {
  std::vector<Container> open;
  std::size_t table_depth = 0;  // depth of the table the last header named
  std::size_t key_parts = 1;    // parts of the key being read (its dots plus one)
  std::size_t value_depth = 0;  // depth of the value about to be read
  bool array_header = false;    // the header being read is [[...]]
  Position position = Position::Key;

  // The depth of the table whose keys are being read: the header's, or the open inline table's.
  const auto key_base = [&] { return open.empty() ? table_depth : open.back().depth; };
  const auto start_key = [&] {
    position = Position::Key;
    key_parts = 1;
  };
  const auto start_element = [&] {
    position = Position::Value;
    value_depth = open.back().depth + 1;
  };
  // After a value or a closed container: `,` or the closing bracket of the container it sits in.
  const auto close_container = [&] {
    if (!open.empty()) open.pop_back();
    position = Position::AfterValue;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      // A newline ends a top-level key/value pair or header; inside a container it is space.
      if (open.empty()) start_key();
      continue;
    }
    if (c == '"' || c == '\'') {
      if (position == Position::Value) position = Position::AfterValue;
      i = skip_string(text, i) - 1;
      continue;
    }
    switch (position) {
      case Position::Key:
      case Position::Header:
        if (c == '.') {
          // A header names its table from the root; a key, from the table it is read in.
          ++key_parts;
          if ((position == Position::Header ? 0 : key_base()) + key_parts > kTomlNestingMax)
            return false;
        } else if (c == '[' && position == Position::Key && open.empty()) {
          position = Position::Header;
          key_parts = 1;
          array_header = i + 1 < text.size() && text[i + 1] == '[';
          if (array_header) ++i;
        } else if (c == ']' && position == Position::Header) {
          // An array of tables is one level more than the table it holds.
          table_depth = key_parts + (array_header ? 1 : 0);
          if (table_depth > kTomlNestingMax) return false;
          if (array_header && i + 1 < text.size() && text[i + 1] == ']') ++i;
          position = Position::AfterValue;
        } else if (c == '=') {
          value_depth = key_base() + key_parts;
          if (value_depth > kTomlNestingMax) return false;
          position = Position::Value;
        } else if (c == '}' || c == ']') {
          close_container();  // an empty inline table, or a trailing comma
        } else if (c == ',') {
          start_key();
        }
        break;
      case Position::Value:
        if (c == '{' || c == '[') {
          open.push_back({c == '[', value_depth});
          if (c == '[') {
            start_element();
            if (value_depth > kTomlNestingMax) return false;
          } else {
            start_key();
          }
        } else if (c == ']' || c == '}') {
          close_container();  // an empty array, or a trailing comma
        } else if (c != ',') {
          position = Position::AfterValue;
        }
        break;
      case Position::AfterValue:
        if (c == ']' || c == '}') {
          close_container();
        } else if (c == ',' && !open.empty()) {
          if (open.back().array) {
            start_element();
          } else {
            start_key();
          }
        }
        break;
    }
  }
  return true;
}

}  // namespace vantrel::config
