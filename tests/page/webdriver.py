"""A small W3C WebDriver client (standard library only) and the display it runs on.

`Display` starts an Xvfb server of its own (-displayfd: no race for a display number).
`Driver` starts WebKitWebDriver on a free loopback port and opens one session on a given
WebKitGTK program (MiniBrowser for view tests, our own `vesperon` end to end).
"""
import base64
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
DRIVER = "/usr/bin/WebKitWebDriver"


def stop_process(process, timeout=10):
    """Asks a child to end, and kills it when it does not within `timeout` seconds."""
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


class Display:
    def __init__(self, width=1280, height=900):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        stop_process(self.process)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Element:
    def __init__(self, driver, ref):
        self.driver = driver
        self.ref = ref

    def click(self):
        self.driver.request("POST", f"/element/{self.ref}/click", {})

    def send_keys(self, text):
        self.driver.request("POST", f"/element/{self.ref}/value", {"text": text})

    def clear(self):
        self.driver.request("POST", f"/element/{self.ref}/clear", {})

    @property
    def text(self):
        return self.driver.request("GET", f"/element/{self.ref}/text")

    def displayed(self):
        return self.driver.request("GET", f"/element/{self.ref}/displayed")


class Driver:
    """One WebKitWebDriver process and one session on `binary` started with `args`."""

    def __init__(self, binary, args, env=None, log_path=None):
        self.log = open(log_path or os.devnull, "ab")
        self.session = None
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        # On a busy machine a new session now and then never answers (the driver and the
        # browser it starts miss each other): start over with a fresh driver, on a fresh port.
        for attempt in range(3):
            try:
                self._start_driver(env)
                reply = self.raw("POST", "/session", caps, timeout=45)
                self.session = reply["sessionId"]
                return
            except (OSError, RuntimeError, WebDriverError):
                self._kill_all()
                if attempt == 2:
                    self.log.close()
                    raise

    def _start_driver(self, env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        # A process group of its own, so a failed start can take the browser down with it.
        self.process = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"],
                                        env=env, stdout=self.log, stderr=self.log,
                                        start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.raw("GET", "/status")
                return
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def _kill_all(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def raw(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None
        value = payload.get("value")
        return value if path != "/session" else value

    def request(self, method, path, body=None, timeout=60):
        return self.raw(method, f"/session/{self.session}{path}", body, timeout)

    def get(self, url):
        self.request("POST", "/url", {"url": url})

    def execute(self, script, *args):
        return self.request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """Runs `script` until it calls its last argument; `timeout` (seconds) bounds the HTTP
        request, the session's script time-out (30 s unless set_script_timeout) the script."""
        return self.request("POST", "/execute/async", {"script": script, "args": list(args)},
                            timeout)

    def set_script_timeout(self, seconds):
        self.request("POST", "/timeouts", {"script": int(seconds * 1000)})

    def find(self, css):
        value = self.request("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, value[ELEMENT_KEY])

    def find_all(self, css):
        values = self.request("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def set_window_size(self, width, height):
        self.request("POST", "/window/rect", {"width": width, "height": height})

    def keys(self, *keys):
        """Presses keys on whatever has the focus, as a user does: each item is one key (a
        character or a WebDriver key code such as "\ue00c" for Escape) or a tuple of keys held
        together (modifiers first)."""
        actions = []
        for key in keys:
            chord = key if isinstance(key, tuple) else (key,)
            actions += [{"type": "keyDown", "value": k} for k in chord]
            actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.request("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": actions}]})
        self.request("DELETE", "/actions")

    def accept_alert(self):
        self.request("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self.request("POST", "/alert/dismiss", {})

    def alert_text(self):
        return self.request("GET", "/alert/text")

    def screenshot(self, path):
        # A screenshot right after a change can show the previous frame: wait two frames.
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        png = base64.b64decode(self.request("GET", "/screenshot"))
        with open(path, "wb") as out:
            out.write(png)

    def quit(self):
        try:
            if self.session:
                self.request("DELETE", "", timeout=20)
        except Exception:
            pass
        finally:
            stop_process(self.process)
            self.log.close()
