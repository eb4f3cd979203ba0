"""The window as a screen reader hears it: a private accessibility bus for one test class, and a
reader of the AT-SPI tree on it.

`Bus` starts a D-Bus daemon with the accessibility bus configuration and the AT-SPI registry in a
home of their own (services the bus starts would otherwise write into the real home, and tests
running side by side would share one bus). `env()` is what the program under test needs to speak
on it. `read_tree()` reads the whole tree in a child `python3` (the bindings live in the system's
Python and keep a main loop of their own) and gives it back as plain dicts:
{role, name, description, states, text, attributes, children}.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import webdriver
from harness import PageTest

REGISTRY = "/usr/libexec/at-spi2-registryd"
BUS_CONFIG = "/usr/share/defaults/at-spi2/accessibility.conf"

READER = r"""
import json, sys
import warnings
warnings.simplefilter("ignore")
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def node(acc, depth):
    # A node can go while it is read (the page changed): it is left out.
    try:
        return read(acc, depth)
    except Exception:
        return None

def read(acc, depth):
    try:
        states = sorted(Atspi.StateType(s).value_nick
                        for s in acc.get_state_set().get_states())
    except Exception:
        states = []
    try:
        attributes = dict(acc.get_attributes() or {})
    except Exception:
        attributes = {}
    text = None
    try:
        iface = acc.get_text_iface()
        if iface is not None:
            text = Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))
    except Exception:
        text = None
    out = {"role": acc.get_role_name(), "name": acc.get_name() or "",
           "description": acc.get_description() or "", "states": states, "text": text,
           "attributes": attributes, "children": []}
    if depth < 80:
        for i in range(acc.get_child_count()):
            child = node(acc.get_child_at_index(i), depth + 1)
            if child is not None:
                out["children"].append(child)
    return out

desktop = Atspi.get_desktop(0)
apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
json.dump([one for one in (node(app, 0) for app in apps if app is not None) if one],
          sys.stdout)
"""


def missing():
    """The first part of the AT-SPI stack that is not installed, or None."""
    for tool in (REGISTRY, BUS_CONFIG, "dbus-daemon"):
        if not shutil.which(tool) and not os.path.exists(tool):
            return tool
    probe = subprocess.run(["/usr/bin/python3", "-c",
                            "import gi; gi.require_version('Atspi', '2.0');"
                            "from gi.repository import Atspi"],
                           capture_output=True)
    return "gir1.2-atspi-2.0 for python3-gi" if probe.returncode else None


class Bus:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="vesperon-atspi-")
        self.address = "unix:path=" + os.path.join(self.home, "bus")
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.base_env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                             XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                             XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                             DBUS_SESSION_BUS_ADDRESS=self.address,
                             AT_SPI_BUS_ADDRESS=self.address)
        self.base_env.pop("NO_AT_BRIDGE", None)
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + BUS_CONFIG, "--nofork",
             "--address=" + self.address], env=self.base_env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket = os.path.join(self.home, "bus")
        deadline = time.monotonic() + 20
        while not os.path.exists(socket):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the accessibility bus did not start")
            time.sleep(0.02)
        self.registry = subprocess.Popen([REGISTRY], env=self.base_env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def env(self, base):
        """`base` with what a program needs to show itself on this bus."""
        env = dict(base, AT_SPI_BUS_ADDRESS=self.address, DBUS_SESSION_BUS_ADDRESS=self.address,
                   HOME=self.home, XDG_RUNTIME_DIR=self.base_env["XDG_RUNTIME_DIR"],
                   XDG_CACHE_HOME=self.base_env["XDG_CACHE_HOME"],
                   XDG_CONFIG_HOME=self.base_env["XDG_CONFIG_HOME"])
        env.pop("NO_AT_BRIDGE", None)
        return env

    def read_tree(self):
        reply = subprocess.run(["/usr/bin/python3", "-c", READER], env=self.base_env,
                               capture_output=True, text=True, timeout=60)
        if reply.returncode != 0:
            raise RuntimeError("reading the accessibility tree failed: " + reply.stderr[-2000:])
        return json.loads(reply.stdout)

    def close(self):
        for process in (getattr(self, "registry", None), self.daemon):
            if process is not None:
                webdriver.stop_process(process)
        shutil.rmtree(self.home, ignore_errors=True)


# --- reading a tree --------------------------------------------------------------------------

def walk(node):
    yield node
    for child in node["children"]:
        yield from walk(child)


def document(tree):
    """The web page's document node (the first one that holds content)."""
    for app in tree:
        for one in walk(app):
            if one["role"] in ("document web", "document frame") and one["children"]:
                return one
    return None


def find(root, role=None, name=None):
    """Every node under `root` of `role` (any when None) whose name is `name` (any when None)."""
    return [one for one in walk(root)
            if (role is None or one["role"] == role) and (name is None or one["name"] == name)]


def heard(root):
    """Every text a screen reader can reach under `root`: names, descriptions and texts."""
    words = []
    for one in walk(root):
        for part in (one["name"], one["description"], one["text"] or ""):
            if part:
                words.append(part)
    return "\n".join(words)


def live_regions(root, politeness="polite"):
    """Nodes that announce their changes with the given politeness."""
    return [one for one in walk(root) if one["attributes"].get("live") == politeness]


class OnAccessibilityBus:
    """Mixed into a test class (before PageTest or AppTest): one private accessibility bus for
    the class, and reading the page's tree on it."""

    @classmethod
    def setUpClass(cls):
        lacking = missing()
        if lacking:
            raise unittest.SkipTest(f"{lacking} is not installed")
        cls.a11y_bus = Bus()
        try:
            super().setUpClass()
        except BaseException:
            cls.a11y_bus.close()
            raise

    @classmethod
    def browser_env(cls, env):
        return cls.a11y_bus.env(env)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.a11y_bus.close()

    def page(self):
        """The page's document node as the tree holds it now."""
        return document(self.a11y_bus.read_tree())

    def page_when(self, check, what, timeout=20):
        """Reads the tree until `check(document)` is true (the tree follows the page a little
        later); returns that document."""
        deadline = time.monotonic() + timeout
        while True:
            page = self.page()
            if page is not None and check(page):
                return page
            if time.monotonic() > deadline:
                main = next((one for one in walk(page) if one["attributes"].get("tag") == "main"),
                            page) if page else None
                self.fail(f"the accessibility tree never showed {what}; the main area holds:\n"
                          + (heard(main)[:3000] if main else "no page"))
            time.sleep(0.1)


class AccessibleTest(OnAccessibilityBus, PageTest):
    """PageTest whose browser shows itself on a private accessibility bus."""


if __name__ == "__main__":
    sys.exit("a module of the page tests; run a test file")
