"""The real program on a private desktop inside the lab, for the end-to-end scenarios.

A Desktop is a throw-away home: XDG folders with a downloads folder, a recording handler for
http and https in place of a browser, a data-folder list without any system application
entry (so no real browser can be chosen even by a fallback) and guard commands in front of
PATH that record any attempt to start one. A Program is build/pathlume started on it with
the web engine's remote inspector on the lab's loopback; the driver is the child subreaper
of everything it starts, so processes that outlive the program come back to it and their
exit status can be read.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from page_inspector import Page

PR_SET_CHILD_SUBREAPER = 36
# The page's modules other than its entry, as the program embeds them.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "assets.txt")) as _f:
    PAGE_MODULES = [n for n in (line.strip() for line in _f) if n.endswith(".js") and n != "app.js"]
DESK_IF, NAS_IF = "lan0", "eth0"
BROWSERS = ("chromium", "chromium-browser", "google-chrome", "firefox", "firefox-esr",
            "x-www-browser", "gnome-www-browser", "sensible-browser", "xdg-open", "www-browser")


class Checks:
    """Collects failures; a scenario goes on after one, so a run shows all it can."""

    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        if ok:
            print(f"ok: {what}", flush=True)
        else:
            print(f"FAIL: {what}", flush=True)
            self.failures.append(what)
        return ok

    def eq(self, actual, expected, what):
        return self.check(actual == expected, f"{what}: got {actual!r}, expected {expected!r}")


def wait_until(fn, timeout, interval=0.1):
    """Calls fn until it answers something true; answers that value, or None at the time-out."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(interval)


def netns_name():
    out = subprocess.run(["ip", "netns", "identify"], capture_output=True, text=True)
    return out.stdout.strip()


