#pragma once
// The organisation commands on the unlocked session's business state. Each command that writes
// it holds the business lock from before the load until after the save and the membership
// record's publication, and logs one outcome event at "vantrel::shell::business".

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// business_screen: the organisation status (`ipc::BusinessStatusView`), no event.
// business_create {name, domain}: the account founds an organisation as its owner
// ("business_created"). business_add_domain {domain}: an owner or seat administrator lists
// another domain ("business_domain_added"). business_verify_domain {domain}: the directory
// checks the listed domain against the organisation's root key and its time is kept
// ("business_domain_verified"). Each answers the status, or its refusal with nothing saved.
void add_business_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
