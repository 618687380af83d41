#pragma once
// The organisation policy commands of administrators and of members taking up their binding:
// declarations only, for the one unit that registers every area.

namespace vantrel::shell {

class CommandRegistry;

// business_accept_binding, business_enroll_link, business_set_policies, business_publish_policy,
// business_compliance,
// business_signature_get, business_signature_preview, business_set_signature, business_set_archive,
// business_archive_settings and business_order_wipe. They read `Slot` and, where they write the
// business state, `BusinessLock`.
void add_business_policy_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
