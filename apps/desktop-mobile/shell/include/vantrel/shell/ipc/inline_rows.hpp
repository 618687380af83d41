#pragma once
// The dispatcher's nine inline rows, each with its inputs in reading order; the issues that own
// the bodies register them:
//   registry.add("contacts_block", inline_rows::contacts_block<ContactsHandle>(body));
// The managed states are named by the registering code (`Vantrel`, `ContactsHandle`), so this
// header needs none of their modules.

#include <string>

#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell::inline_rows {

// app_info: "app".
template <class Body>
Handler app_info(Body body) {
  return inline_command(app(), std::move(body));
}
// csp_selftest_report: "app"; "blocked": boolean.
template <class Body>
Handler csp_selftest_report(Body body) {
  return inline_command(app(), arg<bool>("blocked"), std::move(body));
}
// vantrel_mode: "app"; "vantrel".
template <class Vantrel, class Body>
Handler vantrel_mode(Body body) {
  return inline_command(app(), state<Vantrel>("vantrel"), std::move(body));
}
// set_vantrel_mode: "app"; "vantrel"; "mode": VantrelMode.
template <class Vantrel, class Body>
Handler set_vantrel_mode(Body body) {
  return inline_command(app(), state<Vantrel>("vantrel"), arg<ipc::VantrelMode>("mode"),
                        std::move(body));
}
// set_notify_settings: "app"; "vantrel"; "settings": NotifySettings.
template <class Vantrel, class Body>
Handler set_notify_settings(Body body) {
  return inline_command(app(), state<Vantrel>("vantrel"), arg<proto::NotifyPrefs>("settings"),
                        std::move(body));
}
// contacts_block: "h"; "userId": text.
template <class ContactsHandle, class Body>
Handler contacts_block(Body body) {
  return inline_command(state<ContactsHandle>("h"), arg<std::string>("userId"), std::move(body));
}
// theme_parse: "text": text.
template <class Body>
Handler theme_parse(Body body) {
  return inline_command(arg<std::string>("text"), std::move(body));
}
// theme_check: "theme": Theme.
template <class Body>
Handler theme_check(Body body) {
  return inline_command(arg<proto::Theme>("theme"), std::move(body));
}
// theme_to_file: "theme": Theme.
template <class Body>
Handler theme_to_file(Body body) {
  return inline_command(arg<proto::Theme>("theme"), std::move(body));
}

}  // namespace vantrel::shell::inline_rows
