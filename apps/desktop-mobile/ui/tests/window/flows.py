#!/usr/bin/env python3
"""The interface in the real window: the program under Xvfb, driven by WebKitWebDriver. One ctest
per flow: UiWindowE2e.<flow>. The flows that need the local services are listed only when the
services program is built (VANTREL_LOCAL_SERVICES at configure time)."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402
from window_harness import run, stop  # noqa: E402
from harness import is_blank  # noqa: E402

REPO = Path(__file__).resolve().parents[5]

SECRET = "correct horse battery staple 7"


def interface_starts(world):
    """The embedded page boots in window "main" under its policy, with the real bridge and the
    program's session commands: the frame is mounted, the status answers, the lock works."""
    w = world.window("main")
    w.booted()
    w.find("#screen")
    assert w.js("return typeof window.__VANTREL_IPC__") == "object", "the window host's bridge is there"
    assert w.js("return document.getElementById('boot-failure').hidden") is True
    # The program's session commands answer: a fresh profile holds no account and nothing is
    # unlocked.
    answer = w.invoke("session_status")
    assert "refused" not in answer, answer
    assert answer["accountExists"] is False and answer["unlocked"] is False, answer
    # The page policy the window host serves stops an inline script added at run time.
    blocked = w.js("""
        const s = document.createElement('script');
        s.textContent = 'window.__vantrelWindowProbe = true;';
        document.head.append(s);
        s.remove();
        return window.__vantrelWindowProbe !== true;""")
    assert blocked is True, blocked
    w.shot("first")
    # The title bar's "Lock now" reaches the real lock command, which answers with no session
    # too, and the page moves to the unlock screen.
    w.find(".titlebar .titlebar-menu-button").click()
    w.find(".titlebar-menu .menu-lock").click()
    w.wait_title("Unlock Quenvale")
    w.shot("locked")
    world.finish()


