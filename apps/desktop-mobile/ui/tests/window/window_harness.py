"""The real-window fixture: the program `vantrel --automation` under a private Xvfb display with a
private session bus, HOME and the XDG folders in a scratch folder, driven through Debian's
WebKitWebDriver by selenium. A flow may open several programs (each with its own display, bus and
data) against one set of local services. Every program is started here and stopped by its PID.

Every wait has its own bound, shorter than the flow's, and fails naming what it waited for: a
program's first line, each WebDriver command (its HTTP answer), each condition. The flow as a whole
ends at FLOW_DEADLINE, before ctest's timeout of 300 s: it then prints where every thread waited,
fails, and still stops what it started."""

import ctypes
import faulthandler
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "browser"))
from harness import skip_or_fail, check_screenshots, HAVE_SELENIUM, run as run_flows  # noqa: E402

if HAVE_SELENIUM:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.remote.remote_connection import RemoteConnection
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.webdriver.webkitgtk.options import Options
    from selenium.webdriver.webkitgtk.service import Service

# The flow's own end, before ctest's (300 s), leaving time to stop what it started.
FLOW_DEADLINE = 240
# One WebDriver command's answer: longer than a script may run (set_script_timeout(30)) and than a
# new session takes to start the program on a loaded machine. Selenium's own default is no bound.
COMMAND_TIMEOUT = 60
# A program's first line (its display, address or deployment).
FIRST_LINE_TIMEOUT = 30
# How long a quit program may take to end (and then one sent SIGTERM) before a restart gives up.
PROGRAM_END_TIMEOUT = 60


class FlowDeadline(AssertionError):
    pass


past_deadline = False


def _at_deadline(signum, frame):
    global past_deadline
    past_deadline = True
    sys.stderr.write("the flow ran past %d s; where each thread waited:\n" % FLOW_DEADLINE)
    faulthandler.dump_traceback(all_threads=True)
    raise FlowDeadline("the flow ran past %d s (the stacks above show the wait)" % FLOW_DEADLINE)


def first_line(proc, fd, timeout, what):
    """The first line `proc` writes on the pipe `fd`, stripped; an AssertionError naming `what`
    when none comes within `timeout` seconds or the program ends first."""
    end = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("timed out after %d s waiting for %s" % (timeout, what))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError("%s: the program ended (status %s) before it wrote it" % (what, proc.wait()))
        data += chunk
    return data.split(b"\n", 1)[0].decode(errors="replace").strip()


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_harness = os.getpid()


def die_with_harness():
    """Run in a started program before it execs: the kernel kills it when the harness ends on any
    path (ctest's kill at its timeout among them). The harness starts programs from its one
    thread, whose end is the one this watches."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != _harness:
        os._exit(1)


def popen(argv, **kw):
    """subprocess.Popen of a program that ends with the harness."""
    return subprocess.Popen(argv, preexec_fn=die_with_harness, **kw)


def stop(proc):
    if proc is not None and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def children_of(pid):
    """The PIDs of the process's children, from /proc (empty once it has gone)."""
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def ended(pid):
    """Whether the process has ended (gone, or a zombie nobody has reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def bwrap_usable():
    if shutil.which("bwrap") is None:
        return False
    return subprocess.run(["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"],
                          capture_output=True).returncode == 0


class Desk:
    """One person's machine: a private display, a private session bus, a scratch HOME with its XDG
    folders. It outlives the programs started on it (a restart keeps the data)."""

    def __init__(self, scratch):
        self.procs = []
        self.scratch = scratch
        self.browser_opened = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        scratch = self.scratch
        read, write = os.pipe()
        xvfb = popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.procs.append(xvfb)
        try:
            display = first_line(xvfb, read, FIRST_LINE_TIMEOUT, "Xvfb's display number")
        finally:
            os.close(read)
        bus = popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE)
        self.procs.append(bus)
        address = first_line(bus, bus.stdout.fileno(), FIRST_LINE_TIMEOUT, "the session bus's address")
        env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "VANTREL_DEPLOYMENT",
                    "VANTREL_CSP_SELFTEST"):
            env.pop(key, None)
        env.update({
            "DISPLAY": ":" + display, "DBUS_SESSION_BUS_ADDRESS": address, "GDK_BACKEND": "x11",
            "HOME": str(scratch / "home"), "XDG_CONFIG_HOME": str(scratch / "config"),
            "XDG_DATA_HOME": str(scratch / "data"), "XDG_CACHE_HOME": str(scratch / "cache"),
            "XDG_STATE_HOME": str(scratch / "state"), "XDG_RUNTIME_DIR": str(scratch / "runtime"),
            "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            # No accessibility bridge, as in the shell's display tests: the flows drive the
            # window through WebDriver, and on a loaded machine the bus's activation of the
            # accessibility registry can time out after 120 s and hold the program's start.
            "NO_AT_BRIDGE": "1",
        })
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            Path(env[key]).mkdir(parents=True, exist_ok=True)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        if not bwrap_usable():
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.env = env

    def catch_browser(self):
        """The desk's browser becomes a recorder: `xdg-open`, first on PATH, writes each address it
        is given to a line of the file `browser-opened` and starts nothing. Called before the
        desk's programs start."""
        folder = self.scratch / "browser"
        folder.mkdir(exist_ok=True)
        self.browser_opened = self.scratch / "browser-opened"
        opener = folder / "xdg-open"
        opener.write_text('#!/bin/sh\nprintf \'%%s\\n\' "$1" >> %s\n' % shlex.quote(str(self.browser_opened)))
        opener.chmod(0o755)
        self.env["PATH"] = str(folder) + os.pathsep + self.env.get("PATH", "")

    def opened_in_browser(self):
        """The addresses the desk's browser was given, in order (see `catch_browser`)."""
        if not self.browser_opened.exists():
            return []
        return self.browser_opened.read_text().splitlines()

    def close(self):
        for p in reversed(self.procs):
            stop(p)


