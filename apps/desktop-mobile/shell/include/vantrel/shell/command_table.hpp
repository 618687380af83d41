#pragma once
// The command table, built at compile time from commands.inc and shell_commands.inc, with the
// checks that hold the two lists to their form, and the lookup of a name: the table of the
// name's length, whose one slot for it is found by a multiply, then a byte compare of the whole
// name. Nothing is allocated per lookup.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::shell {

enum class Route : std::uint8_t { Glue, GlueTask, Inline, Async };
enum class Windows : std::uint8_t { Main, Compose, Both };

struct CommandRow {
  std::string_view name;
  Route route;
  Windows windows;
};

struct ShellCommandRow {
  std::string_view key;         // "plugin:" facility "|" command
  std::string_view owner;       // the facility manifest's owner, "core:window"
  std::string_view permission;  // its allow permission, "allow-close"
  bool in_default_group;
};

// std::to_array counts the rows from the brace list itself: std::array's deduction guide checks
// every row's type in one fold expression, which for hundreds of rows exceeds the nesting limit
// of some compilers (clang's 256).
inline constexpr auto kCommandRows = std::to_array<CommandRow>({
#define VANTREL_COMMAND(name, route, windows) CommandRow{#name, Route::route, Windows::windows},
#include "vantrel/shell/commands.inc"
#undef VANTREL_COMMAND
});

inline constexpr auto kShellCommandRows = std::to_array<ShellCommandRow>({
#define VANTREL_SHELL_COMMAND(key, owner, permission, in_default) \
  ShellCommandRow{key, owner, permission, in_default},
#include "vantrel/shell/shell_commands.inc"
#undef VANTREL_SHELL_COMMAND
});

inline constexpr std::size_t kCommandCount = kCommandRows.size();
inline constexpr std::size_t kShellCommandCount = kShellCommandRows.size();
inline constexpr std::size_t kMinNameLength = 8;
inline constexpr std::size_t kMaxNameLength = 33;

using CommandId = std::uint16_t;

namespace detail {

constexpr bool byte_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

template <class Rows, class Key>
constexpr bool ascending(const Rows& rows, Key key) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!byte_less(key(rows[i - 1]), key(rows[i]))) return false;  // out of order or repeated
  }
  return true;
}

constexpr bool name_form_ok(std::string_view n) {
  if (n.size() < kMinNameLength || n.size() > kMaxNameLength) return false;
  if (n.front() == '_' || n.back() == '_') return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (c != '_' && (c < 'a' || c > 'z')) return false;
    if (c == '_' && n[i + 1] == '_') return false;
  }
  return true;
}

constexpr bool all_names_ok() {
  for (const auto& r : kCommandRows) {
    if (!name_form_ok(r.name)) return false;
  }
  return true;
}

constexpr std::size_t count_route(Route route) {
  std::size_t n = 0;
  for (const auto& r : kCommandRows) n += r.route == route ? 1 : 0;
  return n;
}

constexpr std::size_t count_windows(bool main) {
  std::size_t n = 0;
  for (const auto& r : kCommandRows) {
    n += (r.windows == Windows::Both || r.windows == (main ? Windows::Main : Windows::Compose)) ? 1
                                                                                                : 0;
  }
  return n;
}

constexpr std::size_t count_exact(Windows w) {
  std::size_t n = 0;
  for (const auto& r : kCommandRows) n += r.windows == w ? 1 : 0;
  return n;
}

// Eight bytes of a name from `at` as one word (every name has at least eight).
constexpr std::uint64_t word_at(std::string_view s, std::size_t at) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return w;
}

// A name's first and last eight bytes and, past 16 bytes, the eight after the first, mixed into
// one word. Up to 16 bytes the two words are the whole name.
constexpr std::uint64_t name_key(std::uint64_t head, std::uint64_t middle, std::uint64_t tail) {
  return head ^ std::rotl(tail, 21) ^ std::rotl(middle, 42);
}
constexpr std::uint64_t name_key(std::string_view n) {
  return name_key(word_at(n, 0), n.size() > 16 ? word_at(n, 8) : 0, word_at(n, n.size() - 8));
}

inline constexpr unsigned kSlotBits = 7;
inline constexpr std::size_t kSlotCount = std::size_t{1} << kSlotBits;
inline constexpr CommandId kNoRow = 0xFFFF;

constexpr std::size_t slot_of(std::uint64_t key, std::uint64_t multiplier) {
  return static_cast<std::size_t>((key * multiplier) >> (64 - kSlotBits));
}

// The multipliers tried for a length, in order: odd, well spread words (splitmix64).
constexpr std::uint64_t candidate_multiplier(std::uint64_t i) {
  std::uint64_t z = i * 0x9E3779B97F4A7C15u + 0x632BE59BD9B4E019u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return (z ^ (z >> 31)) | 1u;
}

