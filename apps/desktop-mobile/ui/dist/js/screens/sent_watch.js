// What became of a sent message once its undo time is over. The page finds it among the sent
// mail (or the outbox, while it waits there) and reads it again on every "mail_changed" until its
// delivery state settles; then a toast says it ("Delivered: “Report” to ben (3f2a)."). The row
// is the newest of one's own rows naming every recipient, dated from the send on.
import { deliveryText, personName } from "../format.js";
import { toast } from "../ui.js";

// How long the page follows one message; a state that has not settled by then is the Sent
// folder's to show.
const FOLLOW_MS = 10 * 60 * 1000;
const SETTLED = new Set(["Delivered", "Read"]);

// The row of `items` (mail_list's) that is the message sent to `recipients` at `sentSecs` or later.
export function sentRow(items, recipients, sentSecs) {
  return items.find((i) => i.delivery && i.latest >= sentSecs &&
    recipients.every((r) => (i.participantIds ?? []).includes(r))) ?? null;
}

// The toast's text for a row whose state settled, else null (still waiting).
export function settledText(row) {
  const state = deliveryText(row.delivery);
  if (!SETTLED.has(state) && !state.startsWith("Could not be delivered")) return null;
  const ids = row.participantIds ?? [];
  const names = ids.map((id, i) => personName(id, row.participants?.[i] ?? "")).join(", ");
  const subject = row.subject || "(no subject)";
  return `${state === "Read" ? "Delivered and read" : state}: “${subject}” to ${names}.`;
}

// Follows the message the draft with `recipients` became, sent at `sentSecs` (Unix seconds).
export function followDelivery(ctx, recipients, sentSecs) {
  if (recipients.length === 0) return;
  let reading = false;
  let again = false;
  const stop = () => {
    ctx.state.mailWatchers.delete(look);
    clearTimeout(timer);
  };
  async function look() {
    if (reading) return void (again = true);
    reading = true;
    try {
      for (const folder of ["sent", "outbox"]) {
        const page = await ctx.call("mail_list", { folder, offset: 0, limit: 20 }, undefined, { quiet: true });
        const row = sentRow(page.items, recipients, sentSecs);
        if (!row) continue;
        const text = settledText(row);
        if (text) {
          stop();
          toast(ctx.toasts, text);
        }
        break;
      }
    } catch {
      // The next change reads again.
    } finally {
      reading = false;
      if (again) {
        again = false;
        look();
      }
    }
  }
  const timer = setTimeout(stop, FOLLOW_MS);
  ctx.state.mailWatchers.add(look);
  look();
}
