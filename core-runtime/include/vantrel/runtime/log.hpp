#pragma once
// Structured log events. An event has a level, a target (the emitting module's path, such as
// "vantrel::net::transport"), a snake_case name carried as the first field `event`, further
// typed fields in call order, and a static source location; no free-text message.
//
//   VANTREL_EVENT(log::Level::Warn, "core_api::session::own_state", "draft_sync_failed",
//                 log::code(kind));
//
// A call site whose level the filter rejects costs one cached check and evaluates no field.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::rt::log {

// Ordered by verbosity: a filter at Info passes Error, Warn and Info.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l) noexcept;
std::optional<Level> parse_level(std::string_view text) noexcept;

// A field's value; texts are borrowed for the duration of the emit.
using Value = std::variant<std::string_view, std::uint64_t, std::int64_t, bool, double>;

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Field(std::string_view k, U v)
      : key(k), value(static_cast<std::uint64_t>(v)) {}
  template <std::signed_integral S>
  Field(std::string_view k, S v) : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  Value value;
};

// The `code` field: the error kind's code text, never its message or its debug name.
inline Field code(proto::ErrorKind kind) { return Field("code", proto::error_code(kind)); }

// The static description of one emission point.
struct Callsite {
  Level level;
  std::string_view target;
  std::string_view event;
  const char* file;
  int line;
  mutable std::atomic<std::uint32_t> cache{0};

  bool enabled() const noexcept;

 private:
  bool refresh() const noexcept;
};

// One event as it is logged: the call site's level and target, the name it was given at this call
// (a site shared by several names, as in a helper taking the name, logs each under its own).
struct Event {
  const Callsite& site;
  std::span<const Field> fields;  // after `event`
  std::string_view event;
  Level level() const noexcept { return site.level; }
  std::string_view target() const noexcept { return site.target; }
  std::string_view name() const noexcept { return event; }
};

// Renders a value as the stderr layer writes it: texts as they are, numbers in decimal.
std::string value_text(const Value& v);

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& e) = 0;
};

// Directives: a comma-separated list of `level` or `target=level`. A target matches itself and
// every target below it at a "::" boundary; the longest matching target wins; the bare level
// applies elsewhere (none: nothing is logged elsewhere).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  // VANTREL_LOG, or the single directive "warn" when it is absent or does not parse.
  static Filter from_env();
  static Filter level(Level l);
  Level level_for(std::string_view target) const noexcept;
  bool enabled(Level l, std::string_view target) const noexcept {
    return l != Level::Off && l <= level_for(target);
  }

 private:
  Level default_ = Level::Off;
  std::vector<std::pair<std::string, Level>> targets_;
};

// Installs the process-wide filter and layers once; later calls are refused (false). Before
// the installation, warnings and errors go to stderr as plain lines.
bool install(Filter filter, std::vector<std::shared_ptr<Layer>> layers);
// Replaces whatever is installed (tests, and programs that reconfigure logging).
void replace(Filter filter, std::vector<std::shared_ptr<Layer>> layers);
// Back to the state before installation.
void uninstall();

// Lines of `key=value` on stderr: time, level, target, then event=name and the fields.
std::shared_ptr<Layer> stderr_layer();
// The line the stderr layer writes for an event (without the time).
std::string format_line(const Event& e);

// Keeps every event it receives, for tests.
class CaptureLayer final : public Layer {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string event;
    std::vector<std::pair<std::string, std::string>> fields;  // after `event`, in call order
    std::string file;
    int line;
  };
  void on_event(const Event& e) override;
  std::vector<Record> records() const;
  std::vector<Record> named(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<Record> records_;
};

// Logs under the site's own name.
void emit(const Callsite& site, std::initializer_list<Field> fields);
// Logs under `name`, given per call.
void emit(const Callsite& site, std::string_view name, std::initializer_list<Field> fields);

// Bumped by every installation: call sites re-check their level once after it changes.
extern std::atomic<std::uint32_t> g_generation;

inline bool Callsite::enabled() const noexcept {
  std::uint32_t c = cache.load(std::memory_order_relaxed);
  if ((c >> 1) == g_generation.load(std::memory_order_relaxed)) return (c & 1) != 0;
  return refresh();
}

}  // namespace vantrel::rt::log

// The site (level and target, with its cached filter answer) is static; the name is read at each
// call, so a helper that passes its name on logs every name it is given.
#define VANTREL_EVENT(level, target, name, ...)                           \
  do {                                                                    \
    static const ::vantrel::rt::log::Callsite vantrel_log_site_{          \
        (level), (target), {}, __FILE__, __LINE__};                       \
    if (vantrel_log_site_.enabled())                                      \
      ::vantrel::rt::log::emit(vantrel_log_site_, (name), {__VA_ARGS__}); \
  } while (0)