class Window:
    """The program on a desk, driven through WebKitWebDriver."""

    def __init__(self, world, name, desk, program=None):
        self.world = world
        self.name = name
        self.desk = desk
        # What the driver launches: the program, or a stand-in that runs it (program_end.py).
        self.program = program or world.program
        self.ends = None
        self.driver = None
        self.service = None
        self.session_end_failed = False
        self._start()

    def _start(self):
        options = Options()
        options.binary_location = self.program
        options.add_argument("--automation")
        # The program names itself "vantrel" to the automation session.
        options.set_capability("browserName", "vantrel")
        self.service = Service(executable_path=shutil.which("WebKitWebDriver"), port=0, env=self.desk.env,
                               log_path=str(self.desk.scratch / "driver.log"),
                               popen_kw={"preexec_fn": die_with_harness})
        self.service.start()
        try:
            self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
            self.driver.set_script_timeout(30)
        except BaseException:
            self.quit()
            raise

    def quit(self):
        """Ends the session and the service; answers the PIDs of the programs the service had
        started."""
        process = getattr(self.service, "process", None)
        programs = children_of(process.pid) if process is not None else []
        try:
            # Past the flow's deadline the driver may be the one that hangs: its process is stopped
            # by its PID instead, which ends its session with it.
            if self.driver is not None and not past_deadline:
                self.driver.quit()
        except Exception as e:
            # WebKitWebDriver then leaves the program it started running when it goes.
            self.session_end_failed = True
            print("%s: the session's end failed: %r" % (self.name, e), file=sys.stderr, flush=True)
        self.driver = None
        stop(process)
        self.service = None
        return programs

    def where_programs_wait(self, programs):
        """What the service's log ends with, and where each thread of the programs still running
        waits (its state and kernel wait channel)."""
        lines = []
        log = self.desk.scratch / "driver.log"
        if log.exists():
            lines += ["driver.log ends:"] + log.read_text(errors="replace").splitlines()[-60:]
        for pid in programs:
            if ended(pid):
                continue
            try:
                for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
                    base = "/proc/%d/task/%s/" % (pid, tid)
                    with open(base + "comm") as f:
                        comm = f.read().strip()
                    with open(base + "wchan") as f:
                        wchan = f.read().strip()
                    with open(base + "stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                    lines.append("pid %d thread %s %s: %s %s" % (pid, tid, comm, state, wchan))
            except OSError:
                pass
            if shutil.which("gdb"):
                stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                                        capture_output=True, text=True, timeout=60)
                lines += [l for l in stacks.stdout.splitlines() if l.startswith(("#", "Thread"))]
        return "\n".join(lines)

    def _run_file(self, run, kind, timeout):
        """The number in file `run`.`kind` of a recorded window's folder once it is there, or None
        after `timeout` seconds."""
        path = self.ends / ("%d.%s" % (run, kind))
        end = time.monotonic() + timeout
        while not path.exists() and time.monotonic() < end:
            time.sleep(0.05)
        return int(path.read_text()) if path.exists() else None

    def run_pid(self, run):
        """The PID of start `run` (from 0) of a recorded window's program."""
        pid = self._run_file(run, "pid", FIRST_LINE_TIMEOUT)
        if pid is None:
            raise AssertionError("%s: start %d of the program did not begin" % (self.name, run))
        return pid

    def run_status(self, run, timeout=60):
        """The return code of start `run` once it has ended (negative: the signal that ended it),
        or None when it still runs after `timeout` seconds."""
        return self._run_file(run, "status", timeout)

    def run_output(self, run):
        return (self.ends / ("%d.log" % run)).read_text(errors="replace")

    def restart(self):
        """The program ends and starts again on the same data. The start waits for the program's
        end: one still closing (slowly, on a loaded machine) holds the instance lock, and a launch
        then is handed to it and ends, so the service would wait for a browser that never
        comes."""
        self.session_end_failed = False
        programs = self.quit()
        if not self.wait_end(programs, 5 if self.session_end_failed else PROGRAM_END_TIMEOUT):
            # The service went without closing the program's window (its session's end failed, or
            # did not reach the program): the program, idle in its main loop, is ended as a
            # session manager would end it.
            print("%s: the program outlived its service; ended by SIGTERM\n%s" %
                  (self.name, self.where_programs_wait(programs)), file=sys.stderr, flush=True)
            for p in programs:
                if not ended(p):
                    os.kill(p, signal.SIGTERM)
            if not self.wait_end(programs, PROGRAM_END_TIMEOUT):
                raise AssertionError("%s: the program did not end within %d s of SIGTERM\n%s" %
                                     (self.name, PROGRAM_END_TIMEOUT,
                                      self.where_programs_wait(programs)))
        self._start()

    @staticmethod
    def wait_end(programs, timeout):
        end = time.monotonic() + timeout
        while not all(ended(p) for p in programs):
            if time.monotonic() > end:
                return False
            time.sleep(0.05)
        return True

    def wait(self, predicate, what, timeout=30):
        # An element the page replaced between its finding and its reading (a list drawn again
        # as its data arrives) is read anew at the next poll, not taken for the wait's failure.
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: predicate())
        except FlowDeadline:
            raise
        except Exception:
            self.shot("timeout")
            raise AssertionError("%s: timed out waiting for %s" % (self.name, what))

    def js(self, code, *args):
        return self.driver.execute_script(code, *args)

    def invoke(self, command, args=None):
        """A command through the window host's bridge; its answer, or the failure as {"refused": text}."""
        out = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.__VANTREL_IPC__.invoke(arguments[0], arguments[1]).then(
                (r) => done(JSON.stringify({ok: r === undefined ? null : r})),
                (e) => done(JSON.stringify({refused: typeof e === 'string' ? e : e})));""", command, args or {})
        answer = json.loads(out)
        return answer["ok"] if "ok" in answer else {"refused": answer["refused"]}

    def find(self, css, timeout=30):
        return self.wait(lambda: next((e for e in self.driver.find_elements(By.CSS_SELECTOR, css)
                                       if e.is_displayed()), None), css, timeout)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def button(self, text, timeout=30):
        xpath = "//button[normalize-space(.)=%s]" % json.dumps(text)
        return self.wait(lambda: next((b for b in self.driver.find_elements(By.XPATH, xpath)
                                       if b.is_displayed() and b.is_enabled()), None), "button " + text, timeout)

    def press(self, text, timeout=30, closes=False):
        """Clicks the button through the page: WebKitWebDriver's own click on a form's submit
        button waits for a page load that a form handled by the page never starts. A button that
        closes its window is clicked a moment after the script has returned: the page's close
        command can destroy the window before the driver has read the script's result, which
        fails the call."""
        if closes:
            self.js("const b = arguments[0]; setTimeout(() => b.click(), 250);", self.button(text, timeout))
        else:
            self.js("arguments[0].click()", self.button(text, timeout))

    def field(self, label, timeout=30):
        xpath = "//label[normalize-space(.)=%s]" % json.dumps(label)
        lab = self.wait(lambda: (self.driver.find_elements(By.XPATH, xpath) or [None])[0],
                        "field " + label, timeout)
        return self.driver.find_element(By.ID, lab.get_attribute("for"))

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def title(self):
        return self.js("var h = document.querySelector('.screen-title'); return h ? h.textContent : ''")

    def wait_title(self, title, timeout=30):
        self.wait(lambda: self.title() == title, "the screen " + repr(title) + " (now " + repr(self.title()) + ")",
                  timeout)

    def wait_text(self, text, timeout=30):
        self.wait(lambda: text in self.text(), "text " + repr(text), timeout)

    def booted(self):
        self.wait(lambda: self.js("return document.documentElement.hasAttribute('data-booted')"), "the page to boot")
        self.wait(lambda: self.title(), "the first screen")

    def shot(self, name):
        return self.world.save_shot(self.name, name, self.desk.env["DISPLAY"])

    def answer_save_dialog(self, path, timeout=30):
        """Answers the program's save dialog (GTK's file chooser, a window of its own on this
        desk) as a person does: the name field takes the whole path, Return saves. The keys go
        through the X server's test extension to the dialog given the input focus (a desk has no
        window manager)."""
        if shutil.which("xdotool") is None:
            skip_or_fail("xdotool is not installed")
        env = self.desk.env
        try:
            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Save$"], env=env,
                                   capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.shot("no-save-dialog")
            raise AssertionError("%s: no save dialog appeared" % self.name)
        ids = found.stdout.split()
        if not ids:
            self.shot("no-save-dialog")
            raise AssertionError("%s: no save dialog appeared: %s" % (self.name, found.stderr))
        dialog = ids[-1]
        self.world.save_shot(self.name, "save-dialog", env["DISPLAY"])
        for step in (["windowfocus", dialog], ["key", "--clearmodifiers", "ctrl+a"],
                     ["type", "--delay", "5", str(path)], ["key", "Return"]):
            subprocess.run(["xdotool"] + step, env=env, check=True, capture_output=True, timeout=timeout)


class World:
    """The flow's programs, desks and local services."""

    def __init__(self, flow):
        if not HAVE_SELENIUM:
            skip_or_fail("python3-selenium is not installed")
        for tool in ("Xvfb", "dbus-daemon", "WebKitWebDriver", "identify", "import"):
            if shutil.which(tool) is None:
                skip_or_fail(tool + " is not installed")
        self.program = os.environ.get("VANTREL_PROGRAM")
        if not self.program or not os.path.exists(self.program):
            skip_or_fail("VANTREL_PROGRAM is not set or missing (run through ctest)")
        self.scratch = Path(tempfile.mkdtemp(prefix="vantrel-window-"))
        self.shots = Path(os.environ.get("VANTREL_UI_SHOTS", "/tmp/vantrel-ui-shots")) / ("window-" + flow)
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True, exist_ok=True)
        self.shot_count = 0
        self.desks = {}
        self.windows = []
        self.services = None
        self.service_env = {}

    def desk(self, name):
        if name not in self.desks:
            folder = self.scratch / name
            folder.mkdir()
            self.desks[name] = Desk(folder)
            self.desks[name].env.update(self.service_env)
        return self.desks[name]

    def start_services(self, organisations=False, org_domain=None, plans=False):
        """The local services (directory, presence and relay doubles on 127.0.0.1) every program of
        the flow runs against: their deployment and the relay's root reach each desk's
        environment. `organisations` adds the billing and policy doubles (the deployment names
        them and keeps organisation keys in the account's store); `org_domain` a domain whose
        organisation addresses the programs look up (nsd serves its signed zone: the DNS server
        and its anchors reach the environment too); `plans` the billing double offering the
        personal plan, paid on its test payment page."""
        program = os.environ.get("VANTREL_LOCAL_SERVICES")
        if not program or not os.path.exists(program):
            skip_or_fail("VANTREL_LOCAL_SERVICES is not set or missing (run through ctest)")
        argv = [program, str(self.scratch / "services")]
        if organisations:
            argv.append("--organisations")
        if plans:
            argv.append("--plans")
        if org_domain:
            for tool in ("nsd", "ldns-keygen", "ldns-signzone"):
                if shutil.which(tool) is None:
                    skip_or_fail(tool + " is not installed (apt-get install nsd ldnsutils)")
            argv += ["--org-domain", org_domain]
        folder = self.scratch / "services"
        folder.mkdir()
        with open(self.scratch / "services.log", "w") as log:
            self.services = popen(argv, stdout=subprocess.PIPE, stderr=log)
        try:
            deployment = first_line(self.services, self.services.stdout.fileno(), FIRST_LINE_TIMEOUT,
                                    "the local services' deployment")
        except AssertionError as e:
            raise AssertionError("%s: %s" % (e, (self.scratch / "services.log").read_text(errors="replace")))
        if not deployment:
            raise RuntimeError("the local services did not start: " +
                               (self.scratch / "services.log").read_text(errors="replace"))
        for line in (folder / "environment").read_text().splitlines():
            name, _, value = line.partition("=")
            if name:
                self.service_env[name] = value
        for desk in self.desks.values():
            desk.env.update(self.service_env)

    def stall_directory(self, *paths):
        """The local services' directory takes the requests of `paths` (the part before "?") and
        never answers them; none given: every path is served again. Waits for the services'
        answer that it is in force."""
        (self.scratch / "services" / "stall").write_text("".join(p + "\n" for p in paths))
        os.kill(self.services.pid, signal.SIGUSR2)
        said = first_line(self.services, self.services.stdout.fileno(), FIRST_LINE_TIMEOUT,
                          "the local services stalling the directory")
        assert said == "stalled %d" % len(paths), said

    def name_support(self, account, email=""):
        """The local services' directory names `account` (a user address) as the support account
        and `email` as its address; a program reads it when it starts. Waits for the services'
        answer that it is in force."""
        (self.scratch / "services" / "support").write_text(account + "\n" + email + "\n")
        os.kill(self.services.pid, signal.SIGHUP)
        said = first_line(self.services, self.services.stdout.fileno(), FIRST_LINE_TIMEOUT,
                          "the local services naming the support account")
        assert said == "support " + account, said

    def bind_org_addresses(self, *bindings):
        """Each (address, member handle, organisation key "one" or "two") bound at the local
        services' organisation domain, later ones the newest: the members' user ids."""
        (self.scratch / "services" / "org-bind").write_text("".join(" ".join(b) + "\n" for b in bindings))
        os.kill(self.services.pid, signal.SIGUSR1)
        said = first_line(self.services, self.services.stdout.fileno(), FIRST_LINE_TIMEOUT,
                          "the local services binding organisation addresses").split()
        assert said[0] == "bound" and len(said) == len(bindings) + 1 and "-" not in said, said
        return said[1:]

    def window(self, name="main", program=None):
        w = Window(self, name, self.desk(name), program)
        self.windows.append(w)
        return w

    def recorded_window(self, name="main"):
        """A window whose program runs under program_end.py: each start's PID, output and end
        are kept in the folder `w.ends` (see program_end.py)."""
        desk = self.desk(name)
        ends = desk.scratch / "ends"
        ends.mkdir(exist_ok=True)
        desk.env.update({"VANTREL_RECORDED_PROGRAM": self.program, "VANTREL_PROGRAM_ENDS": str(ends)})
        w = self.window(name, program=str(Path(__file__).resolve().parent / "program_end.py"))
        w.ends = ends
        return w

    def save_shot(self, who, name, display):
        """The desk's whole screen, taken from the display (WebKitWebDriver's own screenshot can
        wait for a paint that a page at rest never makes)."""
        self.shot_count += 1
        path = self.shots / ("%02d-%s-%s.png" % (self.shot_count, who, name))
        subprocess.run(["import", "-display", display, "-window", "root", str(path)], check=True, timeout=30,
                       capture_output=True)
        return path

    def close(self):
        for w in self.windows:
            w.quit()
        for d in self.desks.values():
            d.close()
        stop(self.services)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def finish(self):
        check_screenshots(self.shots)


def run(flows, argv):
    if HAVE_SELENIUM:
        RemoteConnection.set_timeout(COMMAND_TIMEOUT)
    signal.signal(signal.SIGALRM, _at_deadline)
    signal.alarm(FLOW_DEADLINE)
    try:
        return run_flows(flows, argv, World)
    finally:
        signal.alarm(0)
