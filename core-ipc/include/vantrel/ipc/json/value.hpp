#pragma once
// A parsed JSON text: strict RFC 8259 (no comments, trailing commas, leading zeros, NaN, byte
// order mark, raw control characters, malformed UTF-8, lone surrogates, numbers beyond the
// double range, or text after the value), nesting at most 128 deep, parsed without recursion.
//
// The value is one flat array of nodes in input order (an object's members keep their order and
// their repeats) and one arena holding every text; both are wiped when the value is dropped, so
// a secret that arrived as an argument leaves no copy in released memory. Integers that fit a
// 64-bit integer stay integers (signed when negative or small enough, unsigned above), every
// other number is a double.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::ipc {

inline constexpr std::size_t kJsonMaxDepth = 128;

enum class JsonType : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

struct JsonNode {
  JsonType type = JsonType::Null;
  bool boolean = false;
  std::uint32_t size = 0;  // text bytes, array elements or object members
  std::uint32_t end = 0;   // the index just past this node's subtree
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::uint32_t offset;  // of a text in the arena
  };
  JsonNode() : i(0) {}
};

struct ParseError {
  std::string message;  // what is wrong and at which byte; never the text's content
  std::size_t offset = 0;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

class Value;

// A view of one node of a parsed value; valid while the value lives.
class JsonRef {
 public:
  JsonRef() = default;
  JsonRef(const Value* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  bool valid() const noexcept { return doc_ != nullptr; }
  JsonType type() const noexcept { return node().type; }
  bool is_null() const noexcept { return type() == JsonType::Null; }
  bool as_bool() const noexcept { return node().boolean; }
  std::int64_t as_int() const noexcept { return node().i; }
  std::uint64_t as_uint() const noexcept { return node().u; }
  double as_double() const noexcept { return node().d; }
  std::string_view as_string() const noexcept;
  std::uint32_t size() const noexcept { return node().size; }

  // The first element or member key of a container; and the node after this one's subtree.
  JsonRef first_child() const noexcept { return {doc_, index_ + 1}; }
  JsonRef next() const noexcept { return {doc_, node().end}; }
  // The element at `i` (linear), or an invalid reference.
  JsonRef element(std::uint32_t i) const noexcept;
  // The value of the last member named `key` of an object, or an invalid reference.
  JsonRef find(std::string_view key) const noexcept;

  const Value& doc() const noexcept { return *doc_; }
  std::uint32_t index() const noexcept { return index_; }
  const JsonNode& node() const noexcept;

  friend bool operator==(JsonRef a, JsonRef b) noexcept {
    return a.doc_ == b.doc_ && a.index_ == b.index_;
  }

 private:
  const Value* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// Values equal by content (members compared in order; numbers by type and value).
bool json_equal(JsonRef a, JsonRef b) noexcept;

class Value {
 public:
  // A null value.
  Value() : nodes_(1) { nodes_[0].end = 1; }
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() = default;

  JsonRef root() const noexcept { return JsonRef(this, 0); }
  // True for a header text parsed on its own: a record member given twice there is refused.
  bool refuses_repeats() const noexcept { return refuses_repeats_; }

  const std::vector<JsonNode, crypto::ZeroingAllocator<JsonNode>>& nodes() const noexcept {
    return nodes_;
  }
  std::string_view text_at(std::uint32_t offset, std::uint32_t size) const noexcept {
    return {arena_.data() + offset, size};
  }

 private:
  friend class Parser;
  struct Unfilled {};
  explicit Value(Unfilled) {}
  std::vector<JsonNode, crypto::ZeroingAllocator<JsonNode>> nodes_;
  std::vector<char, crypto::ZeroingAllocator<char>> arena_;
  bool refuses_repeats_ = false;
};

inline const JsonNode& JsonRef::node() const noexcept { return doc_->nodes()[index_]; }
inline std::string_view JsonRef::as_string() const noexcept {
  const JsonNode& n = node();
  return doc_->text_at(n.offset, n.size);
}

// The invoke payload of a command: repeats of a key keep the last value (at the first position).
std::expected<Value, ParseError> parse_payload(std::string_view text);
// A JSON text carried in a request header, parsed on its own: a repeated record member is refused
// when the record is read.
std::expected<Value, ParseError> parse_header(std::string_view text);

}  // namespace vantrel::ipc
