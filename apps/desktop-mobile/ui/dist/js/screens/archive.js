// The archive section of the settings: whether the own mail goes to the organisation's archive
// and whether the archive confirmed it, and which correspondents' organisations archive the
// mail they exchange with this account.

import { el } from "../dom.js";

// The status in words: covered or not, the pause and why, the confirmations.
export function archiveStatusLines(s, formatTime = (t) => new Date(t * 1000).toLocaleString()) {
  if (!s.covered) return ["Your mail is not copied to an organisation archive."];
  const lines = [`Your mail is copied to the archive of ${s.org_name ?? "your organisation"}` +
    (s.keep_days ? `, which keeps it for ${s.keep_days} days.` : ".")];
  if (s.paused === "key_missing") lines.push("Sending and receiving wait: this device does not have the archive's key yet.");
  if (s.paused === "unconfirmed") lines.push("Sending and receiving wait: the archive has not confirmed a copy in time.");
  const overdue = s.unconfirmed.filter((c) => c.overdue).length;
  lines.push(`${s.confirmed} copies confirmed` +
    (s.last_confirmed_at === null ? "." : `, the last at ${formatTime(s.last_confirmed_at)}.`) +
    ` ${s.unconfirmed.length} waiting, ${overdue} of them overdue.`);
  return lines;
}

export function archiveSection(status, notices) {
  return el("div", { class: "archive" },
    archiveStatusLines(status).map((line) => el("p", line)),
    el("h3", "Correspondents whose organisation archives mail"),
    notices.length === 0
      ? el("p", { class: "hint" }, "None.")
      : el("ul", { "aria-label": "Archive notices" }, notices.map((n) => el("li",
        `${n.from} (${n.org_name}): ${n.archived ? `archives mail, kept ${n.keep_days} days` : "does not archive mail"}`))));
}
