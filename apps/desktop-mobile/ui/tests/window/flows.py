#!/usr/bin/env python3
"""The interface in the real window: the program under Xvfb, driven by WebKitWebDriver. One ctest
per flow: UiWindowE2e.<flow>."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_harness import run  # noqa: E402


def interface_starts(w):
    """The embedded page boots in window "main" under its policy, with the real bridge and the
    program's session commands: the frame is mounted, the status answers, the lock works."""
    w.wait(lambda: w.js("return document.documentElement.hasAttribute('data-booted')"), "the page to boot")
    w.find("#screen")
    assert w.js("return typeof window.__VANTREL_IPC__") == "object", "the window host's bridge is there"
    w.wait(lambda: w.js("var h = document.querySelector('.screen-title'); return h && h.textContent"),
           "the first screen")
    assert w.js("return document.getElementById('boot-failure').hidden") is True
    # The program's session commands answer: a fresh profile holds no account and nothing is
    # unlocked.
    status = w.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__VANTREL_IPC__.invoke('session_status', {}).then(
            (r) => done(JSON.stringify(r)), (e) => done('refused: ' + String(e)));""")
    assert not status.startswith("refused: "), status
    answer = json.loads(status)
    assert answer["accountExists"] is False and answer["unlocked"] is False, answer
    # The page policy the window host serves stops an inline script added at run time.
    blocked = w.js("""
        const s = document.createElement('script');
        s.textContent = 'window.__vantrelWindowProbe = true;';
        document.head.append(s);
        s.remove();
        return window.__vantrelWindowProbe !== true;""")
    assert blocked is True, blocked
    # The title bar's "Lock now" reaches the real lock command, which answers with no session
    # too, and the page moves to the unlock screen.
    w.find(".titlebar .titlebar-menu-button").click()
    w.find(".titlebar-menu .menu-lock").click()
    w.wait(lambda: "Unlock Quenvale" in w.text(), "the unlock screen after the lock")
    w.shot("locked")
    w.finish()


FLOWS = {f.__name__: f for f in (interface_starts,)}

if __name__ == "__main__":
    sys.exit(run(FLOWS, sys.argv))
