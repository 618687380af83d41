#pragma once
// The recovery phrase's screen shield: a process-wide counter of the screens that show the
// phrase. While it is above zero window "main" asks to be kept out of screen captures; at zero
// the request is withdrawn. On goes up by one (staying at its maximum), off down by one (staying
// at zero), so the protection ends only after as many offs as ons.

#include <cstdint>
#include <mutex>

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

class PhraseShield {
 public:
  // One on or one off; whether the shield is active after it.
  bool move(bool on) noexcept;
  bool active() const noexcept;
  std::uint32_t count() const noexcept;

 private:
  mutable std::mutex m_;
  std::uint32_t count_ = 0;
};

// The program's one shield.
PhraseShield& phrase_shield() noexcept;

// recovery_phrase_shield {on}: moves the shield and applies it to window "main"; replies null.
void add_phrase_shield_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
