#!/usr/bin/env python3
"""The interface's flows in headless chromium against the fake bridge (replies from the core-ipc
writers' files). One ctest per flow: UiBrowser.<flow>."""

import os
import re
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import run, Keys  # noqa: E402

# Commands whose reply is null (their files are "null"), answered so in every flow.
NULL_REPLIES = ["startup_set_last_view", "legal_accept", "recovery_phrase_shield", "onboarding_confirm",
                "onboarding_finish", "session_lock", "mail_open_link", "contacts_accept_request",
                "contacts_decline_request", "contacts_mark_verified", "contacts_block", "contacts_unblock",
                "csp_selftest_report", "notification_pending_open", "pending_route", "legal_open",
                "set_vantrel_mode", "set_notify_settings", "mail_attachment_open", "managed_view"]


def script(**over):
    base = {cmd: "null" for cmd in NULL_REPLIES}
    base.update({"app_info": "app_info", "legal_status": "legal_status.accepted"})
    base.update(over)
    return base


STATUS = {
    "legal": {"session_status": "session_status.none", "onboarding_status": "onboarding_status.none",
              "legal_status": "legal_status.needed"},
    # Before an account exists the status has no accepted version to read.
    "legal_first": {"session_status": "session_status.none", "onboarding_status": "onboarding_status.none",
                    "legal_status": {"err": "error.not_initialized"}},
    "onboarding": {"session_status": "session_status.none", "onboarding_status": "onboarding_status.none"},
    "unlock": {"session_status": "session_status.locked", "onboarding_status": "onboarding_status.exists"},
    "mailbox": {"session_status": "session_status.unlocked", "onboarding_status": "onboarding_status.unlocked",
                "mail_list": "mail_list.page1"},
}


def unlocked(**over):
    return script(**{**STATUS["mailbox"], **over})


def boot_picks_screen(b):
    expected = {"legal": "Before you start", "legal_first": "Before you start", "onboarding": "Welcome to Quenvale",
                "unlock": "Unlock Quenvale", "mailbox": "Inbox"}
    for name, status in STATUS.items():
        b.open(script(**status))
        b.wait(lambda: b.js("var h = document.querySelector('.screen-title'); return h && h.textContent")
               == expected[name], "the %s screen" % name)
        b.shot(name)
        cmds = b.commands()
        assert cmds[0] == "app_info", cmds
        for cmd in ("notification_pending_open", "pending_route", "session_status", "onboarding_status"):
            assert cmd in cmds, (name, cmd, cmds)
    b.finish()


def onboarding_order(b):
    b.open(script(**STATUS["legal"], onboarding_finish={"ok": "null", "delayMs": 1500}))
    b.find(".legal")
    b.shot("legal")
    b.button("Accept and continue").click()
    b.wait_text("Please confirm that you are at least 16 years old.")
    b.field("I am at least 16 years old").click()
    b.button("Accept and continue").click()
    b.button("Create an account").click()
    handle = b.field("Handle")
    handle.send_keys("ada")
    b.wait_text("ada is available.")
    b.shot("handle")
    b.button("Continue").click()
    b.wait(lambda: len(b.all(".phrase li")) == 24, "the 24 words")
    b.shot("phrase")
    b.button("I have written them down").click()
    for position, word in ((3, "word3"), (11, "word11"), (20, "word20")):
        b.field("Word %d" % position).send_keys(word)
    b.shot("confirm")
    b.button("Confirm").click()
    # Without the secure chip only a passphrase is offered, its rule shown before typing.
    assert b.all("select option[value=pin]") == [] and "Unlock with" not in b.text()
    rule = "return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent"
    assert b.js(rule, b.field("Passphrase")) == "At least 12 characters."
    b.field("Passphrase").send_keys("correct horse battery")
    b.field("Passphrase again").send_keys("corect horse battery")
    b.button("Finish").click()
    b.wait_text("The two entries differ.")
    assert b.js(rule, b.field("Passphrase again")) == "The two entries differ."
    assert b.text().count("The two entries differ.") == 1
    assert b.calls("onboarding_finish") == []
    b.field("Passphrase again").clear()
    b.field("Passphrase again").send_keys("correct horse battery")
    assert "The two entries differ." not in b.text(), "the notice goes once the entry is changed"
    assert b.field("Passphrase again").get_attribute("aria-describedby") is None
    b.shot("lock")
    b.button("Finish").click()
    # The finish takes a while (its answer is held back): the button waits and says why.
    b.wait_text("Setting up your account…")
    assert b.js("return document.querySelector('.lock-choice button[type=submit]').disabled")
    b.shot("finishing")
    b.find(".mailbox")
    b.shot("mailbox")
    flow = [(c["cmd"], c["args"]) for c in b.calls() if c["cmd"] in (
        "onboarding_check_handle", "onboarding_begin", "recovery_phrase_shield", "onboarding_phrase",
        "onboarding_confirm", "onboarding_finish", "legal_accept")]
    assert flow == [
        ("legal_accept", {"version": "2026-01-01", "ageConfirmed": True}),
        ("onboarding_check_handle", {"handle": "ada"}),
        ("onboarding_begin", {"handle": "ada"}),
        ("recovery_phrase_shield", {"on": True}),
        ("onboarding_phrase", {}),
        ("recovery_phrase_shield", {"on": False}),
        ("onboarding_confirm", {"words": ["word3", "word11", "word20"]}),
        ("onboarding_finish", {"method": "password", "secret": "correct horse battery", "autoLockMinutes": 15}),
    ], flow
    b.finish()


def handle_taken(b):
    """Continue stays disabled until the directory calls the handle as typed free; a finish that
    finds the handle gone comes back to the handle screen with the reason beside the field."""
    submit = "return document.querySelector('form button[type=submit]').disabled"
    b.open(script(**STATUS["onboarding"], onboarding_check_handle=[
        "onboarding_check_handle.taken", "onboarding_check_handle.grace", "onboarding_check_handle.grace"],
        onboarding_finish=[{"err": "error.handle_unavailable"}, "null"]))
    b.button("Create an account").click()
    assert b.js(submit), "Continue before any check"
    handle = b.field("Handle")
    handle.send_keys("ada")
    b.wait_text("ada is taken. Try another.")
    assert b.js(submit), "Continue with a taken handle"
    handle.send_keys(Keys.ENTER)
    b.shot("handle-taken")
    handle.clear()
    handle.send_keys("grace")
    b.wait_text("grace is available.")
    b.wait(lambda: not b.js(submit), "Continue enabled for a free handle")
    handle.send_keys("x")
    assert b.js(submit), "Continue right after an edit, before its check"
    handle.send_keys(Keys.BACKSPACE)
    b.wait(lambda: not b.js(submit), "Continue enabled again")
    b.button("Continue").click()
    b.button("I have written them down").click()
    for position in (3, 11, 20):
        b.field("Word %d" % position).send_keys("word%d" % position)
    b.button("Confirm").click()
    b.field("Passphrase").send_keys("correct horse battery")
    b.field("Passphrase again").send_keys("correct horse battery")
    b.button("Finish").click()
    b.wait_text("That handle is not available. Try another.")
    assert b.js("var h = document.querySelector('.screen-title'); return h && h.textContent") == "Choose your handle"
    described = b.js("var i = document.querySelector('input[aria-describedby]');"
                     "return i && document.getElementById(i.getAttribute('aria-describedby')).textContent")
    assert described == "That handle is not available. Try another.", described
    assert b.js(submit)
    b.shot("handle-gone")
    begun = [c["args"] for c in b.calls() if c["cmd"] == "onboarding_begin"]
    assert begun == [{"handle": "grace"}], begun
    b.finish()


def wrong_confirmation_word(b):
    b.open(script(**STATUS["onboarding"], onboarding_confirm={"err": "error.phrase_mismatch"}))
    b.button("Create an account").click()
    b.field("Handle").send_keys("ada")
    b.wait_text("ada is available.")
    b.button("Continue").click()
    b.button("I have written them down").click()
    for position in (3, 11, 20):
        b.field("Word %d" % position).send_keys("wrong")
    b.button("Confirm").click()
    b.wait_text("Those words do not match your recovery phrase.")
    b.shot("mismatch")
    b.finish()


def wrong_secret(b):
    b.open(script(**STATUS["unlock"], session_unlock={"err": "error.unlock_failed"}))
    b.field("Passphrase").send_keys("not it", Keys.ENTER)
    b.wait_text("Could not unlock. Check your passphrase.")
    b.js("window.__VANTREL_FAKE__.setScript('session_status', 'session_status.attempts')")
    b.field("Passphrase").send_keys("still not it", Keys.ENTER)
    b.wait_text("Attempts left: 4")
    b.shot("wrong-secret")
    assert [c["args"] for c in b.calls("session_unlock")] == [{"secret": "not it"}, {"secret": "still not it"}]
    b.js("window.__VANTREL_FAKE__.setScript('session_unlock', 'session_unlock')")
    b.field("Passphrase").send_keys("right", Keys.ENTER)
    b.find(".mailbox")
    b.finish()


def mailbox_load_more(b):
    b.open(unlocked(mail_list=["mail_list.page1", "mail_list.page2", "mail_list.page3"]))
    b.wait(lambda: len(b.all(".list .row")) == 50, "50 rows")
    b.wait_text("50 of 120")
    b.shot("first-page")
    b.button("Load more").click()
    b.wait(lambda: len(b.all(".list .row")) == 100, "100 rows")
    calls = b.calls("mail_list")
    assert [c["args"] for c in calls] == [{"folder": "inbox", "offset": 0, "limit": 50},
                                         {"folder": "inbox", "offset": 50, "limit": 50}], calls
    b.shot("second-page")
    b.button("Load more").click()
    b.wait(lambda: len(b.all(".list .row")) == 120, "120 rows")
    b.wait(lambda: not b.button("Load more", timeout=1).is_displayed() if b.all(".load-more:not([hidden])") else True,
           "Load more hidden")
    # The system folders and views by their names (the core gives their ids alone), the
    # person's own by theirs.
    folders = [e.text for e in b.all(".folder")]
    assert folders == ["Inbox", "Sent", "Drafts", "Archive", "Trash", "Projects", "Harbour", "Family", "Unread"], folders
    assert all(f["name"] is None for f in b.fixtures["mail_folders"]["folders"][:5])
    assert b.js("return document.querySelector('[data-folder=f2]').closest('li').dataset.depth") == "1"
    b.finish()


def open_conversation(b):
    b.open(unlocked())
    b.find(".row-open").click()
    frame = b.find("iframe.body-frame")
    assert frame.get_attribute("sandbox") == "", frame.get_attribute("sandbox")
    assert frame.get_attribute("src").startswith("blob:"), frame.get_attribute("src")
    b.wait_text("plans.pdf")
    head = b.find(".message-head").text
    assert "Grace Hopper" in head and "To: Ada Lovelace" in head and "<" not in head, head
    assert b.find(".message-head .from").get_attribute("title") == "grace@quenvale.test"
    assert b.find(".reading .screen-title, .reading h2").text == "Conversation 1"
    b.wait_calls("mail_open_conversation")
    assert [c["args"] for c in b.calls("mail_open_conversation")] == [{"id": "5eed0000000000019e3779b100000008"}]
    assert b.js("return document.querySelector('.body-frame').contentDocument") is None
    b.shot("conversation")
    b.button("the site").click()
    b.wait_text("This opens https://example.org/plans in your browser.")
    b.shot("link-confirm")
    b.button("Open link").click()
    b.wait_calls("mail_open_link")
    assert b.calls("mail_open_link")[0]["args"] == {"messageId": "5eed000000002329ec85b05900002330", "index": 0,
                                                    "confirmed": True}
    b.find(".filing").find_element("xpath", "button[.='Archive']").click()
    b.wait_text("Archived.")
    b.button("Undo").click()
    b.wait_calls("mail_undo")
    assert b.calls("mail_action_undoable")[0]["args"] == {
        "target": {"conversations": ["5eed0000000000019e3779b100000008"]}, "action": {"kind": "archive"}}
    assert b.calls("mail_undo")[0]["args"] == {"token": "17"}
    assert len(b.calls("mail_open_conversation")) == 1
    b.finish()


def attachments(b):
    b.open(unlocked(mail_attachment_save="true"))
    b.find(".row-open").click()
    b.find("[aria-label='Open plans.pdf']").click()
    b.wait_calls("mail_attachment_open")
    b.find("[aria-label='Save plans.pdf']").click()
    b.wait_calls("mail_attachment_save")
    b.wait_text("Saved plans.pdf.")
    target = {"messageId": "5eed000000002329ec85b05900002330", "index": 0, "acknowledged": False}
    assert b.calls("mail_attachment_open")[0]["args"] == target
    assert b.calls("mail_attachment_save")[0]["args"] == target
    # A save the core refuses shows its message, and no "Saved".
    b.open(unlocked(mail_attachment_save={"err": "error.not_found"}))
    b.find(".row-open").click()
    b.find("[aria-label='Save plans.pdf']").click()
    b.wait_text(b.fixtures["error.not_found"]["message"])
    assert "Saved plans.pdf." not in b.text()
    b.shot("save-refused")
    # What the screen says and asks of each attachment comes from the reply's handling: a checked
    # file saves at once; one with no scan record yet says so and asks first; a program asks
    # before a save and is not opened; a blocked file offers neither.
    cases = [
        ("mail_conversation.pending", "report.bin", "pending", "Not checked yet",
         "report.bin has not been checked for harmful content yet.", True),
        ("mail_conversation.risky", "setup.exe", "program", "Program (the scan warned)",
         "setup.exe is a program or script: it can change your computer.", False),
        # Data of no known type named as a program: the label says the name is the rule.
        ("mail_conversation.named_program", "figures.BIN", "program", "Program, by its name (.bin) (the scan warned)",
         "figures.BIN is a program or script: it can change your computer.", False),
    ]
    for fixture, name, handling, label, question, can_open in cases:
        view = b.fixtures[fixture]["messages"][0]["attachments"][0]
        assert view["handling"] == handling, view
        b.open(unlocked(mail_conversation=fixture, mail_attachment_save="true"))
        b.find(".row-open").click()
        b.wait_text(name)
        assert b.find(".attachment .att-risk").text == label, b.find(".attachment .att-risk").text
        assert b.find("[aria-label='Open %s']" % name).is_enabled() is can_open
        b.find("[aria-label='Save %s']" % name).click()
        b.wait_text(question)
        b.shot("ask-" + handling)
        b.button("Cancel").click()
        assert b.calls("mail_attachment_save") == [], "nothing is saved without the acknowledgement"
        b.find("[aria-label='Save %s']" % name).click()
        b.button("Continue").click()
        b.wait_calls("mail_attachment_save")
        b.wait_text("Saved %s." % name)
        assert [c["args"]["acknowledged"] for c in b.calls("mail_attachment_save")] == [True]
    b.open(unlocked(mail_conversation="mail_conversation.blocked"))
    b.find(".row-open").click()
    b.wait_text("setup.exe")
    assert b.find(".attachment .att-risk").text == "Blocked"
    assert not b.find("[aria-label='Open setup.exe']").is_enabled()
    assert not b.find("[aria-label='Save setup.exe']").is_enabled()
    b.shot("blocked")
    b.finish()


def received_refreshes_list(b):
    b.open(unlocked(mail_list=["mail_list.page1", "mail_list.received"]))
    b.wait_text("50 of 120")
    before = len(b.calls("mail_list"))
    assert b.emit("mail_changed", "event.mail_changed.received", True) == 1
    b.wait_text("50 of 121")
    assert len(b.calls("mail_list")) == before + 1
    b.shot("after-received")
    b.emit("mail_changed", "event.mail_changed.lagged", True)
    b.wait_calls("mail_list", before + 2)
    b.finish()


def reply_prefilled(b):
    message = b.fixtures["mail_conversation"]["messages"][0]
    # The core makes the reply draft; the compose screen opens it with the quote marked.
    b.open(unlocked(mail_reply="mail_reply", compose_load_draft="compose_load_draft.reply"))
    b.find(".row-open").click()
    b.wait_text("plans.pdf")
    b.button("Reply").click()
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Re: Conversation 1", "the reply draft")
    made = b.calls("mail_reply")[0]["args"]
    assert made["id"] == message["id"] and made["kind"] == "reply", made
    assert set(made["text"]) == {"wrote", "forwarded", "from", "date", "subject", "to", "cc", "dateText"}, made
    assert "{name}" in made["text"]["wrote"] and "{date}" in made["text"]["wrote"], made
    assert b.calls("compose_load_draft")[0]["args"] == {"id": b.fixtures["mail_reply"]["draftId"]}
    assert b.field("To").get_attribute("value") == "grace@quenvale.test"
    body = b.field("Message").get_attribute("value")
    assert body == ("\n\nOn 29 Dec 2025, Grace Hopper wrote:\n\n> The plans are attached.\n>\n> See the site."), body
    b.wait_text("1 recipient was left out: not among your contacts.")
    assert b.js("return document.activeElement.tagName") == "TEXTAREA", "the writing starts in the body"
    b.shot("reply-from-core")
    b.field("Message").send_keys("Thanks!\n\n")
    b.button("Send").click()
    b.wait_calls("compose_send")
    sent = b.calls("compose_send")[0]["args"]["draft"]
    assert sent["inReplyTo"] == message["id"] and sent["id"] == b.fixtures["mail_reply"]["draftId"], sent
    assert sent["html"] == ("<p>Thanks!</p><p>On 29 Dec 2025, Grace Hopper wrote:</p><blockquote><p>The plans are "
                            "attached.<br><br>See the site.</p></blockquote>"), sent["html"]

    # A reply the core refuses shows its message; the conversation stays open.
    b.open(unlocked(mail_reply={"err": "error.not_found"}))
    b.find(".row-open").click()
    b.button("Reply").click()
    b.wait_text(b.fixtures["error.not_found"]["message"])
    assert b.all(".compose") == [] and b.all("iframe.body-frame"), "still reading"

    # A build without the command: the same reply is written by the screen.
    b.open(unlocked(mail_reply={"missing": True}))
    b.find(".row-open").click()
    b.wait_text("plans.pdf")
    b.button("Reply").click()
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Re: Conversation 1", "the reply written here")
    assert b.field("To").get_attribute("value") == "grace@quenvale.test"
    body = b.field("Message").get_attribute("value")
    assert body.startswith("\n\nOn ") and body.endswith(", Grace Hopper wrote:\n\n> The plans are attached. See the site."), body
    assert b.find(".compose .screen-title").text == "Reply"
    assert "Not available" not in b.text(), "a missing reply command is not shown as a failure"
    b.shot("reply-here")
    b.button("Send").click()
    b.wait_calls("compose_send")
    sent = b.calls("compose_send")[0]["args"]["draft"]
    assert sent["inReplyTo"] == message["id"] and sent["to"] == ["grace@quenvale.test"], sent
    assert sent["subject"] == "Re: Conversation 1" and "<blockquote><p>The plans are attached. See the site.</p>" in sent["html"], sent
    b.finish()


def contacts_live(b):
    b.open(unlocked(contacts_overview=["contacts_overview.empty", "contacts_overview"]))
    b.button("Contacts").click()
    b.wait_text("No contacts yet.")
    b.field("Add by ID").click()
    assert b.emit("contacts_changed", None) == 1
    b.wait_text("Grace Hopper")
    assert len(b.calls("contacts_overview")) == 2
    assert "No contacts yet." not in b.text()
    assert b.js("return document.activeElement.getAttribute('id')") == b.field("Add by ID").get_attribute("id"), \
        "the refresh leaves the focus where it was"
    b.shot("contact-arrived")
    # On another screen the event asks for nothing the screen does not show.
    b.button("Mail").click()
    b.wait_text("50 of 120")
    b.emit("contacts_changed", None)
    b.emit("mail_changed", "event.mail_changed.received", True)
    b.wait_calls("mail_list", 2)
    assert len(b.calls("contacts_overview")) == 2, b.calls("contacts_overview")
    b.finish()


def personal_code(b):
    """"My code" shows the code and its link, resets it after a confirmation, shows a refused title
    beside the title, exports and saves in the chosen format."""
    b.open(unlocked(personal_code_set_ask_first="null",
                    personal_code_export=[{"err": "error.invalid_settings"}, "personal_code_export"],
                    personal_code_save=["personal_code_save.cancelled", "personal_code_save"]))
    b.button("Contacts").click()
    b.button("My code").click()
    b.wait_text("Reset 3 times: earlier codes no longer work.")
    assert "vantrel://invite/ada@quenvale.test#gen3" in b.text()
    dark = b.js("""var c = document.querySelector('.personal-code canvas'); var d = c.getContext('2d')
        .getImageData(0, 0, c.width, c.height).data; var n = 0; for (var i = 0; i < d.length; i += 4)
        if (d[i] === 0) n++; return n;""")
    assert dark > 0, "the QR code is drawn"
    b.field("Ask me before requests through my code are taken in").click()
    b.wait_calls("personal_code_set_ask_first")
    assert b.calls("personal_code_set_ask_first")[0]["args"] == {"askFirst": True}
    # The reset asks first; cancelling sends nothing.
    b.button("Reset code").click()
    b.button("Cancel").click()
    assert b.calls("personal_code_reset") == []
    b.button("Reset code").click()
    b.button("Reset: the old code stops working").click()
    b.wait_text("Reset 4 times: earlier codes no longer work.")
    assert "#gen4" in b.text() and "#gen3" not in b.text()
    b.shot("code-reset")
    title = b.field("Title")
    title.send_keys("x\u00e9")
    b.js("arguments[0].value = 'svg'; arguments[0].dispatchEvent(new Event('change'))", b.field("Format"))
    b.button("Export").click()
    message = b.fixtures["error.invalid_settings"]["message"]
    b.wait_text(message)
    note = b.js("var n = document.getElementById(arguments[0].getAttribute('aria-describedby')); "
                "return n && n.textContent", title)
    assert note == message, note
    b.shot("title-refused")
    b.button("Export").click()
    b.wait(lambda: b.js("return document.querySelector('.personal-code-export').value").startswith("<svg"),
           "the exported SVG shown")
    assert b.calls("personal_code_export")[1]["args"] == {"format": "svg", "title": "x\u00e9"}
    b.button("Save to a file").click()
    b.wait_text("Not saved.")
    b.button("Save to a file").click()
    b.wait_text("Saved.")
    assert b.calls("personal_code_save")[1]["args"] == {"format": "svg", "title": "x\u00e9"}
    # A PNG is a file: Export asks where to save it and pours nothing into the page.
    b.js("arguments[0].value = 'png'; arguments[0].dispatchEvent(new Event('change'))", b.field("Format"))
    exports = len(b.calls("personal_code_export"))
    b.button("Export").click()
    b.wait_calls("personal_code_save", 3)
    assert b.calls("personal_code_save")[2]["args"]["format"] == "png"
    assert len(b.calls("personal_code_export")) == exports
    assert b.js("return document.querySelector('.personal-code-export').value") == ""
    b.finish()


# The fake camera's clip: a y4m file of grey frames holding a QR image (the modules of the
# personal code fixture, 8 pixels each, in a quiet zone), written once per run.
SCAN_CLIP = os.path.join(tempfile.gettempdir(), "vantrel-contact-scan-%d.y4m" % os.getpid())


