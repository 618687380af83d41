#pragma once
// An environment variable set or unset for a scope: what it was before is put back when the
// scope ends.

#include <cstdlib>
#include <optional>
#include <string>

namespace vantrel::testing {

class ScopedEnv {
 public:
  // Keeps the variable's value to put back; changes nothing yet.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Sets the variable to `value`, or unsets it when `value` is null.
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vantrel::testing
