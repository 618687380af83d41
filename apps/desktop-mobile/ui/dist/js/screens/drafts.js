// Deleting a draft, wherever it is offered (the composer's Discard, the Drafts screen, the drafts
// folder, a draft shown in its conversation): the draft is read first, deleted, and a toast
// offers Undo, which stores the same draft again (a new id, the same recipients, subject, text
// and the message it answers). A draft holding files or pictures cannot be stored again from
// here: it is deleted only after a question, without Undo.

import { toast, confirmDialog, shown } from "../ui.js";

// The draft as `compose_save_draft` takes it back: no id, so it is stored as a new draft.
export function restoredInput(view) {
  const ids = (list) => (list || []).map((r) => r.userId ?? r);
  return {
    id: null, inReplyTo: view.inReplyTo ?? null, to: ids(view.to), cc: ids(view.cc), bcc: ids(view.bcc),
    subject: view.subject || "", html: view.html || "", hideIfForwarded: Boolean(view.hideIfForwarded),
    readReceipt: Boolean(view.readReceipt), disappearAfterSecs: view.disappearAfterSecs ?? null,
  };
}

// Whether Undo could bring the whole draft back.
export function restorable(view) {
  return !(view.attachments || []).length && !(view.inline || []).length;
}

// Deletes draft `id`; `done(null)` runs once it is gone and `done(newId)` once Undo stored it
// back. `current` holds what the composer shows and has not saved yet (recipients, subject,
// HTML): Undo brings that back. Answers whether the draft was deleted.
export async function deleteDraft(ctx, id, { done = () => {}, text = "Draft deleted.", current = {} } = {}) {
  let view;
  try {
    view = await ctx.call("compose_load_draft", { id });
  } catch {
    return false;
  }
  const undoable = restorable(view);
  if (!undoable) {
    const files = (view.attachments || []).length + (view.inline || []).length;
    const yes = await confirmDialog(ctx.overlay, { title: "Delete this draft?",
      body: `Its ${files} attached file${files === 1 ? "" : "s"} and picture${files === 1 ? "" : "s"} go with it; this cannot be undone.`,
      yes: "Delete draft" });
    if (!yes) return false;
  }
  try {
    await ctx.call("compose_delete_draft", { id });
  } catch {
    return false;
  }
  done(null);
  if (!undoable) {
    toast(ctx.toasts, text);
    return true;
  }
  toast(ctx.toasts, text, { action: "Undo", onAction: async () => {
    let back;
    try {
      back = await ctx.call("compose_save_draft", { draft: restoredInput({ ...view, ...current }) });
    } catch {
      return shown();
    }
    toast(ctx.toasts, "The draft is back.");
    done(back.id);
  } });
  return true;
}
