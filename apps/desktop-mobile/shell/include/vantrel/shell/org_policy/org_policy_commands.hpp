#pragma once
// The organisation policy commands of a member's device: declarations only, for the one unit
// that registers every area.

namespace vantrel::shell {

class CommandRegistry;

// managed_view (the organisation policy that governs this device, or null) and org_enroll (the
// device enrolled with an enrolment link, then the policy watch started). Both read `Slot`.
void add_org_policy_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
