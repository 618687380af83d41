#!/usr/bin/env python3
"""The interface in the real window: the program under Xvfb, driven by WebKitWebDriver. One ctest
per flow: UiWindowE2e.<flow>. The flows that need the local services are listed only when the
services program is built (VANTREL_LOCAL_SERVICES at configure time)."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.remote.file_detector import UselessFileDetector  # noqa: E402
from window_harness import FIRST_LINE_TIMEOUT, first_line, popen, run, stop  # noqa: E402
from harness import is_blank, skip_or_fail  # noqa: E402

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
    proc = popen([world.program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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
            proc = popen([str(REPO / "scripts" / "run")] + extra, env=dict(env, VANTREL_RUN_SHOT=str(shot)),
                         stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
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


def x_geometry(desk, role):
    """The X position and size of the program's window whose role is `role` (its label)."""
    def role_of(window):
        out = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], env=desk.env, capture_output=True,
                             text=True, timeout=30).stdout
        return out.split("=", 1)[1].strip().strip('"') if "=" in out else None
    shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quenvale$"], env=desk.env,
                           capture_output=True, text=True, timeout=30).stdout.split()
    found = [window for window in shown if role_of(window) == role]
    assert found, "the window %s is mapped (shown: %r)" % (role, [(w, role_of(w)) for w in shown])
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], env=desk.env, capture_output=True,
                         text=True, timeout=30, check=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def compose_windows(world):
    """Compose windows of the real program: opened from window "main", each shows the compose
    screen alone (no title bar of the page, only its own grants), centred over main; its saved
    draft binds it, so opening that draft again brings it forward; "Discard" closes it, the next
    one is compose-2, and the lock closes them all."""
    if shutil.which("xdotool") is None:
        skip_or_fail("xdotool is not installed (scripts/install-deps installs it)")
    w = world.window("main")
    w.booted()
    main = w.driver.current_window_handle

    def opened(label):
        handle = w.wait(lambda: next((h for h in w.driver.window_handles if h != main), None), "window " + label)
        w.driver.switch_to.window(handle)
        w.wait(lambda: w.js("return location.search") == "?window=" + label, "the page of " + label)
        w.wait_title("New message")
        return handle

    assert w.invoke("window_compose_open") is None
    opened("compose-1")
    assert w.all(".titlebar") == [] and w.all(".app-nav button") == [], "no frame of window main"
    # The window holds only its own grants.
    assert w.invoke("app_info") == {"refused": "Command app_info not allowed by ACL"}
    w.field("Subject").send_keys("From its own window")
    w.field("Message").send_keys("Written apart.")
    w.press("Save draft")
    w.wait_text("Draft saved.")
    draft = w.invoke("window_compose_draft")
    assert isinstance(draft, str) and len(draft) == 32, draft
    w.shot("compose-window")
    # Centred over main (the desk has one monitor, larger than both windows).
    mx, my, mw, mh = x_geometry(w.desk, "main")
    cx, cy, cw, ch = x_geometry(w.desk, "compose-1")
    assert (cw, ch) == (760, 640), (cw, ch)
    assert abs((cx + cw // 2) - (mx + mw // 2)) <= 1 and abs((cy + ch // 2) - (my + mh // 2)) <= 1, \
        ((mx, my, mw, mh), (cx, cy, cw, ch))

    # Asked for its draft again (in capitals), the window is brought forward: no second one.
    w.driver.switch_to.window(main)
    assert w.invoke("window_compose_open", {"draftId": draft.upper()}) is None
    assert len(w.driver.window_handles) == 2, w.driver.window_handles
    assert [d["subject"] for d in w.invoke("compose_drafts")] == ["From its own window"]
    assert w.invoke("window_compose_draft") == {"refused": "Command window_compose_draft not allowed by ACL"}

    # "Discard" closes it; the next window has the next label.
    w.driver.switch_to.window(next(h for h in w.driver.window_handles if h != main))
    w.press("Discard", closes=True)
    w.wait(lambda: len(w.driver.window_handles) == 1, "the compose window to close")
    w.driver.switch_to.window(main)
    assert w.invoke("window_compose_open") is None
    opened("compose-2")
    w.shot("second-window")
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
        assert w.js("return document.querySelector('form button[type=submit]').disabled"), \
            "Continue stays disabled for a taken handle"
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
    w.field("Passphrase").send_keys(SECRET)
    w.field("Passphrase again").send_keys(SECRET)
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
    build's version, "Lock now" (which closes an open compose window) and the unlock, then a
    restart on the same data."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "ada")
    # Settings: the about view names this build.
    w.press("Settings")
    version = w.invoke("app_info")["version"]
    assert isinstance(version, str) and version, version
    w.wait_text("Version " + version)
    w.shot("settings")
    # The updater's view and the theme editor answer from the program's own commands: this
    # profile has no release address, and a muted text of #999999 is hard to read on white.
    w.wait(lambda: w.find(".update-state").text == "Updates are not set up for this copy.",
           "the updater's state")
    assert w.js("return document.querySelector('.updates .actions button').textContent") == "Check now"
    assert w.js("return document.querySelector('.updates .actions button').disabled") is True
    muted = w.field("Muted text")
    w.js("arguments[0].value = '#999999'; arguments[0].dispatchEvent(new Event('change'))", muted)
    note = "#" + muted.get_attribute("aria-describedby")
    w.wait(lambda: w.find(note).text.startswith("Hard to read on Background (2.85:1)"),
           "the contrast warning beside the muted text")
    w.js("arguments[0].scrollIntoView({block: 'center'})", muted)
    w.shot("settings-theme")
    # A compose window is open: the lock closes it.
    main = w.driver.current_window_handle
    assert w.invoke("window_compose_open") is None
    w.wait(lambda: len(w.driver.window_handles) == 2, "the compose window")
    # "Lock now" from the title bar's menu (or the navigation when the window has its own frame).
    menu = w.all(".titlebar .titlebar-menu-button")
    if menu and menu[0].is_displayed():
        menu[0].click()
        w.find(".titlebar-menu .menu-lock").click()
    else:
        w.find("[data-nav=lock]").click()
    w.wait_title("Unlock Quenvale")
    w.wait(lambda: w.driver.window_handles == [main], "the lock to close the compose window")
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
    # Names outside ASCII (accented Latin, CJK) reach the compose store as they are: the screen
    # escapes them in the upload's header, the core reads them back.
    names = ["r\u00e9sum\u00e9 \u00fcber.txt", "\u5831\u544a\u66f8.txt"]
    for i, name in enumerate(names):
        path = w.desk.scratch / name
        path.write_bytes(b"x" * (10 + i))
        with w.driver.file_detector_context(UselessFileDetector):
            w.field("Attach files").send_keys(str(path))
        w.wait_text("%s (%d B)" % (name, 10 + i))
    draft = w.invoke("compose_load_draft", {"id": drafts[0]["id"]})
    assert [(a["name"], a["size"]) for a in draft["attachments"]] == \
        [("plans.txt", 900), (names[0], 10), (names[1], 11)], draft
    # The running session's refusal of a draft names the part it is about (the page refuses such a
    # subject itself before asking, so the command is called here as the page would call it).
    refused = w.invoke("compose_save_draft", {"draft": {"id": drafts[0]["id"], "subject": "s" * 999}})
    assert refused == {"refused": {"code": "invalid_draft", "message": "Part of this message is not valid.",
                                   "part": "subject"}}, refused
    world.finish()


def store_files(desk):
    """The account store's files in the desk's app data folder, by name, with their sizes."""
    return {p.name: p.stat().st_size for p in Path(desk.env["XDG_DATA_HOME"]).glob("*/account/store.db*")}


def tray_watcher(desk):
    """The status-notifier watcher double of the shell's tray tests on the desk's bus, once it
    owns its name: a program started after it builds its tray."""
    try:
        import gi  # noqa: F401
    except ImportError:
        skip_or_fail("python3-gi is not installed")
    watcher = popen(["/usr/bin/python3", str(REPO / "apps/desktop-mobile/shell/tests/desktop/sn_watcher.py")],
                    env=desk.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    desk.procs.append(watcher)
    ready = first_line(watcher, watcher.stdout.fileno(), FIRST_LINE_TIMEOUT, "the tray watcher's name")
    assert ready == "ready", ready
    return watcher


def gdbus(desk, *args):
    return subprocess.run(["gdbus", "call", "--session"] + list(args), env=desk.env, capture_output=True,
                          text=True, timeout=30)


def click_tray_entry(desk, watcher, label):
    """Clicks the entry `label` of the tray's menu of the next item that registers with
    `watcher`, as a status-notifier host does (dbusmenu's Event "clicked")."""
    line = first_line(watcher, watcher.stdout.fileno(), 60, "the program's tray item").split()
    assert line[:1] == ["registered"] and len(line) == 3, "no tray item registered: %r" % line
    sender, item = line[1], line[2]
    menu = gdbus(desk, "--dest", sender, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", "Menu").stdout
    menu_path = menu[menu.index("'/") + 1:].split("'")[0]
    layout = gdbus(desk, "--dest", sender, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.GetLayout",
                   "0", "int32 -1", "@as []").stdout
    at = layout.find("'label': <'%s'>" % label)
    assert at >= 0, "no entry %r in %s" % (label, layout)
    # Each child is printed as "<(id, {properties}, [])>".
    start = layout.rfind("<(", 0, at) + 2
    entry = layout[start:layout.index(",", start)]
    answer = gdbus(desk, "--dest", sender, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event",
                   entry, "clicked", "<int32 0>", "0")
    # Quit may end the program before it answers: the bus then says the recipient left.
    assert answer.returncode == 0 or "NoReply" in answer.stderr, answer.stderr


def quit_with_session(world):
    """With an unlocked account, each way the program can be ended ends it cleanly: the last
    window closed, SIGTERM, SIGINT and the tray's "Quit" each end it with 0 after its session has
    stopped, its store is closed (no write-ahead log is left beside it), and the next start on the
    same data opens the store and unlocks."""
    world.start_services()
    world.desk("main").env["VANTREL_LOG"] = "info"
    w = world.recorded_window("main")
    set_up_account(w, "ada")
    ways = ("the window closed", signal.SIGTERM, signal.SIGINT, "the tray's Quit")
    watcher = None
    for run, way in enumerate(ways):
        if way == "the tray's Quit":
            # With a tray, closing the window would hide it to the tray.
            watcher = tray_watcher(w.desk)
        if run > 0:
            w.restart()
            w.booted()
            unlock(w)
            w.wait_text("Nothing here.")
        pid = w.run_pid(run)
        if way == "the window closed":
            # The window goes with the call: its answer may never come.
            try:
                w.invoke("plugin:window|close")
            except Exception:
                pass
        elif watcher is not None:
            click_tray_entry(w.desk, watcher, "Quit")
        else:
            os.kill(pid, way)
        status = w.run_status(run)
        output = w.run_output(run)
        assert status == 0, "%s: the program ended with %s:\n%s" % (way, status, output)
        assert "terminate called" not in output, output
        assert "event=session_stopped" in output, "%s: the session was not stopped:\n%s" % (way, output)
        files = store_files(w.desk)
        assert "store.db" in files, files
        assert files.get("store.db-wal", 0) == 0, "%s: the store was left open: %s" % (way, files)
    stop(watcher)
    w.restart()
    w.booted()
    unlock(w)
    w.wait_text("Nothing here.")
    w.shot("reopened")
    world.finish()


def contact_shown(w, user_id):
    """The contacts screen lists `user_id` among the contacts (as its name or its ID)."""
    w.press("Contacts")
    w.wait_title("Contacts")
    overview = w.wait(lambda: (lambda v: v if any(c["user_id"] == user_id for c in v["contacts"]) else None)(
        w.invoke("contacts_overview")), "the contact " + user_id, timeout=90)
    contact = next(c for c in overview["contacts"] if c["user_id"] == user_id)
    # Named as everywhere: the name set, else the handle and the fingerprint's first group.
    handle, _, fingerprint = user_id.rpartition(".")
    name = (contact["display_name"] or "").strip()
    shown = name if name and name not in (user_id, handle) else "%s (%s)" % (handle, fingerprint.replace("-", "")[:4])
    w.wait(lambda: shown in [e.text for e in w.all(".contact")], "the contact on the screen")
    return contact


def open_received(w, subject, preview):
    """The mailbox lists a conversation with `subject` whose preview holds `preview` (it comes
    after "mail_changed"); opened, its conversation is shown. Answers the conversation's view."""
    w.press("Mail")
    # Looked up in the page at once: the list is rebuilt by each "mail_changed".
    find = """return Array.from(document.querySelectorAll('.row-open')).filter((b) =>
        b.querySelector('.row-subject').textContent === arguments[0] &&
        b.querySelector('.row-preview').textContent.includes(arguments[1])).map((b) => b.dataset.id)[0] || null;"""
    try:
        found = w.wait(lambda: w.js(find, subject, preview), "the message %r with %r" % (subject, preview),
                       timeout=90)
    except AssertionError as e:
        lists = {f: w.invoke("mail_list", {"folder": f, "offset": 0, "limit": 5}) for f in ("inbox", "outbox", "sent")}
        raise AssertionError("%s; the program's lists: %r" % (e, lists))
    w.shot("inbox-" + (preview.split() or ["any"])[0].lower().strip(",."))
    w.js("document.querySelector('.row-open[data-id=\"' + arguments[0] + '\"]').click()", found)
    w.wait(lambda: w.js("return document.querySelectorAll('.reading .message').length"), "the conversation")
    return w.invoke("mail_conversation", {"id": found})


def frame_text(w, index, text):
    """The sandboxed body frame of the conversation's message `index` comes to show `text` (the
    frame is looked up afresh each time: an event may rebuild the conversation)."""
    def shows():
        try:
            w.driver.switch_to.frame(w.all(".reading .message iframe.body-frame")[index])
            return text in w.driver.find_element(By.TAG_NAME, "body").text
        except Exception:
            return False
        finally:
            w.driver.switch_to.default_content()
    w.wait(shows, "the body " + repr(text))


HANDLING_LABEL = {"clean": "Checked", "pending": "Not checked yet", "uninspected": "Could not be fully checked",
                  "risky": "May be harmful", "program": "Program", "blocked": "Blocked"}


def two_accounts(world):
    """Two programs, each on its own display, bus and data: the second sees the first's handle
    taken in the shared directory, opens the first's invite link, and both become contacts; A
    writes to B with an attachment chosen through the compose screen's file control; B reads it,
    saves the attachment through the program's save dialog (the saved bytes are checked) and
    answers; A reads the answer."""
    world.start_services()
    a = world.window("a")
    set_up_account(a, "ada")
    b = world.window("b")
    set_up_account(b, "ben", taken="ada")
    ids = [w.invoke("session_status") for w in (a, b)]
    assert all(s.get("unlocked") for s in ids), ids
    ada = a.invoke("contacts_overview")["own_user_id"]
    ben = b.invoke("contacts_overview")["own_user_id"]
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
    # B sends its request through the open invite; A takes it in from its own invite and both
    # contact books name the other.
    request_from_invitation(b, "invite-screen")
    b.shot("request-sent")
    contact_shown(b, ada)
    b.shot("contacts")
    contact_shown(a, ben)
    a.shot("contacts")

    # A writes to B with a file chosen through the compose screen's file control.
    a.press("Mail")
    a.press("Write")
    a.wait_title("New message")
    a.field("To").send_keys(ben)
    a.field("Subject").send_keys("Report")
    a.field("Message").send_keys("The report is attached.")
    report = bytes((i * 7919 + 13) % 256 for i in range(300_000))
    upload = a.desk.scratch / "report.bin"
    upload.write_bytes(report)
    with a.driver.file_detector_context(UselessFileDetector):
        a.field("Attach files").send_keys(str(upload))
    a.wait_text("report.bin (300 KB)")
    a.shot("compose-attached")
    a.press("Send")
    a.wait_text("Sending…")
    a.shot("sent")

    # B's list shows it after "mail_changed"; the conversation shows the text and the attachment
    # as the reply describes it.
    conversation = open_received(b, "Report", "The report is attached.")
    message = conversation["messages"][-1]
    assert message["from"]["userId"] == ada, message["from"]
    assert "The report is attached." in (message.get("text") or ""), message
    [att] = message["attachments"]
    assert (att["name"], att["size"]) == ("report.bin", len(report)), att
    # The body is the core's sanitised HTML in the sandboxed frame.
    frame_text(b, 0, "The report is attached.")
    label = b.find(".attachment .att-risk").text
    assert label.startswith(HANDLING_LABEL[att["handling"]]), (label, att)
    b.shot("conversation")
    # Saved through the program's own save dialog; a file no scan has cleared is saved only after
    # the person acknowledges the question.
    saved = b.desk.scratch / "saved" / "report-copy.bin"
    saved.parent.mkdir()
    b.press("Save")
    if att["handling"] != "clean":
        question = b.find(".dialog .dialog-body").text
        assert question.startswith("report.bin ") and question.endswith("Continue only if you trust the sender."), \
            question
        b.shot("save-question")
        b.press("Continue")
    b.answer_save_dialog(saved)
    b.wait_text("Saved report.bin.")
    assert saved.read_bytes() == report, "the saved file holds the sent bytes"
    b.shot("saved")

    # A reply left for later stays a draft of the conversation: the row keeps A's preview, the
    # pane shows it as B's draft (no sender, not "verified") and offers to delete it; one
    # discarded in the composer is deleted too, and the conversation answers again each time.
    def reply_drafts():
        return [d for d in b.invoke("compose_drafts") if d["subject"] == "Re: Report"]
    b.press("Reply")
    b.wait_title("Reply")
    assert len(reply_drafts()) == 1, b.invoke("compose_drafts")
    again = open_received(b, "Report", "The report is attached.")
    assert [m["origin"] for m in again["messages"]] == ["received", "draft"], again["messages"]
    shown = b.find(".reading .message.draft").text
    assert shown.startswith("Draft") and "verified" not in shown, shown
    assert len(b.all(".reading .message .verified")) == 1
    b.shot("draft-in-conversation")
    b.js("arguments[0].click()", b.find(".reading .message.draft button[aria-label^='Delete draft']"))
    b.wait_text("Draft deleted.")
    assert reply_drafts() == [], b.invoke("compose_drafts")
    b.wait(lambda: not b.all(".reading .message.draft"), "the draft gone from the conversation")
    b.press("Reply")
    b.wait_title("Reply")
    b.press("Discard")
    b.wait_text("Draft discarded.")
    assert reply_drafts() == [], b.invoke("compose_drafts")
    b.wait(lambda: b.all(".reading .conversation-actions"), "the conversation shown again")
    b.shot("reply-discarded")

    # B answers from the conversation: the reply opens addressed to A, with the quote below.
    b.press("Reply")
    b.wait_title("Reply")
    assert b.field("To").get_attribute("value") == ada, b.field("To").get_attribute("value")
    assert b.field("Subject").get_attribute("value") == "Re: Report"
    # The writing starts where the screen put the caret, above the quote.
    assert b.js("return document.activeElement === arguments[0] && arguments[0].selectionStart === 0",
                b.field("Message")), "the reply's body has the focus at its start"
    # The core made the reply: its draft is stored already, answering A's message, with the quote.
    drafts = b.invoke("compose_drafts")
    made = [d for d in drafts if d["subject"] == "Re: Report"] if isinstance(drafts, list) else []
    assert len(made) == 1, drafts
    draft = b.invoke("compose_load_draft", {"id": made[0]["id"]})
    assert draft.get("inReplyTo") and "<blockquote>" in draft["html"] and " wrote:" in draft["html"], draft
    ActionChains(b.driver).send_keys("Thanks, it arrived.").perform()
    b.shot("reply")
    b.press("Send")
    b.wait_text("Sending…")
    b.shot("reply-sent")

    # B finds the message by a word of its body through the search above the list (the running
    # session's index, which the arrival wrote).
    b.press("Mail")
    box = b.field("Search mail")
    box.send_keys("attached")
    b.js("arguments[0].dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))", box)
    try:
        subjects = "return [...document.querySelectorAll('.hits .row-subject')].map((e) => e.textContent);"
        b.wait(lambda: "Report" in b.js(subjects), "the search's hit", timeout=60)
    except AssertionError as e:
        b.shot("search-missing")
        raise AssertionError("%s; the core answers %r; the page says %r" % (
            e, b.invoke("search_messages", {"request": {"query": "attached"}}), b.text()[-500:]))
    b.shot("search")

    # B files the conversation by hand on the running core: moved to Archive from the pane's
    # list, back with Undo, then starred with the "s" key.
    def listed_in(folder):
        items = b.invoke("mail_list", {"folder": folder, "offset": 0, "limit": 50})["items"]
        return [i["subject"] for i in items]
    filed = open_received(b, "Report", "")  # the preview: A's message or B's answer, whichever is sent
    move = b.find(".reading select[data-filing='Move to']")
    value = b.js("return [...arguments[0].options].find((o) => o.text === 'Archive').value", move)
    b.js("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))", move, value)
    b.wait_text("Moved to Archive.")
    b.wait(lambda: "Report" in listed_in("archive") and "Report" not in listed_in("inbox"), "the move")
    b.shot("filed")
    b.press("Undo")
    b.wait_text("Undone.")
    b.wait(lambda: "Report" in listed_in("inbox") and "Report" not in listed_in("archive"), "the undo")
    b.wait(lambda: b.all(".reading .filing button[data-shortcut='s']"), "the conversation drawn again")
    b.js("document.activeElement && document.activeElement.blur()")
    ActionChains(b.driver).send_keys("s").perform()
    b.wait(lambda: any(m["starred"] for m in b.invoke("mail_conversation", {"id": filed["id"]})["messages"]),
           "the star set by its key")

    # A's window shows the answer in the conversation after "mail_changed", and A reads it.
    answer = open_received(a, "Report", "Thanks, it arrived.")
    assert [m["from"]["userId"] for m in answer["messages"]] == [ada, ben], answer["messages"]
    last = answer["messages"][-1]
    assert (last.get("text") or "").startswith("Thanks, it arrived."), last
    frame_text(a, 1, "Thanks, it arrived.")
    a.shot("answer")

    # A's own mail is listed under the person it went to (named as everywhere), with the state
    # B's device reported for it.
    handle, _, fingerprint = ben.rpartition(".")
    to_ben = "To: %s (%s)" % (handle, fingerprint.replace("-", "")[:4])

    def own_row():
        for folder in ("sent", "outbox"):
            listing = a.invoke("mail_list", {"folder": folder, "offset": 0, "limit": 50})
            if any(i["subject"] == "Report" for i in listing["items"]):
                return folder
        return None
    folder = a.wait(own_row, "A's sent message in a folder", timeout=60)
    a.js("document.querySelector('[data-folder=%s]').click()" % folder)
    row_of = """var r = [...document.querySelectorAll('.list .row')].find((r) =>
        r.querySelector('.row-subject').textContent === 'Report');
        return r && [r.querySelector('.row-who').textContent, (r.querySelector('.row-delivery') || {}).textContent || ''];"""
    row = a.wait(lambda: (lambda r: r if r and r[1] in ("Delivered", "Read") else None)(a.js(row_of)),
                 "the sent row with its delivery state", timeout=90)
    assert row[0] == to_ben, (row, to_ben)
    a.shot("sent-row")
    world.finish()


def request_from_invitation(b, shot):
    """B's invitation screen shows ada's new invitation (saved as `shot`); B sends its request."""
    b.wait_title("Contact invitation")
    b.wait(lambda: "Status: New" in b.text(), "the invite's relation")
    assert "ada." in b.text(), b.text()
    b.shot(shot)
    b.press("Send a contact request")
    b.wait_text("Request sent")


def ada_and_ben(world):
    """Two programs with an account each, "ada" on desk a and "ben" on desk b: their windows and IDs."""
    a = world.window("a")
    set_up_account(a, "ada")
    b = world.window("b")
    set_up_account(b, "ben")
    return a, b, a.invoke("contacts_overview")["own_user_id"], b.invoke("contacts_overview")["own_user_id"]


def request_waits_for_directory(world):
    """A contact request by ID while the directory takes the lookup and never answers: the form
    says it is looking the ID up, and the window goes on answering the page's commands meanwhile;
    when the directory's client gives up, its error is shown beside the ID's field and nothing is
    left as sent."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "ada")
    own = w.invoke("contacts_overview")["own_user_id"]
    stranger = "nobody" + own[own.index("."):]
    world.stall_directory("/v1/lookup/" + stranger)
    w.press("Contacts")
    ident = w.field("Add by ID")
    ident.send_keys(stranger)
    w.press("Send request")
    w.wait_text("Looking up the ID…")
    w.shot("looking-up")
    # Commands of every route are answered while the lookup waits: inline, glue on the window's
    # main thread, asynchronous.
    assert w.invoke("app_info")["version"]
    assert w.invoke("contacts_overview")["outgoing"] == []
    assert w.invoke("discovery_own_invites") == []
    assert "refused" not in w.invoke("settings_discovery")
    note = w.find(".add-result")
    assert note.text == "Looking up the ID…", "the commands were answered before the lookup ended: " + note.text
    # The directory's client gives up after its time-out: the error sits beside the field.
    message = "Could not reach the server. Check your connection."
    w.wait(lambda: note.text == message, "the lookup's error beside the field", timeout=120)
    assert ident.get_attribute("aria-describedby") == note.get_attribute("id")
    assert "error" in note.get_attribute("class").split(), "a failure looks like one"
    assert not w.js("return document.querySelector('.add-by-id button[type=submit]').disabled")
    assert w.invoke("contacts_overview")["outgoing"] == [], "nothing was sent"
    w.shot("lookup-failed")
    world.stall_directory()


def names_links_and_search(world):
    """Two programs. B pastes A's invite link into the contacts screen's field, which opens the
    invitation screen a launched link opens, and both become contacts; B names A by a nickname,
    which then names A in B's contacts and mail lists. A's mail to B is said delivered once the
    undo toast is gone. B finds it by `from:` with A's handle, by `from:` with the nickname B
    gave A (which the message never carries) and by a word's beginning (`zephyr*`), as the
    search's help says."""
    world.start_services()
    a, b, ada, ben = ada_and_ben(world)
    link = a.invoke("contacts_create_invite", {"validSecs": 3600})["url"]

    # The link pasted (with the blanks a copy brings along) opens the invitation screen.
    b.press("Contacts")
    b.wait_title("Contacts")
    b.field("Add by ID").send_keys("  " + link + " ")
    b.press("Send request")
    request_from_invitation(b, "link-pasted")
    contact_shown(b, ada)
    contact_shown(a, ben)

    # B gives A a nickname on A's page; the contacts list names A by it.
    b.press("Contacts")
    b.wait_title("Contacts")
    b.js("arguments[0].click()", b.wait(lambda: (b.all(".contact") or [None])[0], "A in B's contacts"))
    b.field("Nickname (at most 64 characters)").send_keys("Auntie")
    b.press("Save notes")
    b.wait_text("Saved.")
    b.press("Contacts")
    b.wait(lambda: [e.text for e in b.all(".contact")] == ["Auntie"], "the nickname in the contacts list")
    b.shot("nickname-in-contacts")

    # A writes; once the undo toast is gone A's page says the message was delivered.
    write_to(a, ben, "Zephyrine notes", "The zephyrine kite flies at noon.")
    a.wait_text("Delivered: “Zephyrine notes” to ben", timeout=120)
    a.shot("delivered")

    # B's mail list names A by the nickname.
    open_received(b, "Zephyrine notes", "zephyrine kite")
    row_who = """return [...document.querySelectorAll('.list .row')].filter((r) =>
        r.querySelector('.row-subject').textContent === 'Zephyrine notes').map((r) => r.querySelector('.row-who').textContent)"""
    b.wait(lambda: b.js(row_who) == ["Auntie"], "the nickname in the mail list")
    b.shot("nickname-in-mail")

    # The search: the help says how; from: by A's handle, by B's nickname for A and a word's
    # beginning find the message.
    b.press("Filters")
    help_text = b.find(".search-help").text
    assert "zephyr* finds zephyrine" in help_text and "from:ben" in help_text, help_text
    assert "nickname" in help_text and "from:Auntie" in help_text, help_text
    subjects = "return [...document.querySelectorAll('.hits .row-subject')].map((e) => e.textContent);"
    key = "arguments[0].dispatchEvent(new KeyboardEvent('keydown', {key: arguments[1], bubbles: true}))"
    note = "return document.querySelector('.search-note').textContent;"
    for query in ("from:ada", "zephyr*", "from:ada zephyr*", "from:Auntie", "from:auntie kite",
                  "from:Uncle"):
        box = b.field("Search mail")
        # Escape clears the field and the last hits, so the hits waited for are this query's.
        b.js(key, box, "Escape")
        b.wait(lambda: not b.js(subjects), "the hits cleared")
        # Set as typed text (the driver's keys cannot type "*" on this desk's keymap).
        b.js("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))", box, query)
        assert box.get_attribute("value") == query, box.get_attribute("value")
        b.js(key, box, "Enter")
        if query == "from:Uncle":
            # A name of no contact and on no message finds nothing.
            b.wait(lambda: b.js(note) == "No messages match.", "no hits for " + query, timeout=60)
            continue
        try:
            b.wait(lambda: "Zephyrine notes" in b.js(subjects), "the hit of " + query, timeout=60)
        except AssertionError as e:
            raise AssertionError("%s; the core answers %r" % (
                e, b.invoke("search_messages", {"request": {"query": query}})))
        b.shot("search-" + query.replace(":", "-").replace("*", "").replace(" ", "-"))
    world.finish()


def backup_and_retention(world):
    """The settings' backup and retention in the real window on a new account: a folder that does
    not exist is refused beside its field, the account's own phrase configures the backup, "Back
    up now" writes the file there, and a retention rule is added, its count confirmed, and on."""
    world.start_services()
    w = world.window("main")
    words = set_up_account(w, "ada")
    w.press("Settings")
    w.wait_text("Backups are off.")
    folder = tempfile.mkdtemp(prefix="vantrel-window-backup-")
    try:
        w.field("Backup folder (full path)").send_keys(folder + "/gone")
        w.field("Recovery phrase (24 words)").send_keys(" ".join(words))
        w.press("Save backup settings")
        w.wait_text("The backup folder cannot be used. Check that it exists and can be written.")
        assert w.js("return document.querySelector('.backup textarea').value") == ""
        w.shot("backup-refused")
        w.field("Backup folder (full path)").clear()
        w.field("Backup folder (full path)").send_keys(folder)
        w.field("Recovery phrase (24 words)").send_keys(" ".join(words))
        w.press("Save backup settings")
        w.wait_text("Next backup: as soon as possible.")
        w.press("Back up now")
        w.wait_text("Last backup: ", timeout=60)
        target = Path(folder) / "mail-backup.vtbackup"
        assert target.is_file() and target.stat().st_size > 81, target
        w.shot("backup-written")
        days = w.field("Older than (days)")
        days.clear()
        days.send_keys("365")
        w.press("Add rule")
        w.wait_text("This rule applies to 0 message(s) now.")
        w.press("Turn on for 0 message(s)")
        w.wait_text("(on)")
        w.shot("retention-on")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def notification_daemon(desk):
    """python3-dbusmock's notification daemon on the desk's bus, and a connection to it that reads
    its calls and raises its signals as a desktop does. Started before the program, stopped with
    the desk by its PID."""
    try:
        import dbus
    except ImportError:
        skip_or_fail("python3-dbus is not installed (scripts/install-deps installs it)")
    if subprocess.run(["/usr/bin/python3", "-c", "import dbusmock"], capture_output=True).returncode != 0:
        skip_or_fail("python3-dbusmock is not installed (scripts/install-deps installs it)")
    proc = popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                 env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desk.procs.append(proc)
    bus = dbus.bus.BusConnection(desk.env["DBUS_SESSION_BUS_ADDRESS"])
    end = time.monotonic() + 30
    while not bus.name_has_owner("org.freedesktop.Notifications"):
        if time.monotonic() > end or proc.poll() is not None:
            raise AssertionError("the notification daemon did not own its name")
        time.sleep(0.1)
    return dbus.Interface(bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
                          "org.freedesktop.DBus.Mock")


def shown_notifications(daemon):
    """The notifications the daemon was asked to show, in order: (its number, summary, body,
    hints). The daemon numbers them from 1 in the order they come (the program replaces none)."""
    notes = [args for _, method, args in daemon.GetCalls() if method == "Notify"]
    return [(n + 1, str(a[3]), str(a[4]), {str(k): str(v) for k, v in a[6].items()})
            for n, a in enumerate(notes)]


def record_events(w, *events):
    """The page keeps every payload of `events` it receives (window.__seen[event])."""
    w.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__seen = window.__seen || {};
        Promise.all(arguments[0].map((e) => {
            window.__seen[e] = [];
            return window.__VANTREL_IPC__.listen(e, (p) => window.__seen[e].push(p));
        })).then(() => done(true), (f) => done(String(f)));""", list(events))


def seen(w, event):
    return w.js("return (window.__seen || {})[arguments[0]] || []", event)


def x_focus(desk, window):
    """Gives the X input focus to `window` (an id): the desk has no window manager."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=desk.env, check=True, capture_output=True,
                   timeout=30)


def focus_elsewhere(desk):
    """Another program's window on the desk takes the focus, as when the person turns to it."""
    if shutil.which("xmessage") is None:
        skip_or_fail("xmessage is not installed (x11-utils, scripts/install-deps installs it)")
    other = popen(["xmessage", "-title", "elsewhere", "-geometry", "+1150+820", "elsewhere"],
                  env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desk.procs.append(other)
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^elsewhere$"],
                           env=desk.env, capture_output=True, text=True, timeout=30).stdout.split()
    assert found, "the other window is mapped"
    x_focus(desk, found[0])


def write_to(w, to, subject, text):
    w.press("Mail")
    w.press("Write")
    w.wait_title("New message")
    w.field("To").send_keys(to)
    w.field("Subject").send_keys(subject)
    w.field("Message").send_keys(text)
    w.press("Send")
    w.wait_text("Sending…")


def notification_opens_message(world):
    """The program's links and notifications as the page sees them. A second launch with a
    contact link, then with an invite link, moves the running window to the screen each names
    (the page receives "navigate" with the route). Mail that arrives while the window has the
    focus shows no notification; once the focus is elsewhere the next one is shown on the
    desktop's notification daemon, and its click reaches the page as "open_message" with the
    message's id, which opens the conversation."""
    world.start_services()
    daemon = notification_daemon(world.desk("a"))
    # The program tells how it decided each arrival ("message_arrived").
    world.desk("a").env["VANTREL_LOG"] = "info"
    a, b, ada, ben = ada_and_ben(world)
    record_events(b, "navigate")

    # A contact link opened on B's desk: the running program takes it and the page opens the
    # adding form with the ID filled in.
    opened = subprocess.run([world.program, "vantrel://contact/" + ada], env=b.desk.env, capture_output=True,
                            text=True, timeout=60)
    assert opened.returncode == 0, opened.stderr[-2000:]
    b.wait(lambda: len(seen(b, "navigate")) == 1, "the contact link's navigate event")
    assert seen(b, "navigate")[0] == {"screen": "contact_add", "user_id": ada}, seen(b, "navigate")
    b.wait_title("Contacts")
    b.wait(lambda: b.field("Add by ID").get_attribute("value") == ada, "the ID in the adding form")
    b.shot("contact-link")
    # The same ID mistyped in its last character: the directory does not know it, which is said
    # under the field once the lookup answers, and no request is listed to fail later.
    ident = b.field("Add by ID")
    ident.clear()
    ident.send_keys(ada[:-1] + ("b" if ada[-1] == "a" else "a"))
    b.press("Send request")
    note = b.find(".add-result")
    b.wait(lambda: note.text == "Not found.", "the lookup's answer beside the field", timeout=60)
    assert ident.get_attribute("aria-describedby") == note.get_attribute("id")
    box = "return arguments[0].getBoundingClientRect()"
    under, at, next_field = b.js(box, ident), b.js(box, note), b.js(box, b.field("Note"))
    assert under["bottom"] <= at["top"] < at["bottom"] <= next_field["top"], "the error sits under its field"
    assert "Request sent" not in b.text() and b.invoke("contacts_overview")["outgoing"] == []
    b.shot("mistyped-id")

    # A's invite link: the invitation screen; its request makes both contacts.
    a.press("Contacts")
    a.wait_title("Contacts")
    a.press("Create invite link")
    link = a.wait(lambda: (a.all(".invite-url") or [None])[0], "the invite link").text
    opened = subprocess.run([world.program, link], env=b.desk.env, capture_output=True, text=True, timeout=60)
    assert opened.returncode == 0, opened.stderr[-2000:]
    b.wait(lambda: len(seen(b, "navigate")) == 2, "the invite link's navigate event")
    route = seen(b, "navigate")[1]
    assert route["screen"] == "contact_invite" and route["user_id"] == ada, route
    b.wait_title("Contact invitation")
    b.shot("invite-link")
    b.press("Send a contact request")
    b.wait_text("Request sent")
    contact_shown(b, ada)
    contact_shown(a, ben)

    # A asks for previews in its notifications (the choice is kept with A's settings).
    answer = a.invoke("set_notify_settings", {"settings": {"enabled": True, "showPreviews": True,
                                                            "vipBreaksQuietHours": True}})
    assert answer is None, answer
    assert a.invoke("notify_settings")["showPreviews"] is True

    # A's window has the focus: a message from B arrives and no notification is shown for it.
    record_events(a, "open_message")
    a.press("Mail")
    if shutil.which("xdotool") is None:
        skip_or_fail("xdotool is not installed")
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quenvale$"], env=a.desk.env,
                         capture_output=True, text=True, timeout=30).stdout.split()
    assert ids, "window main is mapped on A's desk"
    x_focus(a.desk, ids[0])
    write_to(b, ada, "While you look", "You are looking at this.")
    open_received(a, "While you look", "You are looking at this.")

    # The focus goes elsewhere on A's desk: the next message is shown as a notification. The
    # arrivals are decided one after the other, so once it is there the first was decided too.
    a.press("Contacts")
    a.wait_title("Contacts")
    focus_elsewhere(a.desk)
    write_to(b, ada, "Lunch", "Shall we meet at noon?")
    about_mail = lambda: [n for n in shown_notifications(daemon) if "x-vantrel-messageId" in n[3]]  # noqa: E731
    try:
        a.wait(about_mail, "the new mail's notification", timeout=90)
    except AssertionError as e:
        log = (a.desk.scratch / "driver.log").read_text(errors="replace")
        decided = [line for line in log.splitlines() if "message_arrived" in line or "notif" in line]
        raise AssertionError("%s; the daemon was asked for %r; the program: %r" %
                             (e, shown_notifications(daemon), decided[-10:]))
    assert len(about_mail()) == 1, shown_notifications(daemon)
    [(number, summary, body, hints)] = about_mail()
    message_id = hints["x-vantrel-messageId"]
    assert message_id == message_id.lower() and len(message_id) == 32, hints
    assert summary == "Quenvale" and body.endswith("Lunch"), (summary, body)
    assert seen(a, "open_message") == []
    a.shot("notified")

    # The person clicks the notification: the daemon reports its default action.
    click_notification(daemon, number)
    a.wait(lambda: seen(a, "open_message") == [message_id], "the page's open_message event")
    # The page leaves the contacts screen for the mailbox with that conversation open.
    a.wait(lambda: a.js("return !!document.querySelector('.mailbox')"), "the mailbox")
    frame_text(a, 0, "Shall we meet at noon?")
    conversation = a.invoke("mail_conversation", {"id": message_id})
    assert conversation["messages"][-1]["from"]["userId"] == ben, conversation
    a.shot("opened-from-notification")
    # The id also waits for an interface started later, which collects it once.
    assert a.invoke("notification_pending_open") == message_id
    assert a.invoke("notification_pending_open") is None
    world.finish()


def click_notification(daemon, number):
    """The daemon reports the notification's default action, as it does when it is clicked."""
    import dbus
    daemon.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us", [dbus.UInt32(number), "default"])


DESCRIBED = "return document.getElementById(arguments[0].getAttribute('aria-describedby'))?.textContent ?? null"


def family_without_billing(world):
    """The family and plan screens of the real program with no billing service to reach (its
    address a closed port of 127.0.0.1): the family is created, which buys nothing, and shows its
    domain proof; an invitation, which needs a seat, is refused beside its name with the
    program's own error and is not kept; the plan screen says it is offline."""
    world.start_services()
    world.desk("main").env["VANTREL_BILLING_URL"] = "http://127.0.0.1:9"
    w = world.window("main")
    set_up_account(w, "fay")
    w.press("Family")
    w.wait_text("You are not in a family.")
    w.field("Family domain").send_keys("Smith.Example.")
    w.press("Create a family")
    w.wait_text("Your family at smith.example")
    w.wait_text("_vantrel.smith.example.")
    w.shot("family-created")
    name = w.field("Name of the new member")
    name.send_keys("max")
    w.press("Invite")
    w.wait(lambda: w.js(DESCRIBED, name), "the refusal beside the name", timeout=90)
    said = w.js(DESCRIBED, name)
    assert said == "Could not reach the server. Check your connection.", said
    assert "max@smith.example" not in w.text(), "an invitation without its seat is not kept"
    w.shot("invite-refused")
    w.press("Plan")
    w.wait_text("Offline: the billing service could not be reached.", timeout=90)
    w.shot("plan-offline")
    world.finish()


def deployment_endpoint(world, name):
    """The address the local services' deployment gives the service `name`."""
    for line in Path(world.service_env["VANTREL_DEPLOYMENT"]).read_text().splitlines():
        key, _, value = line.partition("=")
        if key.strip() == name:
            return value.strip().strip('"')
    raise AssertionError("the deployment names no " + name)


def pay_on_test_page(world, desk, page, what):
    """Pays the billing double's test payment page `page` (which names `what`) as a browser would:
    its form posted, its answer the billing return link, which the desk hands to the running
    program."""
    base = deployment_endpoint(world, "billing")
    with urllib.request.urlopen(page, timeout=30) as answer:
        shown = answer.read().decode()
    assert what in shown and "<form method=\"post\"" in shown, shown
    action = page + "/pay"
    assert 'action="%s"' % action[len(base):] in shown, shown

    class Held(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, req, fp, code, msg, headers, newurl):
            return None
    try:
        urllib.request.build_opener(Held).open(urllib.request.Request(action, data=b"", method="POST"), timeout=30)
        raise AssertionError("the payment did not answer with the return link")
    except urllib.error.HTTPError as e:
        assert e.code == 303, e.code
        back = e.headers["Location"]
    assert back.startswith("vantrel://billing/return?session_id=cs_"), back
    handed = subprocess.run([world.program, back], env=desk.env, capture_output=True, text=True, timeout=60)
    assert handed.returncode == 0, handed.stderr[-2000:]


def plan_checkout(world):
    """The personal plan bought in the real window against the local services' billing double.
    The plan screen offers the double's prices; "Buy Personal" asks for the consent and opens the
    double's test payment page in the desk's browser (caught, not started). Unpaid, a refresh
    still shows no plan. The page is paid as a browser would pay it: its form posted, its answer
    the billing return link, which the desk hands to the running program. The plan screen then
    shows the personal plan active. "Manage billing" then opens the portal in the browser, and
    the portal's return link ends that visit: "checkout_finished" {kind "plan", completed}.
    The family plan is offered beside the personal one; the consent names the interval, the
    price and the total; the screen follows the payment and shows the plan once paid without a
    Refresh; the plan is then cancelled at the double, which ends it at its paid time."""
    world.start_services(plans=True)
    desk = world.desk("main")
    desk.catch_browser()
    w = world.window("main")
    set_up_account(w, "pia")
    record_events(w, "checkout_finished")
    w.press("Plan")
    w.wait_title("Plan")
    w.wait_text("No plan of your own", timeout=90)
    w.wait_text("4.99 EUR a month")
    assert "Development checkout: payments go to a test service." in w.text(), w.text()
    assert "Family — 9.99 EUR a month" in w.text(), w.text()
    w.button("Set up a family")
    w.shot("plan-offers")
    billing = w.field("Billing for Personal")
    w.js("arguments[0].value = 'yearly'", billing)
    w.press("Buy Personal")
    w.find(".consent-dialog")
    cost = w.js("return document.querySelector('.consent-cost').innerText")
    assert [line for line in cost.split("\n") if line.strip()] == ["Billed", "Yearly", "Price", "47.88 EUR a year", "Total",
                                 "47.88 EUR a year, tax included"], cost
    w.js("arguments[0].click()", w.find(".consent-start"))
    w.js("arguments[0].click()", w.find(".consent-withdrawal"))
    w.shot("plan-consent")
    w.press("Continue to payment")
    w.wait_text("The payment page is open.", timeout=60)
    w.wait(lambda: desk.opened_in_browser(), "the test payment page in the browser", timeout=30)
    (page,) = desk.opened_in_browser()
    base = deployment_endpoint(world, "billing")
    assert page.startswith(base + "/mock/checkout/") and len(page) == len(base) + 15 + 32, (page, base)

    w.press("Refresh")
    w.wait(lambda: w.js("return document.querySelector('.plan-own .plan-state')?.textContent") == "No plan",
           "the unpaid plan after a refresh", timeout=60)

    pay_on_test_page(world, desk, page, "Plan personal, yearly")

    # The screen follows the payment: the paid plan shows without Refresh.
    w.wait(lambda: w.js("return document.querySelector('.plan-own .plan-state')?.textContent") == "Active",
           "the paid plan shown without a refresh", timeout=60)
    assert "Personal, yearly" in w.text(), w.text()
    assert "Ends on" not in w.text() and "Paid until" in w.text(), w.text()
    w.button("Cancel plan")
    w.shot("plan-active")
    assert desk.opened_in_browser() == [page], desk.opened_in_browser()
    # The test page's return touched no payment window: nothing was finished.
    assert seen(w, "checkout_finished") == [], seen(w, "checkout_finished")

    # "Manage billing" opens the portal's sign-in address in the browser; the portal's return
    # link, handed to the running program, ends that visit as the plan's.
    w.press("Manage billing")
    w.wait_text("The billing portal is open in your browser.", timeout=60)
    w.wait(lambda: len(desk.opened_in_browser()) == 2, "the portal in the browser", timeout=30)
    portal = desk.opened_in_browser()[1]
    assert portal.startswith(base + "/signin?code="), (portal, base)
    handed = subprocess.run([world.program, "vantrel://billing/return"], env=desk.env, capture_output=True,
                            text=True, timeout=60)
    assert handed.returncode == 0, handed.stderr[-2000:]
    w.wait(lambda: seen(w, "checkout_finished"), "the portal visit's end", timeout=60)
    assert seen(w, "checkout_finished") == [{"kind": "plan", "completed": True}], seen(w, "checkout_finished")

    # Cancelling at the billing double: asked first, then the plan's end is shown and no second
    # cancel is offered.
    w.press("Cancel plan")
    w.js("arguments[0].click()", w.find(".dialog .primary"))
    w.wait_text("Ends on", timeout=60)
    assert not [b for b in w.all("button") if b.text == "Cancel plan"], "a plan that ends offers no second cancel"
    assert w.js("return document.getElementById('plan-actions-note').textContent") == ""
    w.shot("plan-cancelled")
    world.finish()


def family_plan_in_window(world):
    """The family plan in the real window against the local services' billing double: the
    organiser's new family, whose plan was never paid for, says there is nothing to cancel and
    offers neither a cancel nor a refund; paid on the double's test page, the screen follows the
    payment and shows the plan active with its cancel, which ends the plan at its paid time."""
    world.start_services(plans=True)
    desk = world.desk("main")
    desk.catch_browser()
    w = world.window("main")
    set_up_account(w, "olga")
    w.press("Family")
    w.wait_text("You are not in a family.", timeout=60)
    w.field("Family domain").send_keys("smith.example")
    w.press("Create a family")
    w.wait_text("Family plan: not paid for yet. There is nothing to cancel or refund", timeout=90)
    billing = w.find(".family-billing")
    assert "Cancel plan" not in billing.text and "Ask for a refund" not in billing.text, billing.text
    w.js("arguments[0].scrollIntoView({block: 'center'})", billing)
    w.shot("family-unpaid")
    w.press("Pay for the family")
    w.find(".consent-dialog")
    w.js("arguments[0].click()", w.find(".consent-start"))
    w.js("arguments[0].click()", w.find(".consent-withdrawal"))
    w.press("Continue to payment")
    w.wait_text("The payment page is open.", timeout=60)
    w.wait(lambda: desk.opened_in_browser(), "the test payment page in the browser", timeout=30)
    (page,) = desk.opened_in_browser()
    pay_on_test_page(world, desk, page, "Plan family, monthly")
    # The screen follows the payment: the paid plan shows without a refresh.
    w.wait(lambda: "Family plan: Active" in w.find(".family-billing").text, "the paid family plan", timeout=60)
    w.press("Cancel plan")
    w.js("arguments[0].click()", w.find(".dialog .primary"))
    w.wait(lambda: ", ends on " in w.find(".family-billing").text, "the cancelled plan's end", timeout=60)
    assert not [b for b in w.all(".family-billing button") if b.text == "Cancel plan"], "no second cancel"
    assert w.js("return document.getElementById('family-billing-note').textContent") == ""
    w.shot("family-cancelled")
    world.finish()


def support_page(world):
    """The Support page in the real window against the local services, whose directory names no
    support account: the status says so, the diagnostics preview is the core's record, and a
    ticket is refused by the core with its message beside the button; the e-mail address is the
    built-in one."""
    world.start_services()
    w = world.window("a")
    set_up_account(w, "ada")
    w.press("Support")
    w.wait_title("Support")
    w.wait_text("Support cannot be reached from this app yet.")
    w.wait_text("Or write to ")
    preview = w.wait(lambda: (lambda t: t if t.startswith("{") else None)(
        w.js("return document.querySelector('.support-diagnostics').textContent")), "the diagnostics")
    # The version is the program's own, the one About shows.
    version = w.invoke("app_info")["version"]
    assert ('"app_version": "%s"' % version) in preview and '"os": "linux"' in preview, (version, preview)
    w.shot("support")
    w.field("Subject").send_keys("Outbox stuck")
    w.field("Message").send_keys("Mail stays in the outbox.")
    w.field("Include diagnostics").click()
    w.press("Open ticket")
    refusal = "Support cannot be reached from this app yet. Try again later."
    described = ("var d = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Open ticket')"
                 ".getAttribute('aria-describedby'); return d && document.getElementById(d).textContent")
    w.wait(lambda: w.js(described) == refusal, "the refusal beside the button")
    w.shot("support-refused")
    world.finish()


def support_flow(world):
    """Support in the real window with a support account the local services name at run time: the
    support team's account ("ingrid") is set up and named, and, started again, knows itself as
    support; the user sees support offered with its e-mail address, sends the contact request,
    support accepts it, the user opens a ticket and the support account lists it."""
    world.start_services()
    desk = world.window("help")
    set_up_account(desk, "ingrid")
    help_id = desk.invoke("contacts_overview")["own_user_id"]
    world.name_support(help_id, "help@quenvale.test")
    desk.restart()
    desk.booted()
    unlock(desk)
    assert desk.invoke("support_status")["isSupportAccount"] is True

    u = world.window("uma")
    set_up_account(u, "uma")
    uma_id = u.invoke("contacts_overview")["own_user_id"]
    u.press("Support")
    u.wait_title("Support")
    u.wait_text("Support is not one of your contacts yet.")
    u.wait_text("Or write to help@quenvale.test")
    u.press("Contact support")
    u.wait_text("Your contact request to support is on its way.")
    u.shot("support-requested")
    desk.press("Contacts")
    desk.wait_title("Contacts")
    desk.press("Accept", timeout=90)
    contact_shown(desk, uma_id)
    contact_shown(u, help_id)

    u.press("Support")
    u.wait_text("Support is one of your contacts: you can open a ticket.", timeout=90)
    u.field("Subject").send_keys("Outbox stuck")
    u.field("Message").send_keys("Mail stays in the outbox.")
    # The user agrees to send the diagnostics the preview shows.
    u.wait(lambda: u.js("return document.querySelector('.support-diagnostics').textContent").startswith("{"),
           "the diagnostics preview")
    u.field("Include diagnostics").click()
    u.press("Open ticket")
    u.wait_text("opened. Support answers by mail.")
    u.shot("ticket-opened")
    # The ticket reaches the support account, which files it and lists it with its requester.
    desk.wait(lambda: any(t.get("subject") == "Outbox stuck" for t in desk.invoke("support_tickets")),
              "the ticket at the support account", timeout=90)
    desk.press("Support")
    desk.wait_title("Support")
    desk.wait(lambda: "Outbox stuck" in [e.text for e in desk.all(".ticket-open")], "the ticket listed")
    # The support account is told who it is and is offered no contact request to itself.
    assert desk.find(".support-status").text.startswith("You are signed in as the support account."), \
        desk.find(".support-status").text
    assert not [b for b in desk.all("button") if b.text == "Contact support"], "no request to itself"
    desk.shot("ticket-listed")
    # The support account reads the diagnostics the user sent with the ticket, with the user's
    # program version.
    version = u.invoke("app_info")["version"]
    desk.press("Outbox stuck")
    sent = desk.wait(lambda: (lambda t: t if t and "App version" in t else None)(
        desk.js("return document.querySelector('.ticket-diagnostics')?.textContent")), "the diagnostics at support", timeout=60)
    assert "Diagnostics the user sent" in sent and ("App version" + version) in sent.replace("\n", ""), sent
    assert desk.js("return document.querySelector('.ticket-diagnostics').open") is True
    desk.shot("ticket-diagnostics")
    world.finish()


def organisation_policy(world):
    """The settings in the real window on a new account: the account section lists no
    organisation address of its own; the Organisation section follows no organisation's policy, and the core's refusals of a pasted enrolment link (a text that is no
    link, an upper-case prefix) are said beside the link field, which is emptied each time."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "ada")
    w.press("Settings")
    w.wait_text("This device does not follow an organisation's policy.")
    # The account section asks the core for the own organisation addresses: a new account has none.
    w.wait_text("You have no organisation address.")
    refusal = "This link is not valid or has expired."
    described = ("var f = [...document.querySelectorAll('.org-join input')][0];"
                 "var d = f.getAttribute('aria-describedby'); return d && document.getElementById(d).textContent")
    for text in ("https://example.com/join", "VANTREL-ORG-ENROLL:AAAA"):
        link = w.field("Join with enrolment link")
        link.send_keys(text)
        w.press("Join")
        w.wait(lambda: w.js(described) == refusal, "the refusal beside the link field")
        assert w.js("return document.querySelector('.org-join input').value") == ""
    w.shot("organisation-policy")
    world.finish()


def organisation_create(world):
    """Founding an organisation in the real window against the local services, in their deployment
    with organisation keys kept in the account's own store and a billing service nobody answers (a
    closed port of 127.0.0.1): a domain that is not one is refused beside its field with the core's
    message; the organisation is then created and shows its domain's DNS and well-known
    instructions, and the screen says the billing service is offline."""
    world.start_services()
    desk = world.desk("main")
    text = Path(desk.env["VANTREL_DEPLOYMENT"]).read_text()
    assert "[endpoints]\n" in text, text
    text = text.replace("[endpoints]\n", 'allow_software_org_keys = true\n[endpoints]\n'
                        'billing = "http://127.0.0.1:9"\n', 1)
    deployment = world.scratch / "organisation-deployment.toml"
    deployment.write_text(text)
    desk.env["VANTREL_DEPLOYMENT"] = str(deployment)
    w = world.window("main")
    set_up_account(w, "ada")
    w.press("Organisation")
    w.wait_text("You are not in an organisation.", timeout=90)
    w.field("Organisation name").send_keys("Acme")
    domain = w.field("Its mail domain")
    domain.send_keys("not a domain")
    w.press("Create the organisation")
    w.wait(lambda: w.js(DESCRIBED, domain), "the refusal beside the domain", timeout=90)
    assert w.js(DESCRIBED, domain) == "That is not a valid address.", w.js(DESCRIBED, domain)
    w.shot("organisation-refused")
    domain.clear()
    domain.send_keys("Acme.Test.")
    w.press("Create the organisation")
    w.wait_text("Acme — owner", timeout=90)
    w.wait_text("_vantrel.acme.test.")
    w.wait_text("https://acme.test/.well-known/vantrel")
    w.wait_text("Offline: the billing service could not be reached.", timeout=90)
    assert "This device cannot keep organisation keys." not in w.text()
    w.shot("organisation-created")
    world.finish()


def org_address_warning(world):
    """An organisation address looked up in the real window over the program's own resolver: the
    local services' nsd serves the domain's signed records (a name under
    "example": the resolver answers the reserved "test" itself) (the trust anchors named in the
    program's environment) and their directory the address's binding. The first look-up says
    whom it belongs to, seen for the first time, hosted, DNSSEC signed; an address of the domain
    nobody holds is refused beside the field with the core's message; once the domain's second
    organisation key binds it to another member, the next look-up shows the warning with both
    user ids, the list of changes to review shows it as well, and Accept takes it (the list then
    empty)."""
    world.start_services(org_domain="acme.example")
    w = world.window("main")
    set_up_account(w, "ada")
    (ann,) = world.bind_org_addresses(("ann@acme.example", "ann", "one"))
    w.press("Contacts")
    w.press("Organisation addresses")
    w.wait_text("No organisation address has changed.")
    address = w.field("Organisation address")
    address.send_keys("Ann@Acme.Example")
    w.press("Look up")
    w.wait_text("ann@acme.example belongs to %s." % ann, timeout=60)
    for line in ("This person is not one of your contacts.", "Seen for the first time",
                 "Served by this service.", "The domain's record is signed (DNSSEC)."):
        assert line in w.text(), (line, w.text())
    w.shot("org-address-first-use")
    # An address of the domain that nobody holds: the core's refusal beside the field.
    refused = w.invoke("org_resolve_address", {"address": "cara@acme.example"})["refused"]
    assert refused["code"] == "not_on_vantrel", refused
    address.clear()
    address.send_keys("cara@acme.example")
    w.press("Look up")
    w.wait(lambda: w.js(DESCRIBED, address) == refused["message"], "the refusal beside the address", timeout=60)
    w.shot("org-address-refused")
    address.clear()
    address.send_keys("ann@acme.example")

    (bob,) = world.bind_org_addresses(("ann@acme.example", "bob", "two"))
    w.press("Look up")
    w.wait_text("The organization key for ann@acme.example changed. Nothing is sent to this address until "
                "you review the change.", timeout=60)
    assert "Pinned to %s; it now names %s." % (ann, bob) in w.text(), w.text()
    assert "Changed since it was last seen." in w.text(), w.text()
    # The core holds the change for review, and the list of changes shows it too.
    assert [x["new_user_id"] for x in w.invoke("org_rebind_warnings")] == [bob]
    w.wait(lambda: len(w.all("[aria-label='Accept the change of ann@acme.example']")) == 2,
           "the change listed for review beside the look-up's")
    w.shot("org-address-warning")
    w.js("arguments[0].click()", w.find(".org-resolution [aria-label='Accept the change of ann@acme.example']"))
    w.wait_text("The change was accepted.")
    w.wait_text("No organisation address has changed.")
    assert w.invoke("org_rebind_warnings") == []
    w.press("Look up")
    w.wait_text("ann@acme.example belongs to %s." % bob, timeout=60)
    assert "Unchanged since it was last seen." in w.text(), w.text()
    world.finish()


def found_organisation(world, w):
    """Founds "Acme" (acme.test) from the organisation screen on the account of window `w`."""
    w.press("Organisation")
    w.wait_text("You are not in an organisation.", timeout=90)
    w.field("Organisation name").send_keys("Acme")
    w.field("Its mail domain").send_keys("acme.test")
    w.press("Create the organisation")
    w.wait_text("Acme — owner", timeout=90)


def type_long(field, text, piece=200):
    """Types a long text (an invitation, a join request, an approval) a piece at a time: WebDriver
    types one key event after the other, and a few thousand of them in one command can outlast
    the command's answer bound (COMMAND_TIMEOUT) on a loaded machine though each piece is quick."""
    for start in range(0, len(text), piece):
        field.send_keys(text[start:start + piece])


def copied_texts(w):
    """The texts the organisation screen last gave to copy, in their order."""
    return w.js("return [...document.querySelectorAll('.org-results .copy-text')].map(t => t.value)")


# The directory's entries as they are shown: whether each is the reader's own, its name, and how
# many request buttons it has.
LISTED = "return [...document.querySelectorAll('.directory-entry')].map(e => [e.dataset.self, e.querySelector('.entry-name').textContent, e.querySelectorAll('button').length])"


def organisation_directory(world):
    """The organisation's directory in the real window. Ada founds Acme against the local
    services' billing and policy doubles and invites ben@acme.test; Ben, in a program of his own,
    joins with the invitation and makes his join request; Ada approves it and Ben takes up the
    approval (the binding and the enrolment link) on his organisation screen. Ada publishes an
    address of her own (one at no domain of Acme refused beside the field first). Her directory
    then lists both addresses in the editor, nothing published yet; she lists both under names
    and publishes version 1, which her member part shows with her own entry marked "You" and "Ask
    … for contact" for Ben, sent as a contact request; Ben's directory shows the same listing with
    his own entry marked "You" and Ada's to ask."""
    world.start_services(organisations=True)
    a = world.window("a")
    set_up_account(a, "ada")
    found_organisation(world, a)
    own = a.field("Your address at the organisation")
    own.send_keys("ada@elsewhere.test")
    a.press("Publish my address")
    a.wait(lambda: a.js(DESCRIBED, own), "the refusal beside the own address", timeout=60)
    own = a.field("Your address at the organisation")
    own.clear()
    own.send_keys("ada@acme.test")
    a.press("Publish my address")
    a.wait_text("Your address: ada@acme.test", timeout=60)
    a.shot("own-address-published")
    a.field("Address of the new member").send_keys("ben@acme.test")
    a.press("Invite")
    a.wait(lambda: copied_texts(a), "the invitation", timeout=60)
    (invite,) = copied_texts(a)
    assert invite.startswith("vantrel-org-invite:"), invite

    b = world.window("b")
    set_up_account(b, "ben", taken="ada")
    b.press("Organisation")
    b.wait_text("You are not in an organisation.", timeout=90)
    type_long(b.field("Invitation"), invite)
    b.press("Join the organisation")
    b.wait_text("Your address: ben@acme.test (not bound yet)", timeout=60)
    b.press("Make a join request")
    b.wait(lambda: copied_texts(b), "the join request", timeout=60)
    (request,) = copied_texts(b)

    type_long(a.field("Join request from a member"), request)
    a.press("Approve")
    a.wait(lambda: len(copied_texts(a)) == 2, "the binding and the enrolment link", timeout=60)
    binding, link = copied_texts(a)
    assert link.startswith("vantrel-org-enroll:"), link
    # The approval as it was handed over, on two lines (a typed "\n" reaches no text area).
    approval = b.field("Approval text from your administrator")
    type_long(approval, binding)
    approval.send_keys(Keys.ENTER)
    type_long(approval, link)
    typed = b.js("return arguments[0].value", approval)
    assert typed == binding + "\n" + link, (len(typed), typed[-200:])
    b.press("Accept the binding")
    b.wait_text("Your address: ben@acme.test", timeout=60)
    b.wait(lambda: "(not bound yet)" not in b.text(), "the binding taken up", timeout=60)

    a.press("Directory")
    a.wait_text("Your organisation has not published its directory yet.", timeout=60)
    a.wait_text("Nothing is published yet.")
    a.shot("directory-unpublished")
    a.js("arguments[0].click()", a.field("List ada@acme.test"))
    a.field("Name of ada@acme.test").send_keys("Ada Archer")
    a.js("arguments[0].click()", a.field("List ben@acme.test"))
    a.field("Name of ben@acme.test").send_keys("Ben Brown")
    a.press("Publish")
    a.wait_text("Published version 1 of ", timeout=60)
    a.wait_text("Acme, version 1 of ", timeout=60)
    entries = a.js(LISTED)
    assert sorted(entries) == [["no", "Ben Brown", 1], ["yes", "Ada Archer", 0]], entries
    ask = a.find("[aria-label='Ask Ben Brown for contact']")
    a.js("arguments[0].click()", ask)
    a.wait_text("Contact request sent.", timeout=60)
    said = a.js("return document.querySelector('.app-error')?.textContent ?? ''")
    assert said == "", said
    a.shot("directory-published")

    b.press("Directory")
    b.wait_text("Acme, version 1 of ", timeout=60)
    entries = b.js(LISTED)
    assert sorted(entries) == [["no", "Ada Archer", 1], ["yes", "Ben Brown", 0]], entries
    assert "You" in b.find(".directory-entry[data-self=yes]").text
    b.shot("directory-member")
    world.finish()


def organisation_policy_admin(world):
    """The administrator's policy screens in the real window, on an organisation founded there
    against the local services' billing and policy doubles: a policy form the core refuses (the
    largest attachment over its bound) is said beside its button; the owner alone puts the form in
    force at once; Publish sends the policy and this device follows it; an enrolment link is made
    to copy; the compliance table lists this device, reporting the published version once its
    receipt arrives; a device id that is none is refused beside the wipe order's button."""
    world.start_services(organisations=True)
    w = world.window("main")
    set_up_account(w, "ada")
    found_organisation(world, w)
    w.wait_text("No policy has been set yet.", timeout=60)
    size = w.field("Largest attachment (MB, empty: no limit)")
    size.send_keys("999999999")
    save = w.button("Save the policies")
    w.press("Save the policies")
    w.wait(lambda: w.js(DESCRIBED, save), "the refusal beside the policy form", timeout=60)
    w.shot("policy-refused")
    size.clear()
    size.send_keys("25")
    w.press("Save the policies")
    w.wait_text("In force.", timeout=60)
    w.press("Publish the policy")
    w.wait(lambda: "This device follows it." in w.text(), "the publication", timeout=60)
    assert "Published policy version " in w.text(), w.text()
    w.press("Make an enrolment link")
    w.wait(lambda: w.all(".copy-text"), "the enrolment link", timeout=60)
    assert w.find(".copy-text").get_attribute("value").startswith("vantrel-org-enroll:")
    w.shot("policy-published")

    def reporting():
        w.press("Check compliance")
        return "Current: 1" in w.text()
    w.wait(reporting, "this device reporting the published policy", timeout=90)
    rows = w.all(".org-compliance tbody tr")
    assert len(rows) == 1 and rows[0].get_attribute("data-status") == "current", [r.text for r in rows]
    assert "Devices: 1" in w.text(), w.text()
    device = w.field("Device id (32 hexadecimal digits)")
    device.send_keys("00ff")
    wipe = w.button("Order the device erased")
    w.press("Order the device erased")
    w.wait(lambda: w.js(DESCRIBED, wipe), "the refusal beside the wipe order", timeout=60)
    w.shot("policy-compliance")
    world.finish()


def grey_png(side):
    """A side x side grey PNG, so that the core's decoder has a real picture to re-encode."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x80" * side for _ in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def signatures_in_window(world):
    """The signature screen on a running account through the real bridge: a signature saved with
    a picture (re-encoded and named after its content by the core), chosen for new messages, put
    by the composer into a new draft, whose picture the core attaches, and deleted, which drops
    the picture again."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "sig")
    w.press("Settings")
    w.press("Signatures")
    w.wait_text("No saved signatures.")
    w.field("Signature name").send_keys("Work")
    w.field("Signature (HTML)").send_keys("<p>Ada, Quenvale</p>")
    picture = w.desk.scratch / "logo.png"
    picture.write_bytes(grey_png(8))
    with w.driver.file_detector_context(UselessFileDetector):
        w.field("Add pictures").send_keys(str(picture))
    w.wait_text("logo.png")
    w.press("Save signature")
    w.wait_text("Signature saved.")
    w.wait_text("Ada, Quenvale")
    setup = w.invoke("signature_setup")
    assert [s["name"] for s in setup["signatures"]] == ["Work"], setup
    assert len(setup["images"]) == 1 and setup["images"][0]["cid"].startswith("cid:sig-"), setup["images"]
    assert setup["images"][0]["cid"][4:] in setup["signatures"][0]["html"], setup["signatures"][0]["html"]
    w.shot("saved")
    me = setup["defaults"][0]["identity"]
    w.js("arguments[0].value = 'Work'", w.field("New messages from " + me))
    w.press("Save choices")
    w.wait_text("Choices saved.")
    assert w.invoke("signature_setup")["defaults"][0]["newMessage"] == "Work"
    # A new message starts with it: kept out of the text, put into the saved draft's HTML as the
    # user's signature block, whose picture the core attaches to the draft inline.
    w.press("Mail")
    w.press("Write")
    w.wait_title("New message")
    w.wait(lambda: w.field("Signature").get_attribute("value") == "Work", "the new message's signature")
    w.field("Subject").send_keys("Signed")
    w.field("Message").send_keys("Hello.")
    w.press("Save draft")
    w.wait_text("Draft saved.")
    drafts = w.invoke("compose_drafts")
    assert [d["subject"] for d in drafts] == ["Signed"], drafts
    draft = w.invoke("compose_load_draft", {"id": drafts[0]["id"]})
    cid = setup["images"][0]["cid"]
    assert draft["html"].startswith('<p>Hello.</p><div data-signature="user">'), draft["html"]
    assert cid[4:] in draft["html"], draft["html"]
    assert [i["cid"] for i in draft["inline"]] == [cid], draft["inline"]
    w.shot("signed-draft")
    # The draft holds the signature's picture, which Undo could not bring back: it asks first.
    w.press("Discard")
    w.wait_text("Delete this draft?")
    w.press("Delete draft")
    w.wait_text("Draft discarded.")
    assert w.invoke("compose_drafts") == []
    w.press("Settings")
    w.press("Signatures")
    w.wait_text("Ada, Quenvale")
    w.press("Delete")
    w.wait_text("Work deleted.")
    w.wait_text("No saved signatures.")
    after = w.invoke("signature_setup")
    assert after["images"] == [] and after["defaults"][0]["newMessage"] is None, after
    w.shot("deleted")
    world.finish()


def profile_in_window(world):
    """The settings' profile and privacy on a running account through the real bridge: a name
    over 64 bytes is refused beside its field, a 300-pixel picture is stored as the 256-pixel
    square and shown, and the online-status switch is saved."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "pro")
    w.press("Settings")
    w.wait_text("Shown to others as pro")
    w.field("Display name").send_keys("x" * 65)
    w.press("Save name")
    refusal = "That setting is not valid."
    described = ("var n = document.getElementById(arguments[0].getAttribute('aria-describedby')); "
                 "return n && n.textContent")
    w.wait(lambda: w.js(described, w.field("Display name")) == refusal, "the name's refusal beside it")
    assert w.invoke("profile_get")["displayName"] == ""
    w.shot("name-refused")
    picture = w.desk.scratch / "me.png"
    picture.write_bytes(grey_png(300))
    with w.driver.file_detector_context(UselessFileDetector):
        w.field("Picture").send_keys(str(picture))
    w.wait(lambda: w.js("var i = document.querySelector('img.avatar-preview'); return i && i.naturalWidth") == 256,
           "the stored square shown")
    assert w.invoke("profile_get")["avatar"].startswith("data:image/png;base64,")
    w.js("document.querySelector('img.avatar-preview').scrollIntoView()")
    w.shot("picture")
    w.field("Show my online status").click()
    w.press("Save privacy")
    w.wait(lambda: w.invoke("settings_privacy")["showOnlineStatus"] is False, "the online status saved")
    w.shot("privacy")
    world.finish()


def lock_in_window(world):
    """The settings after set-up through the real bridge: "Save safety settings" saves and the
    program goes on; the lock delay set to one minute; page clicks for longer than that keep the
    session open, and without them the idle lock closes it; a passphrase that wraps the key
    itself is said to stay as it is."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "lok")
    w.press("Settings")
    w.press("Save safety settings")
    w.wait_text("Safety settings saved.")
    assert w.invoke("session_status").get("unlocked") is True, "the program goes on after the save"
    w.shot("safety-saved")

    w.wait_text("It locks after 15 minutes without use.")
    w.js("var m = document.querySelector('.lock-minutes'); m.value = '1'; m.dispatchEvent(new Event('change'))")
    w.press("Save the delay")
    w.wait_text("The device now locks after 1 minute without use.")
    assert w.invoke("lock_view")["effective_minutes"] == 1
    w.shot("lock-one-minute")
    # Clicks in the page for well over the minute: still open.
    heading = w.find(".screen-title")
    end = time.monotonic() + 85
    while time.monotonic() < end:
        ActionChains(w.driver).move_to_element(heading).click().perform()
        time.sleep(5)
        assert not w.js("return !!document.querySelector('.screen.unlock')"), "locked while clicked"
    assert w.invoke("session_status").get("unlocked") is True, "locked while clicked"
    w.shot("still-open")

    # Without a secure chip the passphrase wraps the key itself: the section says it stays.
    fixed = w.find(".lock-fixed")
    assert "cannot be changed here" in fixed.text, fixed.text
    assert w.invoke("lock_view")["can_change_secret"] is False
    w.js("arguments[0].scrollIntoView({block: 'center'})", fixed)
    w.shot("passphrase-fixed")
    # Left alone, the idle lock closes the session within its minute and the check after it.
    w.wait_title("Unlock Quenvale", timeout=150)
    assert w.invoke("session_status").get("unlocked") is False
    w.shot("idle-locked")
    unlock(w)
    assert w.invoke("lock_view")["effective_minutes"] == 1, "the delay kept"
    world.finish()


def theme_in_window(world):
    """The appearance through the real bridge: a built-in scheme other than the system's is the
    window's at once and again after a restart; a custom theme saved is in use, and the other
    built-in scheme is one choice away with the custom theme still offered."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "hue")
    w.press("Settings")
    body = "return getComputedStyle(document.body).backgroundColor"
    colours = {"light": "rgb(246, 247, 251)", "dark": "rgb(20, 24, 36)"}
    # The one the system does not pick, so that the change shows.
    first = "light" if w.js(body) == colours["dark"] else "dark"
    other = "dark" if first == "light" else "light"
    choose = "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))"
    w.js(choose, w.field("Colour scheme"), first)
    w.wait_text("Appearance saved.")
    w.wait(lambda: w.js(body) == colours[first], "the %s scheme in use" % first)
    assert w.invoke("settings_appearance")["mode"] == {"kind": first}
    w.shot(first)
    w.restart()
    w.booted()
    unlock(w)
    w.wait(lambda: w.js(body) == colours[first], "the %s scheme after the restart" % first)
    w.shot(first + "-after-restart")
    w.press("Settings")
    w.js("var c = arguments[0]; c.value = '#fdf6e3'; c.dispatchEvent(new Event('change'))", w.field("Background"))
    w.press("Save and use this theme")
    w.wait_text("Theme saved and in use.")
    w.wait(lambda: w.js(body) == "rgb(253, 246, 227)", "the custom theme in use")
    assert w.invoke("settings_appearance")["custom"]["color"]["background"] == "#fdf6e3"
    w.shot("custom")
    w.js(choose, w.field("Colour scheme"), other)
    w.wait(lambda: w.js(body) == colours[other], "the built-in %s scheme" % other)
    w.wait(lambda: w.invoke("settings_appearance")["mode"] == {"kind": other}, "the %s scheme saved" % other)
    assert w.js("return [...document.querySelector('.scheme-choice').options].some((o) => o.value === 'custom')")
    w.shot(other)
    world.finish()


def folders_in_window(world):
    """The folder pane's tools against the real core: a nested path makes two folders, the new one
    opens, a sibling clash is refused beside the name, the folder is deleted, and the empty trash
    empties with nothing deleted."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "ada")
    w.press("New folder")
    w.field("Folder name (a/b makes nested folders)").send_keys("Clients/Acme")
    w.press("Create folder")
    w.wait_text("Created the folder “Clients/Acme”.")
    w.wait(lambda: w.js("var h = document.querySelector('.list-pane .screen-title'); return h && h.textContent")
           == "Acme", "the new folder open")
    made = {f.get("name"): f for f in w.invoke("mail_folders")["folders"] if f["kind"] == "folder"}
    assert set(made) == {"Clients", "Acme"} and made["Acme"]["parent"] == made["Clients"]["id"], made
    assert w.js("return document.querySelector(arguments[0]).closest('li').dataset.depth",
                "[data-folder='%s']" % made["Acme"]["id"]) == "1"
    w.shot("folder-made")
    w.press("New folder")
    w.field("Folder name (a/b makes nested folders)").send_keys("clients")
    w.js("var s = document.querySelector('.tree-form select'); s.value = '';")
    w.press("Create folder")
    w.wait_text("Choose a name of 1 to 128 characters that no folder beside it already has.")
    w.shot("folder-clash")
    w.press("Cancel")
    w.press("Delete")
    w.press("Delete folder")
    w.wait_text("Deleted the folder “Acme”.")
    left = [f.get("name") for f in w.invoke("mail_folders")["folders"] if f["kind"] == "folder"]
    assert left == ["Clients"], left
    w.js("arguments[0].click()", w.find("[data-folder=trash]"))
    w.press("Empty trash")
    w.js("arguments[0].click()", w.find(".dialog button.primary"))
    w.wait_text("0 messages deleted.")
    w.shot("trash-emptied")


def filters_in_window(world):
    """The filter screen against the real core: a kept rule saved is numbered by the core, and the
    page loaded anew shows it again from the stored record. The settings' theme is then saved to a
    file through the program's save dialog, and the file reads back as that theme."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "flt")
    w.press("Settings")
    w.press("Mail filters")
    w.wait_text("No rules.")
    w.press("Add a rule")
    w.field("Rule name").send_keys("Bills")
    w.field("Subject contains").send_keys("invoice")
    w.press("Keep this rule")
    w.wait_text("Not saved yet.")
    w.press("Save filters")
    w.wait_text("Filters saved.")
    rules = w.invoke("mail_filters")["rules"]
    assert [(r["id"], r["name"], r["subject"]) for r in rules] == [(1, "Bills", "invoice")], rules
    w.shot("saved")
    w.js("window.__vantrelBeforeReload = true; location.reload()")

    def loaded_anew():
        try:
            return w.js("return window.__vantrelBeforeReload === undefined")
        except Exception:  # the old page is going while the script runs
            return False
    w.wait(loaded_anew, "the page loaded anew")
    w.booted()
    # The page reopens the last view; the filter screen is reached again either way.
    if "Add a rule" not in w.text():
        w.press("Settings")
        w.press("Mail filters")
    w.wait_text('Subject contains "invoice"')
    assert "No rules." not in w.text() and "Not saved yet." not in w.text(), w.text()
    w.wait_text("Bills")
    w.shot("after-reload")

    w.press("Settings")
    saved = w.desk.scratch / "themes" / "mine.toml"
    saved.parent.mkdir()
    w.press("Save to file")
    w.answer_save_dialog(saved)
    w.wait_text("Theme file saved.")
    parsed = w.invoke("theme_parse", {"text": saved.read_text()})
    assert set(parsed) == {"theme", "warnings"}, parsed
    w.shot("theme-saved")
    world.finish()


def finder_rows(png_path):
    """The screen rows that cross a QR finder pattern: dark, light, dark, light, dark runs in the
    proportions 1:1:3:1:1 (each run within half a module of its share)."""
    pgm = subprocess.run(["convert", str(png_path), "-colorspace", "gray", "-depth", "8", "pgm:-"],
                         capture_output=True, check=True, timeout=60).stdout
    fields = pgm.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4]
    rows = 0
    for y in range(height):
        row = pixels[y * width:(y + 1) * width]
        runs, last, count = [], None, 0
        for v in row:
            dark = v < 96
            if dark == last:
                count += 1
                continue
            if last is not None:
                runs.append((last, count))
            last, count = dark, 1
        runs.append((last, count))
        for i in range(len(runs) - 4):
            part = runs[i:i + 5]
            if not part[0][0]:
                continue
            unit = sum(n for _, n in part) / 7.0
            if unit >= 2 and all(abs(n - k * unit) <= unit / 2 for (_, n), k in zip(part, (1, 1, 3, 1, 1))):
                rows += 1
                break
    return rows


def personal_code(world):
    """My code on a running account through the real bridge: the code drawn (its finder patterns
    found in the screen), a reset moving it to the next number, and the PNG saved through the
    program's save dialog."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "coder")
    w.press("Contacts")
    w.press("My code")
    w.wait_text("Your first code: never reset.")
    before = w.invoke("personal_code")
    assert before["url"].startswith("vantrel://invite/"), before
    shot = w.shot("my-code")
    assert finder_rows(shot) >= 20, "the QR code's finder patterns are on the screen"
    w.press("Reset code")
    w.press("Reset: the old code stops working")
    w.wait_text("Reset 1 time: earlier codes no longer work.")
    assert w.invoke("personal_code")["url"] != before["url"]
    saved = w.desk.scratch / "codes" / "my-code.png"
    saved.parent.mkdir()
    w.press("Save to a file")
    w.answer_save_dialog(saved)
    w.wait_text("Saved.")
    assert saved.read_bytes().startswith(b"\x89PNG\r\n\x1a\n"), "the saved file is the PNG"
    w.shot("saved")
    world.finish()


def offsite_in_window(world):
    """The settings' offsite backup in the real window on a new account: a folder destination that
    does not exist, a relative path or a file is refused at save, the existing folder receives the
    probe file, and "Copy now" records a run in the status."""
    world.start_services()
    w = world.window("main")
    set_up_account(w, "ada")
    w.press("Settings")
    w.wait_text("Copying is off.")
    folder = tempfile.mkdtemp(prefix="vantrel-window-offsite-")
    try:
        w.field("Copy my mail offsite").click()
        w.js("arguments[0].value = 'folder'; arguments[0].dispatchEvent(new Event('change'))",
             w.field("Destination"))
        # A folder that is not there, a relative path and a file are refused at save.
        plain = os.path.join(folder, "plain.txt")
        with open(plain, "w") as f:
            f.write("x")
        for path in (folder + "/gone", "backups/mail", plain):
            w.field("Folder (full path)").clear()
            # Typed as text: the driver would take an existing file's path for an upload.
            with w.driver.file_detector_context(UselessFileDetector):
                w.field("Folder (full path)").send_keys(path)
            w.press("Save offsite settings")
            w.wait_text("The folder must be given by its full path (beginning with /) and must already exist.")
            assert w.invoke("offsite_view")["form"]["enabled"] is False, path
            w.js("document.querySelectorAll('.error').forEach((n) => { n.textContent = ''; })")
        w.shot("offsite-folder-refused")
        os.unlink(plain)
        w.field("Folder (full path)").clear()
        w.field("Folder (full path)").send_keys(folder)
        w.press("Save offsite settings")
        w.wait_text("Copying is on.")
        w.press("Test destination")
        w.wait_text("The test file was written.")
        probe = Path(folder) / ".vantrel-write-check.txt"
        assert probe.read_bytes() == b"Write check for the offsite mail archive. Safe to delete.\r\n", probe
        w.press("Copy now")
        w.wait_text("Last run: ", timeout=60)
        w.shot("offsite-ran")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


BASE = (interface_starts, csp_selftest, run_script, compose_windows)
WITH_SERVICES = (first_start, two_accounts, notification_opens_message, names_links_and_search, quit_with_session,
                 request_waits_for_directory,
                 family_without_billing, support_page, support_flow, signatures_in_window,
                 backup_and_retention,
                 profile_in_window, lock_in_window, theme_in_window, organisation_policy,
                 organisation_create, folders_in_window,
                 filters_in_window, personal_code, offsite_in_window, org_address_warning,
                 organisation_directory, organisation_policy_admin, plan_checkout, family_plan_in_window)


def flows():
    listed = list(BASE)
    if os.environ.get("VANTREL_LOCAL_SERVICES"):
        listed += WITH_SERVICES
    return {f.__name__: f for f in listed}


if __name__ == "__main__":
    sys.exit(run(flows(), sys.argv))
