#!/usr/bin/env python3
"""Peak memory of the program while the page asks for local thumbnails.

Starts the real `vesperon` (a build with the test seams) under Xvfb through WebKitWebDriver in
a temporary home, puts PICTURES pictures of SIZE bytes in its sync folder, then lets the page
make CALLS `file_thumbs` calls of all those paths at once, as a file board full of large photos
does. Prints the program's VmHWM (peak resident memory, /proc/<pid>/status) when idle and after
the calls, the peak above idle, the time the calls took and how many pictures came back. The
idle peak is taken after the page has loaded and the start-up peak was cleared (clear_refs), so
the figure above idle is what the replies cost. The web process is printed apart (it is another
process: the page's copy of each reply lives there).

Figures only, nothing is asserted.

Usage: bench/thumb_reply_memory.py [--calls 16] [--pictures 80] [--size 2500000] [--timeout 600]
  (BUILD_DIR picks the build, default build/; the home goes in $TMPDIR; --timeout bounds the
  calls, in seconds: WebDriver's own limit for a script, 30 s, is too short on a slow machine)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "page"))
import webdriver  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
APP = os.path.join(BUILD, "bin", "vesperon")


def status_field(pid, field):
    """A field of /proc/<pid>/status in MB; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), name))
    return found


def find_child(pid, name, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for child, comm in children(pid):
            if comm.startswith(name):
                return child
        time.sleep(0.05)
    raise RuntimeError(f"no {name} process below {pid}")


def clear_peak(pid):
    # "5" resets the peak resident size to the current one.
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=16)
    parser.add_argument("--pictures", type=int, default=80)
    parser.add_argument("--size", type=int, default=2_500_000)
    parser.add_argument("--timeout", type=int, default=600)
    options = parser.parse_args()
    if not os.access(APP, os.X_OK):
        sys.exit(f"thumb_reply_memory: build {APP} first")

    work = tempfile.mkdtemp(prefix="vesperon-thumb-memory-")
    display = bus = driver = None
    try:
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        sync = os.path.join(home, "Vesperon")
        os.makedirs(sync)
        os.makedirs(runtime, mode=0o700)
        paths = []
        for i in range(options.pictures):
            path = os.path.join(sync, f"photo{i:03}.jpg")
            with open(path, "wb") as out:
                out.write(b"\xff\xd8\xff" + os.urandom(options.size - 3))
            paths.append(path)

        display = webdriver.Display()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        env = dict(os.environ, DISPLAY=display.name, HOME=home,
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                   DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip(),
                   VESPERON_SERVICE_ORIGIN="http://127.0.0.1:9", NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        driver = webdriver.Driver(APP, ["--automation"], env)
        app = find_child(driver.process.pid, "vesperon")
        deadline = time.monotonic() + 30
        while not driver.execute("return document.readyState === 'complete' && "
                                 "!!window.__VESPERON__;"):
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load")
            time.sleep(0.1)
        web = find_child(app, "WebKitWebProces")
        time.sleep(1)  # let start-up settle

        start_peak = status_field(app, "VmHWM")
        clear_peak(app)
        clear_peak(web)
        idle = status_field(app, "VmHWM")
        idle_web = status_field(web, "VmHWM")

        # The highest resident size seen while the calls run, for the curious.
        highest = {"rss": 0.0}
        running = threading.Event()
        running.set()

        def sample():
            while running.is_set():
                rss = status_field(app, "VmRSS") or 0.0
                highest["rss"] = max(highest["rss"], rss)
                time.sleep(0.02)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        driver.set_script_timeout(options.timeout)
        began = time.monotonic()
        counts = driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const [paths, calls] = [arguments[0], arguments[1]];"
            "const asks = [];"
            "for (let i = 0; i < calls; i++) asks.push(window.__VESPERON__.invoke("
            "  'file_thumbs', {paths}));"
            "Promise.allSettled(asks).then((replies) => done(replies.map((r) =>"
            "  r.status === 'fulfilled' ? r.value.filter((t) => t.image !== '').length"
            "                           : 'rejected: ' + r.reason)));",
            paths, options.calls, timeout=options.timeout + 30)
        elapsed = time.monotonic() - began
        running.clear()
        sampler.join()
        time.sleep(1)
        after = status_field(app, "VmHWM")
        after_web = status_field(web, "VmHWM")
        rss_now = status_field(app, "VmRSS")

        print(f"{options.calls} calls of {options.pictures} pictures of {options.size} bytes")
        print(f"  pictures per reply: {counts}")
        print(f"  time for all calls: {elapsed:.1f} s")
        print(f"  program VmHWM: start-up {start_peak:.0f} MB, idle {idle:.0f} MB, "
              f"after {after:.0f} MB, peak above idle {after - idle:.0f} MB "
              f"(sampled VmRSS peak {highest['rss']:.0f} MB, now {rss_now:.0f} MB)")
        print(f"  web process VmHWM: idle {idle_web:.0f} MB, after {after_web:.0f} MB")
    finally:
        if driver:
            driver.quit()
        if bus:
            webdriver.stop_process(bus)
        if display:
            display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