def csp_selftest(world):
    """With VANTREL_CSP_SELFTEST the page's probe (an inline script added at run time) is stopped
    by the window's policy and the program says so, then ends with 0."""
    desk = world.desk("main")
    env = dict(desk.env, VANTREL_CSP_SELFTEST="1")
    proc = subprocess.Popen([world.program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    desk.procs.append(proc)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not end after the self-check")
    assert "CSP_SELFTEST blocked=true" in out.splitlines(), out
    assert proc.returncode == 0, proc.returncode


def read_until(proc, log, text, timeout=90):
    """The script's output (in the file `log`) once a line holds `text`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = log.read_text(errors="replace").splitlines()
        if any(text in line for line in lines):
            return lines
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise AssertionError("no %r in the output of scripts/run: %r" % (text, log.read_text(errors="replace")))


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def run_script(world):
    """scripts/run with no display maps window "main" on its own Xvfb and saves a screenshot that
    is not blank; `--second` does the same on its own data; with the services program built they
    share one set of local services, stopped when the last instance ends."""
    desk = world.desk("main")
    run_dir = world.scratch / "run"
    env = dict(desk.env, VANTREL_RUN_PROGRAM=world.program, VANTREL_RUN_DIR=str(run_dir))
    env.pop("DISPLAY", None)
    env.pop("VANTREL_DIRECTORY_URL", None)
    services = os.environ.get("VANTREL_LOCAL_SERVICES")
    if services:
        env["VANTREL_LOCAL_SERVICES"] = services
    else:
        env["VANTREL_LOCAL_SERVICES"] = str(world.scratch / "no-services")
    started = []
    for extra, name in (([], "first"), (["--second"], "second")):
        shot = world.shots / ("run-%s.png" % name)
        log = world.scratch / ("run-%s.log" % name)
        with open(log, "w") as out:
            proc = subprocess.Popen([str(REPO / "scripts" / "run")] + extra,
                                    env=dict(env, VANTREL_RUN_SHOT=str(shot)), stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        desk.procs.append(proc)
        started.append(proc)
        lines = read_until(proc, log, "screenshot saved to")
        assert shot.exists() and not is_blank(shot), lines
        if services:
            pid = int((run_dir / "services" / "pid").read_text())
            assert alive(pid), "the local services run"
    if services:
        assert (run_dir / "second" / "data").is_dir(), "the second instance keeps its own data"
    # The first instance ends: the services stay for the second; the second ends: they stop.
    os.kill(started[0].pid, signal.SIGTERM)
    started[0].wait(timeout=30)
    if services:
        assert alive(pid), "the services outlive the first instance"
    os.kill(started[1].pid, signal.SIGTERM)
    started[1].wait(timeout=30)
    if services:
        end = time.monotonic() + 10
        while alive(pid) and time.monotonic() < end:
            time.sleep(0.1)
        assert not alive(pid), "the last instance stopped the services"
    for proc in started:
        stop(proc)
    world.finish()


# ---- with the local services ----------------------------------------------------------------


def phrase_words(w):
    return w.js("return Array.from(document.querySelectorAll('ol.phrase li'), (li) => li.textContent)")


def set_up_account(w, handle, taken=None):
    """A first start through the screens: the legal gate, create, the handle checked, the 24
    words, three of them typed back, the lock, to the empty inbox."""
    w.booted()
    w.wait_title("Before you start")
    w.js("arguments[0].click()", w.find(".legal input[type=checkbox]"))
    w.shot("legal")
    w.press("Accept and continue")
    w.wait_title("Welcome to Quenvale")
    w.shot("welcome")
    w.press("Create an account")
    w.wait_title("Choose your handle")
    if taken:
        w.field("Handle").send_keys(taken)
        w.wait_text(taken + " is taken. Try another.")
        w.shot("handle-taken")
        w.field("Handle").clear()
    w.field("Handle").send_keys(handle)
    w.wait_text(handle + " is available.")
    w.shot("handle")
    w.press("Continue")
    w.wait_title("Your recovery phrase")
    w.wait(lambda: len(phrase_words(w)) == 24, "the 24 words")
    words = phrase_words(w)
    w.shot("phrase")
    w.press("I have written them down")
    w.wait_title("Check your recovery phrase")
    labels = w.js("return Array.from(document.querySelectorAll('.confirm label'), (l) => l.textContent)")
    assert len(labels) == 3, labels
    for label in labels:
        position = int(label.split()[-1])
        w.field(label).send_keys(words[position - 1])
    w.shot("confirm")
    w.press("Confirm")
    w.wait_title("Protect this device")
    w.field("Secret").send_keys(SECRET)
    w.field("Secret again").send_keys(SECRET)
    w.shot("lock-choice")
    w.press("Finish")
    w.wait(lambda: w.js("return !!document.querySelector('.mailbox')"), "the mailbox", timeout=90)
    w.wait_text("Nothing here.")
    w.shot("inbox")
    status = w.invoke("session_status")
    assert status.get("accountExists") is True and status.get("unlocked") is True, status
    return words


def unlock(w):
    w.wait_title("Unlock Quenvale")
    w.field("Passphrase").send_keys("not the secret")
    w.press("Unlock")
    w.wait_text("Could not unlock. Check your passphrase.")
    w.shot("unlock-wrong")
    w.field("Passphrase").send_keys(SECRET)
    w.press("Unlock")
    w.wait(lambda: w.js("return !!document.querySelector('.mailbox')"), "the mailbox after unlocking")


def first_start(world):
    """A first start to a registered account on the directory double, the about view with this
    build's version, "Lock now" and the unlock, then a restart on the same data."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "ada")
    # Settings: the about view names this build.
    w.press("Settings")
    version = w.invoke("app_info")["version"]
    assert isinstance(version, str) and version, version
    w.wait_text("Version " + version)
    w.shot("settings")
    # "Lock now" from the title bar's menu (or the navigation when the window has its own frame).
    menu = w.all(".titlebar .titlebar-menu-button")
    if menu and menu[0].is_displayed():
        menu[0].click()
        w.find(".titlebar-menu .menu-lock").click()
    else:
        w.find("[data-nav=lock]").click()
    w.wait_title("Unlock Quenvale")
    w.shot("locked")
    unlock(w)
    w.shot("unlocked")
    # The program ends; started again on the same data it asks for the secret first.
    w.restart()
    w.booted()
    w.wait_title("Unlock Quenvale")
    w.shot("restarted")
    unlock(w)
    w.wait_text("Nothing here.")
    w.shot("inbox-again")
    # The compose screen's file control uploads through the real bridge: the draft is saved, the
    # file's bytes go to the compose store, and the screen lists what the store answers.
    w.press("Write")
    w.wait_title("New message")
    w.field("Subject").send_keys("Plans")
    upload = w.desk.scratch / "plans.txt"
    upload.write_bytes(b"plans \x00\xff " * 100)
    # The driver runs on this machine: the path goes to it as it is, not uploaded first (this
    # driver has no upload command).
    with w.driver.file_detector_context(UselessFileDetector):
        w.field("Attach files").send_keys(str(upload))
    w.wait_text("plans.txt (900 B)")
    w.wait_text("Draft saved.")
    w.shot("attached")
    drafts = w.invoke("compose_drafts")
    assert [d["subject"] for d in drafts] == ["Plans"], drafts
    draft = w.invoke("compose_load_draft", {"id": drafts[0]["id"]})
    assert [(a["name"], a["size"]) for a in draft["attachments"]] == [("plans.txt", 900)], draft
    world.finish()


def two_accounts(world):
    """Two programs, each on its own display, bus and data, set up two accounts against one set
    of local services: the second sees the first's handle taken in the shared directory."""
    world.start_services()
    a = world.window("a")
    set_up_account(a, "ada")
    b = world.window("b")
    set_up_account(b, "grace", taken="ada")
    ids = [w.invoke("session_status") for w in (a, b)]
    assert all(s.get("unlocked") for s in ids), ids
    # A creates an invite link on the contacts screen.
    a.press("Contacts")
    a.wait_title("Contacts")
    a.press("Create invite link")
    link = a.wait(lambda: (a.all(".invite-url") or [None])[0], "the invite link").text
    assert "invite" in link, link
    a.shot("invite-link")
    # B opens it as a link is opened on a desktop: a launch of the program with the link, handed
    # to the running instance, which shows the pending invite screen.
    opened = subprocess.run([world.program, link], env=b.desk.env, capture_output=True, text=True, timeout=60)
    assert opened.returncode == 0, opened.stderr[-2000:]
    b.wait_title("Contact invitation")
    b.wait(lambda: "Status: New" in b.text(), "the invite's relation")
    assert "ada." in b.text(), b.text()
    b.shot("invite-screen")
    # B sends its request through the open invite: sealed to A's devices and queued.
    b.press("Send a contact request")
    b.wait_text("Request sent")
    b.shot("request-sent")
    # B's contacts screen lists the request it sent, as the program's overview answers it.
    b.press("Contacts")
    b.wait_title("Contacts")
    ada = a.invoke("contacts_overview")["own_user_id"]
    outgoing = b.invoke("contacts_overview")["outgoing"]
    assert [o["user_id"] for o in outgoing] == [ada], (outgoing, ada)
    b.wait(lambda: "Sent requests" in b.text() and ada + " — " in b.text(), "the sent request")
    b.shot("contacts-after-request")
    world.finish()


BASE = (interface_starts, csp_selftest, run_script)
WITH_SERVICES = (first_start, two_accounts)


def flows():
    listed = list(BASE)
    if os.environ.get("VANTREL_LOCAL_SERVICES"):
        listed += WITH_SERVICES
    return {f.__name__: f for f in listed}


if __name__ == "__main__":
    sys.exit(run(flows(), sys.argv))
