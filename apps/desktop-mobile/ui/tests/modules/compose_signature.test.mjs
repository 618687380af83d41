import { test } from "node:test";
import assert from "node:assert/strict";
import { splitSignature, placeSignature, quoteStart, firstParagraph, defaultSignature, previewHtml }
  from "../../dist/js/screens/compose_signature.js";
import { textToHtml } from "../../dist/js/screens/compose.js";

const SIG = '<p>Ann Lee<br><img src="cid:sig-0123456789abcdef.png"></p>';

test("the signature goes above the quote or at the end, as the placement says", () => {
  const anchor = "On 1 Jan, Grace wrote:";
  const reply = "Thanks!\n\nOn 1 Jan, Grace wrote:\n\n> Here.";
  const quoted = '<p>On 1 Jan, Grace wrote:</p><blockquote><p>Here.</p></blockquote>';
  const block = `<div data-signature="user">${SIG}</div>`;
  const cases = [
    ["above the quote", reply, "above_quote", anchor, "<p>Thanks!</p>" + block + quoted],
    ["below the quote", reply, "below_quote", anchor, "<p>Thanks!</p>" + quoted + block],
    ["a stored draft's place at the end", reply, "end", anchor, "<p>Thanks!</p>" + quoted + block],
    ["the quote removed", "Thanks!", "above_quote", anchor, "<p>Thanks!</p>" + block],
    ["a new message", "Hello", "above_quote", null, "<p>Hello</p>" + block],
    ["nothing written above the quote", "\n\nOn 1 Jan, Grace wrote:\n\n> Here.", "above_quote", anchor, block + quoted],
    ["the anchor's words inside a paragraph do not count", "I said On 1 Jan, Grace wrote: no", "above_quote", anchor,
      "<p>I said On 1 Jan, Grace wrote: no</p>" + block],
  ];
  for (const [what, text, placement, a, want] of cases) {
    assert.equal(placeSignature(text, { html: SIG, placement, anchor: a }, textToHtml), want, what);
  }
  assert.equal(placeSignature(reply, { html: null, placement: "above_quote", anchor }, textToHtml), textToHtml(reply));
  assert.equal(quoteStart("a\r\n\r\nOn x", "On x"), 3);
  assert.equal(firstParagraph("\n\nOn x\nmore\n\n> q"), "On x\nmore");
  assert.equal(firstParagraph("\n \n"), null);
});

test("a stored draft splits at its own signature block, nested blocks kept whole", () => {
  const cases = [
    ['<p>a</p><div data-signature="user"><div>x<div>y</div></div>z</div><p>q</p>',
      { before: "<p>a</p>", signature: "<div>x<div>y</div></div>z", after: "<p>q</p>" }],
    ["<p>a</p>", { before: "<p>a</p>", signature: null, after: "" }],
    ['<p>a</p><div data-signature="user"><div>never closed', {
      before: '<p>a</p><div data-signature="user"><div>never closed', signature: null, after: "" }],
    [undefined, { before: "", signature: null, after: "" }],
    ['<div data-signature="org"><p>Acme</p></div>', {
      before: '<div data-signature="org"><p>Acme</p></div>', signature: null, after: "" }],
  ];
  for (const [html, want] of cases) assert.deepEqual(splitSignature(html), want, html);
  // What is split and placed again is the draft's HTML as it was.
  const stored = "<p>Thanks!</p>" + `<div data-signature="user">${SIG}</div>` + "<p>On x</p>";
  const parts = splitSignature(stored);
  assert.equal(placeSignature("Thanks!\n\nOn x", { html: parts.signature, placement: "above_quote", anchor: "On x" },
    textToHtml), stored);
});

test("the default of each kind comes from the first sending address", () => {
  const view = {
    signatures: [{ name: "Work", html: "<p>W</p>" }, { name: "Short", html: "<p>S</p>" }],
    defaults: [{ identity: "me", newMessage: "Work", reply: "Short", forward: null },
      { identity: "other", newMessage: "Short", reply: "Short", forward: "Work" }],
  };
  assert.equal(defaultSignature(view, "new").name, "Work");
  assert.equal(defaultSignature(view, "reply").name, "Short");
  assert.equal(defaultSignature(view, "forward"), null);
  assert.equal(defaultSignature({ ...view, defaults: [{ identity: "me", newMessage: "Gone" }] }, "new"), null);
  assert.equal(defaultSignature({ signatures: [], defaults: [] }, "new"), null);
});

test("the preview shows stored pictures by their data and nothing else", () => {
  const images = [{ cid: "cid:sig-0123456789abcdef.png", dataUrl: "data:image/png;base64,iVBORw0KGgo=" },
    { cid: "cid:sig-1111111111111111.png", dataUrl: "data:text/html;base64,PHNjcmlwdD4=" }];
  const cases = [
    [SIG, '<p>Ann Lee<br><img src="data:image/png;base64,iVBORw0KGgo="></p>'],
    ['<img src="CID:SIG-0123456789ABCDEF.PNG">', '<img src="data:image/png;base64,iVBORw0KGgo=">'],
    ['<img src="cid:sig-1111111111111111.png">', '<img src="">'],
    ['<img src="cid:unknown.png">', '<img src="">'],
  ];
  for (const [html, want] of cases) assert.equal(previewHtml(html, images), want, html);
});
