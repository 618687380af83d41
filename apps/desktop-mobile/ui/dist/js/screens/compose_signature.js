// The composer's signature: the body is edited as plain text, so the chosen signature (HTML with
// pictures) stays out of the text box. It is shown beside the body and put into the draft's HTML
// each time the draft is saved or sent, as the user's signature block, above the quoted text or
// at the end as the setup's placement says. A new message, a reply and a forward start with the
// default the setup names for the sending address; a stored draft keeps the signature it holds.

import { el, field } from "../dom.js";
import { bodyFrame } from "./mailbox.js";

export const SIGNATURE_OPEN = '<div data-signature="user">';

// The signature block of a signature's HTML.
export function signatureBlock(html) {
  return SIGNATURE_OPEN + html + "</div>";
}

// Where a div that opens at `start` ends (the index after its closing tag), nested divs counted;
// -1 when it never closes. The core writes its HTML normalised, so tags are in lower case.
function divEnd(html, start) {
  const tags = /<div[\s>]|<\/div>/g;
  tags.lastIndex = start;
  let depth = 0;
  for (let m = tags.exec(html); m; m = tags.exec(html)) {
    depth += m[0] === "</div>" ? -1 : 1;
    if (depth === 0) return m.index + m[0].length;
  }
  return -1;
}

// A stored draft's HTML split at its own signature block: the HTML before it, the signature's
// HTML (null when the draft has none) and the HTML after it.
export function splitSignature(html) {
  const text = typeof html === "string" ? html : "";
  const start = text.indexOf(SIGNATURE_OPEN);
  const end = start < 0 ? -1 : divEnd(text, start);
  if (end < 0) return { before: text, signature: null, after: "" };
  return { before: text.slice(0, start), signature: text.slice(start + SIGNATURE_OPEN.length, end - 6),
    after: text.slice(end) };
}

// The first paragraph of a text (blank-line separated), or null when it has none: what marks the
// start of the quoted text in the body.
export function firstParagraph(text) {
  const p = (text || "").replace(/\r\n?/g, "\n").split(/\n{2,}/).find((s) => s.trim() !== "");
  return p === undefined ? null : p;
}

// Where the quote starts in the body text: the first place the anchor paragraph begins a
// paragraph; -1 when it is not there (the quote was removed).
export function quoteStart(text, anchor) {
  if (!anchor) return -1;
  const body = text.replace(/\r\n?/g, "\n");
  for (let at = body.indexOf(anchor); at >= 0; at = body.indexOf(anchor, at + 1)) {
    if (at === 0 || body.slice(Math.max(0, at - 2), at) === "\n\n") return at;
  }
  return -1;
}

// The draft's HTML of the body text with the signature placed: above the quote when the placement
// is "above_quote" and the quote is still there, else at the end. `toHtml` turns text into the
// body's HTML.
export function placeSignature(text, { html, placement, anchor }, toHtml) {
  if (!html) return toHtml(text);
  const body = text.replace(/\r\n?/g, "\n");
  const at = placement === "above_quote" ? quoteStart(body, anchor) : -1;
  if (at < 0) return toHtml(body) + signatureBlock(html);
  return toHtml(body.slice(0, at)) + signatureBlock(html) + toHtml(body.slice(at));
}

// The default signature of a kind ("new", "reply" or "forward") for the sending address, the
// setup's first (the own address comes first): its {name, html}, or null.
export function defaultSignature(view, kind) {
  const choices = view?.defaults?.[0];
  const name = choices ? { new: choices.newMessage, reply: choices.reply, forward: choices.forward }[kind] : null;
  return (name && view.signatures.find((s) => s.name === name)) || null;
}

// The signature's HTML with its pictures (the cid references to stored names) as data addresses,
// for the preview.
export function previewHtml(html, images) {
  const byCid = new Map((images || []).map((i) => [i.cid.toLowerCase(), i.dataUrl]));
  return html.replace(/src="(cid:[^"]*)"/gi, (whole, cid) => {
    const url = byCid.get(cid.toLowerCase());
    return url && /^data:image\/(png|jpeg);base64,[A-Za-z0-9+/=]*$/.test(url) ? `src="${url}"` : 'src=""';
  });
}

// The composer's signature part for a draft of `kind`; `draft` is the stored draft (html and its
// inline pictures) or none for a fresh one, `quote` the text of the quote a fresh reply or forward
// opens with. Answers {text: the draft's text without its signature (`toText` reads HTML as
// text), html(text), ready, element}. `ready` settles once the setup is read (or could not be).
export function composeSignature(ctx, { kind, draft, fresh, quote, toText }) {
  const parts = splitSignature(draft?.html);
  const afterText = toText(parts.after);
  const text = parts.signature === null ? toText(draft?.html || "")
    : [toText(parts.before), afterText].filter((t) => t !== "").join("\n\n");
  const state = {
    html: parts.signature,
    placement: parts.signature !== null && afterText === "" ? "end" : "above_quote",
    anchor: parts.signature !== null ? firstParagraph(afterText) : firstParagraph(quote),
    images: draft?.inline || [],
  };
  const select = el("select", { id: "compose-signature" }, el("option", { value: "" }, "No signature"));
  const preview = el("div", { class: "signature-preview", "aria-live": "polite" });
  const element = el("div", { class: "compose-signature", hidden: true }, field("Signature", select), preview);
  let signatures = [];
  const show = () => {
    preview.replaceChildren();
    if (state.html) preview.append(bodyFrame(previewHtml(state.html, state.images)));
  };
  select.addEventListener("change", () => {
    const chosen = signatures.find((s) => s.name === select.value);
    state.html = select.value === "kept" ? parts.signature : chosen ? chosen.html : null;
    show();
  });

  const ready = ctx.call("signature_setup", undefined, undefined, { quiet: true }).then((view) => {
    signatures = view.signatures;
    // A stored draft's signature stays where it is; a fresh one goes where the setup says.
    if (fresh || parts.signature === null) state.placement = view.placement;
    state.images = [...state.images, ...view.images];
    for (const s of signatures) select.append(el("option", { value: s.name }, s.name));
    if (fresh) {
      const chosen = defaultSignature(view, kind);
      state.html = chosen ? chosen.html : null;
      select.value = chosen ? chosen.name : "";
    } else if (state.html !== null) {
      const same = signatures.find((s) => s.html === state.html);
      if (!same) select.append(el("option", { value: "kept" }, "As in the draft"));
      select.value = same ? same.name : "kept";
    }
    element.hidden = signatures.length === 0 && state.html === null;
    show();
  }, () => {
    // Without a session (or this command) there is no signature to offer; a stored one stays.
    if (state.html !== null) {
      select.append(el("option", { value: "kept" }, "As in the draft"));
      select.value = "kept";
      element.hidden = false;
      show();
    }
  });

  return {
    text,
    ready,
    element,
    html: (bodyText, toHtml) => placeSignature(bodyText, state, toHtml),
  };
}
