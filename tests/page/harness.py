"""View tests: the page of ui/ in WebKitGTK's MiniBrowser, with the fake bridge in place of the
program, driven through WebKitWebDriver on an Xvfb display of its own.

The page is served from ui/ by a loopback HTTP server that answers like the program does (the
same content security policy with a style nonce), and adds only the fake bridge in front of the
page's script. Every request is logged, so a test can see that the page loads nothing else.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UI_ROOT = os.environ.get("VESPERON_UI_ROOT", os.path.join(HERE, "..", "..", "ui"))
NONCE = "dGVzdG5vbmNlMTIzNDU2Nw=="
POLICY = ("default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + NONCE + "'; "
          "base-uri 'none'; form-action 'none'; img-src 'self' data:; script-src 'self'")
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
# What the page loads: the page, the fake bridge, the style sheet and the script's modules.
PAGE_FILES = {"/index.html", "/test/fake-bridge.js", "/assets/app.css"} | {
    "/assets/" + name for name in os.listdir(os.path.join(UI_ROOT, "assets")) if name.endswith(".js")}

WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko)"
MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)"
LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)"


def tools_missing():
    for tool in ("Xvfb", webdriver.DRIVER, webdriver.MINIBROWSER):
        if not shutil.which(tool) and not os.path.exists(tool):
            return tool
    return None


def focus_page_window(display, timeout=30):
    """Gives the page's window on X display `display` the keyboard. --sync waits for the window:
    on a busy machine a look just after a resize or a load of the page can find it not yet
    shown. A window that goes while xdotool walks the window tree (one of WebKit's own, say)
    ends it with an X error; the page's window is then looked up again."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + timeout
    while True:
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                "VESPERON"], env=env, capture_output=True, text=True,
                               timeout=timeout)
        failed = found
        if found.returncode == 0 and found.stdout.split():
            focused = subprocess.run(["xdotool", "windowfocus", "--sync", found.stdout.split()[0]],
                                     env=env, capture_output=True, text=True, timeout=timeout)
            if focused.returncode == 0:
                return
            failed = focused
        if time.monotonic() > deadline:
            raise AssertionError("the page's window could not be given the keyboard: "
                                 + failed.stderr.strip())


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.requests = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with self.server.lock:
            self.server.requests.append(path)
        if path == "/test/fake-bridge.js":
            file = os.path.join(HERE, "fake_bridge.js")
        elif path in ("/", "/index.html"):
            file = os.path.join(UI_ROOT, "index.html")
        else:
            file = os.path.normpath(os.path.join(UI_ROOT, path.lstrip("/")))
            if not file.startswith(os.path.normpath(UI_ROOT) + os.sep) or not os.path.isfile(file):
                self.send_error(404)
                return
        with open(file, "rb") as f:
            body = f.read()
        kind = TYPES.get(os.path.splitext(file)[1], "application/octet-stream")
        headers = {"Content-Type": kind}
        if kind == "text/html":
            body = body.replace(b"%VESPERON_STYLE_NONCE%", NONCE.encode())
            body = body.replace(b'<script type="module"',
                                b'<script src="/test/fake-bridge.js"></script>\n'
                                b'<script type="module"', 1)
            headers["Content-Security-Policy"] = POLICY
        self.send_response(200)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


def ok(value=None):
    return {"ok": True, "value": value}


def fail(error):
    return {"ok": False, "error": error}


def fail_error_object(message):
    """A rejection with an Error object (as the shell's own failures may come) in place of a
    text."""
    return {"ok": False, "errorObject": message}


HELD = {"pending": True}


# The window the tests work in, and the two sizes of the window whose screenshots are looked at.
WORK_SIZE = (1200, 860)
SHOT_SIZES = [(1040, 720), (860, 560)]


# The browsers of a test file that classes share, by module: {module: (display, server, driver)}.
_SHARED = {}


