"""End-to-end tests: the real `vesperon` (a build with the test seams, started with
--automation) driven by WebKitWebDriver in a temporary home, against `vesperon-testserver`
with files kept in a folder, on an Xvfb display and a D-Bus session of their own.

Each test class gets one service, one home and one program session; `restart()` ends the
program (the driver closes its view, which the program takes as Quit) and starts it again.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from harness import PageTest, tools_missing  # noqa: E402

BIN_DIR = os.environ.get("VESPERON_BIN_DIR", os.path.join(os.getcwd(), "bin"))
APP = os.path.join(BIN_DIR, "vesperon")
SERVER = os.path.join(BIN_DIR, "vesperon-testserver")
EMAIL = "user@example.com"
PASSWORD = "password"


def e2e_missing():
    missing = tools_missing()
    if missing:
        return missing
    for tool in (APP, SERVER, "dbus-daemon"):
        if not shutil.which(tool) and not os.path.exists(tool):
            return tool
    return None


class Service:
    """vesperon-testserver on a free loopback port, its data in `folder`."""

    def __init__(self, folder, *args):
        self.folder = folder
        self.out = open(os.path.join(folder, "server.log"), "w+")
        self.process = subprocess.Popen([SERVER, "--data", os.path.join(folder, "data"),
                                         *args], stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        self.origin = None
        while not self.origin:
            self.out.seek(0)
            for line in self.out.read().splitlines():
                if line.startswith("listening on "):
                    self.origin = line[len("listening on "):].strip()
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the test service did not start")
            time.sleep(0.05)

    def control(self, op, args=None):
        request = urllib.request.Request(f"{self.origin}/control/{op}",
                                         data=json.dumps(args or {}).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            body = response.read()
        return json.loads(body) if body else None

    def stop(self):
        webdriver.stop_process(self.process)
        self.out.close()


class AppTest(PageTest):
    """PageTest on the real program: the same reading and clicking helpers, no fake bridge."""

    service_args = ()

    @classmethod
    def setUpClass(cls):
        missing = e2e_missing()
        if missing:
            raise unittest.SkipTest(f"{missing} is missing")
        cls.work = tempfile.mkdtemp(prefix="vesperon-e2e-")
        cls.home = os.path.join(cls.work, "home")
        runtime = os.path.join(cls.work, "runtime")
        os.makedirs(cls.home)
        os.makedirs(runtime, mode=0o700)
        cls.service = Service(cls.work, *cls.service_args)
        cls.display = webdriver.Display()
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        bus_address = cls.bus.stdout.readline().strip()
        cls.env = dict(os.environ, DISPLAY=cls.display.name, HOME=cls.home,
                       XDG_DATA_HOME=os.path.join(cls.home, ".local", "share"),
                       XDG_CONFIG_HOME=os.path.join(cls.home, ".config"),
                       XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                       XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=bus_address,
                       VESPERON_SERVICE_ORIGIN=cls.service.origin, NO_AT_BRIDGE="1")
        cls.env.pop("WAYLAND_DISPLAY", None)
        cls.driver = None
        cls.start_app()

    @classmethod
    def start_app(cls):
        out = os.environ.get("VESPERON_PAGE_OUT", "")
        log = os.path.join(out, f"{cls.__name__}-driver.log") if out else None
        cls.driver = webdriver.Driver(APP, ["--automation"], cls.env, log)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        webdriver.stop_process(cls.bus)
        cls.display.close()
        cls.service.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def restart(cls):
        cls.driver.quit()
        cls.driver = None
        cls.start_app()

    # --- the program's folders -------------------------------------------------------------

    @property
    def sync_folder(self):
        return os.path.join(self.home, "Vesperon")

    @property
    def app_folder(self):
        return os.path.join(self.home, ".local", "share", "VESPERON")

    # --- common steps ----------------------------------------------------------------------

    def wait_page(self):
        self.wait_for("document.readyState === 'complete' && !!document.getElementById('app')",
                      timeout=30)

    def agree_to_terms(self):
        self.wait_page()
        if self.js("return document.getElementById('terms-gate').hidden;"):
            return
        self.click("terms-check")
        self.click("terms-agree")
        self.wait_for("document.getElementById('terms-gate').hidden")

    def window_size(self, width, height):
        """Sets the window's inner size (the program's window has no browser chrome)."""
        self.driver.set_window_size(width, height)

    # --- calling the program as the page does ----------------------------------------------

    def invoke(self, name, args=None, timeout=60):
        """Calls a command through the page's bridge; returns {"ok": bool, "value"|"error"}."""
        return self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__VESPERON__.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}), (error) => done({ok: false, error}));",
            name, args or {})

    def sign_in_quietly(self, email=EMAIL, password=PASSWORD):
        """Signs in through the bridge (not the form) and waits for the first sync to end."""
        reply = self.invoke("sign_in", {"email": email, "password": password})
        self.assertTrue(reply["ok"], reply)
        self.wait_synced()

    def wait_until(self, check, what, timeout=60):
        """Waits until `check()` is true (a file on disk, a request in the service's log)."""
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.05)

    def wait_synced(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            reply = self.invoke("desktop_status")
            status = reply.get("value") or {}
            if reply["ok"] and status.get("signedIn") and status.get("phase") == "ready" \
                    and not status.get("pending") and not status.get("active"):
                return status
            if time.monotonic() > deadline:
                self.fail(f"the sync did not end: {reply}")
            time.sleep(0.2)