def qr_clip_args():
    fixtures = os.environ.get("VANTREL_UI_FIXTURES")
    qr = None
    if fixtures:
        import json
        with open(os.path.join(fixtures, "personal_code.json"), encoding="utf-8") as f:
            qr = json.load(f)["qr"]
    width, height, scale = 320, 240, 6
    luma = bytearray([0xF0]) * (width * height)
    if qr:
        size = qr["size"]
        x0, y0 = (width - size * scale) // 2, (height - size * scale) // 2
        for y in range(size * scale):
            for x in range(size * scale):
                if qr["modules"][(y // scale) * size + x // scale] == "1":
                    luma[(y0 + y) * width + x0 + x] = 0x10
    chroma = bytes([0x80]) * ((width // 2) * (height // 2))
    with open(SCAN_CLIP, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F10:1 Ip A1:1 C420jpeg\n" % (width, height))
        for _ in range(10):
            f.write(b"FRAME\n" + bytes(luma) + chroma + chroma)
    return ("--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
            "--use-file-for-fake-video-capture=" + SCAN_CLIP)


def contact_scan(b):
    """"Scan a code" with chromium's fake camera playing a clip of a QR image: grey frames of the
    camera's size go to contacts_scan until the core names an invite, then the invite screen
    opens."""
    b.open(unlocked(contacts_scan=["contacts_scan.nothing", "contacts_scan"]))
    b.button("Contacts").click()
    b.button("Scan a code").click()
    b.button("Start camera").click()
    b.wait_calls("contacts_scan", 2, timeout=20)
    b.wait_text("Contact invitation", timeout=20)
    args = b.calls("contacts_scan")[0]["args"]
    assert sorted(args) == ["height", "luma", "width"], args
    assert (args["width"], args["height"]) == (320, 240), args
    import base64
    luma = base64.b64decode(args["luma"], validate=True)
    assert len(luma) == 320 * 240, len(luma)
    assert min(luma) < 0x40 and max(luma) > 0xC0, "the frame holds the dark and light modules"
    b.shot("invite-opened")
    os.unlink(SCAN_CLIP)
    b.finish()


def open_compose(b, extra=None):
    b.open(unlocked(**(extra or {})))
    b.button("Write").click()
    return b.field("To")


def send_and_undo(b):
    to = open_compose(b)
    to.send_keys("grace@quenvale.test")
    b.field("Subject").send_keys("Plans")
    b.field("Message").send_keys("Here they are.\n\n<b>not markup</b>")
    b.shot("compose")
    b.button("Send").click()
    b.wait_text("Sending…")
    b.shot("undo-toast")
    sent = b.calls("compose_send")[0]["args"]
    assert sent["request"] == {"undoSecs": 10, "sendAt": None}, sent
    assert sent["draft"]["to"] == ["grace@quenvale.test"] and sent["draft"]["subject"] == "Plans", sent
    assert sent["draft"]["html"] == "<p>Here they are.</p><p>&lt;b&gt;not markup&lt;/b&gt;</p>", sent
    assert b.calls("contacts_send_check")[0]["args"] == {"recipients": ["grace@quenvale.test"]}
    b.button("Undo").click()
    b.wait_calls("compose_undo_send")
    assert b.calls("compose_undo_send")[0]["args"] == {"id": b.fixtures["compose_send"]["id"]}
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Plans", "the draft reopened")
    assert b.field("Message").get_attribute("value") == "Here they are."
    b.shot("reopened")
    b.finish()


def attachment_upload(b):
    open_compose(b)
    content = b"plans \x00\xff bytes"
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(content)
    try:
        b.field("Attach files").send_keys(f.name)
        b.wait_calls("compose_attach")
    finally:
        os.unlink(f.name)
    call = b.calls("compose_attach")[0]
    assert bytes(call["args"]["bytes"]) == content
    meta = __import__("json").loads(call["headers"]["x-compose-attach"])
    assert meta == {"draftId": b.fixtures["compose_save_draft"]["id"], "name": os.path.basename(f.name),
                    "mime": "application/octet-stream", "inline": False}, meta
    assert b.calls("compose_save_draft"), "the draft is saved before its first attachment"
    b.wait_text("notes.txt (11 B)")
    b.shot("attached")
    b.finish()


def accented_attachment(b):
    """Files whose names are outside ASCII (accented Latin, CJK) go with the names escaped in
    their headers."""
    open_compose(b)
    folder = tempfile.mkdtemp()
    names = ["r\u00e9sum\u00e9 \u00fcber.txt", "\u5831\u544a\u66f8.txt"]
    paths = [os.path.join(folder, n) for n in names]
    for path in paths:
        with open(path, "wb") as f:
            f.write(b"cv")
    try:
        for count, path in enumerate(paths, 1):
            b.field("Attach files").send_keys(path)
            b.wait_calls("compose_attach", count)
    finally:
        for path in paths:
            os.unlink(path)
        os.rmdir(folder)
    headers = [c["headers"]["x-compose-attach"] for c in b.calls("compose_attach")]
    for header in headers:
        assert all(32 <= ord(c) <= 126 for c in header), header
    assert [__import__("json").loads(h)["name"] for h in headers] == names, headers
    b.wait_text("notes.txt (11 B)")
    b.shot("attached")
    b.finish()


WINDOW_COMMANDS = {"window_compose_saved": "null", "window_compose_close": "null", "window_compose_open": "null"}


def compose_window(b):
    """A compose window: no title bar of the page's own and none of main's commands; its draft
    opened from the program's binding; a new draft's id told to the window; sent, it stays for the
    undo time and then closes itself."""
    b.open(script(**WINDOW_COMMANDS), path="/index.html?window=compose-1", window="compose-1")
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Plans", "the window's draft")
    assert b.all(".titlebar") == [] and b.all(".app-nav button") == [], "no frame of window main"
    assert b.commands()[:2] == ["window_compose_draft", "compose_load_draft"], b.commands()
    assert b.calls("compose_load_draft")[0]["args"] == {"id": b.fixtures["window_compose_draft"]}
    assert [e.text for e in b.all(".compose button")].count("Open in a window") == 0
    b.shot("window-draft")
    # A window opened for a new message: its first save binds it to the draft.
    b.open(script(window_compose_draft="null", **WINDOW_COMMANDS), path="/index.html?window=compose-1",
           window="compose-1")
    b.wait_text("New message")
    b.field("To").send_keys("grace@quenvale.test")
    b.field("Subject").send_keys("From a window")
    b.button("Save draft").click()
    b.wait_calls("window_compose_saved")
    assert b.calls("window_compose_saved")[0]["args"] == {"draftId": b.fixtures["compose_save_draft"]["id"]}
    b.button("Send").click()
    b.wait_text("Message sent")
    b.wait_text("Sending…")
    b.shot("window-sent")
    assert b.calls("window_compose_close") == [], "the window waits for the undo time"
    b.find(".toast-dismiss").click()
    b.wait_calls("window_compose_close")
    # Discarding closes the window too.
    b.open(script(window_compose_draft="null", **WINDOW_COMMANDS), path="/index.html?window=compose-1",
           window="compose-1")
    b.button("Discard").click()
    b.wait_calls("window_compose_close")
    b.shot("window-discarded")
    b.finish()


def compose_in_a_window(b):
    """From window "main" the draft is saved and moves to a compose window of its own."""
    to = open_compose(b, WINDOW_COMMANDS)
    to.send_keys("grace@quenvale.test")
    b.field("Subject").send_keys("Plans")
    b.button("Open in a window").click()
    b.wait_calls("window_compose_open")
    assert b.calls("window_compose_open")[0]["args"] == {"draftId": b.fixtures["compose_save_draft"]["id"]}
    assert b.calls("compose_save_draft")[0]["args"]["draft"]["subject"] == "Plans"
    b.wait(lambda: b.all(".mailbox"), "the mailbox again")
    b.shot("moved-to-window")
    b.finish()


def keyboard_send(b):
    b.open(unlocked())
    b.find(".row")
    # The list's heading has the focus; the folder pane with "Write" comes before it.
    for _ in range(40):
        if b.active().text == "Write":
            break
        b.back_tab()
    assert b.active().text == "Write", "Write is reachable with the keyboard"
    b.keys(Keys.ENTER)
    b.wait(lambda: b.active().get_attribute("id") == b.field("To").get_attribute("id"), "To focused")
    b.keys("gr")
    b.find(".suggestion")
    b.keys(Keys.TAB)
    assert b.active().text == "Grace Hopper <grace@quenvale.test>", "the suggestion follows the field"
    b.keys(Keys.ENTER)
    b.wait(lambda: not b.all(".suggestion"), "the suggestion taken")
    b.keys(Keys.TAB, "Plans", Keys.TAB, "Hello")
    for _ in range(10):
        if b.active().text == "Send":
            break
        b.keys(Keys.TAB)
    assert b.active().text == "Send"
    outline = b.js("return getComputedStyle(document.activeElement).outlineStyle")
    assert outline not in ("none", ""), "focus is visible"
    b.shot("keyboard-compose")
    b.keys(Keys.ENTER)
    b.wait_text("Sending…")
    draft = b.calls("compose_send")[0]["args"]["draft"]
    assert (draft["to"], draft["subject"], draft["html"]) == (["grace@quenvale.test"], "Plans", "<p>Hello</p>"), draft
    unlabelled = b.js("""return [...document.querySelectorAll('input,select,textarea')].filter(
        (c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label')).length""")
    assert unlabelled == 0
    b.finish()


def suggestions(b):
    to = open_compose(b)
    to.send_keys("gr")
    b.button("Grace Hopper <grace@quenvale.test>").click()
    assert b.field("To").get_attribute("value") == "grace@quenvale.test, "
    assert b.calls("compose_contacts")[-1]["args"] == {"query": "gr"}
    b.shot("suggested")
    b.finish()


def add_by_id(b):
    b.open(unlocked())
    b.button("Contacts").click()
    b.field("Add by ID").send_keys("ken@quenvale.test")
    b.button("Send request").click()
    b.wait_text("Request sent")
    assert b.calls("discovery_send_id_request")[0]["args"] == {"userId": "ken@quenvale.test", "note": ""}
    assert "<b>hello</b>" in b.text(), "a request's note shows as text"
    assert "ken@quenvale.test — Waiting" in b.text(), "a sent request shows its state"
    b.shot("contacts")
    b.driver.find_element("css selector", "[aria-label='Accept Linus']").click()
    b.wait_calls("contacts_accept_request")
    assert b.calls("contacts_accept_request")[0]["args"] == {"userId": "linus@quenvale.test"}
    b.button("Create invite link").click()
    b.wait_text("https://quenvale.test/i/abc")
    b.button("Grace Hopper").click()
    b.wait_text("12345 67890")
    dark = b.js("""var c = document.querySelector('.contact-detail canvas'); var d = c.getContext('2d')
        .getImageData(0, 0, c.width, c.height).data; var n = 0; for (var i = 0; i < d.length; i += 4)
        if (d[i] === 0) n++; return n;""")
    assert dark > 0, "the QR code is drawn"
    b.shot("detail")
    b.button("Mark verified").click()
    b.wait_calls("contacts_mark_verified")
    b.finish()


def own_id_and_pasted_link(b):
    """The own ID selected whole; a pasted link goes to the core as it is (contacts_open_link): a
    refused one is said beside the field with nothing sent, a contact link's ID is asked for, and
    an invitation (the personal code of someone else) opens the invitation screen."""
    b.open(unlocked(contacts_open_link=[{"err": "error.invalid_link"}, {"ok": "contacts_open_link.add"},
                                        {"ok": "contacts_open_link"}]))
    b.button("Contacts").click()
    own = b.find(".own-id-text")
    b.wait(lambda: own.text == "ada@quenvale.test", "the own ID shown")
    b.js("arguments[0].focus()", own)
    assert b.js("return window.getSelection().toString()") == "ada@quenvale.test", "focusing the ID selects it"
    ident = b.field("Add by ID")
    note = b.find(".add-result")
    assert ident.get_attribute("aria-describedby") == note.get_attribute("id")
    # A link the core refuses (expired, say) is named beside the field and nothing is sent.
    ident.send_keys("vantrel://invite/AbC")
    b.button("Send request").click()
    b.wait_text("This link is not valid or has expired.")
    assert b.calls("contacts_open_link")[0]["args"] == {"text": "vantrel://invite/AbC"}
    assert b.calls("discovery_send_id_request") == []
    box = "return arguments[0].getBoundingClientRect()"
    under, next_field = b.js(box, ident), b.js(box, b.field("Note"))
    at = b.js(box, note)
    assert under["bottom"] <= at["top"] < at["bottom"] <= next_field["top"], "the error sits under its field"
    b.shot("link-refused")
    ident.send_keys(Keys.CONTROL, "a")
    ident.send_keys(Keys.BACKSPACE)
    b.wait(lambda: note.text == "", "the note cleared once the input changes")
    ident.send_keys(" vantrel://contact/ken@quenvale.test ")
    b.button("Send request").click()
    b.wait_text("Request sent")
    assert b.calls("contacts_open_link")[1]["args"] == {"text": "vantrel://contact/ken@quenvale.test"}
    assert b.calls("discovery_send_id_request")[0]["args"] == {"userId": "ken@quenvale.test", "note": ""}
    b.shot("contact-link-pasted")
    # A pasted invitation opens the screen a link from outside opens.
    ident.send_keys(Keys.CONTROL, "a")
    ident.send_keys("https://quenvale.test/i/ken#k")
    b.button("Send request").click()
    b.wait(lambda: b.js("return document.querySelector('.screen-title').textContent") == "Contact invitation",
           "the invitation screen")
    b.wait_text("Send a contact request")
    assert "contacts_invite_screen" in b.commands()
    assert len(b.calls("discovery_send_id_request")) == 1
    b.shot("invite-pasted")
    b.finish()


def request_checked_and_retried(b):
    """An ID the directory does not know is refused beside the field while the form waits for the
    lookup; a failed request is sent again from its row."""
    b.open(unlocked(contacts_overview=["contacts_overview.failed", "contacts_overview"],
                    discovery_send_id_request=[{"err": "error.not_found", "delayMs": 1200},
                                               {"ok": "discovery_send_id_request"}]))
    b.button("Contacts").click()
    b.wait_text("ken@quenvale.test — Could not be delivered")
    ident = b.field("Add by ID")
    ident.send_keys("ken.abcd-efgh-jkmp")
    b.button("Send request").click()
    b.wait_text("Looking up the ID…")
    assert b.js("return document.querySelector('.add-by-id button[type=submit]').disabled"), \
        "Send request waits for the lookup"
    b.shot("looking-up")
    b.wait_text("Not found.")
    assert "Request sent" not in b.text()
    assert not b.js("return document.querySelector('.add-by-id button[type=submit]').disabled")
    note = b.find(".add-result")
    assert ident.get_attribute("aria-describedby") == note.get_attribute("id") and note.text == "Not found."
    assert "error" in note.get_attribute("class").split(), "a refusal looks like one"
    assert b.text().count("Not found.") == 1, "the error is shown once"
    assert len(b.calls("contacts_overview")) == 1, "a refused ID changes no list"
    b.shot("unknown-id")
    assert len(b.all(".outgoing .retry")) == 1
    b.find("[aria-label='Send the request to ken@quenvale.test again']").click()
    b.wait_text("ken@quenvale.test — Waiting")
    assert b.calls("discovery_send_id_request")[-1]["args"] == {"userId": "ken@quenvale.test", "note": ""}
    assert b.all(".outgoing .retry") == [], "a waiting request offers no retry"
    b.shot("retried")
    b.finish()


def attach_progress(b):
    """While a file goes to the draft the form says so and Send waits for it."""
    open_compose(b, {"compose_attach": {"ok": "compose_attach", "delayMs": 1200}})
    with tempfile.NamedTemporaryFile(suffix=".txt", delete=False) as f:
        f.write(b"notes")
    try:
        b.field("Attach files").send_keys(f.name)
        b.wait_text("Attaching " + os.path.basename(f.name) + "…")
        disabled = "return [document.querySelector('.compose-form input[type=file]').disabled, " \
                   "document.querySelector('.compose-form button[type=submit]').disabled]"
        assert b.js(disabled) == [True, True], "the file control and Send wait for the upload"
        b.shot("attaching")
        b.wait_text("notes.txt (11 B)")
    finally:
        os.unlink(f.name)
    assert "Attaching" not in b.text()
    assert b.js(disabled) == [False, False]
    b.shot("attached")
    b.finish()


def attach_refused(b, suffix, content, words):
    """Attaches a file of `content` whose upload the fixtures refuse and waits for the refusal,
    said with the file's name before `words`: the text said."""
    with tempfile.NamedTemporaryFile(suffix=suffix, delete=False) as f:
        f.write(content)
    try:
        b.field("Attach files").send_keys(f.name)
        said = os.path.basename(f.name) + ": " + words
        b.wait_text(said)
    finally:
        os.unlink(f.name)
    return said


def refusal_beside_its_part(b):
    """A refusal the core names a part of sits beside that part's field, says which part, once,
    and goes when that field is changed; one the core names none of stays in the form's note."""
    open_compose(b, {"compose_save_draft": [{"err": "error.invalid_draft.html"}, "compose_save_draft"],
                     "compose_attach": {"err": "error.invalid_draft.attachment"},
                     "compose_send": [{"err": "error.invalid_draft.subject"}, {"err": "error.invalid_draft"}]})
    describes = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    box = "return arguments[0].getBoundingClientRect()"
    body = b.field("Message")
    body.send_keys("<p>")
    b.button("Save draft").click()
    said = "Part of this message is not valid: the message text."
    b.wait_text(said)
    assert b.js(describes, body) == said
    assert b.text().count(said) == 1 and b.find(".app-error").text == "", "shown once, beside its field"
    under, at, nxt = b.js(box, body), b.js(box, b.find("#compose-body-note")), b.js(box, b.field("Attach files"))
    assert under["bottom"] <= at["top"] < at["bottom"] <= nxt["top"], "the error sits under the message field"
    b.shot("body-refused")
    body.send_keys(" fixed")
    assert said not in b.text() and b.js(describes, body) is None, "it goes once the text changes"
    b.button("Save draft").click()
    b.wait_text("Draft saved.")
    said = attach_refused(b, ".bin", b"x", "Part of this message is not valid: the file.")
    assert b.js(describes, b.field("Attach files")) == said
    b.shot("file-refused")
    b.field("To").send_keys("grace@quenvale.test")
    b.button("Send").click()
    said = "Part of this message is not valid: the subject."
    b.wait_text(said)
    assert b.js(describes, b.field("Subject")) == said and b.text().count(said) == 1
    b.shot("subject-refused")
    b.field("Subject").send_keys("x")
    assert said not in b.text()
    b.button("Send").click()
    b.wait(lambda: b.find("#compose-note").text == "Part of this message is not valid.", "an unnamed refusal")
    b.shot("unnamed")
    b.finish()


def attachment_refused_by_policy(b):
    """A file the organisation's policy forbids is refused as it is attached: the policy's refusal
    stands beside the file control, naming the file, and the draft lists no attachment."""
    open_compose(b, {"compose_attach": {"err": "error.policy_restricted.attachment"}})
    said = attach_refused(b, ".exe", b"MZ", "Your organization's policy does not allow this: the file.")
    describes = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    assert b.js(describes, b.field("Attach files")) == said
    assert b.text().count(said) == 1 and b.find(".app-error").text == "", "shown once, beside the file control"
    assert "(2 B)" not in b.text(), "the refused file is not listed"
    b.shot("file-forbidden")
    b.finish()


def not_available(b):
    b.open(unlocked(contacts_overview={"missing": True}))
    b.button("Contacts").click()
    b.wait_text("Not available in this version yet")
    b.shot("not-available")
    b.finish()


def invalid_args_is_ours(b):
    b.open(script(**STATUS["onboarding"], onboarding_begin={"err": "error.invalid_args"}))
    b.button("Create an account").click()
    # The handle check's answer fills a line that keeps its place: the button under the pointer
    # does not move when it arrives.
    top = "return document.querySelector('form button[type=submit]').getBoundingClientRect().top"
    before = b.js(top)
    b.field("Handle").send_keys("ada")
    b.wait_text("ada is available.")
    assert b.js(top) == before, (before, b.js(top))
    b.button("Continue").click()
    b.wait_text("Something went wrong.")
    assert "invalid args" not in b.text()
    b.shot("something-wrong")
    b.finish()


def hostile_text(b):
    b.open(unlocked(mail_list="mail_list.hostile"))
    b.wait_text("<img src=x onerror=alert(1)>")
    assert b.js("return document.querySelectorAll('#screen img, #screen script').length") == 0
    assert b.js("return window.__owned === undefined")
    b.shot("hostile")
    b.finish()


def unlock_with_authenticator(b):
    # An account that unlocks only with its authenticators: no passphrase field, one button each.
    b.open(script(**STATUS["unlock"], unlock_options="unlock_options.authenticators",
                  session_unlock_with=[{"err": "error.authenticator_unavailable"}, "session_unlock"]))
    b.button("Use a security key")
    b.button("Use this device's authenticator")
    assert b.js("return document.querySelectorAll('.unlock input[type=password]').length") == 0
    b.button("Use a security key").click()
    b.wait_text("That way of verifying is not available on this device. Use another one.")
    b.shot("authenticator-unavailable")
    b.button("Use this device's authenticator").click()
    b.find(".mailbox")
    assert [c["args"] for c in b.calls("session_unlock_with")] == [{"with": "security_key"}, {"with": "platform"}]
    assert not b.calls("session_unlock")
    b.finish()


def locked_event(b):
    b.open(unlocked())
    b.find(".mailbox")
    b.emit("session_locked", {"kind": "locked", "cause": "idle"})
    b.find(".unlock")
    b.shot("locked")
    b.js("window.__VANTREL_FAKE__.setScript('session_unlock', 'session_unlock')")
    b.field("Passphrase").send_keys("right", Keys.ENTER)
    b.find(".mailbox")
    b.button("Lock now").click()
    b.find(".unlock")
    assert b.calls("session_lock")
    b.finish()


def settings_sections(b):
    b.open(unlocked(legal_set_region=[{"err": "error.invalid_settings"}, "null"], mail_folders="mail_folders.tree"))
    b.button("Settings").click()
    b.wait_text("Version " + b.fixtures["settings_about"]["build"]["version"])
    for title in ("About", "Account", "App lock", "Profile", "Sections", "Appearance", "Updates", "Background", "Start-up", "Notifications", "Privacy", "Discovery",
                  "Network", "Crash reports", "Legal and region", "Backup", "Retention", "Storage",
                  "Organisation"):
        assert title in b.text(), title
    assert "hana@example.org" in b.text(), b.text()
    b.wait(lambda: "ada@acme.test" in b.text(), "the own organisation address in the account")
    assert b.calls("org_own_addresses"), b.commands()
    # The storage names its folders as the folder pane does, counts in words.
    b.wait(lambda: b.all(".storage-folders li"), "the storage's folders")
    stored = [e.text for e in b.all(".storage-folders li")]
    assert stored == ["Inbox: 1000 messages, 70 MB", "Archive: 204 messages, 26 MB", "Clients: 1 message, 12 KB",
                      "A deleted folder: 0 messages, 0 B"], stored
    assert "1204 messages, " in b.text(), b.text()
    assert re.search(r"\b\d+ devices? on this account\.", b.text()), b.text()
    # The index names every section; an entry moves the focus to its section's heading.
    index = b.js("return [...document.querySelectorAll('.settings-index button')].map((x) => x.textContent)")
    assert index == b.js("return [...document.querySelectorAll('.settings-section')].map((x) => x.getAttribute('aria-label'))"), index
    b.js("[...document.querySelectorAll('.settings-index button')].find((x) => x.textContent === 'Safety').click()")
    assert b.js("return document.activeElement.textContent") == "Safety"
    b.shot("settings")
    b.field("Connect through the relay only").click()
    b.wait_calls("network_set_relay_only")
    assert b.calls("network_set_relay_only")[0]["args"] == {"on": True}
    b.field("Start at login").click()
    b.wait_calls("startup_set_prefs")
    assert b.calls("startup_set_prefs")[0]["args"] == {
        "change": {"startAtLogin": True, "startMinimized": False, "reopenLastView": False}}
    assert b.calls("startup_set_last_view")[-1]["args"] == {"view": "settings"}
    # The region's refusal beside its field, gone once a later save succeeds.
    region = b.field("Region (two letters, empty for automatic)")
    region.send_keys("zz")
    b.button("Save region").click()
    b.wait(lambda: b.find("#region-note").text == b.fixtures["error.invalid_settings"]["message"], "the refusal beside the region")
    region.clear()
    region.send_keys("de")
    b.button("Save region").click()
    b.wait(lambda: b.find("#region-note").text == "Region saved.", "the region saved")
    assert [c["args"] for c in b.calls("legal_set_region")] == [{"code": "ZZ"}, {"code": "DE"}]
    b.finish()


def lock_settings(b):
    """The app lock after set-up: the delay changed on its own, a passphrase replaced by a PIN
    typed twice (entries that differ refused here, a weak one refused beside the button by the
    core), each change said once the core has answered; under an organisation its rules are said
    and only its delays offered. Input anywhere in the page is told to the core as activity."""
    b.open(unlocked(lock_view=["lock_view", "lock_view.managed"],
                    lock_set_auto_lock=[{"err": "error.policy_restricted"}, "lock_view.five"],
                    lock_change=[{"err": "error.weak_secret"}, "lock_view.pin"],
                    onboarding_status="onboarding_status.unlocked_chip"))
    b.button("Settings").click()
    b.wait_text("This device unlocks with a passphrase.")
    b.wait_text("It locks after 15 minutes without use.")
    delay = b.js("return document.querySelector('.lock-minutes')")
    assert b.js("return [...arguments[0].options].map((o) => o.textContent)", delay) == [
        "1 minute", "5 minutes", "15 minutes", "30 minutes", "60 minutes"]
    b.js("arguments[0].value = '5'", delay)
    b.button("Save the delay").click()
    b.wait(lambda: b.js(DESCRIBED, b.button("Save the delay")) == b.fixtures["error.policy_restricted"]["message"],
           "the refusal beside the delay")
    b.button("Save the delay").click()
    b.wait_text("The device now locks after 5 minutes without use.")
    assert [c["args"] for c in b.calls("lock_set_auto_lock")] == [{"minutes": 5}, {"minutes": 5}]
    b.shot("lock-delay")

    b.js("var m = document.querySelector('.lock-method'); m.value = 'pin'; m.dispatchEvent(new Event('change'))")
    b.field("New pin").send_keys("123456")
    b.field("New pin again").send_keys("123465")
    b.button("Change").click()
    b.wait(lambda: b.js(DESCRIBED, b.button("Change")) == "The two entries differ.", "entries that differ")
    assert not b.calls("lock_change")
    again = b.field("New pin again")
    again.clear()
    again.send_keys("123456")
    b.button("Change").click()
    b.wait(lambda: b.js(DESCRIBED, b.button("Change")) == b.fixtures["error.weak_secret"]["message"],
           "the core's refusal beside the button")
    b.field("New pin again").send_keys(Keys.ENTER)
    b.wait_text("This device now unlocks with the new pin.")
    b.wait_text("This device unlocks with a PIN.")
    assert b.calls("lock_change")[-1]["args"] == {"method": "pin", "secret": "123456", "minutes": 5}, \
        b.calls("lock_change")[-1]
    b.shot("lock-changed")

    # The clicks and keys in the page were told to the core as activity, at most once in ten
    # seconds.
    told = len(b.calls("session_activity"))
    assert 1 <= told <= 2, b.calls("session_activity")

    b.button("Mail").click()
    b.button("Settings").click()
    b.wait_text("Your organisation asks for a lock, locking within 30 minutes.")
    assert "60 minutes" not in b.js("return document.querySelector('.lock-minutes').textContent")
    b.shot("lock-managed")

    # A passphrase that wraps the key itself (no chip): the section says why it offers no change,
    # and the delay stays offered.
    b.js("window.__VANTREL_FAKE__.setScript('lock_view', 'lock_view.fixed')")
    b.button("Mail").click()
    b.button("Settings").click()
    fixed = b.find(".lock-fixed")
    assert fixed.text == ("This device's key is protected by its passphrase itself, without a secure chip, "
                          "so the passphrase cannot be changed here; the delay can."), fixed.text
    assert not b.all(".lock-change") and b.button("Save the delay")
    box = b.js(IN_VIEW, fixed) if b.js("arguments[0].scrollIntoView({block: 'center'}); return true", fixed) else None
    shot = b.shot("lock-fixed")
    assert region_stddev(shot, box) > 0.02, "the reason is drawn"
    b.finish()


def signature_setup(b):
    """The signature screen from the settings: a signature saved with a picture (the picture sent
    as a data URL under a cid the HTML names), the choices and the details saved through their
    commands, the organisation's block shown as text, and refusals beside their fields."""
    picture = os.path.join(tempfile.mkdtemp(), "logo.png")
    with open(picture, "wb") as f:
        f.write(bytes.fromhex("89504e470d0a1a0a"))
    b.open(unlocked(signature_setup="signature_setup",
                    signature_save=[{"err": "error.attachment_too_large"}, {"err": "error.invalid_draft"},
                                    "signature_setup.saved"],
                    signature_set_defaults="signature_setup.chosen",
                    signature_set_options=[{"err": "error.invalid_settings"}, "signature_setup.org"],
                    signature_delete={"err": "error.not_found"}))
    b.button("Settings").click()
    b.button("Signatures").click()
    b.wait_text("No saved signatures.")
    assert b.calls("startup_set_last_view")[-1]["args"] == {"view": "signatures"}
    b.field("Signature name").send_keys("Work")
    b.field("Signature (HTML)").send_keys("<p>Ann Lee</p>")
    b.field("Add pictures").send_keys(picture)
    b.wait_text("logo.png")
    b.button("Save signature").click()
    said = "This file is too large to attach."
    b.wait_text(said)
    describes = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    assert b.js(describes, b.field("Add pictures")) == said
    b.shot("picture-refused")
    name = b.field("Signature name")
    name.clear()
    name.send_keys("   ")
    b.button("Save signature").click()
    b.wait(lambda: b.js(describes, b.field("Signature name")) == "Part of this message is not valid.",
           "the name's refusal beside it")
    name = b.field("Signature name")
    name.clear()
    name.send_keys("Work")
    b.button("Save signature").click()
    b.wait_text("Signature saved.")
    b.wait_text("Ann Lee Engineer")
    sent = b.calls("signature_save")[-1]["args"]["input"]
    assert sent["original"] is None and sent["name"] == "Work", sent
    assert len(sent["images"]) == 1 and sent["images"][0]["cid"] == "cid:new-1", sent
    assert sent["images"][0]["dataUrl"].startswith("data:image/png;base64,"), sent
    assert 'src="cid:new-1"' in sent["html"], sent["html"]
    assert b.js("return document.querySelectorAll('#screen img, #screen script').length") == 0
    b.shot("saved")

    me = b.fixtures["signature_setup"]["defaults"][0]["identity"]
    choose = "arguments[0].value = arguments[1]"
    b.js(choose, b.field("New messages from " + me), "Work")
    b.js(choose, b.field("Forwards from " + me), "Work")
    b.button("Save choices").click()
    b.wait_text("Choices saved.")
    assert b.calls("signature_set_defaults")[0]["args"] == {
        "identity": me, "defaults": {"identity": me, "newMessage": "Work", "reply": None, "forward": "Work"}}
    b.wait(lambda: b.field("In replies, place the signature").get_attribute("value") == "below_quote",
           "the answered setup shown")
    b.field("Department").send_keys("x" * 10)
    b.button("Save details").click()
    b.wait_text("That setting is not valid.")
    assert b.js(describes, b.field("Department")) == "That setting is not valid."
    b.button("Save details").click()
    b.wait_text("From your organisation")
    assert "Acme Ltd, Berlin" in b.text() and "<b>" not in b.text()
    assert "adds this signature to every message" in b.text()
    assert "messages that go outside the organisation" in b.text()
    args = b.calls("signature_set_options")[-1]["args"]
    assert args["placement"] == "below_quote" and args["details"]["department"] == "x" * 10, args
    b.button("Delete").click()
    b.wait_text("Not found.")
    b.shot("organisation")
    b.finish()


def filter_screen(b):
    """The filter screen from the settings: a rule added, kept and saved as the core reads it
    (number 0 until saved), the core's refusal shown beside the save, one naming a part of the
    automatic reply beside that field with what it takes, the saved rule shown with its number's
    list after the answer, the automatic reply's dates sent as seconds, the run's count, and every
    control named."""
    b.open(unlocked(mail_set_filters=[{"err": "error.invalid_settings"}, {"err": "error.invalid_settings.resendAfterDays"},
                                      {"err": "error.invalid_settings.rules"}, "mail_filters.saved"]))
    b.button("Settings").click()
    b.button("Mail filters").click()
    b.wait_text("No rules.")
    assert b.calls("startup_set_last_view")[-1]["args"] == {"view": "filters"}
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.button("Add a rule").click()
    b.field("Rule name").send_keys("Bills")
    b.field("Subject contains").send_keys("invoice")
    b.field("Mark read").click()
    b.button("Keep this rule").click()
    b.wait_text("Not saved yet.")
    assert 'Subject contains "invoice"' in b.text(), b.text()
    b.field("Answer arriving mail automatically").click()
    b.js("arguments[0].value = '2030-03-17'; arguments[0].dispatchEvent(new Event('change'))",
         b.field("From (empty: now)"))
    b.button("Save filters").click()
    b.wait_text("That setting is not valid.")
    note = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    assert b.js(note, b.button("Save filters")) == "That setting is not valid."
    sent = b.calls("mail_set_filters")[0]["args"]["filters"]
    rule = sent["rules"][0]
    assert rule["id"] == 0 and rule["name"] == "Bills" and rule["subject"] == "invoice", rule
    assert rule["markRead"] is True and rule["from"] is None and rule["enabled"] is True, rule
    assert sent["autoReply"]["enabled"] is True and sent["autoReply"]["start"] == 1899936000, sent
    b.shot("refused")
    # The core names the days: the refusal stands under that field, with the range it takes.
    b.button("Save filters").click()
    days = b.field("Answer the same sender again after (days)")
    said = "That setting is not valid. Answer the same sender again after 1 to 30 days."
    b.wait(lambda: b.js(note, days) == said, "the refusal beside the days")
    assert b.js(note, b.button("Save filters")) == "", "nothing beside the save"
    box = "return arguments[0].getBoundingClientRect()"
    under, at = b.js(box, days), b.js(box, b.find("#" + days.get_attribute("aria-describedby")))
    assert under["bottom"] <= at["top"] and at["bottom"] - at["top"] >= 10, (under, at)
    b.shot("refused-days")
    b.button("Save filters").click()
    b.wait(lambda: (b.js(note, b.button("Save filters")) or "").startswith("That setting is not valid. A rule"),
           "a rule's refusal beside the save")
    assert days.get_attribute("aria-describedby") is None, "the days' note went with the next save"
    b.button("Save filters").click()
    b.wait_text("Filters saved.")
    assert "That setting is not valid." not in b.text()
    assert b.field("Subject (empty: Re: and theirs)").get_attribute("value") == "Away"
    b.button("Run the rules on the inbox now").click()
    b.wait_text("2 message(s) matched.")
    b.shot("saved")
    b.finish()


def safety_section(b):
    """The safety section of the settings: the three settings sent as the core reads them (an
    empty number as null), the core's refusal beside the save, the saved settings shown again, one
    contact's limit set and shown, and the send-limit line with its pause."""
    b.open(unlocked(safety_set_settings=[{"err": "error.invalid_settings"}, "safety_settings.saved"],
                    contacts_set_receive_limit="contacts_receive_limit"))
    b.button("Settings").click()
    b.wait_text("3 reported as spam, 1 as not spam; 2 in Spam now.")
    b.wait_text("2 of 2 messages sent in the last minute. Sending waits until")
    receive = b.field("Messages a contact may send per hour (empty: no limit)")
    note = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    # A word or a negative number is said beside the save and sends nothing: never saved as none.
    for typed in ("abc", "-5"):
        receive.clear()
        receive.send_keys(typed)
        b.button("Save safety settings").click()
        b.wait(lambda: b.js(note, b.button("Save safety settings"))
               == "Messages per hour: Enter a whole number from 1 to 10000, or leave it empty.", "the number refused")
    assert not b.calls("safety_set_settings")
    receive.clear()
    receive.send_keys("20")
    b.field("Move likely spam from reported senders to Spam").click()
    b.field("Delete spam after (days, empty: keep)").clear()
    b.button("Save safety settings").click()
    b.wait_text("That setting is not valid.")
    assert b.js(note, b.button("Save safety settings")) == "That setting is not valid."
    assert b.calls("safety_set_settings")[0]["args"] == {
        "settings": {"receiveDefault": 20, "spamFilter": False, "spamPurgeDays": None}}
    b.button("Save safety settings").click()
    b.wait_text("Safety settings saved.")
    assert "1 contact(s) with a limit of their own." in b.text(), b.text()
    peer = b.fixtures["contacts_receive_limit"]["userId"]
    b.field("Contact's user ID").send_keys(" " + peer)
    b.js("arguments[0].value = 'custom'", b.field("Limit"))
    b.field("Messages per hour").send_keys("5")
    b.button("Save the contact's limit").click()
    b.wait_text(peer + ": 5 per hour; 4 received in the last hour.")
    assert b.calls("contacts_set_receive_limit")[0]["args"] == {
        "userId": peer, "choice": {"mode": "custom", "limit": 5}}
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    assert "Your mail is copied to the archive of Acme, which keeps it for 90 days." in b.text(), b.text()
    assert "12 copies confirmed" in b.text() and "1 waiting, 1 of them overdue." in b.text(), b.text()
    assert peer + " (Grace Labs): archives mail, kept 30 days" in b.text(), b.text()
    b.shot("safety")
    b.finish()


def privacy_and_discovery(b):
    """The privacy toggle sends the whole form; a refused profile name shows its message beside
    the name."""
    b.open(unlocked(settings_set_privacy=["null"], settings_set_discovery=[{"err": "error.invalid_settings"}]))
    b.button("Settings").click()
    b.wait_text("Show my online status")
    b.field("Show my online status").click()
    b.button("Save privacy").click()
    b.wait_calls("settings_set_privacy")
    assert b.calls("settings_set_privacy")[0]["args"] == {"privacy": {
        "readReceipts": False, "attachments": "last90_days", "defaultDisappearSecs": 86400,
        "reputationLookups": False, "reputationFixed": None, "reputationAvailable": True,
        "showOnlineStatus": False}}, b.calls("settings_set_privacy")
    name = b.field("Profile name")
    name.send_keys("x" * 10)
    b.button("Save discovery").click()
    b.wait_text(b.fixtures["error.invalid_settings"]["message"])
    note = b.js("var n = document.getElementById(arguments[0].getAttribute('aria-describedby')); "
                "return n && n.textContent", name)
    assert note == b.fixtures["error.invalid_settings"]["message"], note
    assert b.calls("settings_set_discovery")[0]["args"]["discovery"]["publicProfile"] is False
    b.shot("refused-name")
    b.finish()


def profile_and_sections(b):
    """The profile section: a refused name shows its message beside the name; a picture is sent
    as its bytes and the answered picture is previewed; a signature preset is sent for the
    identity; the plan's sections link to their screens."""
    picture = os.path.join(tempfile.mkdtemp(), "me.png")
    png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de")
    with open(picture, "wb") as f:
        f.write(png)
    b.open(unlocked(profile_set_name=[{"err": "error.invalid_settings"}],
                    profile_set_avatar=["profile_get.pictured"],
                    profile_set_signatures=["profile_get.preset"],
                    signature_setup="signature_setup.saved"))
    b.button("Settings").click()
    b.wait_text("Shown to others as hana")
    assert b.button("Family") and b.button("Upgrade your plan")
    name = b.field("Display name")
    name.send_keys("x" * 65)
    b.button("Save name").click()
    said = b.fixtures["error.invalid_settings"]["message"]
    describes = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    b.wait(lambda: b.js(describes, b.field("Display name")) == said, "the name's refusal beside it")
    assert b.calls("profile_set_name")[0]["args"] == {"name": "x" * 65}
    b.shot("refused-name")

    b.field("Picture").send_keys(picture)
    b.wait_calls("profile_set_avatar")
    b.wait(lambda: b.js("var i = document.querySelector('img.avatar-preview'); return i && i.src"),
           "the picture's preview")
    # The answered picture is shown from its bytes: a blob of the data URL's content, decoded.
    assert b.js("return document.querySelector('img.avatar-preview').src").startswith("blob:")
    b.wait(lambda: b.js("return document.querySelector('img.avatar-preview').naturalWidth") == 1,
           "the 1x1 picture decoded")
    assert b.calls("profile_set_avatar")[0]["args"] == {"bytes": list(png)}, b.calls("profile_set_avatar")
    b.button("Remove picture")
    b.shot("picture")

    me = b.fixtures["profile_get"]["identities"][0]["identity"]
    b.js("arguments[0].value = arguments[1]", b.field("Preset for new messages from " + me), "Work")
    b.button("Save presets").click()
    b.wait_calls("profile_set_signatures")
    assert b.calls("profile_set_signatures")[0]["args"] == {
        "identity": me, "defaults": {"newMessage": "Work", "reply": None}}, b.calls("profile_set_signatures")
    # Read in one script: the answer renders the section anew, so an element found before it goes
    # stale.
    shown = ("var l = [...document.querySelectorAll('label')].find((x) => x.textContent === arguments[0]); "
             "return l && document.getElementById(l.htmlFor).value")
    b.wait(lambda: b.js(shown, "Preset for new messages from " + me) == "Work", "the answered preset shown")
    b.finish()


def saved_searches_sidebar(b):
    """The mailbox's side pane lists the saved searches, pinned ones first; pin, delete and run go
    through their commands and the list is read again."""
    b.open(unlocked(search_saved=["search_saved.two", "search_saved.two", "search_saved.first"],
                    search_pinned=["search_pinned.second", "search_pinned.both", "search_pinned"],
                    search_pin=["null"], search_delete_saved=["null"]))
    b.find(".mailbox")
    order = "return [...document.querySelectorAll('.saved-search > .folder')].map((e) => e.textContent)"
    b.wait(lambda: b.js(order) == ["Bills", "Harbour"], "the pinned search first")
    assert "pinned" in b.find(".saved-search[data-search='9']").get_attribute("class")
    b.shot("saved-searches")
    b.find("button[aria-label='Pin Harbour']").click()
    b.wait_calls("search_pin")
    assert b.calls("search_pin")[0]["args"] == {"id": 7, "pinned": True}
    b.wait(lambda: b.all("button[aria-label='Unpin Harbour']"), "Harbour pinned")
    b.find("button[aria-label='Delete Bills']").click()
    b.wait_calls("search_delete_saved")
    assert b.calls("search_delete_saved")[0]["args"] == {"id": 9}
    b.wait(lambda: b.js(order) == ["Harbour"], "Bills gone")
    b.find(".saved-search > .folder").click()
    b.wait_calls("search_messages")
    asked = b.calls("search_messages")[0]["args"]["request"]
    assert asked["query"] == "harbour", asked
    b.wait(lambda: b.field("Search mail").get_attribute("value") == "harbour", "the box shows the words")
    b.finish()


def crash_reports(b):
    b.open(unlocked(crash_reports_status="crash_reports_status.pending",
                    crash_reports_clear=["null"], crash_reports_preview=["crash_reports_preview", {"err": "error.crash_nothing_to_send"}]))
    b.button("Settings").click()
    b.wait_text("2 crash reports waiting.")
    b.button("Preview").click()
    b.wait_text("<b>vantrel 0.1.877</b>: SIGSEGV")
    assert b.js("return document.querySelectorAll('.crash-preview b').length") == 0
    b.shot("preview")
    b.button("Preview").click()
    b.wait_text(b.fixtures["error.crash_nothing_to_send"]["message"])
    b.button("Clear").click()
    b.wait_calls("crash_reports_clear")
    b.finish()


def pending_items(b):
    """What waits at start (a notification's message, a contact link) and the events that bring
    them later are followed once the session is open."""
    b.open(unlocked(notification_pending_open="notification_pending_open.message"))
    b.wait_text("plans.pdf")
    assert b.calls("mail_conversation")[0]["args"] == {"id": b.fixtures["notification_pending_open.message"]}
    b.shot("pending-message")
    b.open(unlocked(pending_route="pending_route.invite"))
    b.wait_text("Contact invitation")
    b.shot("pending-invite")
    b.open(unlocked(pending_route="pending_route.add"))
    b.wait(lambda: b.field("Add by ID").get_attribute("value") == "ken@quenvale.test", "the ID filled in")
    b.open(unlocked())
    b.find(".mailbox")
    b.emit("navigate", "pending_route.add", True)
    b.wait(lambda: b.field("Add by ID").get_attribute("value") == "ken@quenvale.test", "the ID filled in")
    b.emit("open_message", "notification_pending_open.message", True)
    b.wait_text("plans.pdf")
    b.shot("opened-by-event")
    b.finish()


def dom_builder(b):
    """The element builder takes text only as text and refuses attributes outside its list."""
    b.open(unlocked())
    b.find(".mailbox")
    result = b.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        import('/js/dom.js').then(({ el }) => {
          const refused = (attrs, tag = 'img') => { try { el(tag, attrs); return false; } catch (e) { return true; } };
          const node = el('p', { title: '"><img src=x onerror=alert(1)>', 'data-x': '<b>' }, '<img src=x onerror=alert(1)>', ['<i>a</i>']);
          done({
            onerror: refused({ onerror: 'alert(1)' }),
            style: refused({ style: 'color: red' }),
            href: refused({ href: 'javascript:alert(1)' }, 'a'),
            httpSrc: refused({ src: 'https://example.org/x.png' }),
            dataSrc: refused({ src: 'data:text/html,<script>alert(1)</script>' }, 'iframe'),
            blobSrc: refused({ src: 'blob:http://127.0.0.1/abc' }, 'iframe'),
            elements: node.querySelectorAll('*').length,
            text: node.textContent,
            title: node.getAttribute('title'),
          });
        });""")
    assert result == {"onerror": True, "style": True, "href": True, "httpSrc": True, "dataSrc": True,
                      "blobSrc": False, "elements": 0, "text": "<img src=x onerror=alert(1)><i>a</i>",
                      "title": '"><img src=x onerror=alert(1)>'}, result
    b.shot("mailbox")
    b.finish()


def reopen_last_view(b):
    b.open(unlocked(startup_prefs="startup_prefs.reopen"))
    b.find(".contacts")
    b.shot("reopened-contacts")
    b.finish()


def csp_selftest(b):
    b.open(unlocked(app_info="app_info.selftest"))
    b.wait_calls("csp_selftest_report")
    assert b.calls("csp_selftest_report")[0]["args"] == {"blocked": True}
    assert b.js("return window.__vantrelCspProbe") is None
    b.find(".mailbox")
    b.find(".titlebar .titlebar-menu-button").click()
    b.shot("own-title-bar")
    assert b.active().text == "Lock now", "the menu takes the focus"
    b.keys(Keys.ENTER)
    b.find(".unlock")
    assert b.calls("session_lock")
    assert not b.all("[data-nav=lock]"), "with its own title bar, Lock now is in the bar's menu only"
    b.finish(allow_probe=True)


def render_figure(b):
    b.open(unlocked())
    b.find(".row")
    result = b.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const items = arguments[0].items;
        import('/js/screens/mailbox.js').then((m) => {
          const times = { ours: [], plain: [] };
          for (let round = 0; round < 20; round++) {
            const a = document.createElement('ul'); a.className = 'list';
            let t = performance.now();
            m.renderRows(a, items, () => {});
            document.body.append(a); a.getBoundingClientRect(); a.remove();
            times.ours.push(performance.now() - t);
            const p = document.createElement('ul'); p.className = 'list';
            t = performance.now();
            const when = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
            for (const it of items) {
              const li = document.createElement('li'); li.className = it.unread > 0 ? 'row unread' : 'row';
              const b = document.createElement('button'); b.type = 'button'; b.className = 'row-open';
              b.setAttribute('data-id', it.id);
              const texts = [['row-who', it.participants.join(', ')], ['row-subject', it.subject],
                             ['row-preview', it.preview], ['row-time', when.format(new Date(it.latest * 1000))]];
              if (it.hasAttachments) texts.push(['row-clip', 'Attachment']);
              for (const [cls, text] of texts) {
                const s = document.createElement('span'); s.className = cls; s.textContent = text; b.append(s);
              }
              b.addEventListener('click', () => {}); li.append(b); p.append(li);
            }
            document.body.append(p); p.getBoundingClientRect(); p.remove();
            times.plain.push(performance.now() - t);
          }
          done(times);
        });""", b.fixtures["mail_list.render200"])
    ours, plain = statistics.median(result["ours"]), statistics.median(result["plain"])
    print("render figure: 200 rows, median of 20: ours %.2f ms, createElement loop %.2f ms" % (ours, plain))
    assert ours <= 2 * max(plain, 0.1), (ours, plain)
    b.shot("list")
    b.finish()


RESTORE_DEVICES = "Restoring makes this device the account's only device."
CHOSEN_BACKUP = "/home/ada/Backups/mail-backup.vtbackup"


def restore_flow(b):
    """The restore screen says what happens to the account's other devices before anything is
    sent; a backup file picked in the file dialog goes to the finish with the lock choice."""
    # A device whose secure chip can hold the key: a PIN is offered, with its rule.
    b.open(script(**{**STATUS["onboarding"], "onboarding_status": "onboarding_status.chip",
                     "onboarding_restore_choose_backup": "onboarding_restore_choose_backup"}))
    b.button("Restore an account").click()
    b.wait_text(RESTORE_DEVICES)
    b.field("Your address").send_keys("ada@quenvale.test")
    b.field("Recovery phrase (24 words)").send_keys("  ".join("word%d" % i for i in range(1, 25)) + "\n")
    assert b.field("Backup file (optional)").get_attribute("value") == ""
    b.button("Choose backup file").click()
    b.wait(lambda: b.field("Backup file (optional)").get_attribute("value") == CHOSEN_BACKUP, "the chosen backup")
    b.wait_calls("onboarding_restore_choose_backup")
    b.shot("restore")
    b.button("Restore").click()
    b.field("Unlock with").send_keys("PIN")
    b.wait_text("6 to 12 digits.")
    b.field("PIN").send_keys("123456")
    b.field("PIN again").send_keys("123456")
    b.button("Finish").click()
    b.find(".mailbox")
    assert b.calls("onboarding_restore_begin")[0]["args"] == {
        "user": "ada@quenvale.test", "phrase": " ".join("word%d" % i for i in range(1, 25))}
    assert b.calls("onboarding_restore_finish")[0]["args"] == {
        "backup": CHOSEN_BACKUP, "method": "pin", "secret": "123456", "autoLockMinutes": 15}
    assert b.js("return document.querySelectorAll('textarea').length") == 0
    b.finish()


def restore_refused_backup(b):
    """A backup the core refuses brings the restore screen back with the address and the file as
    typed and the refusal beside the backup field; without a file the finish sends null."""
    b.open(script(**{**STATUS["onboarding"],
                     "onboarding_restore_finish": {"err": "error.backup_invalid"}}))
    b.button("Restore an account").click()
    b.field("Your address").send_keys("ada@quenvale.test")
    b.field("Recovery phrase (24 words)").send_keys(" ".join("word%d" % i for i in range(1, 25)))
    b.field("Backup file (optional)").send_keys("  /media/usb/old.vtbackup  ")
    b.button("Restore").click()
    b.field("Passphrase").send_keys("correct horse battery")
    b.field("Passphrase again").send_keys("correct horse battery")
    b.button("Finish").click()
    backup = b.field("Backup file (optional)")
    b.wait(lambda: "backup-note" in (backup.get_attribute("aria-describedby") or ""), "the refusal beside the file")
    note = b.js("return document.getElementById('backup-note').textContent")
    assert note and "backup" in note.lower(), note
    assert backup.get_attribute("value") == "/media/usb/old.vtbackup"
    assert b.field("Your address").get_attribute("value") == "ada@quenvale.test"
    assert b.calls("onboarding_restore_finish")[0]["args"]["backup"] == "/media/usb/old.vtbackup"
    b.wait_text(RESTORE_DEVICES)
    b.shot("refused")
    b.finish()


def compose_signature(b):
    """The composer puts the default signature of a new message and of a reply into the draft's
    HTML (above the quote, as the setup places it), shows it with its picture, lets it be changed
    or left out; a stored draft keeps its own signature where it stands."""
    work, short = (s["html"] for s in b.fixtures["signature_setup.compose"]["signatures"])
    block = lambda html: '<div data-signature="user">%s</div>' % html
    picture = b.fixtures["signature_setup.compose"]["images"][0]["dataUrl"]

    def previewed():
        frame = b.find(".signature-preview iframe")
        b.driver.switch_to.frame(frame)
        try:
            return [i.get_attribute("src") for i in b.all("img")]
        finally:
            b.driver.switch_to.default_content()

    open_compose(b, {"signature_setup": "signature_setup.compose"})
    b.wait(lambda: b.field("Signature").get_attribute("value") == "Work", "the new message's signature")
    b.wait(lambda: previewed() == [picture], "the signature's picture in the preview")
    b.field("To").send_keys("grace@quenvale.test")
    b.field("Message").send_keys("Hello")
    assert b.field("Message").get_attribute("value") == "Hello", "the signature stays out of the text"
    b.shot("new-with-signature")
    b.button("Send").click()
    b.wait_calls("compose_send")
    assert b.calls("compose_send")[0]["args"]["draft"]["html"] == "<p>Hello</p>" + block(work)

    # A reply gets the reply's signature above the quote; changed in the form, the change goes.
    quoted = ("<p>On 29 Dec 2025, Grace Hopper wrote:</p><blockquote><p>The plans are attached.<br><br>"
              "See the site.</p></blockquote>")
    b.open(unlocked(mail_reply="mail_reply", compose_load_draft="compose_load_draft.reply",
                    signature_setup="signature_setup.compose"))
    b.find(".row-open").click()
    b.button("Reply").click()
    b.wait(lambda: b.field("Signature").get_attribute("value") == "Short", "the reply's signature")
    b.field("Message").send_keys("Thanks!\n\n")
    # The toast about the recipient left out may lie over the buttons: they are pressed directly.
    press = "arguments[0].click()"
    b.js(press, b.button("Save draft"))
    b.wait_calls("compose_save_draft")
    assert b.calls("compose_save_draft")[0]["args"]["draft"]["html"] == "<p>Thanks!</p>" + block(short) + quoted
    b.js("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('change'))", b.field("Signature"))
    assert b.all(".signature-preview iframe") == []
    b.js(press, b.button("Send"))
    b.wait_calls("compose_send")
    assert b.calls("compose_send")[0]["args"]["draft"]["html"] == "<p>Thanks!</p>" + quoted

    # A stored draft: its signature out of the text, shown with the draft's picture, saved back
    # where it stood; a signature no longer saved is offered as the draft holds it.
    stored = b.fixtures["compose_load_draft.signed"]
    for setup, shown in (("signature_setup.compose", "Work"), ("signature_setup", "kept")):
        b.open(unlocked(compose_load_draft="compose_load_draft.signed", signature_setup=setup))
        b.button("Drafts").click()
        b.button("Plans").click()
        b.wait(lambda: b.field("Signature").get_attribute("value") == shown, "the draft's signature")
        assert b.field("Message").get_attribute("value") == (
            "Thanks!\n\nOn 29 Dec 2025, Grace Hopper wrote:\n\n> The plans are attached."), setup
        assert previewed() == [picture], setup
        b.button("Save draft").click()
        b.wait_calls("compose_save_draft")
        assert b.calls("compose_save_draft")[0]["args"]["draft"]["html"] == stored["html"], setup
    b.shot("stored-draft")
    b.finish()


def drafts_reopen(b):
    b.open(unlocked())
    b.button("Drafts").click()
    b.button("Plans").click()
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Plans", "the draft opened")
    assert b.calls("compose_load_draft")[0]["args"] == {"id": b.fixtures["compose_drafts"][0]["id"]}
    assert b.field("To").get_attribute("value") == "grace@quenvale.test"
    assert b.field("Message").get_attribute("value") == "Here they are."
    b.shot("draft")
    b.finish()


def navigate_invite(b):
    """A link's invitation screen sends the request, and says "Already a contact" once the
    contacts change because the other side accepted."""
    b.open(unlocked(contacts_invite_screen=["contacts_invite_screen", "contacts_invite_screen.contact"]))
    b.find(".mailbox")
    b.emit("navigate", "pending_route.invite", True)
    b.wait_text("Contact invitation")
    b.wait_text("3f2a 91c0 77d4 0b1e")
    b.button("Send a contact request").click()
    b.wait_text("Request sent")
    assert b.calls("contacts_send_invite_request")[0]["args"] == {"note": ""}
    b.shot("invite")
    b.emit("contacts_changed", None)
    b.wait_text("Status: Already a contact")
    assert "Request sent" not in b.text()
    b.finish()


ROWS = """return [...document.querySelectorAll('.list .row')].map((r) => ({
    who: r.querySelector('.row-who').textContent, subject: r.querySelector('.row-subject').textContent,
    delivery: (r.querySelector('.row-delivery') || {}).textContent || '', unread: r.classList.contains('unread')}));"""


def region_stddev(png, rect):
    """The standard deviation of a screenshot's pixels inside rect (CSS pixels, {x, y, width, height})."""
    import subprocess
    crop = "%dx%d+%d+%d" % (max(1, int(rect["width"])), max(1, int(rect["height"])), int(rect["x"]), int(rect["y"]))
    out = subprocess.run(["convert", str(png), "-crop", crop, "+repage", "-format", "%[fx:standard_deviation]", "info:"],
                         capture_output=True, text=True, check=True).stdout.strip()
    # ImageMagick answers "-nan" for a region of one colour other than white or black (the root
    # of a variance that rounds below zero): that is no deviation at all.
    value = float(out or 0)
    return 0.0 if value != value else value


def sent_mail_rows(b):
    """Sent mail is listed under the people it went to with their delivery state; an open sent
    message shows its recipient's state and follows its change."""
    b.open(unlocked(mail_list=["mail_list.page1", "mail_list.sent"],
                    mail_conversation=["mail_conversation.sent_waiting", "mail_conversation.sent_delivered"]))
    b.find("[data-folder=sent]").click()
    b.wait(lambda: b.js("return document.querySelector('.list-pane .screen-title').textContent") == "Sent", "the Sent heading")
    b.wait(lambda: len(b.all(".list .row")) == 4 and b.js(ROWS)[0]["delivery"], "the sent rows")
    rows = b.js(ROWS)
    assert [r["who"] for r in rows] == ["To: Grace Hopper"] * 4, rows
    assert [r["delivery"] for r in rows] == ["Waiting", "Delivered", "Read", "Could not be delivered to 1 of 2"], rows
    assert b.calls("mail_list")[-1]["args"]["folder"] == "sent"
    b.shot("sent-rows")
    b.find(".row-open").click()
    state = "var d = document.querySelector('.delivery li > span'); return d && d.textContent"
    b.wait(lambda: b.js(state) == "Grace Hopper: Waiting", "the waiting state")
    assert b.find(".delivery li button").text == "Cancel", "a waiting copy can be cancelled"
    b.emit("mail_changed", "event.mail_changed.status", True)
    b.wait(lambda: (b.js(state) or "").startswith("Grace Hopper: Delivered"), "the delivered state")
    assert not b.all(".delivery li button"), "a delivered copy has nothing to retry or cancel"
    b.shot("sent-delivered")
    b.finish()


def opened_row_unbolds(b):
    """A conversation opened is no longer bold in the list once the core marked it read, without a
    reload of the list."""
    b.open(unlocked())
    b.wait(lambda: len(b.all(".list .row")) == 50, "the rows")
    unread = [r for r in b.js(ROWS) if r["unread"]]
    assert unread and unread[0]["subject"] == "Conversation 4", unread[:1]
    lists = len(b.calls("mail_list"))
    b.js("[...document.querySelectorAll('.row-open')].find((r) => r.textContent.includes('Conversation 4')).click()")
    b.wait_calls("mail_open_conversation")
    b.wait(lambda: not next(r for r in b.js(ROWS) if r["subject"] == "Conversation 4")["unread"], "the row not bold")
    assert len(b.calls("mail_list")) == lists, "no reload of the list"
    weight = b.js("return getComputedStyle([...document.querySelectorAll('.row-subject')].find("
                  "(s) => s.textContent === 'Conversation 4')).fontWeight")
    assert weight == "400", weight
    b.shot("read-row")
    b.finish()


def drafts_folder(b):
    """The mailbox's drafts folder lists the saved drafts as the Drafts screen does; one opens in
    the compose screen."""
    b.open(unlocked())
    b.find("[data-folder=drafts]").click()
    b.wait(lambda: b.js(ROWS) and b.js(ROWS)[0]["subject"] == "Plans", "the draft's row")
    assert b.js(ROWS)[0]["who"] == "To: grace@quenvale.test", b.js(ROWS)
    assert "(no subject)" not in b.text()
    b.shot("drafts-folder")
    b.find(".row-open").click()
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Plans", "the draft in compose")
    assert b.calls("compose_load_draft")[0]["args"] == {"id": b.fixtures["compose_drafts"][0]["id"]}
    assert b.field("Message").get_attribute("value") == "Here they are."
    b.finish()


def long_subject(b):
    """A subject of 998 characters is cut with an ellipsis in its row (the whole text on hover):
    the list pane keeps its width and nothing of it reaches the reading pane, which shows the
    whole subject."""
    b.open(unlocked(mail_list="mail_list.long_subject", mail_conversation="mail_conversation.long_subject"))
    subject = b.fixtures["mail_list.long_subject"]["items"][0]["subject"]
    assert len(subject) == 998
    b.wait(lambda: len(b.all(".list .row")) == 3, "the rows")
    geometry = b.js("""var s = document.querySelector('.row-subject'), pane = document.querySelector('.list-pane'),
        reading = document.querySelector('.reading'), r = reading.getBoundingClientRect(), row = s.getBoundingClientRect();
        return {cut: s.scrollWidth > s.clientWidth, overflow: getComputedStyle(s).textOverflow, title: s.getAttribute('title'),
                pane: pane.getBoundingClientRect().width, paneScroll: pane.scrollWidth - pane.clientWidth,
                right: row.right, readingLeft: r.left,
                beside: {x: r.left + 4, y: row.top, width: r.width - 8, height: row.height}};""")
    assert geometry["cut"] and geometry["overflow"] == "ellipsis", geometry
    assert geometry["title"] == subject, "the whole subject on hover"
    assert geometry["paneScroll"] <= 0 and geometry["right"] <= geometry["readingLeft"], geometry
    assert geometry["pane"] < 1280 / 2, geometry
    shot = b.shot("cut-subject")
    # Beside the cut subject the empty reading pane is one colour in the screenshot.
    assert region_stddev(shot, geometry["beside"]) == 0.0, ("text reaches the reading pane", geometry)
    b.find(".row-open").click()
    b.wait(lambda: b.js("var h = document.querySelector('.reading h2'); return h && h.textContent") == subject,
           "the whole subject in the reading pane")
    wide = b.js("var r = document.querySelector('.reading'); return r.scrollWidth - r.clientWidth")
    assert wide <= 0, "the reading pane's heading wraps"
    b.shot("whole-subject")
    b.finish()


def own_reply_in_conversation(b):
    """A reply sent comes back to the conversation it answers, and once its undo time is over the
    open conversation is read again and shows it."""
    b.open(unlocked(mail_reply="mail_reply", compose_load_draft="compose_load_draft.reply",
                    compose_send={"ok": "compose_send", "dueIn": 2},
                    mail_conversation=["mail_conversation", "mail_conversation", "mail_conversation.answered"]))
    b.find(".row-open").click()
    b.wait_text("plans.pdf")
    b.button("Reply").click()
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Re: Conversation 1", "the reply draft")
    b.field("Message").send_keys("Thanks, they look right.")
    b.button("Send").click()
    b.wait_text("Sending…")
    b.wait_calls("mail_conversation", 2)
    assert all(c["args"] == {"id": b.fixtures["mail_conversation"]["id"]} for c in b.calls("mail_conversation"))
    b.find(".reading .message")
    assert len(b.all(".reading .message")) == 1
    b.wait(lambda: len(b.all(".reading .message")) == 2, "the reply in the open conversation", timeout=15)
    assert b.all(".reading .message")[1].find_element("css selector", ".from").text.startswith("Ada Lovelace")
    b.shot("reply-shown")
    b.finish()


def undo_window_from_core(b):
    """The undo toast lasts as long as the core's undo window (its due time), not a time of the
    page's own; a send already due offers no Undo."""
    to = open_compose(b, {"compose_send": [{"ok": "compose_send", "dueIn": 2}, {"ok": "compose_send", "dueIn": 0}]})
    to.send_keys("grace@quenvale.test")
    b.button("Send").click()
    b.button("Undo")
    b.shot("undo-offered")
    # Well before the page's own ten seconds: the core's window of two seconds is over.
    b.wait(lambda: not b.all(".toast"), "the toast gone at the core's due time", timeout=6)
    b.button("Write").click()
    b.field("To").send_keys("grace@quenvale.test")
    b.button("Send").click()
    b.wait_text("Sent.")
    assert not b.all(".toast-action"), "no Undo once the message is due"
    b.shot("already-due")
    b.finish()


def delivered_after_undo(b):
    """Once the undo toast is gone the page follows the message it sent: while the sent row waits
    nothing is said, and the "mail_changed" that brings its delivery makes a toast say it."""
    to = open_compose(b, {"compose_send": {"ok": "compose_send", "dueIn": 1},
                          "mail_list": {"byArg": "folder", "answers": {
                              "sent": ["mail_list.sent_waiting", "mail_list.sent_delivered"], "*": "mail_list"}}})
    to.send_keys("grace@quenvale.test")
    b.field("Subject").send_keys("Plans")
    b.button("Send").click()
    # The undo toast lasts the core's second (less the page's margin): it may be gone before a
    # busy machine's first look, so what is checked is what follows it.
    sent_reads = lambda: [c for c in b.calls("mail_list") if c["args"].get("folder") == "sent"]  # noqa: E731
    # Generous: eight pages side by side take seconds more for it.
    b.wait(lambda: len(sent_reads()) == 1, "the sent row read once the toast is gone", timeout=60)
    assert not b.all(".toast"), "nothing said while it waits"
    b.emit("mail_changed", {"reason": "status"})
    b.wait_text("Delivered: “Plans” to Grace Hopper.")
    b.shot("delivered")
    # Settled: later changes read nothing more for it.
    b.emit("mail_changed", {"reason": "status"})
    b.wait(lambda: len([c for c in b.calls("mail_list") if c["args"].get("folder") != "sent"]) >= 2, "the list read")
    assert len(sent_reads()) == 2, sent_reads()
    b.finish()


def recipient_error_beside_field(b):
    """A refused recipient is said once, beside the To field (its description), and goes once the
    field is changed; Send is disabled while the send runs."""
    to = open_compose(b, {"contacts_send_check": ["contacts_send_check.refused", "contacts_send_check"],
                          "org_resolve_address": {"err": "error.not_on_vantrel"}})
    to.send_keys("mallory@quenvale.test")
    b.button("Send").click()
    message = "These recipients cannot receive mail from you yet: mallory@quenvale.test"
    b.wait_text(message)
    assert b.text().count(message) == 1, b.text()
    described = b.js("var t = document.activeElement; return t.getAttribute('aria-describedby') &&"
                     " document.getElementById(t.getAttribute('aria-describedby')).textContent")
    assert described == message, described
    assert b.js("return document.querySelector('.app-error').textContent") == ""
    b.shot("recipient-refused")
    # An address that is no organisation's keeps the plain refusal.
    assert b.calls("org_resolve_address")[0]["args"] == {"address": "mallory@quenvale.test"}
    assert not b.all(".compose-org li"), b.text()
    to.send_keys(Keys.BACKSPACE)
    b.wait(lambda: message not in b.text(), "the notice cleared by the edit")
    assert b.js("return document.activeElement.getAttribute('aria-describedby')") is None
    b.shot("recipient-fixed")
    # A subject longer than a message may carry is named beside the subject, and nothing is sent.
    subject = b.field("Subject")
    b.js("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))", subject, "é" * 500)
    b.button("Send").click()
    too_long = "The subject is too long: 1000 bytes, at most 998 can be sent."
    b.wait_text(too_long)
    assert b.js("return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent",
                subject) == too_long
    assert b.calls("compose_send") == []
    b.shot("subject-too-long")
    subject.send_keys(Keys.BACKSPACE)
    b.wait(lambda: too_long not in b.text(), "the notice cleared once the subject fits")
    b.finish()


def compose_org_recipient(b):
    """The send check looks up the refused recipients that read as addresses as organisation
    addresses: a changed one shows its warning below the To field with Accept and Refuse (a
    refusal of the decision said beside its button), and nothing is sent; one that resolves says
    whom it belongs to; a user id is not looked up."""
    to = open_compose(b, {"contacts_send_check": "contacts_send_check.org",
                          "org_resolve_address": ["org_resolve_address.rebind_pending",
                                                  "org_resolve_address.first_use"],
                          "org_decide_rebind": [{"err": "error.not_found"}, "null"]})
    to.send_keys("ann@acme.test ann.abcd-efgh-jkmn")
    b.button("Send").click()
    b.wait_text("Nothing is sent to this address until you review the change.")
    assert "Pinned to ann.abcd-efgh-jkmn; it now names eve.wxyz-2345-6789." in b.text(), b.text()
    assert [c["args"] for c in b.calls("org_resolve_address")] == [{"address": "ann@acme.test"}]
    assert b.calls("compose_send") == []
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("compose-org-warning")
    refuse = b.button("Refuse")
    refuse.click()
    b.wait(lambda: b.js(DESCRIBED, refuse), "the refusal beside Refuse")
    assert b.js(DESCRIBED, refuse) == b.fixtures["error.not_found"]["message"]
    b.button("Refuse").click()
    b.wait_text("The change of ann@acme.test was refused: nothing is sent to it.")
    assert [c["args"] for c in b.calls("org_decide_rebind")] == [{"address": "ann@acme.test", "accept": False}] * 2
    b.button("Send").click()
    b.wait_text("ann@acme.test belongs to Ann Archer (ann.abcd-efgh-jkmn). This person is one of your contacts.")
    assert "now belongs to a different key" not in b.text(), b.text()
    assert b.calls("compose_send") == []
    b.shot("compose-org-resolved")
    to.send_keys(Keys.BACKSPACE)
    b.wait(lambda: not b.all(".compose-org li"), "the look-up cleared by the edit")
    b.finish()


def about_without_placeholder(b):
    """The about view shows the maker's copyright line once the build filled in the details, and
    nothing of a placeholder."""
    assert b.fixtures["settings_about"]["developerPlaceholder"] is True
    b.open(unlocked())
    b.button("Settings").click()
    b.wait_text("Version ")
    assert "TODO" not in b.text() and "example.invalid" not in b.text(), b.text()
    assert b.all(".about-copyright") == []
    b.shot("placeholder-hidden")
    b.open(unlocked(settings_about="settings_about.filled"))
    b.button("Settings").click()
    b.wait_text("Copyright 2026 Maker Ltd")
    b.shot("copyright")
    b.finish()


def error_leaves_with_its_screen(b):
    """A failure shown on one screen is gone as soon as another screen is shown."""
    b.open(unlocked(mail_attachment_save={"err": "error.not_found"}))
    b.find(".row-open").click()
    b.find("[aria-label='Save plans.pdf']").click()
    message = b.fixtures["error.not_found"]["message"]
    b.wait(lambda: b.js("return document.querySelector('.app-error').textContent") == message, "the refusal")
    b.shot("refusal")
    b.button("Drafts").click()
    b.wait_text("Drafts")
    assert b.js("return document.querySelector('.app-error').textContent") == "", "the refusal stays"
    b.shot("next-screen")
    b.finish()


UNNAMED = """return [...document.querySelectorAll('input, select, textarea, button, canvas[role=img]')].filter((c) => {
    if (c.closest('[hidden]')) return false;
    if (c.matches('button')) return !(c.textContent.trim() || c.getAttribute('aria-label'));
    return !((c.labels && c.labels.length) || c.getAttribute('aria-label'));
}).map((c) => c.outerHTML.slice(0, 80));"""


def labels_on_every_screen(b):
    """Every control of every screen has a name a screen reader can say."""
    def check(name):
        b.shot(name)
        assert b.js(UNNAMED) == [], (name, b.js(UNNAMED))

    b.open(script(**STATUS["legal"]))
    b.find(".legal")
    check("legal")
    b.open(script(**STATUS["onboarding"]))
    b.button("Create an account").click()
    b.field("Handle")
    check("handle")
    b.open(script(**STATUS["onboarding"]))
    b.button("Restore an account").click()
    b.field("Your address")
    check("restore")
    b.open(script(**STATUS["unlock"]))
    b.field("Passphrase")
    check("unlock")
    b.open(unlocked(app_info="app_info.selftest"))
    b.find(".row-open").click()
    b.find("iframe.body-frame")
    b.wait_text("plans.pdf")
    check("conversation")
    b.button("Write").click()
    b.field("To")
    check("compose")
    b.button("Contacts").click()
    b.wait_text("Grace Hopper")
    check("contacts")
    b.button("Grace Hopper").click()
    b.wait_text("Safety number")
    check("contact-detail")
    b.button("Settings").click()
    b.wait_text("Crash reports")
    b.wait_text("Version ")
    check("settings")
    b.finish(allow_probe=True)


def mail_search(b):
    """The search box runs on Enter and clears on Escape; the panel's filters join the request; a
    truncated answer says so; a refusal shows the command's message; a search is saved under a
    name; a hit opens its conversation."""
    b.open(unlocked(search_messages=["search_messages", "search_messages.truncated", {"err": "error.invalid_settings"},
                                     "search_messages"]))
    b.find(".mailbox")
    box = b.field("Search mail")
    box.send_keys("harbour", Keys.ENTER)
    b.wait(lambda: len(b.all(".hits .row")) == 3, "three hits")
    b.wait_text("3 found.")
    first = b.find(".hits .row")
    assert "unread" in first.get_attribute("class")
    texts = [r.text for r in b.all(".hits .row")]
    assert "Harbour note 1" in texts[0] and "Unread" in texts[0] and "Inbox" in texts[0], texts[0]
    assert "Attachment" in texts[1] and "Grace Hopper" in texts[1], texts[1]
    assert "Archive" in texts[2], texts[2]
    # A sender without a name is named as the mail list names it: its handle and short suffix.
    assert "ben (k7m2)" in texts[2] and "x9pq" not in texts[2], texts[2]
    b.shot("hits")
    b.button("Filters").click()
    # The panel's help says how to ask for a word's beginning; the search box is described by it.
    help_text = b.find(".search-help").text
    assert "zephyr* finds zephyrine" in help_text and "from:ben" in help_text, help_text
    assert box.get_attribute("aria-describedby") == "search-help"
    b.shot("filters-help")
    b.field("From (address)").send_keys("grace@quenvale.test")
    b.js("var s = document.querySelector('.search-attachments'); s.value = 'with';")
    b.js("var s = document.querySelector('.search-folder'); s.value = 'inbox';")
    b.button("Search").click()
    b.wait_text("Showing the first 200 matches.")
    assert len(b.all(".hits .row")) == 200
    b.shot("truncated")
    box.send_keys(Keys.ENTER)
    b.wait_text("That setting is not valid.")
    b.shot("refused")
    asked = [c["args"] for c in b.calls("search_messages")]
    assert asked[0] == {"request": {"query": "harbour"}}, asked
    assert asked[1] == {"request": {"query": "harbour", "from": "grace@quenvale.test", "hasAttachment": True,
                                    "folder": "inbox"}}, asked
    box.send_keys(Keys.ESCAPE)
    b.wait(lambda: box.get_attribute("value") == "" and not b.all(".hits .row"), "the search cleared")
    assert not b.find(".search-results").is_displayed()

    box.send_keys("harbour", Keys.ENTER)
    b.wait(lambda: len(b.all(".hits .row")) == 3, "three hits again")
    b.button("Save search").click()
    b.field("Name of the search").send_keys("Harbour")
    b.button("Save").click()
    b.wait_text("Saved the search “Harbour”.")
    saved = [c["args"] for c in b.calls("search_save")]
    assert saved == [{"name": "Harbour", "request": {"query": "harbour", "from": "grace@quenvale.test",
                                                      "hasAttachment": True, "folder": "inbox"}}], saved
    b.shot("saved")
    b.all(".hits .row-open")[0].click()
    b.wait_calls("mail_conversation")
    opened = [c["args"] for c in b.calls("mail_conversation")]
    conversation = "%08x%08x%08x%08x" % (0x5eed0000, 9000, (9000 * 2654435761) & 0xffffffff, 9007)
    assert opened[-1] == {"id": conversation}, opened
    b.finish()

SUPPORT_TEXT = {
    "unconfigured": "Support cannot be reached from this app yet.",
    "none": "Support is not one of your contacts yet.",
    "requested": "Your contact request to support is on its way.",
    "failed": "Your contact request to support did not go through.",
    "ready": "Support is one of your contacts: you can open a ticket.",
}


def support_page(b):
    """The support page: each status state, a contact request and the contact text, a refused
    ticket with the refusal beside its field, and an opened ticket with its diagnostics."""
    def described(control):
        return b.js("var d = arguments[0].getAttribute('aria-describedby');"
                    " return d && document.getElementById(d).textContent", control)

    for contact, text in SUPPORT_TEXT.items():
        b.open(unlocked(support_status="support_status." + contact))
        b.button("Support").click()
        b.wait_text(text)
        b.wait_text("help@quenvale.test")
        has_request = any(x.is_displayed() for x in b.all(".support-contact button"))
        assert has_request == (contact in ("none", "failed")), contact
        b.shot("support-" + contact)
    assert b.js(UNNAMED) == [], b.js(UNNAMED)

    # A request over the network, then one refused there that gives the contact text.
    b.open(unlocked(support_status=["support_status.none", "support_status.requested"],
                    support_request_contact=["support_request_contact", "support_request_contact.text"]))
    b.button("Support").click()
    b.button("Contact support").click()
    b.wait_text(SUPPORT_TEXT["requested"])
    assert "sent to support" not in b.text(), "handed to the network is not delivered"
    # The request fails on its way (the core's contacts change): the page reads the status again
    # and says the failure beside the button that sent it, nothing of it "on its way".
    b.js("window.__VANTREL_FAKE__.setScript('support_status', 'support_status.failed')")
    b.emit("contacts_changed", {"kind": 1, "text": "support", "status": 4})
    b.wait_text(SUPPORT_TEXT["failed"])
    failed = "Your contact request to support did not go through. Send it again, or pass a contact text to support instead."
    b.wait(lambda: described(b.button("Contact support")) == failed, "the failure beside the button")
    assert SUPPORT_TEXT["requested"] not in b.text(), b.text()
    b.shot("support-request-failed")
    b.open(unlocked(support_status="support_status.failed",
                    support_request_contact="support_request_contact.text"))
    b.button("Support").click()
    b.button("Contact support").click()
    b.wait(lambda: b.js("var t = document.querySelector('.support-contact textarea');"
                        " return t && !t.hidden && t.value") == "vantrel-contact:c3VwcG9ydA", "the contact text")
    b.wait_text("Pass this contact text to support by another way")
    b.shot("support-contact-text")
    b.button("Copy a contact text instead").click()
    b.wait_calls("support_contact_text")

    # A refused ticket: the message beside the subject it concerns; then one beside the button.
    b.open(unlocked(support_status="support_status.ready",
                    support_tickets=["support_tickets.none", "support_tickets"],
                    support_open=[{"err": "error.invalid_draft"}, {"err": "error.support_unavailable"},
                                  "support_open"]))
    b.button("Support").click()
    b.wait_text(SUPPORT_TEXT["ready"])
    subject = b.field("Subject")
    message = b.field("Message")
    message.send_keys("Mail stays in the outbox.")
    b.button("Open ticket").click()
    b.wait(lambda: described(subject) == "Part of this message is not valid.", "the note beside the subject")
    b.shot("support-refused")
    subject.send_keys("Outbox stuck")
    b.button("Open ticket").click()
    refusal = "Support cannot be reached from this app yet. Try again later."
    b.wait(lambda: described(b.button("Open ticket")) == refusal, "the note beside the button")
    assert described(subject) is None
    # Opened with the diagnostics the preview shows.
    b.field("Category").send_keys("Sending")
    b.field("Include diagnostics").click()
    b.button("Open ticket").click()
    b.wait_text("Ticket 00112233445566778899aabbccddeeff opened.")
    # The list is read again: the new ticket is there without a refresh.
    b.wait(lambda: b.js("return document.querySelectorAll('.ticket-list li[data-ticket]').length") == 2,
           "the tickets read again")
    assert len(b.calls("support_tickets")) == 2, b.calls("support_tickets")
    b.shot("support-opened")
    sent = b.calls("support_open")[-1]["args"]["ticket"]
    assert sent["subject"] == "Outbox stuck" and sent["description"] == "Mail stays in the outbox.", sent
    assert sent["category"] == "delivery" and sent["severity"] == "normal", sent
    assert sent["diagnostics"] == b.fixtures["support_diagnostics"], sent
    assert sent["files"] == [], sent
    assert b.calls("support_diagnostics")[0]["args"]["locale"], b.calls("support_diagnostics")
    b.finish()


def support_tickets_screen(b):
    """The tickets of the support page: the user's list with its new answer, a ticket's entries,
    a refused reply beside its button and a sent one, a resolved ticket rated; the support
    account's list with an overdue deadline marked."""
    def described(control):
        return b.js(DESCRIBED, control)

    b.open(unlocked(support_status="support_status.ready",
                    support_ticket=["support_ticket", "support_ticket", "support_ticket.resolved",
                                    "support_ticket.rated"],
                    support_act=[{"err": "error.invalid_draft"}, {"ok": "null"}, {"ok": "null"}]))
    b.button("Support").click()
    b.wait(lambda: b.js("return document.querySelectorAll('.ticket-list li[data-ticket]').length") == 2, "two tickets")
    assert b.js("return document.querySelector('.ticket-list .badge').getAttribute('aria-label')") == "1 new"
    assert "Resolved" in b.js("return document.querySelectorAll('.ticket-list li')[1].textContent")
    b.shot("support-tickets")
    b.button("Outbox stuck").click()
    b.wait_text("Which recipient?")
    assert b.js("return document.querySelectorAll('.ticket-entries li').length") == 2
    assert b.js("return document.querySelector('.ticket-entries li.unread') !== null")
    ticket_id = b.calls("support_ticket")[0]["args"]["id"]
    assert ticket_id == b.fixtures["support_tickets"][0]["id"], ticket_id
    b.shot("support-ticket")
    reply = b.field("Reply")
    reply.send_keys("The one to my sister.")
    b.button("Send reply").click()
    b.wait(lambda: described(b.button("Send reply")) == "Part of this message is not valid.", "the note beside the reply")
    b.button("Send reply").click()
    # Sent: the ticket is read again and says so in plain text, no note beside the button.
    b.wait_text("Reply sent.")
    assert described(b.button("Send reply")) is None
    assert b.js("return document.querySelector('.ticket-done').className") == "hint ticket-done"
    sent = b.calls("support_act")[-1]["args"]
    assert sent == {"id": ticket_id, "action": {"action": "reply", "text": "The one to my sister.", "files": []}}, sent
    # A resolved ticket offers a rating instead of more steps.
    b.button("Printer offline").click()
    b.wait(lambda: b.js("return document.querySelector('.ticket-detail h2').textContent") == "Printer offline", "the resolved ticket")
    b.field("Comment").send_keys("Quick, thanks")
    b.button("Rate").click()
    b.wait(lambda: len(b.calls("support_act")) == 3, "the rating sent")
    rated = b.calls("support_act")[-1]["args"]["action"]
    assert rated == {"action": "rate", "score": 5, "comment": "Quick, thanks"}, rated
    # Rated once: the ticket shows the rating and offers no second one.
    b.wait_text("Rating sent.")
    b.wait_text("You rated this ticket 5 of 5.")
    assert not b.js("return [...document.querySelectorAll('button')].some((x) => x.textContent.trim() === 'Rate')"), \
        "a second rating is offered"
    b.shot("support-ticket-rate")
    # The support account: deadlines, the overdue one marked.
    b.open(unlocked(support_status="support_status.desk", support_tickets="support_tickets.desk",
                    support_ticket="support_ticket.desk", support_act={"ok": "null"}))
    b.button("Support").click()
    b.wait_text("Tickets you serve")
    b.wait_text("You are signed in as the support account.")
    b.wait(lambda: b.js("return document.querySelector('.ticket-sla.breached') !== null"), "the overdue mark")
    assert b.js("return document.querySelector('.ticket-sla').textContent").startswith("Overdue. Answer by")
    b.shot("support-desk")
    b.button("Outbox stuck").click()
    b.wait(lambda: b.field("Status") is not None, "the status choice")
    # The diagnostics the user sent with the ticket, open on the support account.
    sent = b.find(".ticket-diagnostics")
    assert b.js("return arguments[0].open", sent) is True
    assert sent.text.startswith("Diagnostics the user sent\nApp version\n0.1.877\nSystem\nwindows x86_64\nLanguage\nen-GB"), sent.text
    assert '"auto_lock_minutes": "15"' in sent.text
    b.field("Agent").send_keys("kim")
    b.button("Assign").click()
    b.wait_text("Assign: done.")
    assigned = b.calls("support_act")[-1]["args"]["action"]
    assert assigned == {"action": "assign", "agent": "kim"}, assigned
    b.shot("support-desk-ticket")
    b.finish()


DESCRIBED = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"


def plan_screen(b):
    """The plan screen shows the offers and the own plan; a checkout asks for the consent first
    (cancelled, nothing is bought; refused, it says so beside the billing choice); a checkout
    refused by the service says so beside its billing choice, a checkout sends the chosen plan
    and interval; the consent names the interval, the price and the total; once the checkout
    started the screen follows the plan (read again when the payment window closes) until it
    shows the plan bought, without Refresh; a held plan opens the billing portal, its refusal
    beside the plan's actions; the plan's own actions answer the new plan view; offline, the
    screen says so."""
    b.open(unlocked(plan_screen=["plan_screen", "plan_screen.offline"],
                    plan_checkout=[{"err": "error.payment_required"}, "plan_checkout"],
                    billing_consent=[{"err": "error.invalid_settings"}, "null"],
                    billing_portal_open=[{"err": "error.portal_unavailable"}, "null"],
                    plan_refresh=["plan_refresh.none", "plan_refresh"]))
    b.button("Plan").click()
    b.wait_text("Your plan")
    assert "No plan of your own" in b.text()
    assert "Personal — 4.00 EUR a month" in b.text(), b.text()
    assert "Enterprise — Price on request" in b.text()
    assert "Development checkout: payments go to a test service." in b.text()
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("offers")
    choice = b.field("Billing for Personal")
    b.js("arguments[0].value = 'yearly';", choice)
    # The consent comes first: cancelling it buys nothing; a consent the core refuses (one
    # acknowledgement alone) says so beside the choice and starts no checkout.
    b.button("Buy Personal").click()
    dialog = b.find(".consent-dialog")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    cost = b.find(".consent-cost")
    assert cost.text.split("\n") == ["Billed", "Yearly", "Price", "39.96 EUR a year", "Total",
                                      "39.96 EUR a year, plus tax"], cost.text
    box = b.js(IN_VIEW, cost)
    shot = b.shot("consent")
    assert box["inside"] and region_stddev(shot, box) > 0.02, "the price and total are drawn"
    assert dialog.is_displayed()
    b.button("Cancel").click()
    b.wait(lambda: not b.all(".consent-dialog"), "the consent dialog closed")
    assert b.calls("billing_consent") == [] and b.calls("plan_checkout") == []
    b.button("Buy Personal").click()
    b.find(".consent-dialog .consent-start").click()
    b.button("Continue to payment").click()
    b.wait(lambda: b.js(DESCRIBED, choice) == b.fixtures["error.invalid_settings"]["message"],
           "the consent's refusal beside the billing choice")
    assert b.calls("billing_consent")[-1]["args"] == {"kind": "plan", "immediate_start": True, "withdrawal_ack": False}
    assert b.calls("plan_checkout") == []
    def consent_and_buy():
        b.button("Buy Personal").click()
        b.find(".consent-dialog .consent-start").click()
        b.find(".consent-dialog .consent-withdrawal").click()
        b.button("Continue to payment").click()

    consent_and_buy()
    b.wait_calls("plan_checkout")
    unpaid = b.fixtures["error.payment_required"]["message"]
    b.wait(lambda: b.js(DESCRIBED, choice) == unpaid, "the refusal beside the billing choice")
    assert b.find(".app-error").text == "" and b.text().count(unpaid) == 1, "shown once, beside its field"
    b.shot("checkout-refused")
    consent_and_buy()
    b.wait_text("Checkout cs_1 started.")
    assert b.calls("billing_consent")[-1]["args"] == {"kind": "plan", "immediate_start": True, "withdrawal_ack": True}
    assert [c["args"] for c in b.calls("plan_checkout")] == [{"plan": "personal", "interval": "yearly"}] * 2
    # The payment window's end reads the plan again: not paid yet, then paid.
    assert b.emit("checkout_finished", {"kind": "plan", "completed": False}) >= 1
    b.wait_calls("plan_refresh")
    assert "No plan of your own" in b.text()
    b.emit("checkout_finished", {"kind": "plan", "completed": True})
    b.wait_text("Personal, yearly")
    b.wait_text("Active")
    calls = len(b.calls("plan_refresh"))
    b.button("Refresh").click()
    b.wait_calls("plan_refresh", calls + 1)
    assert "Cancel plan" in b.text() and "Ask for a refund" in b.text(), "an active plan offers both"
    manage = b.button("Manage billing")
    manage.click()
    no_portal = b.fixtures["error.portal_unavailable"]["message"]
    b.wait(lambda: b.js(DESCRIBED, manage) == no_portal, "the portal's refusal beside the plan's actions")
    assert b.find(".app-error").text == "", "the refusal is shown beside the actions only"
    b.button("Manage billing").click()
    b.wait_text("The billing portal is open in your browser.")
    assert [c["args"] for c in b.calls("billing_portal_open")] == [{"kind": "plan"}] * 2
    b.shot("refreshed")
    b.button("Mail").click()
    b.button("Plan").click()
    b.wait_text("Offline: the billing service could not be reached.")
    b.shot("offline")
    b.finish()


def pay_for_family(b):
    """Pays for the family on its screen: the consent given, then the checkout started."""
    b.button("Pay for the family").click()
    b.find(".consent-dialog .consent-start").click()
    b.find(".consent-dialog .consent-withdrawal").click()
    b.button("Continue to payment").click()
    b.wait_text("Checkout cs_2 started.")


def family_organizer(b):
    """Creating a family: a refused domain is said beside its field, the created family shows the
    domain proof; an invitation refused for a full family says so beside the name, the next one
    shows its text; the domain check and a removal answer what their commands answer; paying for
    the family asks for the consent first."""
    b.open(unlocked(family_screen=["family_screen.none", "family_screen.organizer"],
                    family_create=[{"err": "error.invalid_address"}, "family_screen.organizer"],
                    family_invite=[{"err": "error.family_full"}, "family_invite"],
                    family_verify="family_verify",
                    family_remove="family_screen.removed",
                    family_renewals="family_renewals", family_send_renewals="family_send_renewals",
                    billing_consent="null", family_checkout="family_checkout",
                    billing_portal_open=[{"err": "error.portal_unavailable"}, "null"],
                    billing_cancel=[{"err": "error.not_found"}, "billing_cancel"],
                    billing_refund="billing_refund"))
    b.button("Family").click()
    b.wait_text("You are not in a family.")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("none")
    domain = b.field("Family domain")
    domain.send_keys("not a domain")
    b.button("Create a family").click()
    b.wait(lambda: b.js(DESCRIBED, domain), "the refusal beside the domain")
    said = b.js(DESCRIBED, domain)
    assert b.text().count(said) == 1 and b.find(".app-error").text == ""
    b.shot("domain-refused")
    domain.send_keys("x")
    assert b.js(DESCRIBED, domain) == "", "it goes once the field changes"
    b.button("Create a family").click()
    b.wait_text("Your family at smith.example")
    assert "_vantrel.smith.example." in b.text() and "https://smith.example/.well-known/vantrel" in b.text()
    assert [c["args"] for c in b.calls("family_create")] == [{"domain": "not a domain"}, {"domain": "not a domainx"}]
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("organizer")
    name = b.field("Name of the new member")
    name.send_keys("ann")
    b.button("Invite").click()
    b.wait(lambda: b.js(DESCRIBED, name), "the refusal beside the name")
    b.shot("family-full")
    b.button("Invite").click()
    b.wait(lambda: b.all(".copy-text"), "the invitation text")
    assert b.find(".copy-text").get_attribute("value") == "vantrel-family:AAAA"
    b.shot("invited")
    b.button("Check the domain").click()
    b.wait_text("The domain is verified.")
    # Paying for the family asks for the consent first, for the family's kind.
    pay_for_family(b)
    assert [c["args"] for c in b.calls("billing_consent")] == [{"kind": "family", "immediate_start": True, "withdrawal_ack": True}]
    assert len(b.calls("family_checkout")) == 1
    b.button("Dismiss").click()  # the toast would cover the member list
    b.wait(lambda: not b.all(".toast"), "the toast dismissed")
    # The family plan's billing, as the family's payer: each refusal beside the plan's actions.
    manage = b.button("Manage billing")
    manage.click()
    no_portal = b.fixtures["error.portal_unavailable"]["message"]
    b.wait(lambda: b.js(DESCRIBED, manage) == no_portal, "the portal's refusal beside the family plan's actions")
    assert b.find(".app-error").text == "" and b.text().count(no_portal) == 1
    b.button("Manage billing").click()
    b.wait_text("The billing portal is open in your browser.")
    b.button("Dismiss").click()
    b.wait(lambda: not b.all(".toast"), "the toast dismissed")
    cancel = b.button("Cancel plan")
    cancel.click()
    b.find(".dialog .primary").click()
    no_plan = b.fixtures["error.not_found"]["message"]
    b.wait(lambda: b.js(DESCRIBED, cancel) == no_plan, "the cancel's refusal beside the family plan's actions")
    b.shot("family-cancel-refused")
    b.button("Cancel plan").click()
    b.find(".dialog .primary").click()
    b.wait(lambda: "Family plan: Active, ends on" in b.text(), "the cancelled plan's end")
    assert "Cancel plan" not in b.find(".family-billing").text, "a plan that ends offers no second cancel"
    b.button("Ask for a refund").click()
    b.find(".dialog .primary").click()
    b.wait_text("Family plan: Refunded")
    assert "Ask for a refund" not in b.find(".family-billing").text, "a refunded plan offers no second refund"
    assert [c["args"] for c in b.calls("billing_portal_open")] == [{"kind": "family"}] * 2
    assert [c["args"] for c in b.calls("billing_cancel")] == [{"kind": "family"}] * 2
    assert [c["args"] for c in b.calls("billing_refund")] == [{"kind": "family"}]
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("family-refunded")
    b.button("Check renewals").click()
    b.wait_text("Renewal for max@smith.example")
    b.button("Send renewals").click()
    b.wait_text("Sent 1 renewal.")
    b.find("[aria-label='Remove max@smith.example']").click()
    b.shot("remove-asked")
    b.find(".dialog .primary").click()
    b.wait(lambda: b.all(".member[data-status=removed]"), "the member removed")
    assert b.calls("family_remove")[-1]["args"] == {"address": "max@smith.example"}
    b.shot("removed")
    b.finish()


def billing_shot(b, name):
    """A screenshot with the family plan's billing part in view, checked to be drawn there."""
    part = b.find(".family-billing")
    b.js("arguments[0].scrollIntoView({block: 'center'})", part)
    box = b.js(IN_VIEW, part)
    assert box["inside"], box
    assert region_stddev(b.shot(name), box) > 0.02, "the family plan's part is drawn"


def family_plan_unpaid(b):
    """A family whose plan was never paid for offers no cancel and no refund and says why; once
    the payment shows at the service, the screen follows it and offers the cancel. A state the
    service cannot give says why beside the plan's actions."""
    b.open(unlocked(family_screen="family_screen.organizer",
                    family_plan=["family_plan.unpaid", "family_plan"],
                    billing_consent="null", family_checkout="family_checkout"))
    b.button("Family").click()
    b.wait_text("Family plan: not paid for yet. There is nothing to cancel or refund")
    billing = b.find(".family-billing").text
    assert "Cancel plan" not in billing and "Ask for a refund" not in billing, billing
    assert "Manage billing" in billing, billing
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    billing_shot(b, "family-unpaid")
    pay_for_family(b)
    # The payment window closing (the window coming back into view) reads the plan again.
    b.js("window.dispatchEvent(new Event('focus'))")
    b.wait(lambda: "Family plan: Active" in b.find(".family-billing").text, "the paid plan")
    billing = b.find(".family-billing").text
    assert "Cancel plan" in billing and "Ask for a refund" in billing, billing
    assert len(b.calls("family_plan")) == 2, b.calls("family_plan")
    assert b.calls("billing_cancel") == [] and b.calls("billing_refund") == []
    billing_shot(b, "family-paid")
    b.open(unlocked(family_screen="family_screen.organizer",
                    family_plan={"err": "error.server_unreachable"}))
    b.button("Family").click()
    manage = b.button("Manage billing")
    unreachable = b.fixtures["error.server_unreachable"]["message"]
    b.wait(lambda: b.js(DESCRIBED, manage) == unreachable, "why the plan's state is not known")
    assert "Family plan:" not in b.find(".family-billing").text
    billing_shot(b, "family-plan-unknown")
    b.finish()


def family_member(b):
    """A member makes its join request and accepts its binding; a text that is no binding is
    refused beside its field."""
    b.open(unlocked(family_screen="family_screen.member",
                    family_accept_binding=[{"err": "error.invalid_link"}, "family_screen.member_bound"]))
    b.button("Family").click()
    b.wait_text("Member of the family at jones.example")
    assert "Laptop (linux): member of the family at jones.example." in b.text()
    b.button("Make a join request").click()
    b.wait(lambda: b.all(".copy-text"), "the join request")
    assert b.find(".copy-text").get_attribute("value") == "vantrel-family-join:BBBB"
    binding = b.field("Binding from the organizer")
    binding.send_keys("vantrel-binding:x")
    b.button("Accept binding").click()
    b.wait(lambda: b.js(DESCRIBED, binding), "the refusal beside the binding")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("binding-refused")
    b.button("Accept binding").click()
    b.wait(lambda: "not bound yet" not in b.text() and "Your address: ada@jones.example" in b.text(), "bound")
    assert b.calls("family_accept_binding")[-1]["args"] == {"binding": "vantrel-binding:x"}
    b.shot("bound")
def sponsorship_screen(b):
    """An administrator sees the seats with their states and prices; a removal asks first and a
    refusal is said beside the seat's button; a grant's refusal is said beside the account and an
    issued one answers the seats; an invite's refusal is said beside its label and a
    made invite shows its text, then the seats again; a seat purchase's refusal is said beside the
    counts and a started one says so; the billing is shown and cancelled; offline, the
    screen says so; a sponsored account sees its own sponsorship, or the one another device holds;
    an account without one redeems an invite, its refusal beside the text, and refreshes the
    sponsorship it then holds, that refusal beside the button, then pays for a plan of its own and
    finishes the upgrade, the refusal beside the finish."""
    b.open(unlocked(business_sponsor_screen=["business_sponsor_screen.admin", "business_sponsor_screen.admin",
                                             "business_sponsor_screen.offline", "business_sponsor_screen.sponsored",
                                             "business_sponsor_screen.elsewhere", "business_sponsor_screen.none",
                                             "business_sponsor_screen.sponsored"],
                    business_sponsor_redeem=[{"err": "error.invalid_invite"}, "business_sponsor_redeem"],
                    business_sponsor_refresh=[{"err": "error.server_unreachable"}, "business_sponsor_refresh"],
                    business_sponsor_upgrade_checkout="business_sponsor_upgrade_checkout",
                    business_sponsor_upgrade_finish=[{"err": "error.payment_required"},
                                                     "business_sponsor_upgrade_finish"],
                    business_sponsor_remove=[{"err": "error.not_admin"}, "business_sponsor_remove"],
                    business_sponsor_invite=[{"err": "error.seats_full"}, "business_sponsor_invite"],
                    business_sponsor_issue=[{"err": "error.invalid_address"}, "business_sponsor_issue"],
                    business_sponsor_checkout=[{"err": "error.invalid_setting"}, "business_sponsor_checkout"],
                    business_sponsor_billing="business_sponsor_billing",
                    business_sponsor_cancel="business_sponsor_cancel"))
    b.button("Sponsorship").click()
    b.wait_text("Sponsored seats: 7.00 a month in all")
    text = b.text()
    assert "A reply-only seat costs 2.00 a month, a two-way seat 5.00 a month." in text, text
    assert "lee.0dct-35r3-wbdj" in text and "Not claimed yet" in text and "Removed" in text
    assert [r.get_attribute("data-state") for r in b.all(".sponsor-seat")] == ["active", "invited", "removed"]
    assert len(b.all(".sponsor-seat button")) == 2, "an ended seat has nothing to remove"
    assert "Sponsorship invite" not in text, "an administrator redeems nothing"
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("seats")
    remove = b.find('[aria-label="Remove the seat lee.0dct-35r3-wbdj"]')
    remove.click()
    b.button("Remove seat").click()
    b.wait(lambda: b.js(DESCRIBED, remove) not in (None, ""), "the refusal beside the seat")
    assert b.find(".app-error").text == "", "the refusal is shown beside its seat only"
    remove.click()
    b.button("Remove seat").click()
    b.wait(lambda: len(b.all(".sponsor-seat")) == 2, "the seat list the removal answered")
    assert b.calls("business_sponsor_remove")[-1]["args"] == {"id": "01000000000000000000000000000000"}
    user = b.field("Sponsored account")
    user.send_keys("kim@example.org")
    b.button("Issue grant").click()
    invalid_address = b.fixtures["error.invalid_address"]["message"]
    b.wait(lambda: b.js(DESCRIBED, user) == invalid_address, "the refusal beside the account")
    assert b.calls("business_sponsor_issue")[-1]["args"] == {"id": "01000000000000000000000000000000",
                                                            "user": "kim@example.org"}
    user.clear()
    user.send_keys(" kim.aaaa-bbbb-cccc ")
    b.button("Issue grant").click()
    b.wait_text("Grant issued.")
    b.wait(lambda: len(b.all(".sponsor-seat")) == 3, "the seats the grant answered")
    assert b.calls("business_sponsor_issue")[-1]["args"]["user"] == "kim.aaaa-bbbb-cccc"
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("issued")
    b.button("Show billing").click()
    b.wait_text("1 reply-only and 1 two-way seats.")
    b.button("Cancel sponsorship billing").click()
    b.button("Cancel billing").click()
    b.wait_text("Ends on")
    b.shot("billing")
    label = b.field("Who it is for")
    label.send_keys("  Kim ")
    scope = b.field("Scope")
    b.js("arguments[0].value = 'two_way'; arguments[0].dispatchEvent(new Event('change'))", scope)
    b.button("Create invite").click()
    seats_full = b.fixtures["error.seats_full"]["message"]
    b.wait(lambda: b.js(DESCRIBED, label) == seats_full, "the refusal beside the invite's label")
    assert b.find(".app-error").text == "", "the refusal is shown beside the label only"
    b.button("Create invite").click()
    b.wait(lambda: b.all(".sponsor-invite-text .copy-text"), "the invite text")
    assert b.find(".sponsor-invite-text .copy-text").get_attribute("value") == "vantrel-sponsor:DDDD"
    assert "Invite for Kim (Two-way)" in b.text()
    assert b.calls("business_sponsor_invite")[-1]["args"] == {"scope": "two_way", "label": "Kim"}
    assert len(b.calls("business_sponsor_screen")) == 2, "the seats are read again after an invite"
    assert b.js("return document.activeElement.classList.contains('copy-text')"), "the text has the focus"
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("invited")
    reply_only = b.field("Reply-only seats")
    b.button("Buy sponsored seats").click()
    refused = b.fixtures["error.invalid_setting"]["message"]
    b.wait(lambda: b.js(DESCRIBED, reply_only) == refused, "the refusal beside the seat counts")
    assert b.js(DESCRIBED, b.field("Two-way seats")) == refused
    reply_only.clear()
    reply_only.send_keys("2")
    b.button("Buy sponsored seats").click()
    b.wait_text("Checkout cs_9 started.")
    assert b.calls("business_sponsor_checkout")[-1]["args"] == {"reply_only": 2, "two_way": 0}
    b.shot("checkout")
    for expected in ("The billing service cannot be reached.", "Sponsored by Acme (Reply only)",
                     "Laptop (linux): sponsored by Acme (Reply only)"):
        b.button("Mail").click()
        b.button("Sponsorship").click()
        b.wait_text(expected)
    assert "Sponsored seats" not in b.text(), "a sponsored account sponsors nothing"
    assert "Sponsorship invite" not in b.text(), "a sponsored account redeems nothing more"
    b.shot("elsewhere")
    b.button("Mail").click()
    b.button("Sponsorship").click()
    invite = b.field("Sponsorship invite")
    invite.send_keys("vantrel-sponsor:EEEE\n")
    b.button("Redeem invite").click()
    invalid = b.fixtures["error.invalid_invite"]["message"]
    b.wait(lambda: b.js(DESCRIBED, invite) == invalid, "the refusal beside the invite text")
    assert b.find(".app-error").text == "", "the refusal is shown beside the text only"
    assert b.calls("business_sponsor_redeem")[-1]["args"] == {"invite": "vantrel-sponsor:EEEE"}
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("redeem-refused")
    b.button("Redeem invite").click()
    b.wait_text("Sponsored by Acme (Reply only).")
    b.wait(lambda: "Sponsorship invite" not in b.text(), "the redeemed sponsorship shown")
    b.shot("redeemed")
    renew = b.button("Refresh sponsorship")
    expiry = b.find(".sponsor-own .hint").text
    renew.click()
    unreachable = b.fixtures["error.server_unreachable"]["message"]
    b.wait(lambda: b.js(DESCRIBED, renew) == unreachable, "the refusal beside the refresh")
    assert b.find(".app-error").text == "", "the refusal is shown beside the button only"
    b.button("Refresh sponsorship").click()
    b.wait_text("Sponsorship refreshed.")
    b.wait(lambda: b.find(".sponsor-own .hint").text not in ("", expiry), "the renewed grant's expiry")
    assert len(b.calls("business_sponsor_refresh")) == 2
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("refreshed")
    b.js("arguments[0].value = 'yearly'; arguments[0].dispatchEvent(new Event('change'))", b.field("Billing"))
    b.button("Pay for my own plan").click()
    b.wait_text("Checkout cs_11 started.")
    assert b.calls("business_sponsor_upgrade_checkout")[-1]["args"] == {"interval": "yearly"}
    finish = b.button("Finish the upgrade")
    finish.click()
    unpaid = b.fixtures["error.payment_required"]["message"]
    b.wait(lambda: b.js(DESCRIBED, finish) == unpaid, "the refusal beside the finish")
    b.button("Finish the upgrade").click()
    b.wait_text("Upgraded to a plan of your own")
    assert "Refresh sponsorship" not in b.text() and "Finish the upgrade" not in b.text()
    b.shot("upgraded")
    b.finish()


def hex_rgb(color):
    """"#rrggbb" as the computed style writes it."""
    return "rgb(%d, %d, %d)" % tuple(int(color[i:i + 2], 16) for i in (1, 3, 5))


def theme_editor_screen(b):
    b.open(unlocked(theme_check=["theme_check", {"err": "error.theme_radius"}, "theme_check.none"],
                    theme_parse=["theme_parse", {"err": "error.theme_too_large"}],
                    settings_set_appearance="null",
                    theme_save_to_file=[{"err": "error.theme_radius"}, "false", {"err": "error.storage_failed"},
                                        "true"]))
    b.button("Settings").click()
    # The stored theme's hard-to-read pairs show beside the colour they concern.
    muted = b.field("Muted text")
    note = "theme-note-color-text-muted"
    assert muted.get_attribute("aria-describedby") == note
    b.wait(lambda: b.find("#" + note).text == "Hard to read on Background (2.85:1), Surface (2.50:1), "
           "Raised surface (2.33:1); 4.5:1 or more reads well.", "the warning beside the muted text")
    assert b.find("#theme-note-color-text").text == ""
    b.js("arguments[0].scrollIntoView({block: 'center'})", muted)
    b.shot("warnings")
    change = "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))"
    b.js(change, b.field("Corner radius (px)"), "25")
    radius = "#theme-note-layout-radius-px"
    # Said with the member's label, not its path in the file.
    message = re.sub(r"^`layout\.radius_px`", "Corner radius (px)", b.fixtures["error.theme_radius"]["message"])
    assert message.startswith("Corner radius (px) "), message
    b.wait(lambda: b.find(radius).text == message, "the refusal beside the radius")
    assert b.field("Corner radius (px)").get_attribute("aria-invalid") == "true"
    assert b.calls("theme_check")[-1]["args"]["theme"]["layout"]["radius_px"] == 25
    b.js(change, b.field("Corner radius (px)"), "6")
    b.wait(lambda: b.find(radius).text == "" and b.find("#" + note).text == "", "the notes cleared")
    # A theme file read back through the core; a refused one says why beside the file control.
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write("[meta]\nname = \"Dawn\"\n")
    try:
        b.field("Load from file").send_keys(f.name)
        b.wait(lambda: b.field("Name").get_attribute("value") == "Dawn", "the loaded theme's name")
        assert b.calls("theme_parse")[0]["args"] == {"text": "[meta]\nname = \"Dawn\"\n"}
        b.field("Load from file").send_keys(f.name)
        too_large = b.fixtures["error.theme_too_large"]["message"]
        b.wait(lambda: b.find("#theme-file-note").text == too_large, "the file's refusal beside its control")
    finally:
        os.unlink(f.name)
    # A picture of 9 KB is no theme file: said as such, and the core is not asked.
    with tempfile.NamedTemporaryFile("wb", suffix=".png", delete=False) as f:
        f.write(bytes.fromhex("89504e470d0a1a0a") + bytes(range(128, 256)) * 70)
    try:
        parsed = len(b.calls("theme_parse"))
        b.field("Load from file").send_keys(f.name)
        b.wait(lambda: b.find("#theme-file-note").text.startswith("This file is not a theme file"),
               "the picture refused as no text")
        assert len(b.calls("theme_parse")) == parsed
    finally:
        os.unlink(f.name)
    b.button("Save and use this theme").click()
    b.wait_text("Theme saved and in use.")
    stored = b.calls("settings_set_appearance")[0]["args"]["appearance"]
    assert stored["mode"] == {"kind": "custom"} and stored["custom"]["meta"]["name"] == "Dawn", stored
    # The page takes the saved theme at once: its colours are the stylesheet's.
    background = stored["custom"]["color"]["background"]
    assert b.js("return document.documentElement.style.getPropertyValue('--bg')") == background
    assert b.js("return getComputedStyle(document.body).backgroundColor") == hex_rgb(background)
    assert b.js("return document.querySelector('.scheme-choice').value") == "custom"
    b.shot("saved")
    # A built-in scheme, the custom theme kept for the way back.
    b.js(change, b.field("Colour scheme"), "dark")
    b.wait_text("Appearance saved.")
    chosen = b.calls("settings_set_appearance")[-1]["args"]["appearance"]
    assert chosen["mode"] == {"kind": "dark"} and chosen["custom"]["meta"]["name"] == "Dawn", chosen
    assert b.js("return document.documentElement.dataset.scheme") == "dark"
    assert b.js("return getComputedStyle(document.body).backgroundColor") == "rgb(20, 24, 36)"
    b.shot("dark")
    b.js(change, b.field("Colour scheme"), "custom")
    b.wait(lambda: b.calls("settings_set_appearance")[-1]["args"]["appearance"]["mode"] == {"kind": "custom"},
           "back to the custom theme")
    b.wait(lambda: b.js("return getComputedStyle(document.body).backgroundColor") == hex_rgb(background),
           "the custom theme in use again")
    # Saved to a file through the program's dialog: the refusal beside the member it names, a
    # cancel silent, a failed write beside the buttons, then the file saved.
    b.button("Save to file").click()
    b.wait(lambda: b.find(radius).text == message, "the file's refusal beside the radius")
    b.button("Save to file").click()
    b.wait_calls("theme_save_to_file", 2)
    b.wait(lambda: b.find(radius).text == "", "the earlier refusal gone after the cancel")
    assert "Theme file saved." not in b.text()
    b.button("Save to file").click()
    b.wait_text(b.fixtures["error.storage_failed"]["message"])
    b.button("Save to file").click()
    b.wait_text("Theme file saved.")
    calls = b.calls("theme_save_to_file")
    assert len(calls) == 4 and calls[-1]["args"]["theme"] == stored["custom"], calls[-1]
    b.finish()


def updates_screen(b):
    b.open(unlocked(updates_install={"err": "error.update_signature"}))
    b.button("Settings").click()
    b.wait_text("This is the newest version.")
    auto = b.field("Install updates automatically")
    assert not auto.get_attribute("checked") and auto.is_enabled()
    assert not b.button("Install").is_enabled()
    b.button("Check now").click()
    b.wait_text("Version 2.0.0 is available.")
    assert b.button("Install").is_enabled()
    # The states the updater reports reach the page while it is open.
    b.emit("update_state", "event.update_state.downloading", True)
    b.wait_text("Downloading version 2.0.0 (40 %)…")
    assert not b.button("Install").is_enabled() and not b.button("Check now").is_enabled()
    b.emit("update_state", "event.update_state.ready", True)
    b.wait_text("Version 2.0.0 is ready to install.")
    b.button("Install and restart").click()
    message = b.fixtures["error.update_signature"]["message"]
    b.wait(lambda: b.find("#update-install-error").text == message, "the install's refusal beside its button")
    assert b.button("Install and restart").get_attribute("aria-describedby") == "update-install-error"
    b.shot("install_refused")
    b.field("Install updates automatically").click()
    b.wait_calls("updates_set_auto")
    assert b.calls("updates_set_auto")[0]["args"] == {"on": True}
    b.wait(lambda: b.field("Install updates automatically").is_selected(), "the switch on")
    # A deployment that turned updates off: the switch is not the user's.
    b.open(unlocked(updates_view="updates_view.forced_off"))
    b.button("Settings").click()
    b.wait_text("Your organisation has turned updates off.")
    assert not b.field("Install updates automatically").is_enabled()
    b.shot("forced_off")
    b.finish()


def backup_settings(b):
    """Backup: a refused folder is said beside the folder field, the phrase field is cleared once
    sent, configure shows the next due time, run now shows the last run, a failed run its message."""
    b.open(unlocked(backup_configure=[{"err": "error.backup_location_unavailable"}, "backup_configure"],
                    backup_status=["backup_status", "backup_status.written", "backup_status.failed"],
                    backup_run_now=["backup_run_now", {"err": "error.backup_location_unavailable"}]))
    b.button("Settings").click()
    b.wait_text("No backup has been written yet.")
    assert "Backups are off." in b.text()
    folder = b.field("Backup folder (full path)")
    folder.send_keys("/media/gone")
    phrase = b.field("Recovery phrase (24 words)")
    phrase.send_keys("abandon " * 23 + "art")
    b.button("Save backup settings").click()
    refused = b.fixtures["error.backup_location_unavailable"]["message"]
    b.wait_text(refused)
    assert b.js("return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent",
                folder) == refused
    assert phrase.get_attribute("value") == "", "the phrase is not kept in its field"
    assert b.js("return document.querySelector('.app-error').textContent") == ""
    b.shot("backup-refused")
    sent = b.calls("backup_configure")[0]["args"]
    assert sent == {"setup": {"location": "/media/gone", "intervalDays": 7,
                              "recoveryPhrase": "abandon " * 23 + "art"}}, sent
    folder.clear()
    folder.send_keys("/media/backup")
    b.wait(lambda: refused not in b.text(), "the note cleared by the edit")
    b.button("Save backup settings").click()
    b.wait_text("Next backup: as soon as possible.")
    assert b.calls("backup_configure")[1]["args"] == {"setup": {"location": "/media/backup", "intervalDays": 7}}
    b.button("Back up now").click()
    b.wait_text("Last backup: ")
    assert "(1204 items)" in b.text(), b.text()
    b.shot("backup-written")
    b.button("Back up now").click()
    b.wait_text("failed: " + refused)
    assert b.text().count(refused) == 2, b.text()  # the recorded run and the run's answer
    b.shot("backup-failed")
    b.finish()


def retention_settings(b):
    """Retention: add shows the count to confirm; a count that changed meanwhile shows the new count
    and confirms again; the rule is then on."""
    b.open(unlocked(retention_rules=["retention_rules", "retention_rules.off", "retention_rules.on"],
                    retention_enable_rule=[{"err": "error.preview_changed"}, "null"]))
    b.button("Settings").click()
    b.wait_text("No retention rules.")
    days = b.field("Older than (days)")
    days.clear()
    days.send_keys("365")
    b.button("Add rule").click()
    b.wait_text("This rule applies to 12 message(s) now.")
    assert b.calls("retention_add_rule")[0]["args"] == {
        "rule": {"scope": {"kind": "mailbox"}, "olderThanDays": 365, "ageFrom": "date", "action": "delete_message"}}
    assert b.active().text == "Turn on for 12 message(s)"
    b.shot("retention-count")
    b.button("Turn on for 12 message(s)").click()
    b.wait_text("This rule applies to 13 message(s) now.")
    assert b.fixtures["error.preview_changed"]["message"] in b.text()
    b.button("Turn on for 13 message(s)").click()
    b.wait_text("(on)")
    enables = [c["args"] for c in b.calls("retention_enable_rule")]
    assert enables == [{"id": 1, "confirmedCount": 12}, {"id": 1, "confirmedCount": 13}], enables
    b.shot("retention-on")
    b.finish()


def organisation_policy(b):
    """The organisation section of a member's device: without an organisation the enrolment link
    field; a refused link is said beside the field and cleared from it; a good one shows the policy
    the device now follows, its version, days since confirmed and every setting; a revoked
    device's lock is said."""
    b.open(unlocked(managed_view=["null", "managed_view.enrolled", "managed_view.revoked"],
                    org_enroll=[{"err": "error.invalid_link"}, "org_enroll"]))
    b.button("Settings").click()
    b.wait_text("This device does not follow an organisation's policy.")
    link = b.field("Join with enrolment link")
    link.send_keys("vantrel-org-enroll:broken")
    b.button("Join").click()
    refused = b.fixtures["error.invalid_link"]["message"]
    b.wait_text(refused)
    assert b.js("return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent",
                link) == refused
    assert link.get_attribute("value") == "", "the link is not kept in its field"
    assert b.js("return document.querySelector('.app-error').textContent") == ""
    assert b.calls("org_enroll")[0]["args"] == {"link": "vantrel-org-enroll:broken"}
    b.shot("organisation-refused")
    link.send_keys("vantrel-org-enroll:good")
    link.send_keys(Keys.ENTER)
    b.wait_text("Managed by Example Ltd")
    assert "This device now follows the policy of Example Ltd." in b.text(), b.text()
    assert "Policy version 3." in b.text() and "Last confirmed 1 day ago." in b.text(), b.text()
    rows = b.js("return [...document.querySelectorAll('.org-policy-entries tbody tr')]"
                ".map(r => [...r.cells].map(c => c.textContent))")
    # The policy in words; a row of a kind this build does not name as the core wrote it.
    assert rows == [["Security", "App lock", "Required"], ["Security", "Locks after at most", "10 minutes"],
                    ["Security", "Locks when the policy is not confirmed for", "7 days"],
                    ["Content", "Largest attachment", "25 MB"], ["Content", "Printing", "Not allowed"],
                    ["sending", "Max sends per minute", "30"]], rows
    assert not re.search(r"\b[a-z]+_[a-z_]+\b", b.find(".org-policy-entries").text), b.find(".org-policy-entries").text
    assert refused not in b.text(), b.text()
    b.shot("organisation-policy")
    # The settings again: the device's lock is said.
    b.button("Settings").click()
    b.wait_text("Locked: the organisation has revoked this device.")
    b.shot("organisation-revoked")


def organisation_admins(b):
    """The administrators on the organisation screen: the list with roles; a role change proposed
    with what the form holds waits and shows as pending with its approvals; the own approval
    refused beside its change; a request checked; a grant made and shown to copy; a pasted record
    text refused beside its field and cleared from it; the rotation published with its counts."""
    b.open(unlocked(business_screen=["business_screen.admins", "business_screen.pending"],
                    business_propose_role="false",
                    business_approve_change={"err": "error.needs_approval"},
                    business_check_admin_request="business_check_admin_request",
                    business_grant="business_grant",
                    business_import_sync={"err": "error.verification_failed"},
                    business_publish_rotation="business_publish_rotation",
                    business_sso_gate="business_sso_gate.open"))
    b.button("Organisation").click()
    b.wait_text("Administrators")
    assert "ben.0123-4567-89ac — Policy administrator" in b.text(), b.text()
    b.field("Administrator's user ID").send_keys("ben.0123-4567-89ac")
    b.js("var s = document.querySelector('.admin-role'); s.value = 'seat_admin';")
    b.button("Propose the role").click()
    b.wait_text("The change waits for another administrator's approval.")
    assert b.calls("business_propose_role")[0]["args"] == {"userId": "ben.0123-4567-89ac", "role": "seat_admin"}
    assert "Approved 1 of 2, by you too." in b.text(), b.text()
    b.js("document.querySelector('.org-pending-change button').disabled = false;")
    b.js("document.querySelector('.org-pending-change button').click();")
    refused = b.fixtures["error.needs_approval"]["message"]
    b.wait_text(refused)
    b.field("Administrator request").send_keys("vantrel-org-admin:AAAA")
    b.button("Check the request").click()
    b.wait_text("cyd.0123-4567-89ad, asked on")
    b.field("Grant for the administrator (user ID)").send_keys("ben.0123-4567-89ac")
    b.button("Make the grant").click()
    b.wait_text("Hand this grant to the new administrator")
    record = b.field("Record text from another administrator")
    record.send_keys("vantrel-org-sync:BBBB")
    b.button("Import the record").click()
    bad = b.fixtures["error.verification_failed"]["message"]
    b.wait_text(bad)
    assert record.get_attribute("value") == "", "the pasted record is not kept"
    assert b.js("return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent",
                record) == bad
    b.button("Publish the rotation to every device").click()
    b.wait_text("Key epoch 1 published to 12 devices; 2 skipped.")
    b.shot("organisation-admins")


def directory_screen(b):
    """The directory: the member's listing with the own entry and a contact marked and "Ask for
    contact" only on the others, sent with the user ID; the owner's editor with the roster's rows,
    published with the rows ticked and their names, then the new version shown."""
    b.open(unlocked(org_directory_view=["org_directory_view.listed", "org_directory_view.listed"],
                    org_directory_admin="org_directory_admin",
                    org_directory_publish="org_directory_publish",
                    org_directory_request="org_directory_request"))
    b.button("Directory").click()
    b.wait_text("Acme, version 2")
    marks = b.js("return [...document.querySelectorAll('.directory-entry')].map(e => e.textContent)")
    assert "You" in marks[0] and "Contact" in marks[1], marks
    asks = b.js("return [...document.querySelectorAll('.directory-entry button')].map(x => x.getAttribute('aria-label'))")
    assert asks == ["Ask Cyd Cole for contact"], asks
    b.js("document.querySelector('.directory-entry button').click();")
    b.wait_text("Contact request sent.")
    assert b.calls("org_directory_request")[0]["args"] == {"userId": "cyd.0123-4567-89ad", "note": ""}
    b.wait_text("Published version 2")
    b.js("document.querySelectorAll('.listing-row .listed')[1].click();")
    b.field("Name of dee@acme.test").send_keys("Dee Dunn")
    b.button("Publish").click()
    b.wait_text("Published version 3")
    assert b.calls("org_directory_publish")[0]["args"] == {"listing": [
        {"address": "ann@acme.test", "name": "Ann Archer"}, {"address": "dee@acme.test", "name": "Dee Dunn"}]}
    b.shot("directory")


def sso_screen(b):
    """The Admin area's single sign-on: the defaults while nothing is configured; an OpenID Connect
    configuration sent with what the form holds, a refusal beside Save first; the join link and the
    redirect addresses of the saved port; the Admin area closed behind the sign-in at the identity
    provider once it is required, a failed sign-in beside its button, then the area open; a SCIM
    token shown once after a refusal beside its button; and the users' sync with its summary."""
    def described(control):
        return b.js("var d = arguments[0].getAttribute('aria-describedby');"
                    " return d && document.getElementById(d).textContent", control)

    b.open(unlocked(business_sso_screen=["business_sso_screen.empty", "business_sso_screen.signed_in"],
                    business_sso_admin_sign_in=[{"err": "error.sso_failed"}, "business_sso_admin_sign_in"],
                    business_sso_configure=[{"err": "error.invalid_settings"}, "business_sso_configure"],
                    business_scim_token=[{"err": "error.not_admin"}, {"ok": "business_scim_token", "asBytes": True}],
                    business_sso_sync="business_sso_sync"))
    b.button("Admin").click()
    b.wait_text("Administrators open the Admin area without signing in at the identity provider.")
    b.wait_text("http://127.0.0.1:53682/sso/oidc")
    b.wait_text("Save a configuration to get the link members join with.")
    b.wait_text("https://billing.quenvale.test/scim/v2")
    assert not b.field("Sign-on URL").is_displayed(), "the SAML fields show only for SAML"
    b.shot("sso-empty")

    b.field("Issuer").send_keys("https://idp.example.com")
    b.field("Client ID").send_keys("quenvale")
    b.field("User claim").send_keys("email")
    port = b.field("Loopback port")
    port.clear()
    port.send_keys("8765")
    b.field("Administrators sign in at the identity provider").click()
    b.button("Save").click()
    refusal = b.fixtures["error.invalid_settings"]["message"]
    b.wait(lambda: described(b.button("Save")) == refusal, "the refusal beside Save")
    b.shot("sso-refused")
    b.button("Save").click()
    b.wait_text("Single sign-on saved.")
    args = b.calls("business_sso_configure")[-1]["args"]
    assert args == {"idp": {"oidc": {"issuer": "https://idp.example.com", "client_id": "quenvale",
                                     "user_claim": "email"}},
                    "loopbackPort": 8765, "adminSignIn": True}, args
    # The organisation now requires the sign-in: the area closes until the administrator has.
    b.wait_text("Administrators must sign in at the identity provider before the Admin area opens.")
    assert b.js("return document.querySelector('.sso-config') === null"), "the area stays closed"
    b.shot("sso-gate")
    b.button("Sign in at the identity provider").click()
    b.wait(lambda: described(b.button("Sign in at the identity provider"))
           == b.fixtures["error.sso_failed"]["message"], "the failed sign-in beside its button")
    assert b.js("return document.querySelector('.sso-config') === null"), "still closed"
    b.button("Sign in at the identity provider").click()
    b.wait_text("Signed in at the identity provider until")
    signed = [c["args"] for c in b.calls("business_sso_admin_sign_in")]
    assert len(signed) == 2 and all(a["done"].startswith("You are signed in.") for a in signed), signed
    b.wait_text("http://127.0.0.1:8765/sso/saml")
    assert b.field("Link for members").get_attribute("value") == "vantrel-org-sso:AFVVVVVVVVVVVVVVVVVVVVU"
    assert b.js("var c = document.querySelector('.sso-link canvas[aria-label=\"Join link QR code\"]');"
                " return c !== null && c.width > 0"), "the join link's QR code"
    assert b.field("Issuer").get_attribute("value") == "https://idp.example.com"
    b.shot("sso-saved")

    b.button("Issue SCIM token").click()
    b.wait(lambda: described(b.button("Issue SCIM token")) == b.fixtures["error.not_admin"]["message"],
           "the refusal beside the token button")
    b.button("Issue SCIM token").click()
    b.wait(lambda: b.field("SCIM token").get_attribute("value") == "scim-4f2a9c", "the token")
    b.wait_text("it is shown only once")
    assert described(b.button("Issue SCIM token")) is None

    b.button("Sync users").click()
    b.wait_text("1 added, 0 removed.")
    b.wait_text("bob@elsewhere.test")
    b.shot("sso-synced")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.finish()


def set_reply(b, cmd, entry):
    b.js("window.__VANTREL_FAKE__.setScript(arguments[0], arguments[1])", cmd, entry)


def heading_is(b, text):
    b.wait(lambda: b.js("var h = document.querySelector('.list-pane .screen-title'); return h && h.textContent")
           == text, "the heading " + text)


def note_of(b, control):
    return b.js("var n = document.getElementById(arguments[0].getAttribute('aria-describedby'));"
                " return n && n.textContent", control)


def folder_tree(b):
    """A nested folder is made inside a chosen folder (the form starts at the top level), renamed
    (the refusal shown beside the name in a folder's own words, then accepted) and deleted with its
    subfolders moved up; a name that is one of the mailbox's own folders is refused at the top
    level; a "/" says which folders it makes; a label is made with its colour."""
    b.open(unlocked(mail_folders="mail_folders.tree", mail_folder_rename=[{"err": "error.invalid_name"}, "null"],
                    mail_folder_delete="null"))
    b.find("[data-folder='folder:1']").click()
    heading_is(b, "Clients")
    b.button("New folder").click()
    name = b.field("Folder name (a/b makes nested folders)")
    assert b.js("return document.querySelector('.tree-form select').value") == "", "at the top level"
    for own in ("Inbox", "trash"):
        name.clear()
        name.send_keys(own)
        b.button("Create folder").click()
        b.wait(lambda: "one of the mailbox's own folders" in (note_of(b, name) or ""), "the refusal of " + own)
    assert b.calls("mail_folder_create") == []
    name.clear()
    name.send_keys("Clients/Acme/2027")
    b.wait_text("Makes 3 folders, each inside the one before: Clients › Acme › 2027.")
    name.clear()
    name.send_keys("Beta")
    b.js("arguments[0].value = 'folder:1'", b.field("Inside"))
    b.shot("new-folder")
    set_reply(b, "mail_folders", "mail_folders.tree_created")
    b.button("Create folder").click()
    b.wait_text("Created the folder “Beta”.")
    heading_is(b, "Beta")
    assert b.calls("mail_folder_create")[0]["args"] == {"name": "Beta", "parent": "folder:1"}
    assert b.js("return document.querySelector(\"[data-folder='folder:3']\").closest('li').dataset.depth") == "1"

    b.button("Rename").click()
    name = b.field("New name")
    assert name.get_attribute("value") == "Beta"
    name.clear()
    name.send_keys("Acme")
    b.button("Save name").click()
    refusal = "Choose a name of 1 to 128 characters that no folder beside it already has."
    b.wait(lambda: note_of(b, name) == refusal, "the refusal beside the name")
    assert "colour" not in b.text()
    assert b.text().count(refusal) == 1
    b.shot("rename-refused")
    name.clear()
    name.send_keys("Bravo")
    set_reply(b, "mail_folders", "mail_folders.tree_renamed")
    b.button("Save name").click()
    heading_is(b, "Bravo")
    assert not b.all(".tree-form"), "the form closes once renamed"
    renames = [c["args"] for c in b.calls("mail_folder_rename")]
    assert renames == [{"folder": "folder:3", "name": "Acme"}, {"folder": "folder:3", "name": "Bravo"}], renames

    b.button("Delete").click()
    assert b.js("return document.querySelector('.tree-form select').value") == "move_up", \
        b.js("return document.querySelector('.folders').innerHTML")
    # Every choice is shown whole: no option is wider than its list.
    cut = b.js("""const s = document.querySelector('.tree-form select');
        const c = document.createElement('canvas').getContext('2d'); c.font = getComputedStyle(s).font;
        return [...s.options].filter((o) => c.measureText(o.text).width + 24 > s.clientWidth).map((o) => o.text);""")
    assert cut == [], cut
    b.shot("delete-folder")
    set_reply(b, "mail_folders", "mail_folders.tree")
    b.button("Delete folder").click()
    b.wait_text("Deleted the folder “Bravo”.")
    heading_is(b, "Clients")
    assert b.calls("mail_folder_delete")[0]["args"] == {"folder": "folder:3", "mode": "move_up"}
    assert not b.all("[data-folder='folder:3']")

    b.button("New label").click()
    b.field("Label name (a/b makes nested labels)").send_keys("Later")
    b.field("No colour").click()
    b.js("var c = document.querySelector('.tree-form input[type=color]'); c.value = '#aa3300';")
    b.button("Create label").click()
    b.wait_text("Created the label “Later”.")
    assert b.calls("mail_label_create")[0]["args"] == {"name": "Later", "color": "#aa3300"}
    b.shot("label-made")
    b.finish()


def trash_and_outbox(b):
    """The trash empties and a conversation is deleted for good, each after asking, with what was
    deleted and what is on hold; an expired copy is retried (the refusal beside its recipient, then
    accepted), cancelled, and the recipients are asked to delete the message."""
    b.open(unlocked(mail_conversation="mail_conversation.sent_expired",
                    mail_outbox_retry=[{"err": "error.storage_failed"}, "null"]))
    b.find("[data-folder=trash]").click()
    heading_is(b, "Trash")
    b.button("Empty trash").click()
    b.find(".dialog")
    b.shot("empty-trash-asks")
    b.find(".dialog button.primary").click()
    b.wait_text("2 messages deleted, 1 kept because it is on hold.")
    assert len(b.calls("mail_empty_trash")) == 1
    b.find(".row-open").click()
    b.button("Delete forever").click()
    b.find(".dialog button.primary").click()
    b.wait_text("3 messages deleted.")
    conversation = b.calls("mail_conversation")[0]["args"]["id"]
    assert b.calls("mail_delete_forever")[0]["args"] == {"target": {"conversations": [conversation]}}
    b.wait(lambda: not b.all(".reading .message"), "the reading pane emptied")

    b.find(".row-open").click()
    b.wait(lambda: len(b.all(".delivery li")) == 2, "two recipients")
    rows = [r.text for r in b.all(".delivery li")]
    assert rows[0].startswith("Grace Hopper: Expired") and "Retry" in rows[0] and "Cancel" in rows[0], rows
    assert "Retry" not in rows[1] and "Cancel" not in rows[1], rows
    b.button("Retry").click()
    refusal = b.fixtures["error.storage_failed"]["message"]
    grace = "//li[@data-user='grace@quenvale.test']"
    b.wait(lambda: b.driver.find_element("xpath", grace + "/p[contains(@class,'error')]").text == refusal,
           "the refusal beside the recipient")
    b.shot("retry-refused")
    b.button("Retry").click()
    b.wait_text("Sending to Grace Hopper again.")
    retries = [c["args"] for c in b.calls("mail_outbox_retry")]
    own = "%08x%08x%08x%08x" % (0x5eed0000, 9002, (9002 * 2654435761) & 0xffffffff, 9009)
    assert retries == [{"id": own, "recipient": "grace@quenvale.test"}] * 2, retries
    b.button("Cancel").click()
    b.wait_text("Cancelled sending to Grace Hopper.")
    assert b.calls("mail_outbox_cancel")[0]["args"] == {"id": own, "recipient": "grace@quenvale.test"}
    b.button("Ask recipients to delete").click()
    b.find(".dialog button.primary").click()
    b.wait_text("Asked 1 recipient to delete it.")
    assert b.calls("mail_remote_delete")[0]["args"] == {"id": own}
    b.shot("asked-to-delete")
    b.finish()


def mail_transfer(b):
    """Picked files are uploaded as they are, each with its kind (by extension, else by a "From "
    opening), and their counts summed; a refused file is named beside the picker. The open
    conversation saves its message as EML and itself as PDF, the folder as mbox, through the
    core's save (its dialog); a refused export is shown beside the buttons, a cancelled save says
    nothing."""
    folder = tempfile.mkdtemp(prefix="vantrel-ui-import-")
    paths = []
    for name, text in (("old.MBOX", "From a@b\nSubject: x\n\nx\n"), ("note.txt", "From a@b\nSubject: y\n\ny\n"),
                       ("one.eml", "Subject: z\n\nz\n")):
        paths.append(os.path.join(folder, name))
        with open(paths[-1], "w") as f:
            f.write(text)
    b.open(unlocked(mail_import=["mail_import", "mail_import", "mail_import", {"err": "error.invalid_import"}],
                    mail_import_files=["null", "mail_import_files"],
                    mail_save_export=["true", {"err": "error.not_found"}, "false", "true"],
                    mail_export_all=["null", {"err": "error.not_found"}, "mail_export_all"]))
    b.field("Import mail (.eml or .mbox files) into Archive").send_keys("\n".join(paths))
    b.wait(lambda: b.js("return document.querySelector('.import-mail [role=status]').textContent")
           == "9 imported into Archive, 3 already here.", "the summed counts: %r" % b.calls("mail_import"))
    uploads = b.calls("mail_import")
    assert [c["headers"] for c in uploads] == [{"x-mail-import": '{"kind":"mbox"}'}, {"x-mail-import": '{"kind":"mbox"}'},
                                               {"x-mail-import": '{"kind":"eml"}'}], uploads
    assert bytes(uploads[2]["args"]["bytes"]) == b"Subject: z\n\nz\n", uploads[2]
    b.shot("imported")
    b.field("Import mail (.eml or .mbox files) into Archive").send_keys(paths[2])
    refusal = b.fixtures["error.invalid_import"]["message"]
    b.wait_text("one.eml: " + refusal)
    b.shot("import-refused")
    # The program's dialog: cancelled says nothing; chosen files with a folder per mailbox file.
    b.button("Choose mail files").click()
    b.wait_calls("mail_import_files")
    b.field("A folder for each mailbox file").click()
    b.button("Choose mail files").click()
    b.wait_text("5 imported (2 mailbox files into folders of their name, the rest into Archive), 1 already here, "
                "1 could not be read.")
    assert [c["args"] for c in b.calls("mail_import_files")] == [
        {"target": {"folder": None, "mboxFolders": False}}, {"target": {"folder": None, "mboxFolders": True}}]

    b.find(".row-open").click()
    b.button("Export message (EML)").click()
    b.wait_text("Saved.")
    b.find(".toast-dismiss").click()
    b.button("Export as PDF").click()
    b.wait_text(b.fixtures["error.not_found"]["message"])
    b.button("Export as PDF").click()
    b.wait_calls("mail_save_export", 3)
    b.button("Export folder (mbox)").click()
    b.wait_text("Saved.")
    saves = [c["args"] for c in b.calls("mail_save_export")]
    labels = {"from": "From", "to": "To", "cc": "Cc", "date": "Date", "subject": "Subject", "attachment": "Attachment"}
    assert saves == [
        {"export": {"kind": "eml", "id": "5eed000000002329ec85b05900002330"}, "name": "Conversation 1"},
        {"export": {"kind": "pdf", "id": "5eed0000000000019e3779b100000008", "labels": labels}, "name": "Conversation 1"},
        {"export": {"kind": "pdf", "id": "5eed0000000000019e3779b100000008", "labels": labels}, "name": "Conversation 1"},
        {"export": {"kind": "mbox", "folder": "inbox"}, "name": "Inbox"}], saves
    b.shot("exported")

    # All mail as one archive: every folder but drafts ticked; a cancel says nothing, a refusal
    # is said beside the button, an unticked folder is left out and the summary shown.
    b.find(".export-all summary").click()
    b.button("Export all mail").click()
    b.wait_calls("mail_export_all")
    b.button("Export all mail").click()
    b.wait_text(b.fixtures["error.not_found"]["message"])
    b.field("Harbour").click()
    b.button("Export all mail").click()
    b.wait_text("12 messages from 3 folders saved; 1 could not be read.")
    runs = [c["args"] for c in b.calls("mail_export_all")]
    assert all(r["fileName"] == "mail" for r in runs), runs
    ids = [[f["folder"] for f in r["folders"]] for r in runs]
    assert "drafts" not in ids[0] and "inbox" in ids[0] and "f2" in ids[0], ids
    assert ids[2] == [i for i in ids[0] if i != "f2"], ids
    assert {"folder": "f1", "name": "Projects"} in runs[0]["folders"], runs[0]
    b.shot("exported-all")
    shutil.rmtree(folder, ignore_errors=True)
    # A nested folder's file is named by its path.
    b.open(unlocked(mail_folders="mail_folders.tree", mail_export_all="mail_export_all"))
    b.find(".export-all summary").click()
    b.button("Export all mail").click()
    b.wait_calls("mail_export_all")
    named = b.calls("mail_export_all")[0]["args"]["folders"]
    assert {"folder": "folder:2", "name": "Clients/Acme"} in named and {"folder": "folder:1", "name": "Clients"} in named, named
    b.finish()


def contact_notes(b):
    """The contacts overview saves and reads the list as a vCard file with the counts; the
    contact's detail holds the user's own nickname and notes, read from the core; a refused
    nickname is said beside it, and the accepted texts are saved. The nickname names the contact
    in the mail list and the contacts list, and a new one does once it is saved."""
    b.open(unlocked(contacts_set_note=[{"err": "error.invalid_settings"}, "null"],
                    contacts_extras=["contacts_extras.nicknamed", "contacts_extras.nicknamed",
                                     "contacts_extras.renamed"],
                    contacts_import_vcard=[{"err": "error.invalid_import"}, "null", "contacts_import_vcard"],
                    contacts_export_vcard="true", contacts_remove="null"))
    who = "return [...document.querySelectorAll('.list .row-who')].map((e) => e.textContent)"
    b.wait(lambda: "Amazing Grace" in b.js(who), "the nickname in the mail list")
    assert "Grace Hopper" not in b.js(who), b.js(who)
    b.shot("nickname-in-mail-list")
    b.button("Contacts").click()
    # The contact list as a vCard file: a refused file beside the button, a cancel says nothing.
    b.button("Import vCard").click()
    b.wait_text(b.fixtures["error.invalid_import"]["message"])
    b.button("Import vCard").click()
    b.wait_calls("contacts_import_vcard", 2)
    b.button("Import vCard").click()
    b.wait_text("3 cards read, 1 contact updated, 2 not among your contacts.")
    assert b.fixtures["error.invalid_import"]["message"] not in b.text()
    b.button("Export as vCard").click()
    b.wait_text("Saved.")
    assert b.calls("contacts_export_vcard")[0]["args"] == {"fileName": "contacts.vcf"}
    b.shot("vcard")
    assert [e.text for e in b.all(".contact")] == ["Amazing Grace"], [e.text for e in b.all(".contact")]
    b.button("Amazing Grace").click()
    nickname = b.field("Nickname (at most 64 characters)")
    b.wait(lambda: nickname.get_attribute("value") == "Amazing Grace", "the stored nickname")
    assert b.field("Notes (at most 4000 characters)").get_attribute("value") == "Met at the navy yard."
    nickname.clear()
    nickname.send_keys("G" * 65)
    b.button("Save notes").click()
    refusal = b.fixtures["error.invalid_settings"]["message"] + " A nickname has at most 64 characters; this one has 65."
    b.wait(lambda: note_of(b, nickname) == refusal, "the refusal beside the nickname, with its limit")
    b.shot("nickname-refused")
    nickname.clear()
    nickname.send_keys("Grace")
    b.field("Notes (at most 4000 characters)").send_keys(" Brings charts.")
    b.button("Save notes").click()
    b.wait_text("Saved.")
    assert note_of(b, nickname) is None
    saved = [c["args"] for c in b.calls("contacts_set_note")]
    assert saved[1] == {"userId": "grace@quenvale.test", "nickname": "Grace",
                        "notes": "Met at the navy yard. Brings charts."}, saved
    b.shot("notes-saved")
    b.wait_calls("contacts_extras", 3)
    b.button("Remove contact").click()
    b.find(".dialog button.primary").click()
    b.wait_calls("contacts_remove")
    assert b.calls("contacts_remove")[0]["args"] == {"userId": "grace@quenvale.test"}
    b.wait_text("Export as vCard")
    # The overview (the fixture still lists the contact) names it by the nickname just saved.
    b.button("Grace")
    b.finish()


def organisation_screen(b):
    """Founding an organisation: a domain that is not one is refused beside the domain and the
    focus goes there; the founder's status shows the domain's DNS and well-known instructions,
    the members and the seats; Verify calls its command with the domain and shows the verified
    status; a refused added domain is said beside its field; buying seats asks for the consent
    first."""
    b.open(unlocked(business_screen=["business_screen.none", "business_screen.verified"],
                    business_create=[{"err": "error.invalid_address"}, "business_screen.admin"],
                    business_verify_domain="business_screen.verified",
                    business_add_domain={"err": "error.already_initialized"},
                    business_remove="business_screen.removed",
                    business_invite=[{"err": "error.invalid_address"}, "business_invite"],
                    business_checkout=[{"err": "error.invalid_settings"}, "business_checkout"],
                    billing_consent="null",
                    billing_portal_open=[{"err": "error.portal_unavailable"}, "null"],
                    billing_cancel=[{"err": "error.not_admin"}, "billing_cancel"],
                    business_sso_gate="business_sso_gate.open"))
    b.button("Organisation").click()
    b.wait_text("You are not in an organisation.")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.field("Organisation name").send_keys("Acme")
    domain = b.field("Its mail domain")
    domain.send_keys("not a domain")
    b.button("Create the organisation").click()
    b.wait(lambda: b.js(DESCRIBED, domain), "the refusal beside the domain")
    said = b.js(DESCRIBED, domain)
    assert b.text().count(said) == 1 and b.find(".app-error").text == ""
    assert b.js("return document.activeElement === arguments[0]", domain), "the focus on the refused field"
    b.shot("org-domain-refused")
    b.button("Create the organisation").click()
    b.wait_text("Acme — owner")
    assert [c["args"] for c in b.calls("business_create")] == [{"name": "Acme", "domain": "not a domain"}] * 2
    text = b.text()
    assert "_vantrel.acme.test." in text and "https://acme.test/.well-known/vantrel" in text
    assert "Not verified yet" in text and "ben@acme.test — Invited" in text and "Seats: 2 of 3 in use" in text
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("org-admin")
    b.button("Verify acme.test").click()
    b.wait(lambda: b.all(".org-domain[data-verified=yes]"), "the domain verified")
    assert b.calls("business_verify_domain")[-1]["args"] == {"domain": "acme.test"}
    extra = b.field("Another domain")
    extra.send_keys("Acme.Test")
    b.button("Add the domain").click()
    b.wait(lambda: b.js(DESCRIBED, extra) == "This domain is already added.", "the refusal beside the added domain")
    assert b.calls("business_add_domain")[-1]["args"] == {"domain": "Acme.Test"}
    b.shot("org-verified")
    who = b.field("Address of the new member")
    who.send_keys("cy@elsewhere.test")
    b.button("Invite").click()
    b.wait(lambda: b.js(DESCRIBED, who), "the refusal beside the address")
    b.button("Invite").click()
    b.wait(lambda: b.all(".copy-text"), "the invitation text")
    assert b.find(".copy-text").get_attribute("value") == "vantrel-org-invite:DDDD"
    assert [c["args"] for c in b.calls("business_invite")] == [{"address": "cy@elsewhere.test"}] * 2
    b.shot("org-invited")
    # Seats are sold by the year: the form says so with the price in its currency and the total.
    assert "6.00 EUR a seat each month, at least 3 seats." in b.find(".org-billing").text
    price = b.find(".org-seat-price")
    assert price.text == "Billed yearly. 6.00 EUR a seat each month; 3 seats: 216.00 EUR a year, plus tax.", price.text
    seats = b.field("Seats")
    seats.clear()
    seats.send_keys("2")
    b.wait(lambda: "2 seats: 144.00 EUR a year" in price.text, "the total follows the seats")
    def consent_and_buy(check=False):
        b.button("Buy seats").click()
        if check:
            cost = b.find(".consent-dialog .consent-cost")
            assert cost.text.split("\n") == ["Billed", "Yearly", "Price", "72.00 EUR a seat a year", "Total",
                                              "2 seats: 144.00 EUR a year, plus tax"], cost.text
            b.shot("org-consent")
        b.find(".consent-dialog .consent-start").click()
        b.find(".consent-dialog .consent-withdrawal").click()
        b.button("Continue to payment").click()

    consent_and_buy(check=True)
    b.wait(lambda: b.js(DESCRIBED, seats), "the refusal beside the seats")
    consent_and_buy()
    b.wait_text("Checkout cs_3 started.")
    assert [c["args"] for c in b.calls("business_checkout")] == [{"seats": 2, "plan": "business"}] * 2
    assert [c["args"]["kind"] for c in b.calls("billing_consent")] == ["organization"] * 2
    # The screen follows the payment: the status read again when the payment window closes,
    # unchanged first, then with the seats bought.
    screens = len(b.calls("business_screen"))
    b.emit("checkout_finished", {"kind": "business", "completed": False})
    b.wait_calls("business_screen", screens + 1)
    assert "Seats: 2 of 3 in use" in b.text()
    b.js("window.__VANTREL_FAKE__.setScript('business_screen', 'business_screen.bought')")
    b.emit("checkout_finished", {"kind": "business", "completed": True})
    b.wait_text("Seats: 2 of 5 in use")
    b.js("window.__VANTREL_FAKE__.setScript('business_screen', 'business_screen.verified')")
    b.button("Dismiss").click()  # the toast would cover the member list
    b.wait(lambda: not b.all(".toast"), "the toast dismissed")
    # The subscription's actions as the organisation's payer: a paid plan past its refund window
    # offers the portal and cancelling; each refusal beside them; a cancel reads the status again.
    actions = b.find(".org-billing-actions").text
    assert "Manage billing" in actions and "Cancel plan" in actions and "Ask for a refund" not in actions, actions
    manage = b.button("Manage billing")
    manage.click()
    b.wait(lambda: b.js(DESCRIBED, manage) == b.fixtures["error.portal_unavailable"]["message"],
           "the portal's refusal beside the subscription's actions")
    b.button("Manage billing").click()
    b.wait_text("The billing portal is open in your browser.")
    b.button("Dismiss").click()
    b.wait(lambda: not b.all(".toast"), "the toast dismissed")
    cancel = b.button("Cancel plan")
    cancel.click()
    b.find(".dialog .primary").click()
    b.wait(lambda: b.js(DESCRIBED, cancel) == b.fixtures["error.not_admin"]["message"],
           "the cancel's refusal beside the subscription's actions")
    assert b.find(".app-error").text == ""
    b.shot("org-cancel-refused")
    screens = len(b.calls("business_screen"))
    b.button("Cancel plan").click()
    b.find(".dialog .primary").click()
    b.wait(lambda: len(b.calls("business_screen")) > screens, "the status read again")
    assert [c["args"] for c in b.calls("billing_cancel")] == [{"kind": "organization"}] * 2
    assert [c["args"] for c in b.calls("billing_portal_open")] == [{"kind": "organization"}] * 2
    b.find("[aria-label='Remove ben@acme.test']").click()
    b.find(".dialog .primary").click()
    b.wait(lambda: b.all(".member[data-status=removed]"), "the member removed")
    assert b.calls("business_remove")[-1]["args"] == {"address": "ben@acme.test"}
    b.shot("org-removed")
    b.finish()


def organisation_approve(b):
    """Approving a member's join request: a request for an entry another user took is refused
    beside the field; the binding is then shown to copy back, with the devices' enrolment link on
    its own line."""
    b.open(unlocked(business_screen="business_screen.admin",
                    business_sso_gate="business_sso_gate.open",
                    business_approve=[{"err": "error.invite_used"}, "business_approve"]))
    b.button("Organisation").click()
    b.wait_text("Acme — owner")
    request = b.field("Join request from a member")
    request.send_keys("  vantrel-org-join:CCCC ")
    b.button("Approve").click()
    b.wait(lambda: b.js(DESCRIBED, request), "the refusal beside the join request")
    assert b.js(DESCRIBED, request) == b.fixtures["error.invite_used"]["message"]
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("org-approve-refused")
    b.button("Approve").click()
    b.wait(lambda: len(b.all(".copy-text")) == 2, "the binding and the enrolment link")
    texts = [e.get_attribute("value") for e in b.all(".copy-text")]
    assert texts == ["vantrel-binding:EEEE", "vantrel-org-enroll:FFFF"], texts
    assert [c["args"] for c in b.calls("business_approve")] == [{"joinRequest": "vantrel-org-join:CCCC"}] * 2
    b.shot("org-approved")
    b.finish()


def organisation_own_address(b):
    """The founder publishes an address of its own: an address at no domain of the organisation
    is refused beside the field, with the core's message and nothing else said; the next answer
    is the status, which names the address."""
    b.open(unlocked(business_screen="business_screen.admin",
                    business_sso_gate="business_sso_gate.open",
                    business_publish_address=[{"err": "error.invalid_address"}, "business_screen.own_address"]))
    b.button("Organisation").click()
    b.wait_text("Acme — owner")
    assert "You have no address at the organisation yet." in b.text()
    own = b.field("Your address at the organisation")
    own.send_keys(" ada@elsewhere.test ")
    b.button("Publish my address").click()
    b.wait(lambda: b.js(DESCRIBED, own), "the refusal beside the address")
    assert b.js(DESCRIBED, own) == b.fixtures["error.invalid_address"]["message"]
    assert b.find(".app-error").text == ""
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("org-own-address-refused")
    own = b.field("Your address at the organisation")
    own.clear()
    own.send_keys("ada@acme.test")
    b.button("Publish my address").click()
    b.wait_text("Your address: ada@acme.test")
    assert [c["args"] for c in b.calls("business_publish_address")] == [{"address": "ada@elsewhere.test"}, {"address": "ada@acme.test"}]
    b.shot("org-own-address")
    b.finish()


def organisation_sso_gate(b):
    """An organisation that requires its administrators to sign in at its identity provider: the
    administration area stays closed behind the sign-in, a failed sign-in is said beside its
    button, and the area opens once the sign-in is recorded."""
    b.open(unlocked(business_screen="business_screen.admin",
                    business_sso_gate=["business_sso_gate.closed", "business_sso_gate.open"],
                    business_sso_admin_sign_in=[{"err": "error.sso_failed"}, "business_sso_admin_sign_in"]))
    b.button("Organisation").click()
    b.wait_text("administrators sign in at the organisation's identity provider before the administration area opens.")
    assert b.js("return document.querySelector('.org-admin') === null"), "the area stays closed"
    assert "_vantrel.acme.test." not in b.text()
    b.shot("org-gate")
    sign_in = b.button("Sign in at the identity provider")
    sign_in.click()
    b.wait(lambda: b.js(DESCRIBED, b.button("Sign in at the identity provider"))
           == b.fixtures["error.sso_failed"]["message"], "the failed sign-in beside its button")
    assert b.js("return document.querySelector('.org-admin') === null"), "still closed"
    b.button("Sign in at the identity provider").click()
    b.wait_text("Acme — owner")
    assert "_vantrel.acme.test." in b.text()
    assert all(c["args"]["done"].startswith("You are signed in.") for c in b.calls("business_sso_admin_sign_in"))
    b.shot("org-gate-open")
    b.finish()


def organisation_join(b):
    """Joining with an invitation: a text that is no invitation is refused beside the field; the
    member's status follows."""
    b.open(unlocked(business_screen="business_screen.none",
                    business_join=[{"err": "error.invalid_invite"}, "business_screen.member"],
                    business_join_request="business_join_request"))
    b.button("Organisation").click()
    invite = b.field("Invitation")
    invite.send_keys("vantrel-family:AAAA")
    b.button("Join the organisation").click()
    b.wait(lambda: b.js(DESCRIBED, invite), "the refusal beside the invitation")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("org-invite-refused")
    b.button("Join the organisation").click()
    b.wait_text("Member of Acme")
    assert "Your address: ben@acme.test (not bound yet)" in b.text()
    assert [c["args"] for c in b.calls("business_join")] == [{"invite": "vantrel-family:AAAA"}] * 2
    b.button("Make a join request").click()
    b.wait(lambda: b.all(".copy-text"), "the join request")
    assert b.find(".copy-text").get_attribute("value") == "vantrel-org-join:CCCC"
    b.shot("org-member")
    b.finish()


def organisation_policy_admin(b):
    """An administrator's policy section: a refused policy form is said beside its button and the
    form sends every field of the basic policies; a protected change says it waits; Publish says
    the versions sent; an enrolment link is shown to copy; a refused wipe order is said beside its
    own button."""
    b.open(unlocked(business_screen="business_screen.admin",
                    business_set_policies=[{"err": "error.invalid_settings"}, "false"],
                    business_publish_policy="business_publish_policy",
                    business_enroll_link="business_enroll_link",
                    business_signature_get="business_signature_get",
                    business_archive_settings="business_archive_settings",
                    business_compliance="business_compliance",
                    business_signature_preview=[{"err": "error.invalid_settings"}, "business_signature_preview"],
                    business_order_wipe=["true", {"err": "error.not_found"}, "true"],
                    business_sso_gate="business_sso_gate.open"))
    b.button("Organisation").click()
    b.wait_text("No policy has been set yet.")
    b.wait(lambda: b.find(".org-signature-template").get_attribute("value") == "<p>{name}</p>", "the signature read")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    size = b.field("Largest attachment (MB, empty: no limit)")
    size.send_keys("2049")
    save = b.button("Save the policies")
    save.click()
    b.wait(lambda: b.js(DESCRIBED, save), "the refusal beside the policy form")
    assert b.find(".app-error").text == ""
    sent = b.calls("business_set_policies")[-1]["args"]["policies"]
    assert sent["max_attachment_mb"] == 2049 and sent["blocked_types"] == [] and sent["app_lock_type"] == "any", sent
    assert sent["allowed_device_kinds"] is None and sent["offsite"]["usersMayConfigure"] is True, sent
    b.js("arguments[0].scrollIntoView({block: 'center'})", save)
    assert set(sent) == {"blocked_types", "max_attachment_mb", "retention_max_days", "retention_min_days",
                         "require_app_lock", "max_auto_lock_minutes", "app_lock_type", "external_contacts",
                         "allow_export", "allow_print", "wipe_after_failed_unlocks", "allowed_device_kinds",
                         "max_devices_per_user", "block_screenshots", "offsite", "max_sends_per_minute"}, sent
    b.shot("org-policy-refused")
    save.click()
    b.wait_text("Waiting for a second administrator's approval.")
    b.button("Publish the policy").click()
    b.wait_text("Published policy version 3 with organisation record 7. This device follows it.")
    b.button("Make an enrolment link").click()
    b.wait(lambda: b.all(".copy-text"), "the enrolment link")
    assert b.find(".copy-text").get_attribute("value") == "vantrel-org-enroll:EEEE"
    preview = b.button("Preview")
    preview.click()
    b.wait(lambda: b.js(DESCRIBED, preview), "the refusal beside the preview")
    preview.click()
    b.wait(lambda: b.all(".org-signature-preview iframe[sandbox]"), "the rendered signature in a sandboxed frame")
    assert b.calls("business_signature_preview")[-1]["args"] == {"template": "<p>{name}</p>"}
    b.button("Check compliance").click()
    b.wait(lambda: len(b.all(".org-compliance tbody tr")) == 2, "the compliance rows")
    text = b.text()
    assert "Devices: 2" in text and "Out of compliance: 1" in text and "Not reporting" in text, text
    b.find("[aria-label='Order device 00000000000000000000000000000002 erased']").click()
    b.wait_text("Ordered.")
    assert b.calls("business_order_wipe")[-1]["args"] == {"deviceId": "0" * 31 + "2"}
    b.shot("org-compliance")
    device = b.field("Device id (32 hexadecimal digits)")
    device.send_keys("00ff")
    wipe = b.button("Order the device erased")
    wipe.click()
    b.wait(lambda: b.js(DESCRIBED, wipe), "the refusal beside the wipe order")
    wipe.click()
    b.wait_text("The wipe order is in force.")
    assert [c["args"] for c in b.calls("business_order_wipe")][1:] == [{"deviceId": "00ff"}] * 2
    b.shot("org-policy-admin")
    b.finish()


def org_addresses(b):
    """Organisation addresses, reached from the contacts: a pending change in the list is decided
    (a refusal said beside its button, then the list reloaded empty); an address that is on no
    organisation is refused beside the field; a look-up shows whom the address belongs to, the
    contact's name, the hosting and the DNSSEC state; a changed address shows its warning, and
    Refuse sends the decision; the own organisation addresses are listed."""
    b.open(unlocked(contacts_overview="contacts_overview.empty",
                    org_rebind_warnings=["org_rebind_warnings.one", "org_rebind_warnings.none"],
                    org_own_addresses="org_own_addresses",
                    org_resolve_address=[{"err": "error.not_on_vantrel"}, "org_resolve_address.first_use",
                                         "org_resolve_address.rebind_pending"],
                    org_decide_rebind=[{"err": "error.not_found"}, "null"]))
    b.button("Contacts").click()
    b.button("Organisation addresses").click()
    b.wait_text("ann@acme.test now belongs to a different key.")
    b.wait(lambda: "ada@acme.test" in b.text(), "the own organisation address")
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("org-addresses-pending")
    accept = b.button("Accept")
    accept.click()
    b.wait(lambda: b.js(DESCRIBED, accept), "the refusal beside Accept")
    assert b.js(DESCRIBED, accept) == b.fixtures["error.not_found"]["message"]
    b.button("Accept").click()
    b.wait_text("No organisation address has changed.")
    assert [c["args"] for c in b.calls("org_decide_rebind")] == [{"address": "ann@acme.test", "accept": True}] * 2

    address = b.field("Organisation address")
    address.send_keys("ann@nowhere.test")
    b.button("Look up").click()
    b.wait(lambda: b.js(DESCRIBED, address), "the refusal beside the address")
    assert b.js(DESCRIBED, address) == b.fixtures["error.not_on_vantrel"]["message"]
    assert b.find(".app-error").text == ""
    b.shot("org-address-refused")
    address.clear()
    address.send_keys("ann@acme.test")
    address.send_keys(Keys.ENTER)
    b.wait_text("ann@acme.test belongs to Ann Archer (ann.abcd-efgh-jkmn).")
    assert b.js(DESCRIBED, address) is None
    for line in ("This person is one of your contacts.", "Seen for the first time", "Served by this service.",
                 "The domain's record is signed (DNSSEC)."):
        assert line in b.text(), (line, b.text())
    b.button("Look up").click()
    b.wait_text("Nothing is sent to this address until you review the change.")
    assert "Pinned to ann.abcd-efgh-jkmn; it now names eve.wxyz-2345-6789." in b.text(), b.text()
    assert "Served by the organisation's own server." in b.text(), b.text()
    b.shot("org-address-warning")
    b.button("Refuse").click()
    b.wait_text("The change was refused.")
    assert b.calls("org_decide_rebind")[-1]["args"] == {"address": "ann@acme.test", "accept": False}
    assert [c["args"] for c in b.calls("org_resolve_address")] == [
        {"address": "ann@nowhere.test"}, {"address": "ann@acme.test"}, {"address": "ann@acme.test"}]
    b.finish()


def organisation_handover(b):
    """The handover part of the organisation screen. On a device whose other device administers
    the organisation: "Move administration to this device", a refusal said beside it, then the
    request waiting. On the administrator's device: the asking device with Grant, which sends its
    id and shows the status without the ask."""
    b.open(unlocked(business_screen="business_screen.elsewhere",
                    business_handover_request=[{"err": "error.not_found"}, "business_screen.handover_pending"]))
    b.button("Organisation").click()
    move = b.button("Move administration to this device")
    move.click()
    b.wait(lambda: b.js(DESCRIBED, move), "the refusal beside the button")
    assert b.js(DESCRIBED, move) == b.fixtures["error.not_found"]["message"]
    assert b.find(".app-error").text == ""
    b.button("Move administration to this device").click()
    b.wait_text("This device asked to administer the organisation.")
    assert not b.all("button[aria-describedby]"), "the refusal goes with its button"
    b.shot("handover-asked")
    b.finish()


def organisation_handover_grant(b):
    """The administrator's device lists the asking device; Grant sends its id."""
    b.open(unlocked(business_screen="business_screen.asks", business_handover_grant="business_screen.verified"))
    b.button("Organisation").click()
    b.wait_text("Devices asking to administer")
    assert "Laptop (Linux)" in b.text()
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("handover-asks")
    b.find("[aria-label='Grant administration to Laptop (Linux)']").click()
    b.wait(lambda: "Devices asking to administer" not in b.text(), "the ask gone")
    assert b.calls("business_handover_grant")[0]["args"] == {"deviceId": "0123456789abcdef0123456789abcdef"}
    b.finish()


def organisation_sso_join(b):
    """Joining with the single-sign-on join link: a malformed link is refused beside its field; the
    sign-in then ends with the member's status."""
    b.open(unlocked(business_screen="business_screen.none",
                    business_sso_join=[{"err": "error.invalid_link"}, "business_screen.member"]))
    b.button("Organisation").click()
    link = b.field("Single sign-on join link")
    link.send_keys(" VANTREL-ORG-SSO:AAAA ")
    b.button("Join with single sign-on").click()
    b.wait(lambda: b.js(DESCRIBED, link), "the refusal beside the link")
    assert b.js(DESCRIBED, link) == b.fixtures["error.invalid_link"]["message"]
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("org-sso-link-refused")
    b.button("Join with single sign-on").click()
    b.wait_text("Member of Acme")
    args = [c["args"] for c in b.calls("business_sso_join")]
    assert len(args) == 2 and all(a["link"] == "VANTREL-ORG-SSO:AAAA" and a["done"].startswith("You are signed in.")
                                  for a in args), args
    b.shot("org-sso-joined")
    b.finish()


def offsite_section(b):
    """Offsite backup: a refused template is said beside its field; the WebDAV form is sent as the
    core reads it; the password field is emptied once kept, a keyring that is not there said with
    what to start; unsealed copies said to be readable; a refused test shows the core's
    message beside the buttons; run now shows the status; the organisation's settings read only."""
    b.open(unlocked(offsite_configure=[{"err": "error.invalid_settings"}, "offsite_configure"],
                    offsite_set_credentials=[{"err": "error.storage_failed"}, "offsite_set_credentials"],
                    offsite_test=[{"err": "error.offsite_auth_failed"}, "offsite_test"]))
    b.button("Settings").click()
    b.wait_text("Copying is off.")
    # Unsealed copies are said to be readable where they are written.
    b.wait_text("Copies are written unencrypted: anyone who can read the destination can read these messages.")
    assert "No copy has run yet." in b.text(), b.text()
    b.field("Copy my mail offsite").click()
    b.js("arguments[0].value = 'webdav'; arguments[0].dispatchEvent(new Event('change'))", b.field("Destination"))
    b.field("Server address").send_keys("https://dav.example.org/mail")
    b.field("User name").send_keys("hana")
    template = b.field("Folder names ({year}, {month}, {day}, {folder}, {direction}, {sender})")
    template.clear()
    template.send_keys("{hour}")
    b.field("Also copy the mail I already have").click()
    b.button("Save offsite settings").click()
    refused = b.fixtures["error.invalid_settings"]["message"]
    b.wait_text(refused)
    note = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"
    assert b.js(note, template) == refused
    sent = b.calls("offsite_configure")[0]["args"]["form"]
    assert sent["destination"] == {"kind": "webdav", "url": "https://dav.example.org/mail", "username": "hana"}, sent
    assert sent["enabled"] and sent["includeExisting"] and sent["pathTemplate"] == "{hour}", sent
    assert sent["rules"] == [{"select": {"kind": "all"}, "sent": True, "received": True, "attachments": True}], sent
    b.shot("offsite-refused")
    template.clear()
    template.send_keys("{year}")
    b.button("Save offsite settings").click()
    b.wait_text("WebDAV password: not saved yet")
    password = b.field("WebDAV password")
    password.send_keys("pass word")
    # No keyring took it: said so with what to start, and the entry stays as typed.
    b.button("Save password").click()
    b.wait_text("No keyring answered, so the credential was not kept.")
    assert b.field("WebDAV password").get_attribute("value") == "pass word"
    b.shot("offsite-no-keyring")
    b.button("Save password").click()
    b.wait_text("WebDAV password: saved")
    assert b.field("WebDAV password").get_attribute("value") == ""
    assert b.calls("offsite_set_credentials")[0]["args"] == {"credentials": {"kind": "password", "password": "pass word"}}
    b.button("Test destination").click()
    b.wait_text(b.fixtures["error.offsite_auth_failed"]["message"])
    b.button("Test destination").click()
    b.wait_text("The test file was written.")
    b.button("Copy now").click()
    b.wait_text("42 copied, 3 waiting, 1 failing, 0 removed from this device.")
    # A pass that met a server error says it as the connection test says the same answer.
    assert "could not be reached (it answered with a server error)" in b.text(), b.text()
    assert b.js(UNNAMED) == [], b.js(UNNAMED)
    b.shot("offsite-copied")
    b.open(unlocked(offsite_view="offsite_view.managed"))
    b.button("Settings").click()
    b.wait_text("Managed by Acme: these settings cannot be changed here.")
    assert b.field("Server address").get_attribute("disabled") is not None
    assert "Save offsite settings" not in b.text(), b.text()
    b.shot("offsite-managed")
    b.finish()


def forwards_and_follow_ups(b):
    message = b.fixtures["mail_conversation"]["messages"][0]
    b.open(unlocked(mail_reply="mail_reply", compose_load_draft="compose_load_draft.reply",
                    mail_follow_up_set="null", mail_follow_up_clear="null", mail_follow_ups="mail_follow_ups"))
    b.find(".row-open").click()
    b.wait_text("plans.pdf")
    # Each kind goes to the core with the same quote texts.
    for label, kind in (("Reply all", "reply_all"), ("Forward", "forward"), ("Forward as attachment", "forward_attachment")):
        b.button(label).click()
        b.wait(lambda: b.all(".compose"), "the composer for " + kind)
        made = b.calls("mail_reply")[-1]["args"]
        assert made["id"] == message["id"] and made["kind"] == kind, made
        assert made["text"]["forwarded"] == "Forwarded message" and made["text"]["dateText"], made
        b.button("Discard").click()
        b.find(".row-open").click()
        b.wait_text("plans.pdf")
    b.shot("reading")

    # "Remind me": a due time after now and within 366 days, then the list with "Done".
    menu = b.find("select[aria-label='Remind me to follow up']")
    b.js("arguments[0].value = '0'; arguments[0].dispatchEvent(new Event('change'))", menu)
    b.wait_calls("mail_follow_up_set")
    args = b.calls("mail_follow_up_set")[0]["args"]
    now = b.js("return Math.floor(Date.now() / 1000)")
    assert args["messageId"] == message["id"] and now < args["due"] <= now + 86400 + 5, args
    b.wait_text("You will be reminded tomorrow.")
    b.button("Follow-ups").click()
    b.wait_text("Rope order")
    assert "Due since" in b.text(), b.text()
    b.shot("follow-ups")
    b.open(unlocked(mail_follow_ups="mail_follow_ups", mail_follow_up_clear="null"))
    b.find(".row-open")
    b.button("Follow-ups").click()
    b.wait_text("Rope order")
    b.find("button[aria-label='Done with Conversation 1']").click()
    b.wait_calls("mail_follow_up_clear")
    assert b.calls("mail_follow_up_clear")[0]["args"] == {"messageId": message["id"]}
    # A refusal of the reminder is said beside the menu.
    b.open(unlocked(mail_follow_up_set={"err": "error.invalid_setting"}))
    b.find(".row-open").click()
    menu = b.find("select[aria-label='Remind me to follow up']")
    b.js("arguments[0].value = '2'; arguments[0].dispatchEvent(new Event('change'))", menu)
    b.wait_text(b.fixtures["error.invalid_setting"]["message"])
    note = b.js("var s = document.querySelector(\"select[aria-label='Remind me to follow up']\");"
                "return document.getElementById(s.getAttribute('aria-describedby')).textContent")
    assert note == b.fixtures["error.invalid_setting"]["message"], note
    b.finish()


def invite_answer(b):
    message = b.fixtures["mail_conversation.invite"]["messages"][0]
    b.open(unlocked(mail_conversation="mail_conversation.invite", mail_invite_answers="mail_invite_answers",
                    mail_invite_respond="mail_invite_respond"))
    b.find(".row-open").click()
    b.wait_text("Harbour walk")
    assert "Pier 4" in b.text() and "Organizer: Grace Hopper" in b.text(), b.text()
    b.field("Comment (optional)").send_keys("See you there")
    b.shot("invitation")
    b.button("Tentative").click()
    b.wait_calls("mail_invite_respond")
    args = b.calls("mail_invite_respond")[0]["args"]
    assert args == {"messageId": message["id"], "index": 0, "answer": "tentative",
                    "subject": "Tentative: Harbour walk", "comment": "See you there"}, args
    b.wait_text("You answered: Tentative")
    b.shot("answered")
    # The answer recorded earlier is shown; a refusal is said in the card and nothing is marked.
    b.open(unlocked(mail_conversation="mail_conversation.invite", mail_invite_answers="mail_invite_answers.tentative",
                    mail_invite_respond={"err": "error.invalid_setting"}))
    b.find(".row-open").click()
    b.wait_text("You answered: Tentative")
    b.button("Accept").click()
    b.wait_text(b.fixtures["error.invalid_setting"]["message"])
    assert "You answered: Accepted" not in b.text()
    b.finish()


def add_meeting(b):
    to = open_compose(b, {"compose_attach_invite": "compose_attach_invite"})
    to.send_keys("grace@quenvale.test")
    b.field("Subject").send_keys("Walk")
    b.find("details.meeting summary").click()
    b.button("Attach invitation").click()
    b.wait_text("Give the meeting a title.")
    assert b.calls("compose_attach_invite") == []
    b.field("Title").send_keys("Harbour walk")
    b.field("All day").click()
    b.js("arguments[0].value = '2027-03-01'; arguments[1].value = '2027-03-01'",
         b.field("First day"), b.field("Last day"))
    b.shot("meeting-form")
    b.button("Attach invitation").click()
    b.wait_calls("compose_attach_invite")
    args = b.calls("compose_attach_invite")[0]["args"]
    assert args["draftId"] == b.fixtures["compose_save_draft"]["id"], args
    assert args["invite"] == {"summary": "Harbour walk", "location": "", "description": "", "start": 0, "end": 0,
                              "allDay": True, "startDate": "2027-03-01", "endDate": "2027-03-01"}, args
    # Saved first, so the invitation goes to the recipients as typed.
    assert b.commands().index("compose_save_draft") < b.commands().index("compose_attach_invite")
    b.wait_text("invite.ics")
    b.shot("attached")
    # A refusal is said in the form.
    b.open(script(**STATUS["mailbox"], compose_attach_invite={"err": "error.not_found"}, compose_save_draft="compose_save_draft"))
    b.find(".write").click()
    b.field("To").send_keys("grace@quenvale.test")
    b.find("details.meeting summary").click()
    b.field("Title").send_keys("Walk")
    b.js("arguments[0].value = '2027-01-01T09:00'; arguments[1].value = '2027-01-01T10:00'",
         b.field("Starts"), b.field("Ends"))
    b.button("Attach invitation").click()
    b.wait(lambda: b.find("#meeting-note").text == b.fixtures["error.not_found"]["message"], "the refusal in the form")
    invite = b.calls("compose_attach_invite")[0]["args"]["invite"]
    assert invite["end"] - invite["start"] == 3600 and invite["allDay"] is False, invite
    b.finish()


def draft_in_conversation(b):
    """A reply being written sits in its conversation as a draft, never as mail: no sender, no
    "verified"; Reply, the forwards and "Remind me" answer the message before it; the composer's
    Discard deletes the draft with Undo (which stores it again and opens it); the pane, the
    drafts folder and the Drafts screen delete drafts too."""
    conv = b.fixtures["mail_conversation.with_draft"]
    mail, draft = conv["messages"]
    b.open(unlocked(mail_conversation="mail_conversation.with_draft", mail_reply="mail_reply",
                    compose_load_draft="compose_load_draft.reply", mail_follow_up_set="null"))
    b.find(".row-open").click()
    shown = b.find("article.message.draft")
    assert "Draft" in shown.text and "verified" not in shown.text and "To:" not in shown.text, shown.text
    assert len(b.all("article.message .verified")) == 1, "only the received message is verified"
    b.shot("draft-in-conversation")
    for label, kind in (("Reply", "reply"), ("Reply all", "reply_all"), ("Forward", "forward")):
        b.find(".conversation-actions button[data-reply='%s']" % kind).click()
        b.wait(lambda: b.all(".compose"), "the composer for " + kind)
        assert b.calls("mail_reply")[-1]["args"]["id"] == mail["id"], b.calls("mail_reply")[-1]
        # Discard: the draft the core made is deleted, the conversation shows again.
        b.button("Discard").click()
        b.wait_text("Draft discarded.")
        assert b.calls("compose_delete_draft")[-1]["args"] == {"id": b.fixtures["mail_reply"]["draftId"]}
        b.find("article.message.draft")
    menu = b.find("select[aria-label='Remind me to follow up']")
    b.js("arguments[0].value = '0'; arguments[0].dispatchEvent(new Event('change'))", menu)
    b.wait_calls("mail_follow_up_set")
    assert b.calls("mail_follow_up_set")[0]["args"]["messageId"] == mail["id"]
    # Undo of a discard stores the draft again as it was shown, answering the same message, and
    # opens it.
    b.find(".conversation-actions button[data-reply='reply']").click()
    b.wait(lambda: b.all(".compose"), "the composer")
    b.field("Message").send_keys("Not now")
    b.button("Discard").click()
    b.wait_text("Draft discarded.")
    saves = len(b.calls("compose_save_draft"))
    b.button("Undo").click()
    b.wait_calls("compose_save_draft", saves + 1)
    again = b.calls("compose_save_draft")[-1]["args"]["draft"]
    assert again["id"] is None and again["inReplyTo"] == b.fixtures["compose_load_draft.reply"]["inReplyTo"], again
    assert again["to"] == ["grace@quenvale.test"] and "Not now" in again["html"], again
    b.wait_text("The draft is back.")
    b.wait(lambda: b.all(".compose"), "the draft open again")
    b.shot("draft-back")
    # The draft in the pane: Delete draft.
    b.button("Mail").click()
    b.find(".row-open").click()
    before = len(b.calls("compose_delete_draft"))
    b.find("article.message.draft button[aria-label^='Delete draft']").click()
    b.wait_calls("compose_delete_draft", before + 1)
    assert b.calls("compose_delete_draft")[-1]["args"] == {"id": draft["id"]}
    b.wait_text("Draft deleted.")
    # The drafts folder and the Drafts screen: Delete beside each draft.
    b.find("[data-folder=drafts]").click()
    b.find(".row.draft .row-delete").click()
    b.wait_calls("compose_delete_draft", before + 2)
    assert b.calls("compose_delete_draft")[-1]["args"] == {"id": b.fixtures["compose_drafts"][0]["id"]}
    b.button("Drafts").click()
    b.find(".draft-row .row-delete").click()
    b.wait_calls("compose_delete_draft", before + 3)
    b.wait_text("Draft deleted.")
    b.shot("drafts-screen")
    b.finish()


def draft_with_files_asks(b):
    """A draft holding files cannot be brought back by Undo: Discard asks first, and Cancel keeps
    it."""
    b.open(unlocked(compose_load_draft="compose_load_draft.with_file"))
    b.button("Drafts").click()
    b.button("Plans").click()
    b.wait(lambda: b.field("Subject").get_attribute("value") == "Plans", "the draft opened")
    b.button("Discard").click()
    b.wait_text("Delete this draft?")
    b.shot("asked")
    b.button("Cancel").click()
    assert b.calls("compose_delete_draft") == []
    b.button("Discard").click()
    b.button("Delete draft").click()
    b.wait_calls("compose_delete_draft")
    b.wait_text("Draft discarded.")
    assert not [t for t in b.all(".toast-action") if t.text == "Undo"]
    b.finish()


def filing_by_hand(b):
    """The open conversation is filed by hand: moved to a folder and labelled by name, its label
    removed, starred, snoozed, kept, each with Undo; the keys do the same and the help lists them;
    several selected rows are filed at once; the trash offers Restore; a refusal sits beside the
    controls."""
    conv = b.fixtures["mail_conversation.filed"]
    target = {"conversations": [conv["id"]]}
    b.open(unlocked(mail_folders="mail_folders.tree", mail_conversation="mail_conversation.filed"))
    b.find(".row-open").click()
    b.find(".filing")
    assert b.button("Unstar") and not [x for x in b.all(".filing button") if x.text == "Star"]

    def pick(name, text):
        select = b.find(".reading select[data-filing='%s']" % name)
        value = b.js("return [...arguments[0].options].find((o) => o.text === arguments[1]).value", select, text)
        b.js("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))", select, value)

    def last_action():
        return b.calls("mail_action_undoable")[-1]["args"]

    count = lambda: len(b.calls("mail_action_undoable"))  # noqa: E731

    # Each action reads the conversation again and draws the pane anew: the next control is
    # looked up once that drawing is done.
    def settled():
        asked = len(b.calls("mail_conversation"))
        b.wait(lambda: b.js("return Number(document.querySelector('.reading').dataset.drawn || 0)") >= asked,
               "the pane drawn after %d reads" % asked)
    options = b.js("return [...document.querySelector(\".reading select[data-filing='Move to']\").options].map((o) => o.text)")
    assert options == ["Move to…", "Sent", "Archive", "Trash", "Clients", "Clients/Acme"], options
    steps = [
        (lambda: pick("Move to", "Clients/Acme"), {"kind": "move", "folder": "folder:2"}, "Moved to Clients/Acme."),
        (lambda: pick("Snooze", "Tomorrow morning"), None, "Snoozed: tomorrow morning."),
        (lambda: b.button("Remove label Urgent").click(), {"kind": "remove_label", "label": "label:9"},
         "Label Urgent removed."),
        (lambda: b.button("Unstar").click(), {"kind": "unstar"}, "Star removed."),
        (lambda: b.button("Keep").click(), {"kind": "keep"}, "Kept: no rule deletes it."),
    ]
    for do, action, toast in steps:
        settled()
        n = count()
        do()
        b.wait_calls("mail_action_undoable", n + 1)
        args = last_action()
        assert args["target"] == target, args
        if action:
            assert args["action"] == action, args
        else:
            assert args["action"]["kind"] == "snooze" and args["action"]["until"] > b.js("return Date.now() / 1000"), args
        b.wait_text(toast)
    b.shot("filed")
    b.button("Undo").click()
    b.wait_calls("mail_undo")
    assert b.calls("mail_undo")[-1]["args"] == {"token": b.fixtures["mail_action_undoable"]["undo"]}
    # The keys: "e" archives the open conversation, "z" undoes it, "?" lists the shortcuts.
    settled()
    b.js("document.activeElement && document.activeElement.blur()")
    n = count()
    b.keys("e")
    b.wait_calls("mail_action_undoable", n + 1)
    assert last_action() == {"target": target, "action": {"kind": "archive"}}
    undos = len(b.calls("mail_undo"))
    b.keys("z")
    b.wait_calls("mail_undo", undos + 1)
    b.keys("?")
    b.find(".dialog.shortcuts")
    help_text = b.find(".dialog.shortcuts").text
    for line in ("e Archive", "v Move to a folder", "l Add a label", "b Snooze", "z Undo the last action"):
        assert line in help_text, help_text
    b.shot("shortcuts")
    b.keys(Keys.ESCAPE)
    b.wait(lambda: not b.all(".dialog.shortcuts"), "the help closed")
    # Typing in a field is no shortcut.
    b.find(".reading select[data-filing='Snooze']")
    search = b.field("Search mail")
    search.send_keys("e")
    assert count() == n + 1
    # Several rows: two selected, moved to the trash at once.
    boxes = b.all(".list .row-select")
    boxes[0].click()
    boxes[1].click()
    b.wait_text("2 selected")
    ids = b.js("return [...document.querySelectorAll('.list .row-open')].slice(0, 2).map((r) => r.dataset.id)")
    b.find(".bulk .filing").find_element("xpath", "button[.='Trash']").click()
    b.wait_calls("mail_action_undoable", n + 2)
    assert last_action() == {"target": {"conversations": ids}, "action": {"kind": "trash"}}, last_action()
    b.wait_text("2 conversations: Moved to trash.")
    b.shot("bulk")
    # A refusal is said beside the controls it concerns.
    b.open(unlocked(mail_folders="mail_folders.tree", mail_conversation="mail_conversation.filed",
                    mail_action_undoable={"err": "error.not_found"}))
    b.find(".row-open").click()
    b.button("Pin").click()
    b.wait(lambda: b.find(".reading .filing-note").text == b.fixtures["error.not_found"]["message"], "the refusal")
    note_id = b.find(".reading .filing-note").get_attribute("id")
    assert b.find(".reading .filing").get_attribute("aria-describedby") == note_id
    b.shot("refused")
    # In the trash, Restore.
    b.open(unlocked(mail_folders="mail_folders.tree", mail_conversation="mail_conversation.filed"))
    b.find("[data-folder=trash]").click()
    b.find(".row-open").click()
    b.button("Restore").click()
    b.wait_calls("mail_action_undoable")
    assert last_action()["action"] == {"kind": "restore"}
    b.wait_text("Restored.")
    b.finish()


def filter_targets_by_name(b):
    """A rule's label and folder are chosen by name from lists; the list shows each rule's
    conditions and actions by name and marks a rule whose folder or label is gone."""
    b.open(unlocked(mail_filters="mail_filters.targeted", mail_folders="mail_folders.tree",
                    mail_set_filters="mail_filters.saved"))
    b.button("Settings").click()
    b.button("Mail filters").click()
    b.wait_text("Acme mail")
    items = b.js("return [...document.querySelectorAll('.filter-item')].map((i) => i.innerText)")
    assert 'When From contains "acme"' in items[0] and "Then add the label Urgent, move to Clients/Acme" in items[0], items
    assert "no longer exists" not in items[0], items[0]
    assert "a deleted label, move to a deleted folder" in items[1], items[1]
    assert "The label and the folder this rule names no longer exists: edit the rule." in items[1], items[1]
    assert b.all(".filter-item.broken")[0].text == b.all(".filter-item")[1].text
    b.shot("rules")
    b.find("button[aria-label='Edit Old client']").click()
    label, move = b.field("Add the label"), b.field("Move to")
    texts = lambda s: b.js("return [...arguments[0].options].map((o) => o.text)", s)  # noqa: E731
    assert texts(label) == ["No label", "Urgent", "A deleted label"], texts(label)
    assert texts(move) == ["Do not move", "Inbox", "Sent", "Archive", "Trash", "Clients", "Clients/Acme",
                           "A deleted folder"], texts(move)
    assert label.get_attribute("value") == "label:4" and move.get_attribute("value") == "folder:8"
    b.js("arguments[0].value = 'label:9'; arguments[1].value = 'folder:1'", label, move)
    b.button("Keep this rule").click()
    b.wait_text("Not saved yet.")
    assert not b.all(".filter-item.broken")
    b.button("Save filters").click()
    b.wait_calls("mail_set_filters")
    sent = b.calls("mail_set_filters")[0]["args"]["filters"]["rules"]
    assert [(r["addLabel"], r["moveTo"]) for r in sent] == [("label:9", "folder:2"), ("label:9", "folder:1")], sent
    b.finish()


IN_VIEW = """const r = arguments[0].getBoundingClientRect();
return {x: r.x, y: r.y, width: r.width, height: r.height, full: arguments[0].scrollHeight,
        inside: r.top >= 0 && r.bottom <= window.innerHeight && r.height >= arguments[0].scrollHeight - 1};"""


def errors_in_sight(b):
    """A failure of the mailbox shows whole above the panes, not squeezed under the navigation; a
    refused filter save is brought into view beside its button and no "Filters saved." of an
    earlier save stays beside it."""
    b.open(unlocked(mail_list={"err": "error.storage_failed"}))
    alert = b.find(".app-error")
    b.wait(lambda: alert.text == b.fixtures["error.storage_failed"]["message"], "the mailbox's failure")
    box = b.js(IN_VIEW, alert)
    assert box["inside"] and box["height"] >= 16, box
    shot = b.shot("mailbox-failure")
    assert region_stddev(shot, box) > 0.02, "the failure's text is drawn"
    b.open(unlocked(mail_set_filters=["mail_filters.saved", {"err": "error.invalid_settings"}]))
    b.button("Settings").click()
    b.button("Mail filters").click()
    b.wait_text("No rules.")
    b.button("Save filters").click()
    b.wait_text("Filters saved.")
    b.button("Save filters").click()
    note = b.find("#filters-note")
    b.wait(lambda: note.text == "That setting is not valid.", "the refusal")
    assert "Filters saved." not in b.text(), "the earlier save's line is gone"
    box = b.js(IN_VIEW, note)
    assert box["inside"], box
    shot = b.shot("filters-refused")
    assert region_stddev(shot, box) > 0.02
    b.finish()


def meeting_answer_seen(b):
    """The organiser's own invitation shows the attendee's answer, and the answer that came back
    says who answered what with nothing to answer."""
    b.open(unlocked(mail_conversation="mail_conversation.invite_answered"))
    b.find(".row-open").click()
    reply = b.find(".invite-card.invite-reply")
    assert "Grace Hopper accepted" in reply.text, reply.text
    assert not reply.find_elements("css selector", "button"), "nothing to answer"
    cards = b.all(".invite-card")
    assert len(cards) == 2 and "Answers: Grace Hopper accepted" in cards[0].text, [c.text for c in cards]
    assert not [x for x in b.all(".invite-card button") if x.text in ("Accept", "Tentative", "Decline")]
    b.shot("answer-seen")
    b.finish()


FLOWS = {f.__name__: f for f in (
    backup_settings, retention_settings, organisation_policy, organisation_policy_admin, folder_tree, trash_and_outbox, mail_transfer,
    contact_notes,
    labels_on_every_screen,
    attachments, dom_builder, restore_flow, restore_refused_backup, drafts_reopen, navigate_invite, privacy_and_discovery, crash_reports, pending_items,
    boot_picks_screen, onboarding_order, handle_taken, wrong_confirmation_word, wrong_secret, unlock_with_authenticator,
    mailbox_load_more,
    open_conversation, reply_prefilled, forwards_and_follow_ups, invite_answer, add_meeting, contacts_live, received_refreshes_list, send_and_undo, attachment_upload, accented_attachment,
    compose_window, compose_in_a_window, keyboard_send, compose_signature,
    suggestions, add_by_id, own_id_and_pasted_link, personal_code, contact_scan, request_checked_and_retried, attach_progress, refusal_beside_its_part, attachment_refused_by_policy, not_available, invalid_args_is_ours, hostile_text, locked_event,
    settings_sections, lock_settings, profile_and_sections, saved_searches_sidebar, signature_setup, filter_screen, safety_section, reopen_last_view,
    csp_selftest, render_figure,
    sent_mail_rows, opened_row_unbolds, drafts_folder, long_subject, own_reply_in_conversation,
    undo_window_from_core, delivered_after_undo, recipient_error_beside_field, compose_org_recipient, about_without_placeholder, error_leaves_with_its_screen,
    mail_search, plan_screen, family_organizer, family_plan_unpaid, family_member, organisation_screen, organisation_approve, organisation_own_address, organisation_sso_gate,
    organisation_join, organisation_sso_join, organisation_admins, directory_screen, updates_screen,
    theme_editor_screen, support_page, sso_screen, support_tickets_screen, sponsorship_screen, org_addresses,
    organisation_handover, organisation_handover_grant, offsite_section,
    draft_in_conversation, draft_with_files_asks, filing_by_hand, filter_targets_by_name,
    errors_in_sight, meeting_answer_seen)}

if __name__ == "__main__":
    sys.exit(run(FLOWS, sys.argv, chromium_args={"contact_scan": qr_clip_args}))
