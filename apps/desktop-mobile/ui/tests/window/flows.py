#!/usr/bin/env python3
"""The interface in the real window: the program under Xvfb, driven by WebKitWebDriver. One ctest
per flow: UiWindowE2e.<flow>."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_harness import run  # noqa: E402


def interface_starts(w):
    """The embedded page boots in window "main" under its policy, with the real bridge: the frame
    is mounted and every command the program lacks still gets an answer the page shows."""
    w.wait(lambda: w.js("return document.documentElement.hasAttribute('data-booted')"), "the page to boot")
    w.find("#screen")
    assert w.js("return typeof window.__VANTREL_IPC__") == "object", "the window host's bridge is there"
    w.wait(lambda: w.js("var h = document.querySelector('.screen-title'); return h && h.textContent"),
           "the first screen")
    assert w.js("return document.getElementById('boot-failure').hidden") is True
    # This build's program registers no session command yet: the host answers each as unknown,
    # and the page says so instead of waiting.
    failure = w.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__VANTREL_IPC__.invoke('session_status', {}).then(() => done(null), (e) => done(String(e)));""")
    if failure is not None:
        assert failure == "Command session_status not found", failure
        w.wait(lambda: "Not available in this version yet" in w.text(), "the failure shown")
    # The page policy the window host serves stops an inline script added at run time.
    blocked = w.js("""
        const s = document.createElement('script');
        s.textContent = 'window.__vantrelWindowProbe = true;';
        document.head.append(s);
        s.remove();
        return window.__vantrelWindowProbe !== true;""")
    assert blocked is True, blocked
    # Without an answer to app_info the frame keeps its title bar, whose menu holds "Lock now";
    # this build's program has no session to lock and says so.
    w.find(".titlebar .titlebar-menu-button").click()
    w.find(".titlebar-menu .menu-lock").click()
    w.wait(lambda: "Not available in this version yet" in w.text(), "the lock's failure shown")
    w.shot("lock-not-available")
    w.finish()


FLOWS = {f.__name__: f for f in (interface_starts,)}

if __name__ == "__main__":
    sys.exit(run(FLOWS, sys.argv))
