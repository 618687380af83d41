#pragma once
// Which window may invoke which command: the table from command key to the grants that admit
// it, made once from the command list. A grant admits a call when the calling window's label
// (or webview's label) matches one of its patterns and its execution context admits the
// calling page. Every grant here is local with one window pattern, "main" or "compose-*"; a key
// held by both windows has the compose grant first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::shell::access {

// A label pattern compiled once from its text: literal characters and "*" (any run of
// characters, the empty run too); case-sensitive; the whole label must match.
class WindowPattern {
 public:
  explicit WindowPattern(std::string_view text);

  const std::string& text() const noexcept { return text_; }
  bool matches(std::string_view label) const noexcept;

  // How many patterns have been compiled in this process.
  static std::size_t compilations() noexcept;

 private:
  struct Token {
    bool star = false;
    std::uint32_t offset = 0;  // of the literal run in text_
    std::uint32_t size = 0;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Where the calling page comes from: the program's own content, or a remote page.
struct Origin {
  enum class Kind : std::uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::string_view url;  // a remote page's address
  static Origin local() noexcept { return {}; }
  static Origin remote(std::string_view url) noexcept { return {Kind::Remote, url}; }
};

struct ExecutionContext {
  enum class Kind : std::uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<WindowPattern> remote_urls;  // a remote context's URL pattern
  bool admits(const Origin& origin) const noexcept;
};

struct CommandGrant {
  std::vector<WindowPattern> windows;
  std::vector<WindowPattern> webviews;
  ExecutionContext context;
  std::optional<std::uint64_t> scope;
  bool admits(std::string_view window, std::string_view webview,
              const Origin& origin) const noexcept;
};

// The grants that admitted one call, in table order.
struct Admission {
  std::array<const CommandGrant*, 2> grants{};
  std::uint8_t count = 0;
};

class CommandAccessTable {
 public:
  struct Entry {
    std::string key;
    std::vector<CommandGrant> grants;
  };

  CommandAccessTable() = default;
  // The table of the command list: 359 keys, 383 grants.
  static CommandAccessTable from_command_list();

  // Keys in ascending byte order; replaces an entry of the same key.
  void insert(std::string key, std::vector<CommandGrant> grants);

  const Entry* find(std::string_view key) const noexcept;
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// "Command " + key + " not allowed by ACL".
std::string not_allowed_text(std::string_view key);

}  // namespace vantrel::shell::access