// One table of 128 slots per name length, each holding at most one row: the length's multiplier
// puts every name of that length in a slot of its own, so a lookup reads one slot and compares
// one name.
struct NameIndex {
  std::array<std::uint64_t, kMaxNameLength + 1> multiplier{};
  std::array<std::array<CommandId, kSlotCount>, kMaxNameLength + 1> slots{};
  // Each row's first and last eight bytes, by row.
  std::array<std::uint64_t, kCommandCount> head{};
  std::array<std::uint64_t, kCommandCount> tail{};
  // False when some length found no multiplier among those tried (checked below).
  bool complete = true;
};

constexpr NameIndex make_name_index() {
  NameIndex x;
  for (auto& table : x.slots) table.fill(kNoRow);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string_view n = kCommandRows[i].name;
    x.head[i] = word_at(n, 0);
    x.tail[i] = word_at(n, n.size() - 8);
  }
  for (std::size_t len = kMinNameLength; len <= kMaxNameLength; ++len) {
    bool placed = false;
    for (std::uint64_t t = 0; t < 4096 && !placed; ++t) {
      const std::uint64_t m = candidate_multiplier(t);
      std::array<CommandId, kSlotCount> table{};
      table.fill(kNoRow);
      placed = true;
      for (std::size_t i = 0; i < kCommandCount && placed; ++i) {
        const std::string_view n = kCommandRows[i].name;
        if (n.size() != len) continue;
        CommandId& cell = table[slot_of(name_key(n), m)];
        placed = cell == kNoRow;
        cell = static_cast<CommandId>(i);
      }
      if (placed) {
        x.multiplier[len] = m;
        x.slots[len] = table;
      }
    }
    x.complete = x.complete && placed;
  }
  return x;
}

inline constexpr NameIndex kNameIndex = make_name_index();

constexpr std::size_t largest_bucket() {
  std::array<std::size_t, kMaxNameLength + 1> n{};
  for (const auto& r : kCommandRows) ++n[r.name.size()];
  std::size_t best = 0;
  for (std::size_t c : n) best = c > best ? c : best;
  return best;
}

}  // namespace detail

static_assert(detail::ascending(kCommandRows, [](const CommandRow& r) { return r.name; }),
              "commands.inc: names in ascending byte order, none repeated");
static_assert(detail::ascending(kShellCommandRows, [](const ShellCommandRow& r) { return r.key; }),
              "shell_commands.inc: keys in ascending byte order, none repeated");
static_assert(detail::all_names_ok(),
              "commands.inc: names of 8 to 33 characters of a-z and _, no __, no _ at an end");
static_assert(kCommandCount == 355, "355 program commands");
static_assert(kShellCommandCount == 8, "eight shell commands");
static_assert(detail::count_route(Route::Glue) == 70, "70 synchronous glue rows");
static_assert(detail::count_route(Route::GlueTask) == 6, "six glue rows that start a task");
static_assert(detail::count_route(Route::Inline) == 9, "nine inline rows");
static_assert(detail::count_route(Route::Async) == 270, "270 asynchronous rows");
static_assert(detail::count_windows(true) == 352, "352 program commands for \"main\"");
static_assert(detail::count_windows(false) == 27, "27 program commands for \"compose-*\"");
static_assert(detail::count_exact(Windows::Both) == 24, "24 program commands for both");
static_assert(detail::largest_bucket() <= 29, "at most 29 names of one length");
static_assert(detail::kNameIndex.complete, "every name length has a slot of its own for each name");

// The row of `name`: exact, case-sensitive, whole name.
inline std::optional<CommandId> find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len < kMinNameLength || len > kMaxNameLength) return std::nullopt;
  const auto& x = detail::kNameIndex;
  std::uint64_t head;
  std::uint64_t middle = 0;
  std::uint64_t tail;
  __builtin_memcpy(&head, name.data(), 8);
  __builtin_memcpy(&tail, name.data() + len - 8, 8);
  if (len > 16) __builtin_memcpy(&middle, name.data() + 8, 8);
  if constexpr (std::endian::native != std::endian::little) {
    head = detail::word_at(name, 0);
    tail = detail::word_at(name, len - 8);
    middle = len > 16 ? detail::word_at(name, 8) : 0;
  }
  const CommandId id =
      x.slots[len][detail::slot_of(detail::name_key(head, middle, tail), x.multiplier[len])];
  // The slot's name has this length: the two words and, past 16 bytes, the middle decide.
  if (id == detail::kNoRow || x.head[id] != head || x.tail[id] != tail) return std::nullopt;
  if (len > 16 &&
      __builtin_memcmp(kCommandRows[id].name.data() + 8, name.data() + 8, len - 16) != 0) {
    return std::nullopt;
  }
  return id;
}

// How many names have this length (the rows of the lookup's constant table for that length).
constexpr std::size_t names_of_length(std::size_t len) noexcept {
  std::size_t n = 0;
  for (const auto& r : kCommandRows) n += r.name.size() == len ? 1 : 0;
  return n;
}

}  // namespace vantrel::shell
