import { test } from "node:test";
import assert from "node:assert/strict";
import { textToHtml, splitRecipients, quoteText, localReply, attachHeader, undoWindowMs, UNDO_MARGIN_MS,
  subjectProblem, pictureLine }
  from "../../dist/js/screens/compose.js";

test("the typed body becomes simple HTML with every character escaped", () => {
  const cases = [
    ["Hello", "<p>Hello</p>"],
    ["one\ntwo", "<p>one<br>two</p>"],
    ["a\r\n\r\nb", "<p>a</p><p>b</p>"],
    ["<img src=x onerror=alert(1)> & \"'", "<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;&#39;</p>"],
    ["", ""],
    ["Yes.\n\n> one\n>\n> <two>", "<p>Yes.</p><blockquote><p>one<br><br>&lt;two&gt;</p></blockquote>"],
    ["> a\nnot quoted", "<p>&gt; a<br>not quoted</p>"],
  ];
  for (const [text, html] of cases) assert.equal(textToHtml(text), html, text);
});

test("a line naming one of the draft's pictures shows it in place; any other stays text", () => {
  const pictures = new Set(["image-1.png", "a&b.png"]);
  const cases = [
    ["Look:\n" + pictureLine("image-1.png") + "\nNice?", '<p>Look:<br><img src="cid:image-1.png" alt="image-1.png"><br>Nice?</p>'],
    [pictureLine("image-2.png"), "<p>[picture: image-2.png]</p>"],
    ["see " + pictureLine("image-1.png"), "<p>see [picture: image-1.png]</p>"],
    [pictureLine("a&b.png"), '<p><img src="cid:a&amp;b.png" alt="a&amp;b.png"></p>'],
  ];
  for (const [text, html] of cases) assert.equal(textToHtml(text, pictures), html, text);
  assert.equal(textToHtml(pictureLine("image-1.png")), "<p>[picture: image-1.png]</p>");
});

test("recipients split at commas, semicolons and spaces", () => {
  assert.deepEqual(splitRecipients(" a@q.test, b@q.test;c@q.test  "), ["a@q.test", "b@q.test", "c@q.test"]);
  assert.deepEqual(splitRecipients(" , "), []);
});

test("a reply written here quotes the last message below a line naming its sender", () => {
  assert.equal(quoteText("one\n\ntwo\n"), "> one\n>\n> two");
  const from = (displayName) => ({ userId: "grace@quenvale.test", displayName });
  const cases = [
    [" Plans ", from("Grace Hopper"), "Re: Plans", "Grace Hopper"],
    ["RE: Plans", from(""), "RE: Plans", "grace@quenvale.test"],
    ["", from("Grace"), "Re: ", "Grace"],
  ];
  for (const [subject, sender, wantSubject, name] of cases) {
    const view = { subject, messages: [{ id: "m1", from: { userId: "x" } }, { id: "m2", from: sender }] };
    const r = localReply(view, { dateText: "1 Jan", text: "Here.\nBye" });
    assert.deepEqual(r, { inReplyTo: "m2", to: ["grace@quenvale.test"], subject: wantSubject,
      body: `\n\nOn 1 Jan, ${name} wrote:\n\n> Here.\n> Bye` }, subject);
    assert.equal(textToHtml(r.body), `<p>On 1 Jan, ${name} wrote:</p><blockquote><p>Here.<br>Bye</p></blockquote>`);
  }
});

test("the attachment header carries any file name in printable ASCII", () => {
  const meta = { draftId: "ab", name: "r\u00e9sum\u00e9 \u{1F4C4}\t\"x\".txt", mime: "text/plain", inline: false };
  const header = attachHeader(meta);
  assert.match(header, /^[\x20-\x7e]*$/);
  assert.equal(header, '{"draftId":"ab","name":"r\\u00e9sum\\u00e9 \\ud83d\\udcc4\\t\\"x\\".txt","mime":"text/plain","inline":false}');
  assert.deepEqual(JSON.parse(header), meta);
  const cjk = { draftId: "ab", name: "\u5831\u544a\u66f8 2024.pdf", mime: "application/pdf", inline: false };
  assert.equal(attachHeader(cjk),
    '{"draftId":"ab","name":"\\u5831\\u544a\\u66f8 2024.pdf","mime":"application/pdf","inline":false}');
  assert.deepEqual(JSON.parse(attachHeader(cjk)), cjk);
});

test("the undo toast lasts until the core's due time, less the margin, and not at all once it passed", () => {
  const now = 1_767_000_000_500;
  const cases = [
    [1_767_000_010, 9_500 - UNDO_MARGIN_MS],
    [1_767_000_001, 500 - UNDO_MARGIN_MS],
    [1_767_000_000, 0],
    [1_766_000_000, 0],
    [undefined, 0],
    [Number.NaN, 0],
  ];
  for (const [dueAt, want] of cases) assert.equal(undoWindowMs(dueAt, now), want, String(dueAt));
});

test("a subject is too long past 998 bytes of UTF-8, however few its characters", () => {
  const cases = [["", ""], ["a".repeat(998), ""], ["é".repeat(499), ""],
    ["a".repeat(999), "The subject is too long: 999 bytes, at most 998 can be sent."],
    ["é".repeat(500), "The subject is too long: 1000 bytes, at most 998 can be sent."]];
  for (const [text, want] of cases) assert.equal(subjectProblem(text), want, String(text.length));
});
