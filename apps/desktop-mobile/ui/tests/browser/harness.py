"""The browser fixture: the embedded interface served by vantrel-ui-serve on 127.0.0.1, headless
chromium driven through chromedriver, the fake bridge injected at document start (as the window
host injects its bridge). Every program is started here and stopped by its PID."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SKIP = 77


def skip_or_fail(reason):
    if os.environ.get("CI") == "true":
        print("FAIL: " + reason)
        sys.exit(1)
    print("SKIP: " + reason)
    sys.exit(SKIP)


# Listing the flows (at configure time) needs no selenium; running one does.
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:  # pragma: no cover
    HAVE_SELENIUM = False
    Keys = None


def load_fixtures(folder):
    out = {}
    for path in Path(folder).glob("*.json"):
        out[path.stem] = json.loads(path.read_text(encoding="utf-8"))
    return out


class Served:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("vantrel-ui-serve did not report its port: " + line)
        self.url = "http://127.0.0.1:%s/" % line.split()[1]

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)


def is_blank(png_path):
    """A screenshot is blank when all its pixels have one colour."""
    out = subprocess.run(["identify", "-format", "%[fx:standard_deviation]", str(png_path)],
                         capture_output=True, text=True, check=True).stdout.strip()
    return float(out or 0) == 0.0


class Browser:
    def __init__(self, flow, chromium_args=()):
        if not HAVE_SELENIUM:
            skip_or_fail("python3-selenium is not installed")
        for tool in ("chromium", "chromedriver", "identify"):
            if shutil.which(tool) is None:
                skip_or_fail(tool + " is not installed")
        serve = os.environ.get("VANTREL_UI_SERVE")
        fixtures = os.environ.get("VANTREL_UI_FIXTURES")
        if not serve or not fixtures:
            skip_or_fail("VANTREL_UI_SERVE and VANTREL_UI_FIXTURES are not set (run through ctest)")
        self.flow = flow
        self.fixtures = load_fixtures(fixtures)
        self.shots = Path(os.environ.get("VANTREL_UI_SHOTS", "/tmp/vantrel-ui-shots")) / flow
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True, exist_ok=True)
        self.shot_count = 0
        self.bridge = (HERE.parent / "fake_bridge.js").read_text(encoding="utf-8")
        self.served = Served(serve)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                    "--no-first-run", "--disable-extensions", "--lang=en-GB") + tuple(chromium_args):
            options.add_argument(arg)
        self.service = Service(executable_path=shutil.which("chromedriver"), port=0)
        try:
            self.driver = webdriver.Chrome(service=self.service, options=options)
        except Exception:
            self.served.stop()
            raise
        self.script_id = None

    def close(self):
        try:
            self.driver.quit()
        finally:
            proc = getattr(self.service, "process", None)
            if proc is not None and proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
            self.served.stop()

    # ---- pages

    def open(self, script=None, path="", window="main"):
        """Loads the interface with the fake bridge answering by `script` as the host answers the
        page of `window`."""
        if self.script_id is not None:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                        {"identifier": self.script_id})
        config = {"fixtures": self.fixtures, "script": script or {}, "window": window}
        source = "window.__VANTREL_FAKE_CONFIG__ = %s;\n%s" % (json.dumps(config), self.bridge)
        self.script_id = self.driver.execute_cdp_cmd(
            "Page.addScriptToEvaluateOnNewDocument", {"source": source})["identifier"]
        self.driver.get(self.served.url + path)

    def js(self, code, *args):
        return self.driver.execute_script(code, *args)

    def calls(self, cmd=None):
        calls = self.js("return window.__VANTREL_FAKE__.calls")
        return [c for c in calls if cmd is None or c["cmd"] == cmd]

    def commands(self):
        return [c["cmd"] for c in self.calls() if not c["cmd"].startswith("plugin:")]

    def wait(self, predicate, what, timeout=10):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: predicate())
        except Exception:
            self.shot("timeout")
            raise AssertionError("timed out waiting for " + what)

    def find(self, css, timeout=10):
        return self.wait(lambda: (self.driver.find_elements(By.CSS_SELECTOR, css) or [None])[0],
                         "element " + css, timeout)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def button(self, text, timeout=10):
        xpath = "//button[normalize-space(.)=%s]" % json.dumps(text)
        return self.wait(lambda: next((b for b in self.driver.find_elements(By.XPATH, xpath)
                                       if b.is_displayed()), None), "button " + text, timeout)

    def field(self, label, timeout=10):
        xpath = "//label[normalize-space(.)=%s]" % json.dumps(label)
        lab = self.wait(lambda: (self.driver.find_elements(By.XPATH, xpath) or [None])[0],
                        "field " + label, timeout)
        return self.driver.find_element(By.ID, lab.get_attribute("for"))

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def wait_text(self, text, timeout=10):
        self.wait(lambda: text in self.text(), "text " + repr(text), timeout)

    def wait_calls(self, cmd, count=1, timeout=10):
        return self.wait(lambda: len(self.calls(cmd)) >= count and self.calls(cmd),
                         "%d call(s) of %s" % (count, cmd), timeout)

    def emit(self, event, payload, from_file=False):
        return self.js("return window.__VANTREL_FAKE__.emit(arguments[0], arguments[1], arguments[2])",
                       event, payload, from_file)

    def active(self):
        return self.driver.switch_to.active_element

    def keys(self, *keys):
        """Types on the keyboard (to whatever has the focus)."""
        ActionChains(self.driver).send_keys(*keys).perform()

    def back_tab(self):
        ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()

    # ---- checks every flow ends with

    def shot(self, name):
        self.shot_count += 1
        path = self.shots / ("%02d-%s.png" % (self.shot_count, name))
        self.driver.save_screenshot(str(path))
        return path

    def violations(self):
        return self.js("return window.__VANTREL_CSP_VIOLATIONS__")

    def finish(self, allow_probe=False):
        csp = self.violations()
        if allow_probe:
            probe = [v for v in csp if v.get("blocked") == "inline" and v.get("directive") == "script-src-elem"]
            assert len(probe) == 1, "the probe is stopped once: %r" % csp
            csp = [v for v in csp if v is not probe[0]]
        assert csp == [], "policy violations: %r" % csp
        refused = self.js("return window.__VANTREL_FAKE__.violations")
        assert refused == [], "commands the window may not call: %r" % refused
        check_screenshots(self.shots)


def check_screenshots(folder):
    """The flow saved at least one screenshot and none is blank (a timeout's own shot aside)."""
    shots = sorted(folder.glob("*.png"))
    assert shots, "the flow saved no screenshot"
    blank = [p.name for p in shots if is_blank(p) and "timeout" not in p.name]
    assert blank == [], "blank screenshots: %r" % blank


def run(flows, argv, driver_class=None, chromium_args=None):
    """Runs the flow named on the command line against a new driver (a Browser unless given);
    `chromium_args` maps a flow to a function answering the browser's extra arguments."""
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(flows))
        return 0
    if len(argv) != 2 or argv[1] not in flows:
        print("usage: flows.py --list | <flow>")
        return 2
    extra = (chromium_args or {}).get(argv[1])
    driver = (driver_class or Browser)(argv[1], extra()) if extra else (driver_class or Browser)(argv[1])
    try:
        flows[argv[1]](driver)
        print("PASS " + argv[1])
        return 0
    finally:
        driver.close()