class PageTest(unittest.TestCase):
    """One display, one page server and one MiniBrowser session per test file, shared by its
    classes that start the browser alike (each test loads the page afresh, and the fake bridge
    clears the page's storage); a class with a browser environment of its own gets its own."""

    @classmethod
    def setUpClass(cls):
        missing = tools_missing()
        if missing:
            raise unittest.SkipTest(f"{missing} is not installed")
        cls.shares_browser = cls.browser_env.__func__ is PageTest.browser_env.__func__
        if not cls.shares_browser:
            cls.display, cls.server, cls.driver = cls.start_browser(cls.__name__)
        else:
            if cls.__module__ not in _SHARED:
                module = sys.modules[cls.__module__]
                name = os.path.splitext(os.path.basename(getattr(module, "__file__", "page")))[0]
                _SHARED[cls.__module__] = cls.start_browser(name)
                unittest.addModuleCleanup(cls.stop_browser, *_SHARED[cls.__module__])
            cls.display, cls.server, cls.driver = _SHARED[cls.__module__]
        # A class before may have failed with the window at another size.
        cls.driver.set_window_size(*WORK_SIZE)

    @classmethod
    def start_browser(cls, log_name):
        display = webdriver.Display()
        server = PageServer()
        env = cls.browser_env(dict(os.environ, DISPLAY=display.name))
        env.pop("WAYLAND_DISPLAY", None)
        out = os.environ.get("VESPERON_PAGE_OUT", "")
        log = os.path.join(out, f"{log_name}-driver.log") if out else None
        try:
            driver = webdriver.Driver(webdriver.MINIBROWSER, ["--automation"], env, log)
        except Exception:
            server.shutdown()
            display.close()
            raise
        return display, server, driver

    @staticmethod
    def stop_browser(display, server, driver):
        driver.quit()
        server.shutdown()
        display.close()

    @classmethod
    def browser_env(cls, env):
        """The environment the browser starts in; a test class may add to it."""
        return env

    @classmethod
    def tearDownClass(cls):
        if not cls.shares_browser:
            cls.stop_browser(cls.display, cls.server, cls.driver)

    # --- loading the page ----------------------------------------------------------------

    def open(self, answers=None, shell=True, ua=None, terms=None, timers=None):
        """Loads the page afresh. `answers` maps a command to ok(...), fail(...) or HELD; calls
        without an answer are held until the test answers them. With timers="manual" the page's
        intervals run only when the test fires them (window.__fake.fireIntervals(ms))."""
        query = {}
        if not shell:
            query["shell"] = "0"
        if ua is not None:
            query["ua"] = ua
        if terms is not None:
            query["terms"] = terms
        if timers is not None:
            query["timers"] = timers
        if answers:
            query["answers"] = json.dumps(answers)
        url = self.server.origin + "/index.html"
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with self.server.lock:
            self.server.requests.clear()
        self.driver.get(url)
        self.wait_for("document.readyState === 'complete'")

    # --- reading and acting --------------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait_for(self, expression, *args, timeout=10):
        """Waits until a script expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.js("return (" + expression + ");", *args)
            except webdriver.WebDriverError as e:
                # On a busy machine WebKitWebDriver now and then loses the reply of an
                # evaluation ("Could not parse script result"). The expression only reads, so
                # that sample is taken again; any other failure stands.
                if e.message != "Could not parse script result":
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for: {expression}")
            time.sleep(0.03)

    def go(self, view):
        """Shows a view as its side bar button does."""
        self.js("document.querySelector(`.nav-btn[data-view=${arguments[0]}]`).click();", view)
        self.settle()

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return e ? e.textContent : null;", element_id)

    def visible_text(self, element_id):
        return self.driver.find("#" + element_id).text

    def shown(self, element_id):
        return self.driver.find("#" + element_id).displayed()

    def click(self, element_id):
        self.driver.find("#" + element_id).click()

    def type(self, element_id, text):
        element = self.driver.find("#" + element_id)
        element.clear()
        if text:
            element.send_keys(text)

    # Keys as the window gets them. WebKitGTK gives a real Shift+Tab to the page with the key
    # "Unidentified" and the code "Tab"; WebDriver's keys send the key "Tab". Where that differs,
    # keys go through the X server with xdotool.
    KEYUPS = """
        if (!window.__keyups) {
          window.__keyups = [];
          addEventListener('keyup', (e) => {
            if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) window.__keyups.push(e.code);
          }, true);
        }
        return window.__keyups.length;"""

    def press(self, *keys):
        """Presses each key (xdotool names: "Tab", "shift+Tab", "Down", "Return", "space",
        "Menu", "shift+F10") on the display, on the page's window, and waits until the page
        heard it released."""
        env = dict(os.environ, DISPLAY=self.display.name)
        focus_page_window(self.display.name)
        for key in keys:
            heard = self.js(self.KEYUPS)
            subprocess.run(["xdotool", "key", key], env=env, check=True)
            self.wait_for("window.__keyups.length > arguments[0]", heard)
        self.settle()

    def accessible(self, css):
        """[role, name] of an element as the browser gives them to a screen reader."""
        element = self.driver.find(css)
        return [self.driver.request("GET", f"/element/{element.ref}/computedrole"),
                self.driver.request("GET", f"/element/{element.ref}/computedlabel")]

    def attr(self, element_id, name):
        return self.js("return document.getElementById(arguments[0]).getAttribute(arguments[1]);",
                       element_id, name)

    # --- contrast ----------------------------------------------------------------------------

    # WCAG contrast from computed styles: the text colour (its alpha blended) over the element's
    # background, which is the stack of its ancestors' backgrounds blended down to the first
    # opaque one (white under all).
    CONTRAST = """
        const rgba = (text) => {
          const [r, g, b, a = 1] = text.match(/[\\d.]+/g).map(Number);
          return [r, g, b, a];
        };
        const blend = ([r, g, b, a], base) => [r, g, b].map((c, i) => c * a + base[i] * (1 - a));
        const lum = (rgb) => rgb.map((c) => {
          c /= 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
        const backOf = (element) => {
          const layers = [];
          for (let e = element; e; e = e.parentElement) {
            const layer = rgba(getComputedStyle(e).backgroundColor);
            if (layer[3] > 0) layers.push(layer);
            if (layer[3] === 1) break;
          }
          return layers.reverse().reduce((base, layer) => blend(layer, base), [255, 255, 255]);
        };
        const ratio = (element, color = getComputedStyle(element).color) => {
          const back = backOf(element);
          const [x, y] = [lum(blend(rgba(color), back)), lum(back)].sort((p, q) => q - p);
          return Math.round((x + 0.05) / (y + 0.05) * 100) / 100;
        };
    """

    def contrast_of(self, element_ids):
        """[id, ratio] of the text of each element."""
        return self.js(self.CONTRAST + "return arguments[0].map((id) =>"
                       " [id, ratio(document.getElementById(id))]);", element_ids)

    def low_contrast(self):
        """Every text on screen that reads below 4.5:1 (3:1 when large), as [text, ratio];
        disabled controls are exempt."""
        return self.js(self.CONTRAST + """
            const low = [];
            for (const element of document.querySelectorAll('body *')) {
              const own = [...element.childNodes].filter((n) => n.nodeType === 3)
                .map((n) => n.textContent).join('').trim();
              if (!own || element.getClientRects().length === 0) continue;
              if (element.closest('.sr-only, :disabled, [inert]')) continue;
              const style = getComputedStyle(element);
              if (style.visibility !== 'visible') continue;
              const size = parseFloat(style.fontSize);
              const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
              const value = ratio(element);
              if (value < (large ? 3 : 4.5)) low.push([own, value]);
            }
            return low;""")

    def placeholder_contrast(self, element_ids):
        """[id, ratio] of each field's placeholder. WebKit gives no computed style of a
        placeholder, so its colour is the cascade's: the last rule of the page's style sheets
        whose ::placeholder selector matches the field, else WebKit's own grey."""
        return self.js(self.CONTRAST + """
            const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
              .filter((rule) => (rule.selectorText || '').includes('::placeholder'));
            return arguments[0].map((id) => {
              const field = document.getElementById(id) || document.querySelector(id);
              let color = 'rgb(169, 169, 169)';
              for (const rule of rules) {
                const hit = rule.selectorText.split(',').some((part) =>
                  field.matches(part.trim().replace('::placeholder', '') || '*'));
                if (hit && rule.style.color) {
                  const probe = document.createElement('span');
                  probe.style.color = rule.style.color;
                  field.parentElement.append(probe);
                  color = getComputedStyle(probe).color;
                  probe.remove();
                }
              }
              return [id, ratio(field, color)];
            });""", element_ids)

    # --- the fake bridge -------------------------------------------------------------------

    def calls(self, name=None):
        calls = self.js("return window.__fake.calls;")
        return [c for c in calls if name is None or c["name"] == name]

    def answer(self, name, answer):
        """Sets the standing answer of `name` and settles its held calls with it; returns how
        many calls of `name` the page had made by then, so a later count tells of a call that
        got this answer."""
        return self.js("window.__fake.answer(arguments[0], arguments[1]);"
                       "return window.__fake.count(arguments[0]);", name, answer)

    def answer_held(self, name, answer):
        """Settles the held calls of `name` once; later calls are held again."""
        return self.js("return window.__fake.answerHeld(arguments[0], arguments[1]);", name,
                       answer)

    def emit(self, event, payload=None):
        self.js("window.__fake.emit(arguments[0], arguments[1]);", event, payload)

    def settle(self):
        """Lets replies already given reach the page (two animation frames)."""
        self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def screenshot(self, name):
        out = os.environ.get("VESPERON_PAGE_OUT")
        if out:
            self.driver.screenshot(os.path.join(out, name + ".png"))

    def screenshots(self, name, scroll_to=None):
        """`name`-<width>.png at each of SHOT_SIZES, with the element of the selector `scroll_to`
        in sight, then the working size again."""
        for width, height in SHOT_SIZES:
            self.driver.set_window_size(width, height)
            self.wait_for("innerWidth === arguments[0]", width)
            if scroll_to:
                self.js("document.querySelector(arguments[0]).scrollIntoView({block: 'nearest'});",
                        scroll_to)
            self.settle()
            self.screenshot(f"{name}-{width}")
        self.driver.set_window_size(*WORK_SIZE)

    def requested_paths(self):
        with self.server.lock:
            return list(self.server.requests)


def main():
    missing = tools_missing()
    if missing:
        print(f"skipped: {missing} is not installed")
        sys.exit(77)
    unittest.main(module="__main__", verbosity=2)
