#pragma once
// The one entry of the interface's calls: the registry with one slot per command of the list,
// and the dispatcher that finds a name's row and follows its route. A listed command whose
// module is not in this build has an empty slot and is answered as an unknown one.

#include <array>
#include <string>
#include <string_view>

#include "vantrel/shell/command_table.hpp"
#include "vantrel/shell/ipc/handler.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell {

class CommandRegistry {
 public:
  // Fills the slot of `name`. A name outside the list, a handler made for another route than
  // the list's, or a second add of one name stops the program.
  void add(std::string_view name, Handler handler);

  bool filled(std::string_view name) const noexcept;
  std::size_t filled_count() const noexcept;

  // Called by the host on the main thread for each invocation the access check admitted. True
  // when the name is a listed command with a filled slot: glue and inline rows have answered
  // before it returns, an asynchronous row's task has been spawned (its handle dropped). False
  // leaves the invocation with the caller, unanswered and not moved from.
  bool ipc_invoke_handler(Invocation&& inv) const;

 private:
  std::array<Handler, kCommandCount> slots_;
};

// The host's answers: "Command " + name + " not found" for a name the dispatcher refused, and
// "Command " + key + " not allowed by ACL" for a call the access check refused.
std::string not_found_text(std::string_view name);
using access::not_allowed_text;

}  // namespace vantrel::shell
