#include <yara.h>

#include <mutex>

#include "rules/yara_library.hpp"
#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/scan/rules/rules.hpp"

namespace vantrel::scan::rules {
namespace detail {

bool yara_ready() noexcept {
  // Initialised once for the process and never finalised: compiled rule sets can outlive any
  // owner that could finalise it.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = yr_initialize() == ERROR_SUCCESS; });
  return ready;
}

}  // namespace detail
namespace {

struct CompilerCloser {
  void operator()(YR_COMPILER* c) const { yr_compiler_destroy(c); }
};

// No pack needs `include`, and libyara's default would read files of this machine.
const char* refuse_include(const char*, const char*, const char*, void*) { return nullptr; }
void free_nothing(const char*, void*) {}

void ignore_messages(int, const char*, int, const YR_RULE*, const char*, void*) {}

}  // namespace

std::expected<CompiledRules, CompileError> compile_rule_text(std::string_view text,
                                                             std::uint64_t version) {
  // The compiler reads a C string: an embedded NUL would silently cut the text.
  if (!html::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) {
    return std::unexpected(CompileError::NotUtf8);
  }
  if (!detail::yara_ready()) return std::unexpected(CompileError::Unavailable);
  YR_COMPILER* raw = nullptr;
  if (yr_compiler_create(&raw) != ERROR_SUCCESS) return std::unexpected(CompileError::Unavailable);
  std::unique_ptr<YR_COMPILER, CompilerCloser> compiler(raw);
  yr_compiler_set_callback(compiler.get(), ignore_messages, nullptr);
  yr_compiler_set_include_callback(compiler.get(), refuse_include, free_nothing, nullptr);
  const std::string source(text);
  if (yr_compiler_add_string(compiler.get(), source.c_str(), nullptr) != 0) {
    return std::unexpected(CompileError::Syntax);
  }
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(compiler.get(), &rules) != ERROR_SUCCESS || rules == nullptr) {
    return std::unexpected(CompileError::Unavailable);
  }
  CompiledRules out;
  out.rules_ = std::shared_ptr<YR_RULES>(rules, [](YR_RULES* r) { yr_rules_destroy(r); });
  out.version_ = version;
  return out;
}

std::expected<CompiledRules, CompileError> compile_builtin_rules() {
  return compile_rule_text(builtin_rule_text(), 0);
}

std::expected<CompiledRules, CompileError> compile_rule_pack(const RulePack& pack) {
  const std::string_view text(reinterpret_cast<const char*>(pack.rules.data()), pack.rules.size());
  return compile_rule_text(text, pack.version);
}

}  // namespace vantrel::scan::rules
