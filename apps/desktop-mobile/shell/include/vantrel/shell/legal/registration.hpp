#pragma once
// What the program needs to register the legal area: declarations only, so that the one unit that
// puts every area together does not compile each area's interface.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
struct PendingTerms;

std::shared_ptr<PendingTerms> pending_terms_new();
// legal_status, legal_info, legal_accept, legal_set_region, legal_open. legal_open reaches the
// opener of the `Mail` state through the application.
void add_legal_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
