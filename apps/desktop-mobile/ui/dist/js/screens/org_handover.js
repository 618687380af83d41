// The organisation screen's handover part. A device without an organisation whose other device
// administers one offers "Move administration to this device" (business_handover_request) and
// then says that the request waits; an administrator's device lists the own devices that asked,
// each with Grant (business_handover_grant). Both commands answer the status, shown through
// `render`; a refusal is said beside its button.

import { el, button } from "../dom.js";
import { failureMessage } from "../errors.js";

let notes = 0;

function actionWithNote(text, label, send, render) {
  const note = el("p", { class: "error", role: "alert", id: `org-handover-note-${++notes}` });
  const control = button(text, async () => {
    note.textContent = "";
    control.removeAttribute("aria-describedby");
    control.disabled = true;
    let view;
    try {
      view = await send();
    } catch (e) {
      note.textContent = failureMessage(e);
      control.setAttribute("aria-describedby", note.id);
      control.disabled = false;
      control.focus();
      return;
    }
    render(view);
  }, label ? { "aria-label": label } : {});
  return [control, note];
}

// The part for `view` (the business status), or null when there is nothing to offer.
export function handoverPart(ctx, view, render) {
  if (view.business.role === "admin") {
    if (!view.handover_asks?.length) return null;
    return el("section", { class: "org-handover", "aria-labelledby": "org-handover-title" },
      el("h2", { id: "org-handover-title" }, "Devices asking to administer"),
      el("ul", view.handover_asks.map((ask) => el("li", { class: "handover-ask" },
        el("span", ask.device),
        ...actionWithNote("Grant", `Grant administration to ${ask.device}`,
          () => ctx.call("business_handover_grant", { deviceId: ask.device_id }, undefined, { quiet: true }), render)))));
  }
  if (view.business.role !== "none") return null;
  if (view.handover_pending) {
    return el("p", { class: "hint org-handover", role: "status" },
      "This device asked to administer the organisation. Grant it on a device that administers it.");
  }
  if (!view.elsewhere) return null;
  return el("div", { class: "org-handover" },
    ...actionWithNote("Move administration to this device", null,
      () => ctx.call("business_handover_request", {}, undefined, { quiet: true }), render));
}
