/*
 * Decides which window, webview and origin may call which command. Patterns are cut into tokens
 * once, when built, and matching then only walks those tokens. A grant joins such patterns with a
 * context that the caller's origin must fit. The table keeps its entries sorted by key, and both
 * insertion and lookup rely on that order.
 */
#include "vantrel/shell/access/access_table.hpp"

#include <algorithm>
#include <atomic>

#include "vantrel/shell/command_table.hpp"

namespace vantrel::shell::access {

namespace {
// Relaxed order is enough, as the count guards no other data.
std::atomic<std::size_t> g_compilations{0};

constexpr std::string_view kMainPattern = "main";
constexpr std::string_view kComposePattern = "compose-*";

CommandGrant window_grant(std::string_view pattern) {
  CommandGrant g;
  g.windows.emplace_back(pattern);
  return g;
}

// Insert and find must share this ordering, or the binary search misses entries.
bool byte_order(const CommandAccessTable::Entry& e, std::string_view key) {
  return std::string_view(e.key) < key;
}
}  // namespace

WindowPattern::WindowPattern(std::string_view text) : text_(text) {
  g_compilations.fetch_add(1, std::memory_order_relaxed);
  std::size_t i = 0;
  while (i < text_.size()) {
    if (text_[i] == '*') {
      // A run of stars collapses into one token, so "a**b" gives the same tokens as "a*b".
      if (tokens_.empty() || !tokens_.back().star) tokens_.push_back({true, 0, 0});
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text_.size() && text_[i] != '*') ++i;
    // Literals are kept as offset and size into text_: "compose-*" becomes a literal at 0 of size
    // 8, then a star.
    tokens_.push_back(
        {false, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start)});
  }
}

std::size_t WindowPattern::compilations() noexcept {
  return g_compilations.load(std::memory_order_relaxed);
}

// Literal runs anchored at the start and at the end, the runs between stars found leftmost in
// what lies between: the match of a pattern of literals and stars, without backtracking.
bool WindowPattern::matches(std::string_view label) const noexcept {
  const std::string_view t = text_;
  auto lit = [&](const Token& k) { return t.substr(k.offset, k.size); };
  if (tokens_.empty()) return label.empty();
  std::size_t first = 0;
  std::size_t last = tokens_.size();
  // A lone literal needs equality; below, it would be taken as the head and then sought again as
  // the tail.
  if (tokens_.size() == 1 && !tokens_[0].star) return label == lit(tokens_[0]);
  std::string_view rest = label;
  if (!tokens_.front().star) {
    const std::string_view head = lit(tokens_.front());
    if (!rest.starts_with(head)) return false;
    rest.remove_prefix(head.size());
    ++first;
  }
  if (!tokens_.back().star) {
    const std::string_view tail = lit(tokens_.back());
    // The tail is sought in what the head left over, so the two cannot overlap: "a*a" refuses "a".
    if (!rest.ends_with(tail)) return false;
    rest.remove_suffix(tail.size());
    --last;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (tokens_[i].star) continue;
    const auto at = rest.find(lit(tokens_[i]));
    if (at == std::string_view::npos) return false;
    // For "a*b*c" and "axbyc", rest is "xby" here; b is found at 1 and "y" remains for later runs.
    rest.remove_prefix(at + tokens_[i].size);
  }
  return true;
}

bool ExecutionContext::admits(const Origin& origin) const noexcept {
  if (kind == Kind::Local) return origin.kind == Origin::Kind::Local;
  // A remote context without URL patterns admits no origin.
  return origin.kind == Origin::Kind::Remote && remote_urls && remote_urls->matches(origin.url);
}

bool CommandGrant::admits(std::string_view window, std::string_view webview,
                          const Origin& origin) const noexcept {
  // The origin is a condition of its own; after it, a match on either the window or the webview
  // suffices, and two empty lists admit nobody.
  if (!context.admits(origin)) return false;
  for (const WindowPattern& p : windows) {
    if (p.matches(window)) return true;
  }
  for (const WindowPattern& p : webviews) {
    if (p.matches(webview)) return true;
  }
  return false;
}

CommandAccessTable CommandAccessTable::from_command_list() {
  CommandAccessTable t;
  t.entries_.reserve(kCommandCount + kShellCommandCount);
  for (const CommandRow& r : kCommandRows) {
    std::vector<CommandGrant> grants;
    // A value that is neither Main nor Compose passes both tests and gets both grants.
    if (r.windows != Windows::Main) grants.push_back(window_grant(kComposePattern));
    if (r.windows != Windows::Compose) grants.push_back(window_grant(kMainPattern));
    t.insert(std::string(r.name), std::move(grants));
  }
  for (const ShellCommandRow& r : kShellCommandRows) {
    std::vector<CommandGrant> grants;
    grants.push_back(window_grant(kMainPattern));
    // Inserted after the command rows, so a shell row with an equal key would replace that row's
    // grants.
    t.insert(std::string(r.key), std::move(grants));
  }
  return t;
}

void CommandAccessTable::insert(std::string key, std::vector<CommandGrant> grants) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), byte_order);
  if (it != entries_.end() && it->key == key) {
    it->grants = std::move(grants);
    return;
  }
  // Inserting at the lower bound keeps the order, but may move entries, so pointers from an
  // earlier find must not be kept across it.
  entries_.insert(it, Entry{std::move(key), std::move(grants)});
}

const CommandAccessTable::Entry* CommandAccessTable::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, byte_order);
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::string not_allowed_text(std::string_view key) {
  std::string t = "Command ";
  t.append(key).append(" not allowed by ACL");
  return t;
}

}  // namespace vantrel::shell::access
