"""The real-window fixture: the program `vantrel --automation` under a private Xvfb display with a
private session bus, HOME and the XDG folders in a scratch folder, driven through Debian's
WebKitWebDriver by selenium. Every program is started here and stopped by its PID."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "browser"))
from harness import skip_or_fail, check_screenshots, HAVE_SELENIUM, run as run_flows  # noqa: E402

if HAVE_SELENIUM:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.webdriver.webkitgtk.options import Options
    from selenium.webdriver.webkitgtk.service import Service


def stop(proc):
    if proc is not None and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def bwrap_usable():
    if shutil.which("bwrap") is None:
        return False
    return subprocess.run(["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"],
                          capture_output=True).returncode == 0


class Window:
    def __init__(self, flow):
        if not HAVE_SELENIUM:
            skip_or_fail("python3-selenium is not installed")
        for tool in ("Xvfb", "dbus-daemon", "WebKitWebDriver", "identify"):
            if shutil.which(tool) is None:
                skip_or_fail(tool + " is not installed")
        program = os.environ.get("VANTREL_PROGRAM")
        if not program or not os.path.exists(program):
            skip_or_fail("VANTREL_PROGRAM is not set or missing (run through ctest)")
        self.procs = []
        self.scratch = Path(tempfile.mkdtemp(prefix="vantrel-window-"))
        self.shots = Path(os.environ.get("VANTREL_UI_SHOTS", "/tmp/vantrel-ui-shots")) / ("window-" + flow)
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True, exist_ok=True)
        self.shot_count = 0
        self.driver = None
        try:
            self._start(program)
        except BaseException:
            self.close()
            raise

    def _start(self, program):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.procs.append(xvfb)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not report its display")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"):
            env.pop(key, None)
        env.update({
            "DISPLAY": ":" + display, "DBUS_SESSION_BUS_ADDRESS": address, "GDK_BACKEND": "x11",
            "HOME": str(self.scratch / "home"), "XDG_CONFIG_HOME": str(self.scratch / "config"),
            "XDG_DATA_HOME": str(self.scratch / "data"), "XDG_CACHE_HOME": str(self.scratch / "cache"),
            "XDG_STATE_HOME": str(self.scratch / "state"), "XDG_RUNTIME_DIR": str(self.scratch / "runtime"),
            "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            Path(env[key]).mkdir(parents=True, exist_ok=True)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        if not bwrap_usable():
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.log = open(self.scratch / "program.log", "w")
        options = Options()
        options.binary_location = program
        options.add_argument("--automation")
        # The program names itself "vantrel" to the automation session.
        options.set_capability("browserName", "vantrel")
        self.service = Service(executable_path=shutil.which("WebKitWebDriver"), port=0, env=env,
                               log_path=str(self.scratch / "driver.log"))
        self.service.start()
        self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        self.driver.set_script_timeout(20)

    def close(self):
        try:
            if self.driver is not None:
                self.driver.quit()
        except Exception:
            pass
        proc = getattr(getattr(self, "service", None), "process", None)
        stop(proc)
        for p in reversed(self.procs):
            stop(p)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def wait(self, predicate, what, timeout=20):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: predicate())
        except Exception:
            self.shot("timeout")
            raise AssertionError("timed out waiting for " + what)

    def js(self, code, *args):
        return self.driver.execute_script(code, *args)

    def find(self, css, timeout=20):
        return self.wait(lambda: (self.driver.find_elements(By.CSS_SELECTOR, css) or [None])[0], css, timeout)

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def shot(self, name):
        self.shot_count += 1
        path = self.shots / ("%02d-%s.png" % (self.shot_count, name))
        self.driver.save_screenshot(str(path))
        return path

    def finish(self):
        check_screenshots(self.shots)


def run(flows, argv):
    return run_flows(flows, argv, Window)
