import { test } from "node:test";
import assert from "node:assert/strict";
import { policyRow, publishedText } from "../../dist/js/screens/organisation_policy.js";

test("a publication says what was published, and nothing for version 0", () => {
  assert.equal(publishedText({ version: 3, anchor_version: 7, enrolled: true }),
    "Published policy version 3 with organisation record 7. This device follows it.");
  assert.equal(publishedText({ version: 2, anchor_version: 7, enrolled: false }),
    "Published policy version 2 with organisation record 7. This device follows another organisation.");
  assert.match(publishedText({ version: 0, anchor_version: 5, enrolled: true }), /^Nothing was published/);
});

test("the member's policy rows in words, an unknown row as the core wrote it", () => {
  const cases = [
    [{ area: "retention", key: "max_days", value: "30" }, ["Retention", "Mail is kept at most", "30 days"]],
    [{ area: "retention", key: "trash_days", value: "1" }, ["Retention", "The trash is emptied after", "1 day"]],
    [{ area: "security", key: "app_lock_type", value: "security_key_only" }, ["Security", "Unlock with", "Security key only"]],
    [{ area: "security", key: "allowed_device_kinds", value: "desktop, phone, archive" }, ["Security", "Devices allowed", "Desktop, Phone, Archive"]],
    [{ area: "security", key: "max_auto_lock_minutes", value: "5" }, ["Security", "Locks after at most", "5 minutes"]],
    [{ area: "content", key: "blocked_types", value: "executable, macro_office" }, ["Content", "Attachments blocked", "Programs, Office files with macros"]],
    [{ area: "content", key: "max_attachment_bytes", value: "10485760" }, ["Content", "Largest attachment", "10 MB"]],
    [{ area: "content", key: "print", value: "off" }, ["Content", "Printing", "Not allowed"]],
    [{ area: "contacts", key: "discovery_off", value: "phone_email" }, ["Contacts", "Being found turned off", "Phone number or e-mail address"]],
    [{ area: "sponsored", key: "default_scope", value: "two_way" }, ["Sponsored contacts", "Sponsored contacts may", "Write and reply"]],
    [{ area: "offsite", key: "enforced", value: "webdav" }, ["Offsite backup", "Offsite copies required", "To WebDAV"]],
    [{ area: "future", key: "new_rule", value: "x" }, ["future", "New rule", "x"]],
  ];
  for (const [row, want] of cases) assert.deepEqual(policyRow(row), want, JSON.stringify(row));
});
