#pragma once
// A scripted user for the platform authenticator's gesture prompts, and a window finder that
// records being called.

#include <atomic>
#include <deque>
#include <mutex>

#include "vantrel/platform/platform_authenticator.hpp"

namespace vantrel::platform::testing {

class ScriptedConsent final : public HelloConsent {
 public:
  // The answers given in turn; Ok once they run out.
  std::deque<HelloConsentAnswer> answers;
  int asked = 0;

  HelloConsentAnswer ask(std::string_view) override {
    ++asked;
    if (answers.empty()) return HelloConsentAnswer::Ok;
    const auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

class CountingFinder final : public HelloWindowFinder {
 public:
  explicit CountingFinder(int found_after) : found_after_(found_after) {}
  bool raise() override { return ++calls >= found_after_; }
  std::atomic<int> calls{0};

 private:
  int found_after_;
};

}  // namespace vantrel::platform::testing
