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
import threading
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

LISTENER = r"""
import json, sys
import warnings
warnings.simplefilter("ignore")
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def text_of(acc):
    try:
        iface = acc.get_text_iface()
        if iface is not None:
            return Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))
    except Exception:
        pass
    return None

def about(acc):
    try:
        attributes = dict(acc.get_attributes() or {})
    except Exception:
        attributes = {}
    try:
        return {"role": acc.get_role_name(), "name": acc.get_name() or "", "text": text_of(acc),
                "id": attributes.get("id", ""), "live": attributes.get("live", "")}
    except Exception:
        return None

def heard(event):
    out = {"type": event.type, "detail1": event.detail1, "source": about(event.source)}
    data = event.any_data
    if isinstance(data, Atspi.Accessible):
        out["child"] = about(data)
    elif isinstance(data, str):
        out["data"] = data
    print(json.dumps(out), flush=True)

listener = Atspi.EventListener.new(heard)
for kind in sys.argv[1:]:
    listener.register(kind)
print(json.dumps({"type": "listening"}), flush=True)
Atspi.event_main()
"""

# What a screen reader is told: the events that carry a line's text, and focus moves.
TOLD = ("object:children-changed:add", "object:text-changed:insert", "object:announcement",
        "object:state-changed:focused")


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


class Listener:
    """Hears the events of the accessibility bus in a child `python3` for as long as it runs;
    `events` holds each as a dict {type, detail1, source, child?, data?}, where source and child
    are {role, name, text, id, live}."""

    def __init__(self, bus, kinds=TOLD):
        self.events = []
        self.lock = threading.Condition()
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", LISTENER, *kinds],
                                        env=bus.base_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait(lambda event: event["type"] == "listening", "the listener ready")

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def mark(self):
        """A place in the events: what comes after it is news."""
        with self.lock:
            return len(self.events)

    def since(self, mark):
        with self.lock:
            return list(self.events[mark:])

    def wait(self, check, what, mark=0, timeout=20):
        """The first event from `mark` on for which `check` is true; fails the wait (an
        AssertionError naming what was heard) when none comes within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for event in self.events[mark:]:
                    if check(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    heard = [(one["type"].split(":")[-1], one.get("detail1"),
                              (one.get("source") or {}).get("role"),
                              squeeze((one.get("source") or {}).get("name")), event_text(one))
                             for one in self.events[mark:]]
                    raise AssertionError(f"never heard {what}; heard: {heard[-40:]}")
                self.lock.wait(left)

    def close(self):
        webdriver.stop_process(self.process)
        self.process.stdout.close()


def event_text(event):
    """What an event tells the reader: the text of the node it added, or the text it carries;
    for a focus event, the node that took the focus."""
    if event["type"] == "object:state-changed:focused":
        source = event.get("source") or {}
        return squeeze(source.get("text") or source.get("name"))
    if event["type"].startswith("object:children-changed"):
        child = event.get("child") or {}
        return squeeze(child.get("text") or child.get("name"))
    return squeeze(event.get("data"))


def carries(text):
    """A check for an event, other than a focus, that tells `text`."""
    return lambda event: (event["type"] != "object:state-changed:focused"
                          and text in event_text(event))


def squeeze(text):
    return " ".join((text or "").split())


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
            if getattr(cls, "listener", None) is not None:
                cls.listener.close()
            cls.a11y_bus.close()

    # A polite region of the test's own, in the modal dialog shown (the reader hears nothing
    # outside it then), else in the body.
    PROBE_REGION = """
        const modal = [...document.querySelectorAll('dialog[open], [aria-modal=true]')]
          .filter((one) => !one.hidden).pop();
        const home = modal || document.body;
        if (!home.querySelector(':scope > .test-probe')) {
          const region = document.createElement('div');
          region.className = 'test-probe';
          region.setAttribute('role', 'status');
          region.setAttribute('aria-live', 'polite');
          home.append(region);
        }"""
    # A line put into that region as the page puts its lines: the listener hears it, or its
    # silence proves nothing.
    PROBE = """
        const block = document.createElement('div');
        block.textContent = arguments[0];
        const regions = document.querySelectorAll('.test-probe');
        regions[regions.length - 1].replaceChildren(block);"""

    def listening(self):
        """The class's listener, shown to hear the page as it is now; returns its mark after
        that proof."""
        if getattr(type(self), "listener", None) is None:
            type(self).listener = Listener(self.a11y_bus)
        self.js(self.PROBE_REGION)
        # A page loaded afresh is news to the reader only once it has read it, as a screen
        # reader does with a document that comes up.
        self.page()
        self.probes = getattr(self, "probes", 0) + 1
        probe = f"listening {self.probes}"
        mark = self.listener.mark()
        self.js(self.PROBE, probe)
        self.listener.wait(carries(probe), repr(probe), mark)
        return self.listener.mark()

    def hears(self, text, mark):
        """Waits for an event after `mark` that carries `text`; returns it."""
        return self.listener.wait(carries(text), repr(text), mark)

    def hears_focus(self, check, what, mark):
        """Waits for a focus event after `mark` on the node that `check(source)` accepts."""
        return self.listener.wait(
            lambda event: event["type"] == "object:state-changed:focused"
            and event["detail1"] == 1 and check(event.get("source") or {}), what, mark)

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