def shape(desk_mbit, nas_mbit):
    """Token-bucket rates on each sending side's egress with a queue of several MB, so TCP
    slows down rather than losing packets. The burst is a millisecond of the rate, at least
    32 KB: under 64 KB up to 500 Mbit/s, so the UDP sender is held to the rate, and enough
    at 2,000 Mbit/s that the bucket's timer does not cap the rate (a 60 KB burst there gave
    1,634 Mbit/s with 569 retransmits in 3 s, 256 KB 1,800 Mbit/s with none)."""
    for ns, dev, rate in (("desk", DESK_IF, desk_mbit), ("nas", NAS_IF, nas_mbit)):
        burst_kb = max(32, rate * 1000 // 8 // 1000)
        subprocess.run(["ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", dev, "root",
                        "tbf", "rate", f"{rate}mbit", "burst", f"{burst_kb}kb", "limit", "4mb"], check=True)


def unshape():
    for ns, dev in (("desk", DESK_IF), ("nas", NAS_IF)):
        subprocess.run(["ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", dev, "root"],
                       stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------- processes

def read_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None


def proc_stat(pid):
    """(state, ppid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return rest[0], int(rest[1])
    except (OSError, IndexError):
        return None


def alive(pid):
    st = proc_stat(pid)
    return st is not None and st[0] != "Z"


def desk_pids():
    own = os.readlink("/proc/self/ns/net")
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/ns/net") == own:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def iperf3_processes():
    """Every live iperf3 in this namespace: {pid: argv}."""
    found = {}
    for pid in desk_pids():
        argv = read_cmdline(pid)
        if argv and os.path.basename(argv[0]).startswith("iperf3") and alive(pid):
            found[pid] = argv
    return found


def browser_processes():
    """Browsers running in this namespace (page tests of other suites run theirs in
    namespaces of their own)."""
    found = []
    for pid in desk_pids():
        argv = read_cmdline(pid)
        if argv and os.path.basename(argv[0]) in BROWSERS:
            found.append((pid, argv))
    return found


# ---------------------------------------------------------------------------- the desktop

class Desktop:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pathlume_e2e_")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.data = os.path.join(self.root, "data")
        self.sysdata = os.path.join(self.root, "sysdata")
        self.downloads = os.path.join(self.root, "downloads")
        self.guard = os.path.join(self.root, "guard")
        self.record = os.path.join(self.root, "opened-url")
        self.forbidden = os.path.join(self.root, "browser-started")
        for d in (self.home, self.config, self.data + "/applications", self.sysdata, self.guard,
                  self.downloads, os.path.join(self.root, "sysconfig"), os.path.join(self.root, "cache"),
                  os.path.join(self.root, "runtime")):
            os.makedirs(d, exist_ok=True)
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        # The shell reads the downloads folder once at start, from user-dirs.dirs.
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        recorder = os.path.join(self.root, "record-url.sh")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'\n".format(self.record))
        os.chmod(recorder, 0o755)
        with open(os.path.join(self.data, "applications", "pathlume-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                    "NoDisplay=true\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=pathlume-recorder.desktop\n"
                    "x-scheme-handler/https=pathlume-recorder.desktop\n")
        # The system's shared data (schemas, MIME database, icons, fonts) without its
        # application entries, where the installed browser registers itself.
        for entry in os.listdir("/usr/share"):
            if entry != "applications":
                os.symlink(os.path.join("/usr/share", entry), os.path.join(self.sysdata, entry))
        for name in BROWSERS:
            path = os.path.join(self.guard, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho \"$0 $*\" >> '{self.forbidden}'\nexit 1\n")
            os.chmod(path, 0o755)

    def env(self, inspector_port):
        env = {k: v for k, v in os.environ.items()
               if k not in ("BROWSER", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                            "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GIO_LAUNCHED_DESKTOP_FILE")}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_DATA_DIRS": self.sysdata,
            "XDG_CONFIG_DIRS": os.path.join(self.root, "sysconfig"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "PATH": self.guard + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector_port}",
        })
        return env

    def saved_files(self):
        return sorted(os.listdir(self.downloads))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------- the program

class Program:
    def __init__(self, build, desktop, artefacts, name, argv=None, extra_env=None):
        self.build, self.desktop, self.artefacts, self.name = build, desktop, artefacts, name
        self.port = free_loopback_port()
        self.orphans = {}       # pid -> (argv when last seen, wait status), reaped by us
        self.seen_argv = {}     # pid -> argv of every descendant seen
        self.exit_status = None
        self.exited_at = None
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.log = open(os.path.join(artefacts, f"{name}.log"), "w")
        self.proc = subprocess.Popen(argv or [os.path.join(build, "pathlume")], cwd=desktop.home,
                                     env={**desktop.env(self.port), **(extra_env or {})},
                                     stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.page = Page(self.port, timeout=60).connect()
        self.shot_n = 0
        # The engine announces the page before its document has loaded; a script evaluated
        # in the first, empty document would be lost with it.
        wait_until(self._loaded, 60, 0.2)

    def _loaded(self):
        try:
            return self.page.eval("location.href.startsWith('pathlume:') && document.readyState === 'complete'", 5)
        except Exception:
            return False

    # -- processes
    def children(self):
        """Live direct children of the program: {pid: argv}."""
        out = {}
        for pid in desk_pids():
            st = proc_stat(pid)
            if st and st[1] == self.pid and st[0] != "Z":
                argv = read_cmdline(pid)
                if argv:
                    out[pid] = argv
                    self.seen_argv[pid] = argv
        return out

    def listener(self):
        for pid, argv in self.children().items():
            if os.path.basename(argv[0]).startswith("iperf3") and "-s" in argv:
                return pid
        return None

    def clients(self):
        return {pid: argv for pid, argv in self.children().items()
                if os.path.basename(argv[0]).startswith("iperf3") and "-c" in argv}

    def reap(self):
        """Collects every child that has ended: the program itself and its orphans."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.pid:
                self.exit_status = status
                self.exited_at = time.monotonic()
                self.proc.returncode = os.waitstatus_to_exitcode(status)
            else:
                self.orphans[pid] = (self.seen_argv.get(pid), status)

    def has_exited(self):
        self.reap()
        return self.exit_status is not None

    # -- the page
    def eval(self, expr, timeout=None):
        return self.page.eval(expr, timeout)

    def use(self, fn, timeout=None):
        """Evaluates `fn(ui)` in the page, `fn` a function expression and `ui` the exports of
        the page's modules imported there under its own policy: the very instances the page
        runs, as the module map keeps one per address."""
        load = f"Promise.all({json.dumps(PAGE_MODULES)}.map((name) => import('./' + name)))"
        return self.eval(f"(async () => ({fn})(Object.assign(Object.create(null), ...await {load})))()", timeout)

    def text(self, element_id):
        return self.eval(f"(() => {{ const e = document.getElementById({json.dumps(element_id)});"
                         " return e ? e.textContent : null; })()")

    def shown(self, element_id):
        return self.eval(f"(() => {{ const e = document.getElementById({json.dumps(element_id)});"
                         " return !!e && !e.closest('[hidden]'); })()")

    def record_texts(self, element_id):
        """From now on keeps every text the element shows, so a check can find a message
        that a later one has already replaced."""
        self.eval("""(() => {
          const e = document.getElementById(%s);
          window.__e2eTexts = window.__e2eTexts || {};
          const seen = window.__e2eTexts[e.id] = [e.textContent];
          new MutationObserver(() => { if (seen[seen.length - 1] !== e.textContent) seen.push(e.textContent); })
            .observe(e, {childList: true, characterData: true, subtree: true});
          return true;
        })()""" % json.dumps(element_id))

    def texts_seen(self, element_id):
        return self.eval(f"(window.__e2eTexts || {{}})[{json.dumps(element_id)}] || []")

    def saw_text(self, element_id, expected, timeout=10):
        return wait_until(lambda: expected in self.texts_seen(element_id), timeout, 0.1) is not None

    def locate(self, selector):
        """Where a person would press the element: its centre on the screen, once it is shown,
        enabled and not covered by another element."""
        found = self.eval("""(() => {
          const e = document.querySelector(%s);
          if (!e) return {missing: true};
          e.scrollIntoView({block: 'nearest', inline: 'nearest'});
          const r = e.getBoundingClientRect();
          const x = r.left + r.width / 2, y = r.top + r.height / 2;
          const top = document.elementFromPoint(x, y);
          return {x, y, w: r.width, h: r.height, dpr: window.devicePixelRatio || 1,
                  hidden: !!e.closest('[hidden]'), disabled: !!e.disabled,
                  covered: !(top && (top === e || e.contains(top)))};
        })()""" % json.dumps(selector))
        return found

    def window_origin(self):
        out = subprocess.run(["xwininfo", "-name", "Pathlume"], capture_output=True, text=True).stdout
        x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
        y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
        return (int(x.group(1)), int(y.group(1))) if x and y else None

    def click(self, selector, timeout=30):
        """Presses the element with real pointer events once it can be pressed; answers
        whether it could."""
        spot = wait_until(lambda: (lambda s: s if s and not s.get("missing") and not s["hidden"]
                                   and not s["disabled"] and not s["covered"] and s["w"] > 0 else None)(
            self.locate(selector)), timeout, 0.25)
        origin = self.window_origin()
        if not spot or not origin:
            print(f"cannot press {selector}: {self.locate(selector)} window at {origin}", flush=True)
            return False
        x = origin[0] + round(spot["x"] * spot["dpr"])
        y = origin[1] + round(spot["y"] * spot["dpr"])
        subprocess.run([os.path.join(self.build, "e2e_pointer"), "click", str(x), str(y)], check=True)
        return True

    def screenshot(self, label):
        self.shot_n += 1
        path = os.path.join(self.artefacts, f"{self.name}-{self.shot_n:02d}-{label}.png")
        # The pointer rests off the window, so no hover state or tooltip is in the picture.
        subprocess.run([os.path.join(self.build, "e2e_pointer"), "move", "1399", "999"], check=False)
        time.sleep(0.3)
        # Let the page paint its last change first.
        try:
            self.eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))", 5)
        except Exception:
            pass
        subprocess.run(["import", "-window", "root", path], check=False)
        print(f"screenshot: {path}", flush=True)
        return path

    def stop(self):
        """Ends the program if it still runs (after a failed scenario) and whatever it left."""
        try:
            self.page.close()
        except Exception:
            pass
        if not self.has_exited():
            os.kill(self.pid, signal.SIGKILL)
            wait_until(self.has_exited, 10)
        for pid in list(iperf3_processes()):
            if pid in self.seen_argv or pid in self.orphans:
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.2)
        self.reap()
        self.log.close()


def clipboard():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return out.stdout.decode(errors="replace") if out.returncode == 0 else None


class ClipboardSentinel:
    """Owns the clipboard with a known text until something else takes it."""

    def __init__(self, text):
        self.proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
