import { test } from "node:test";
import assert from "node:assert/strict";
import { textToHtml, splitRecipients } from "../../dist/js/screens/compose.js";

test("the typed body becomes simple HTML with every character escaped", () => {
  const cases = [
    ["Hello", "<p>Hello</p>"],
    ["one\ntwo", "<p>one<br>two</p>"],
    ["a\r\n\r\nb", "<p>a</p><p>b</p>"],
    ["<img src=x onerror=alert(1)> & \"'", "<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;&#39;</p>"],
    ["", ""],
  ];
  for (const [text, html] of cases) assert.equal(textToHtml(text), html, text);
});

test("recipients split at commas, semicolons and spaces", () => {
  assert.deepEqual(splitRecipients(" a@q.test, b@q.test;c@q.test  "), ["a@q.test", "b@q.test", "c@q.test"]);
  assert.deepEqual(splitRecipients(" , "), []);
});
