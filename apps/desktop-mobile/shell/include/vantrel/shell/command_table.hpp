#pragma once
// The command table, built at compile time from commands.inc and shell_commands.inc, with the
// checks that hold the two lists to their form, and the lookup of a name: the names of the
// name's length, then a byte compare of the whole name. Nothing is allocated per lookup.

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

inline constexpr std::array kCommandRows = {
#define VANTREL_COMMAND(name, route, windows) CommandRow{#name, Route::route, Windows::windows},
#include "vantrel/shell/commands.inc"
#undef VANTREL_COMMAND
};

inline constexpr std::array kShellCommandRows = {
#define VANTREL_SHELL_COMMAND(key, owner, permission, in_default) \
  ShellCommandRow{key, owner, permission, in_default},
#include "vantrel/shell/shell_commands.inc"
#undef VANTREL_SHELL_COMMAND
};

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

// The first and last eight bytes of a name (every name has at least eight), as one word each:
// two word compares reject nearly every other name of the same length.
constexpr std::uint64_t word_at(std::string_view s, std::size_t at) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return w;
}

struct LengthIndex {
  // Rows grouped by name length, each group in table order; bucket L spans
  // [start[L], start[L + 1]).
  std::array<CommandId, kCommandCount> ids{};
  std::array<std::uint64_t, kCommandCount> head{};
  std::array<std::uint64_t, kCommandCount> tail{};
  std::array<std::uint16_t, kMaxNameLength + 2> start{};
};

constexpr LengthIndex make_length_index() {
  LengthIndex x;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
    x.start[len] = static_cast<std::uint16_t>(at);
    for (std::size_t i = 0; i < kCommandCount; ++i) {
      const std::string_view n = kCommandRows[i].name;
      if (n.size() != len) continue;
      x.ids[at] = static_cast<CommandId>(i);
      x.head[at] = word_at(n, 0);
      x.tail[at] = word_at(n, n.size() - 8);
      ++at;
    }
  }
  x.start[kMaxNameLength + 1] = static_cast<std::uint16_t>(at);
  return x;
}

inline constexpr LengthIndex kLengthIndex = make_length_index();

constexpr std::size_t largest_bucket() {
  std::size_t best = 0;
  for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
    const std::size_t n = kLengthIndex.start[len + 1] - kLengthIndex.start[len];
    best = n > best ? n : best;
  }
  return best;
}

}  // namespace detail

static_assert(detail::ascending(kCommandRows, [](const CommandRow& r) { return r.name; }),
              "commands.inc: names in ascending byte order, none repeated");
static_assert(detail::ascending(kShellCommandRows, [](const ShellCommandRow& r) { return r.key; }),
              "shell_commands.inc: keys in ascending byte order, none repeated");
static_assert(detail::all_names_ok(),
              "commands.inc: names of 8 to 33 characters of a-z and _, no __, no _ at an end");
static_assert(kCommandCount == 351, "351 program commands");
static_assert(kShellCommandCount == 8, "eight shell commands");
static_assert(detail::count_route(Route::Glue) == 74, "74 synchronous glue rows");
static_assert(detail::count_route(Route::GlueTask) == 1, "one glue row that starts a task");
static_assert(detail::count_route(Route::Inline) == 9, "nine inline rows");
static_assert(detail::count_route(Route::Async) == 267, "267 asynchronous rows");
static_assert(detail::count_windows(true) == 348, "348 program commands for \"main\"");
static_assert(detail::count_windows(false) == 27, "27 program commands for \"compose-*\"");
static_assert(detail::count_exact(Windows::Both) == 24, "24 program commands for both");
static_assert(detail::largest_bucket() <= 29, "at most 29 names of one length");

// The row of `name`: exact, case-sensitive, whole name.
inline std::optional<CommandId> find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len < kMinNameLength || len > kMaxNameLength) return std::nullopt;
  const auto& x = detail::kLengthIndex;
  std::uint64_t head;
  std::uint64_t tail;
  __builtin_memcpy(&head, name.data(), 8);
  __builtin_memcpy(&tail, name.data() + len - 8, 8);
  if constexpr (std::endian::native != std::endian::little) {
    head = detail::word_at(name, 0);
    tail = detail::word_at(name, len - 8);
  }
  // Up to 16 bytes the two words cover the whole name; a longer one compares its middle too.
  for (std::size_t i = x.start[len], end = x.start[len + 1]; i < end; ++i) {
    if (x.head[i] == head && x.tail[i] == tail &&
        (len <= 16 || __builtin_memcmp(kCommandRows[x.ids[i]].name.data() + 8, name.data() + 8,
                                       len - 16) == 0)) {
      return x.ids[i];
    }
  }
  return std::nullopt;
}

// The names of one length, in table order (the lookup's constant table for that length).
inline std::size_t names_of_length(std::size_t len) noexcept {
  if (len > kMaxNameLength) return 0;
  return detail::kLengthIndex.start[len + 1] - detail::kLengthIndex.start[len];
}

}  // namespace vantrel::shell
