// The organisation directory. A member sees the published listing, its own entry and its
// contacts marked, and asks any other listed member for contact. An administrator also gets the
// listing editor: every member of the roster with a name and whether to list them, published as
// the next version with "Publish". A refusal shows beside the control it concerns.

import { el, button, field, replace } from "../dom.js";
import { heading, shown } from "../ui.js";
import { noteBox, run, when } from "./billing.js";

// The relation the request command answers: a request it sends (or one already on its way)
// answers request_sent.
const RELATIONS = {
  request_sent: "Contact request sent.",
  already_contact: "Already one of your contacts.",
  own: "This is you.",
  blocked: "You have blocked this person.",
};

function entryRow(ctx, entry) {
  const note = noteBox();
  const mark = entry.is_self ? el("span", { class: "badge own" }, "You")
    : entry.is_contact ? el("span", { class: "badge contact" }, "Contact") : null;
  const ask = entry.is_self || entry.is_contact ? null
    : button("Ask for contact", () => run(ctx, ask, note, "org_directory_request", { userId: entry.user_id, note: "" }, (relation) => {
      note.note.textContent = RELATIONS[relation] ?? relation;
    }), { "aria-label": `Ask ${entry.name || entry.address} for contact`, "aria-describedby": note.note.id });
  return el("li", { class: "directory-entry", "data-self": entry.is_self ? "yes" : "no" },
    el("span", { class: "entry-name" }, entry.name || entry.address), " ",
    el("span", { class: "entry-address hint" }, entry.address), " ", mark, ask, note.note);
}

function memberPart(ctx, reply) {
  if (reply.status === "not_member") return el("p", "You are not in an organisation that publishes a directory.");
  if (reply.status === "none_published") return el("p", "Your organisation has not published its directory yet.");
  const d = reply.directory;
  return el("div", { class: "directory-listed" },
    el("p", { class: "hint" }, `${d.org_name}, version ${d.version} of ${when(d.issued_at)}.`),
    d.entries.length ? el("ul", { class: "list directory-entries" }, d.entries.map((e) => entryRow(ctx, e)))
      : el("p", "The directory lists nobody."));
}

// The listing editor: one row per roster member, listed or not, with a name.
function editor(ctx, admin, redraw) {
  const rows = admin.members.map((m) => {
    const listed = el("input", { type: "checkbox", class: "listed", checked: m.listed || undefined });
    const name = el("input", { type: "text", value: m.name, autocomplete: "off", class: "listed-name" });
    return { m, listed, name, row: el("li", { class: "listing-row" }, field(`List ${m.address}`, listed), field(`Name of ${m.address}`, name)) };
  });
  const note = noteBox("directory-publish-note");
  const publish = button("Publish", () => {
    const listing = rows.filter((r) => r.listed.checked).map((r) => ({ address: r.m.address, name: r.name.value }));
    run(ctx, publish, note, "org_directory_publish", { listing }, redraw);
  }, { "aria-describedby": "directory-publish-note", disabled: admin.may_edit ? undefined : true });
  return el("div", { class: "directory-editor" },
    el("h2", "Listing"),
    el("p", { class: "hint" }, admin.version ? `Published version ${admin.version} of ${when(admin.issued_at)}.` : "Nothing is published yet."),
    rows.length ? el("ul", { class: "list listing" }, rows.map((r) => r.row)) : el("p", "No member can be listed yet."),
    admin.may_edit ? null : el("p", { class: "hint" }, "Only owners and seat administrators publish the directory."),
    publish, note.note);
}

export async function directory(ctx) {
  const page = el("section", { class: "screen directory" }, heading("Directory"));
  ctx.mount(page);
  const members = el("div", { class: "directory-members" });
  const admin = el("div", { class: "directory-admin" });
  replace(page, heading("Directory"), members, admin);
  const showMembers = async () => replace(members, memberPart(ctx, await ctx.call("org_directory_view")));
  const showAdmin = (view) => replace(admin, editor(ctx, view, async (next) => {
    showAdmin(next);
    await showMembers().catch(shown);
  }));
  try {
    await showMembers();
  } catch {
    shown();
  }
  // Only an administrator gets the editor; anyone else's refusal is not an error here.
  const view = await ctx.call("org_directory_admin", {}, undefined, { quiet: true }).catch(() => null);
  if (view) showAdmin(view);
}
