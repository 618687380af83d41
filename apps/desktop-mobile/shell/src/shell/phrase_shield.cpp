#include "vantrel/shell/shell/phrase_shield.hpp"

#include <limits>

#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

bool PhraseShield::move(bool on) noexcept {
  std::lock_guard lock(m_);
  if (on) {
    if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
  } else if (count_ != 0) {
    --count_;
  }
  return count_ != 0;
}

bool PhraseShield::active() const noexcept {
  std::lock_guard lock(m_);
  return count_ != 0;
}

std::uint32_t PhraseShield::count() const noexcept {
  std::lock_guard lock(m_);
  return count_;
}

PhraseShield& phrase_shield() noexcept {
  static PhraseShield shield;
  return shield;
}

void add_phrase_shield_commands(CommandRegistry& registry) {
  registry.add("recovery_phrase_shield", glue_command(app(), arg<bool>("on"), [](App& a, bool on) {
                 const bool active = phrase_shield().move(on);
                 // Where the platform cannot keep a window out of captures (X11) the request is
                 // recorded all the same; the phrase is shown either way.
                 if (auto* h = dynamic_cast<host::HostApp*>(&a)) {
                   if (host::Window* w = h->host().find("main")) w->set_capture_protection(active);
                 }
               }));
}

}  // namespace vantrel::shell
