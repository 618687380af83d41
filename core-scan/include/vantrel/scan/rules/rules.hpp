#pragma once
// Compiled YARA rule sets: the built-in pack carried by the program and replacement packs, each
// compiled whole and shared read-only by every scan that uses it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct YR_RULES;

namespace vantrel::scan::rules {

// A decoded rule pack: its YARA source text and the numbers it was signed with.
struct RulePack {
  std::vector<std::uint8_t> rules;
  std::uint64_t version = 0;
  std::uint64_t extra = 0;
  friend bool operator==(const RulePack&, const RulePack&) = default;
};

enum class CompileError : std::uint8_t {
  NotUtf8,      // the rule text is not UTF-8 (or holds a NUL byte)
  Syntax,       // the compiler refused the text; `include` counts here
  Unavailable,  // the YARA library could not be set up or ran out of memory
};

// Immutable once built; copies share one rule set.
class CompiledRules {
 public:
  std::uint64_t version() const noexcept { return version_; }
  YR_RULES* handle() const noexcept { return rules_.get(); }

 private:
  friend std::expected<CompiledRules, CompileError> compile_rule_text(std::string_view,
                                                                      std::uint64_t);
  std::shared_ptr<YR_RULES> rules_;
  std::uint64_t version_ = 0;
};

// The built-in pack's source text.
std::string_view builtin_rule_text() noexcept;

// Compiles `text` whole with default options; any error refuses it. The text must be UTF-8.
std::expected<CompiledRules, CompileError> compile_rule_text(std::string_view text,
                                                             std::uint64_t version);
// The built-in pack as version 0.
std::expected<CompiledRules, CompileError> compile_builtin_rules();
std::expected<CompiledRules, CompileError> compile_rule_pack(const RulePack& pack);
inline std::uint64_t rules_version(const CompiledRules& rules) noexcept { return rules.version(); }

}  // namespace vantrel::scan::rules
