/*
 * Filters structured events, formats them as text lines and hands them to the installed layers.
 * Filter and layers live in one immutable snapshot behind a shared lock; replacing or removing it
 * bumps a generation number, which marks the on/off answers cached in call sites as stale.
 * Emitting copies the snapshot pointer under the lock and calls the layers after releasing it.
 * With nothing installed, events go to a fallback stderr logger.
 */
#include "vantrel/runtime/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <cstdlib>
#include <shared_mutex>

namespace vantrel::rt::log {

// Changed only while the global lock is held exclusively, together with the snapshot. Starting at
// 1 means the first words packed by Callsite::refresh are 2 or 3, not 0.
std::atomic<std::uint32_t> g_generation{1};

namespace {

// Not modified once published, so emit can read the layers without the lock.
struct Installed {
  Filter filter;
  std::vector<std::shared_ptr<Layer>> layers;
};

// The mutex guards both other members; installed_once is what makes a second install fail until
// uninstall clears it.
struct Global {
  std::shared_mutex m;
  std::shared_ptr<const Installed> current;
  bool installed_once = false;
};

Global& global() {
  static Global* g = new Global();  // never freed: events may be logged during exit
  return *g;
}

std::shared_ptr<spdlog::logger> make_stderr_logger(const char* name) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  // The literal Z is true only because the time type is utc. Level and target are absent from the
  // pattern since format_line already puts them in the message.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  // Lets everything through, leaving Filter as the one place that decides on levels.
  logger->set_level(spdlog::level::trace);
  return logger;
}

spdlog::logger& fallback_logger() {
  static auto* l = new std::shared_ptr<spdlog::logger>(make_stderr_logger("vantrel-fallback"));
  return **l;
}

bool needs_quotes(std::string_view s) {
  // An empty value is written as "" so that a key is not followed by nothing.
  if (s.empty()) return true;
  for (char c : s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters.
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return true;
  }
  return false;
}

void append_text(std::string& out, std::string_view s) {
  if (!needs_quotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // Keeps each event on one line: byte 0x1b, for instance, becomes the four characters
          // \x1b.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

class StderrLayer final : public Layer {
 public:
  StderrLayer() : logger_(make_stderr_logger("vantrel")) {}
  // The spdlog level is fixed; the event's real level is the first word of the line.
  void on_event(const Event& e) override { logger_->log(spdlog::level::info, format_line(e)); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Matches whole path segments: "net" covers "net" and "net::tcp" but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level l) noexcept {
  switch (l) {
    case Level::Off:
      return "off";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "off";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  std::string t = lower(trim(text));
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::string value_text(const Value& v) {
  struct V {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
  };
  return std::visit(V{}, v);
}

// ---- filter ----

std::optional<Filter> Filter::parse(std::string_view text) {
  // For example, "info,net=debug,net=trace" gives default Info and a single entry, net at Trace.
  // Blank items are skipped, but one bad item rejects the whole text, as does text with no items.
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto l = parse_level(item);
        if (!l) return std::nullopt;
        f.default_ = *l;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        // The split is at the first '=', so "a=b=info" fails here because "b=info" is no level.
        auto l = parse_level(item.substr(eq + 1));
        if (!l || !valid_target(target)) return std::nullopt;
        // The last directive for a target must win; level_for would otherwise keep the first of
        // two equal entries.
        std::erase_if(f.targets_, [&](const auto& d) { return d.first == target; });
        f.targets_.emplace_back(std::string(target), *l);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::from_env() {
  const char* v = std::getenv("VANTREL_LOG");
  if (v) {
    if (auto f = parse(v)) return *f;
  }
  // Reached when the variable is unset and also when its text does not parse.
  return level(Level::Warn);
}

Filter Filter::level(Level l) {
  Filter f;
  f.default_ = l;
  return f;
}

// The longest matching directive wins, whatever the order: with net=warn and net::tcp=debug,
// target "net::tcp::conn" gets Debug and "net::udp" gets Warn. Without a match the default
// applies.
Level Filter::level_for(std::string_view target) const noexcept {
  Level l = default_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [t, lv] : targets_) {
    if (target_matches(t, target) && (!found || t.size() > best)) {
      best = t.size();
      l = lv;
      found = true;
    }
  }
  return l;
}

// ---- installation ----

bool Callsite::refresh() const noexcept {
  // Must be read before the snapshot. If replace runs in between, the answer is stored under the
  // old generation and counts as stale; the reverse order could mark an old answer as current.
  std::uint32_t gen = g_generation.load(std::memory_order_acquire);
  bool on;
  {
    Global& g = global();
    std::shared_lock lk(g.m);
    if (g.current) {
      on = g.current->filter.enabled(level, target);
    } else {
      on = level != Level::Off && level <= Level::Warn;
    }
  }
  // Generation and answer share one word, so a reader cannot see one without the other: generation
  // 5 gives 11 when on, 10 when off. That also makes relaxed ordering enough.
  cache.store((gen << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

void replace(Filter filter, std::vector<std::shared_ptr<Layer>> layers) {
  Global& g = global();
  auto next = std::make_shared<const Installed>(Installed{std::move(filter), std::move(layers)});
  std::unique_lock lk(g.m);
  g.current = std::move(next);
  g.installed_once = true;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// The shared lock is confined to the inner block because replace takes the same mutex exclusively;
// still holding it there would deadlock.
bool install(Filter filter, std::vector<std::shared_ptr<Layer>> layers) {
  {
    Global& g = global();
    std::shared_lock lk(g.m);
    if (g.installed_once) return false;
  }
  replace(std::move(filter), std::move(layers));
  return true;
}

void uninstall() {
  Global& g = global();
  std::unique_lock lk(g.m);
  g.current.reset();
  g.installed_once = false;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<Layer> stderr_layer() { return std::make_shared<StderrLayer>(); }

// A result looks like: warn net event=retry count=3 reason="timed out". Only the event name and
// string values are quoted when needed; keys and target are written as they are.
std::string format_line(const Event& e) {
  std::string out;
  out.reserve(96);
  out += level_name(e.level());
  out += ' ';
  out += e.target();
  out += " event=";
  append_text(out, e.name());
  for (const Field& f : e.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (auto* s = std::get_if<std::string_view>(&f.value)) {
      append_text(out, *s);
    } else {
      out += value_text(f.value);
    }
  }
  return out;
}

void emit(const Callsite& site, std::initializer_list<Field> fields) {
  emit(site, site.event, fields);
}

// The filter is not consulted here, so the caller must already have checked that the site is
// enabled.
void emit(const Callsite& site, std::string_view name, std::initializer_list<Field> fields) {
  Event e{site, std::span<const Field>(fields.begin(), fields.size()), name};
  // This reference keeps the layers alive if another thread replaces them meanwhile. Since the
  // lock is released before they run, a layer may itself log or call replace without deadlocking.
  std::shared_ptr<const Installed> cur;
  {
    Global& g = global();
    std::shared_lock lk(g.m);
    cur = g.current;
  }
  try {
    if (!cur) {
      fallback_logger().log(spdlog::level::info, format_line(e));
      return;
    }
    // An exception from one layer ends the loop, so the layers after it do not get this event.
    for (const auto& layer : cur->layers) layer->on_event(e);
  } catch (...) {
    // Logging never fails the caller.
  }
}

// ---- capture ----

void CaptureLayer::on_event(const Event& e) {
  // Text is copied into owned strings because the event only views its fields, whose array lasts
  // no longer than the emit call. This happens before locking to keep the locked part short.
  Record r{e.level(), std::string(e.target()), std::string(e.name()), {}, e.site.file, e.site.line};
  for (const Field& f : e.fields) r.fields.emplace_back(std::string(f.key), value_text(f.value));
  std::lock_guard lk(m_);
  records_.push_back(std::move(r));
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<CaptureLayer::Record> CaptureLayer::records() const {
  std::lock_guard lk(m_);
  return records_;
}

std::vector<CaptureLayer::Record> CaptureLayer::named(std::string_view event) const {
  std::lock_guard lk(m_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.event == event) out.push_back(r);
  }
  return out;
}

void CaptureLayer::clear() {
  std::lock_guard lk(m_);
  records_.clear();
}

}  // namespace vantrel::rt::log
