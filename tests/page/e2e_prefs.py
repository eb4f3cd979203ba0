"""The real program's Preferences and Updates: a newer release of the test service shows in
the Updates view and as the dot, and uninstalling with "keep files" through the panel removes
the application folder, keeps the sync folder and ends the program with exit code 0, whatever
status polls were queued behind it. With a sync run held inside a pass (the sync run's hold
point, a seam of test builds), the uninstall signs the computer out, removes nothing and the
window says so, within a bound; once the run has ended, asking again goes through."""
import fcntl
import os
import stat
import time

import webdriver
from e2e_harness import APP, AppTest, EMAIL, PASSWORD
from harness import main

SIZES = [(1040, 720), (860, 560)]
STILL_RUNNING = ("This computer is signed out of VESPERON, and no new sync starts until you "
                 "start VESPERON again and sign in. Nothing was removed: a sync run is still "
                 "busy with your files. Try again in a minute, or quit VESPERON and uninstall "
                 "it after its next start.")
# The uninstall gives a run going 3 s to end, after a logout that the local service answers at
# once; ten times that is far beyond what a loaded machine adds, and far below a hang.
UNINSTALL_ANSWER_LIMIT = 30


class PrefsAppTest(AppTest):
    @classmethod
    def start_app(cls):
        # The driver starts a small wrapper that runs the program and keeps its exit status,
        # which the driver itself does not report.
        cls.status_file = os.path.join(cls.work, "exit-status")
        wrapper = os.path.join(cls.work, "vesperon-with-status")
        with open(wrapper, "w") as out:
            out.write("#!/bin/sh\n"
                      f"'{APP}' \"$@\"\n"
                      f"echo $? > '{cls.status_file}.new' && mv '{cls.status_file}.new' "
                      f"'{cls.status_file}'\n")
        os.chmod(wrapper, stat.S_IRWXU)
        if os.path.exists(cls.status_file):
            os.remove(cls.status_file)
        # The session's "browser" only writes down the addresses it is given.
        cls.browsed = os.path.join(cls.work, "browsed")
        applications = os.path.join(cls.home, ".local", "share", "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "recorder.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                      f"Exec=sh -c 'echo \"$1\" >> {cls.browsed}' sh %u\n"
                      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config = os.path.join(cls.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                      "x-scheme-handler/https=recorder.desktop\n")
        out = os.environ.get("VESPERON_PAGE_OUT", "")
        log = os.path.join(out, f"{cls.__name__}-driver.log") if out else None
        cls.driver = webdriver.Driver(wrapper, ["--automation"], cls.env, log)

    def requests_named(self, name):
        return [r for r in self.service.control("log")["requests"] if r.get("action") == name]

    def nav(self, view):
        self.driver.find(f".nav-btn[data-view='{view}']").click()

    def screenshots(self, name, keep_in_view=None):
        for width, height in SIZES:
            self.window_size(width, height)
            if keep_in_view:
                self.js("document.getElementById(arguments[0]).scrollIntoView({block: 'nearest'});",
                        keep_in_view)
            self.screenshot(f"app-{name}-{width}x{height}")
        self.window_size(*SIZES[0])

    def test_1_a_newer_release_shows_in_updates_and_as_the_dot(self):
        self.agree_to_terms()
        self.wait_until(lambda: self.requests_named("update"), "the dot's first check")
        self.assertTrue(self.js("return document.getElementById('updates-alert').hidden;"))

        installer = self.service.control("installer", {"name": "VESPERON-0.2.0.deb",
                                                       "content": "installer bytes"})
        self.service.control("release", {"version": "0.2.0", "title": "Spring release",
                                         "notes": ["Faster sync", "Fewer clicks"],
                                         "url": installer["url"]})
        # The page's start polls for the dot.
        self.driver.request("POST", "/refresh", {})
        self.wait_page()
        self.wait_for("!document.getElementById('updates-alert').hidden", timeout=30)
        self.assertEqual(self.attr("updates-alert", "title"), "Update available")

        self.nav("updates")
        self.wait_for("document.getElementById('update-message').textContent"
                      " !== 'Checking for updates…'", timeout=30)
        self.assertEqual(self.text("update-message"),
                         "A newer version is ready. The new version is 0.2.0.")
        self.assertEqual(self.text("update-versions"),
                         "This computer has 0.1.21. The new version is 0.2.0.")
        self.assertEqual(self.text("update-notes-title"), "Spring release")
        self.assertEqual(self.js("return [...document.querySelectorAll('#update-notes li')]"
                                 ".map((row) => row.textContent);"),
                         ["Faster sync", "Fewer clicks"])
        self.assertTrue(self.shown("update-download"))
        self.assertEqual(self.text("update-error"), "")
        self.screenshots("updates")

    def test_1b_other_commands_answer_while_an_installer_downloads(self):
        self.agree_to_terms()
        content = "installer " * 10
        installer = self.service.control("installer", {"name": "VESPERON-0.3.0.deb",
                                                       "content": content})
        # A byte every 200 ms: 20 s for the whole file, well above the low-speed window's
        # reach, so the download ends whole.
        self.service.control("fault", {"kind": "trickle", "match": ["installer"], "ms": 200})
        self.js("window.__download = null;"
                "window.__VESPERON__.invoke('open_update', {url: arguments[0], browser: false}).then("
                "  (value) => { window.__download = {ok: true, value}; },"
                "  (error) => { window.__download = {ok: false, error}; });", installer["url"])
        self.wait_until(lambda: self.requests_named("installer"), "the download to start")
        saved = os.path.join(self.home, "Downloads", "VESPERON-0.3.0.deb")
        for command, args in (("app_version", {}), ("desktop_status", {}),
                              ("open_update", {"url": "/terms.html", "browser": True})):
            reply = self.invoke(command, args)
            self.assertTrue(reply["ok"], reply)
            self.assertIsNone(self.js("return window.__download;"),
                              f"{command} waited for the download")
            self.assertFalse(os.path.exists(saved))
        # The page went to the browser while the installer still came.
        self.wait_until(lambda: os.path.exists(self.browsed), "the browser to get the page")
        with open(self.browsed) as browsed:
            self.assertEqual(browsed.read().split(), [self.service.origin + "/terms.html"])
        self.assertIsNone(self.js("return window.__download;"))
        self.wait_until(lambda: self.js("return window.__download;"), "the download's answer")
        with open(saved) as out:
            self.assertEqual(out.read(), content)
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.dirname(saved)), ["VESPERON-0.3.0.deb"])

    def test_2_uninstall_keeping_the_files(self):
        self.agree_to_terms()
        self.sign_in_quietly()
        kept = os.path.join(self.sync_folder, "keep me.txt")
        with open(kept, "w") as out:
            out.write("mine")
        self.assertTrue(os.path.isdir(self.app_folder))

        self.nav("preferences")
        self.wait_for("document.getElementById('pref-version').textContent === '0.1.21'")
        self.screenshots("preferences")
        self.click("uninstall-open")
        self.click("uninstall-keep")
        self.screenshots("uninstall-panel", keep_in_view="uninstall-panel")
        self.click("uninstall-confirm")
        self.assertEqual(self.text("uninstall-alert-title"), "Keep the files?")
        self.screenshots("uninstall-confirm")

        # The program ends while the page runs this click, so the driver's call must not wait
        # for it. Status polls queued behind the uninstall must not bring its folder back.
        self.js("setTimeout(() => {"
                "  document.getElementById('uninstall-continue').click();"
                "  for (let i = 0; i < 5; i++) {"
                "    window.__VESPERON__.invoke('desktop_status').catch(() => {});"
                "  }"
                "}, 0);")
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
        with open(self.status_file) as status:
            self.assertEqual(status.read().strip(), "0")
        self.assertFalse(os.path.lexists(self.app_folder))
        with open(kept) as kept_file:
            self.assertEqual(kept_file.read(), "mine")
        self.assertTrue(self.requests_named("logout"))

    def run_lock_free(self):
        """Whether no sync run holds the application folder's run lock (a record lock, which
        the run's own open-file-description lock keeps out)."""
        with open(os.path.join(self.app_folder, "sync.lock"), "a") as lock:
            try:
                fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return False
            return True

    def continue_uninstall(self):
        """Clicks Continue in the uninstall dialog without waiting for the answer (the program
        may end while the page runs the click)."""
        self.js("setTimeout(() => document.getElementById('uninstall-continue').click(), 0);")

    def test_3_uninstall_while_a_run_is_held_removes_nothing(self):
        # Started again with the hold point armed.
        mark = os.path.join(self.work, "hold-mark")
        type(self).driver.quit()
        # The wrapper writes the exit status after the driver has let go; a late one would pass
        # for the next program's.
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
        type(self).env = dict(self.env, VESPERON_TEST_HOLD_AT="local scan",
                              VESPERON_TEST_HOLD_MARK=mark)
        self.start_app()
        self.agree_to_terms()
        kept = os.path.join(self.sync_folder, "mine.txt")
        os.makedirs(self.sync_folder, exist_ok=True)
        with open(kept, "w") as out:
            out.write("mine")
        reply = self.invoke("sign_in", {"email": EMAIL, "password": PASSWORD})
        self.assertTrue(reply["ok"], reply)
        # The sign-in's run stops in its scan of the sync folder and stays there.
        self.wait_until(lambda: os.path.exists(mark), "the run to reach its hold")

        self.nav("preferences")
        self.click("uninstall-open")
        self.click("uninstall-delete")
        self.click("uninstall-confirm")
        asked = time.monotonic()
        self.continue_uninstall()
        self.wait_for("document.getElementById('uninstall-alert-error').textContent",
                      timeout=3 * UNINSTALL_ANSWER_LIMIT)
        self.assertLess(time.monotonic() - asked, UNINSTALL_ANSWER_LIMIT,
                        "the refusal waited for the held run")
        self.assertEqual(self.text("uninstall-alert-error"), STILL_RUNNING)
        self.screenshots("uninstall-run-still-going", keep_in_view="uninstall-alert")
        with open(mark) as held:
            self.assertEqual(held.read(), "held\n")
        self.assertFalse(os.path.exists(self.status_file), "the program ended")
        self.assertTrue(os.path.isfile(os.path.join(self.app_folder, "sync.db")))
        with open(kept) as kept_file:
            self.assertEqual(kept_file.read(), "mine")
        # What the sentence says is so: the service signed the computer out, and the status
        # (the run still held) agrees.
        self.assertTrue(self.requests_named("logout"))
        self.assertFalse(os.path.exists(os.path.join(self.app_folder, "device.token")))
        reply = self.invoke("desktop_status")
        self.assertTrue(reply["ok"], reply)
        self.assertFalse(reply["value"]["signedIn"], reply)
        self.assertEqual(reply["value"]["phase"], "signedout", reply)

        # Let go, the run sees the quit at its next step and ends; asked again, the uninstall
        # goes through.
        with open(mark + ".release", "w"):
            pass
        self.wait_until(self.run_lock_free, "the held run to end")
        asked = time.monotonic()
        self.continue_uninstall()
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end",
                        timeout=3 * UNINSTALL_ANSWER_LIMIT)
        self.assertLess(time.monotonic() - asked, UNINSTALL_ANSWER_LIMIT)
        with open(self.status_file) as status:
            self.assertEqual(status.read().strip(), "0")
        self.assertFalse(os.path.lexists(self.app_folder))
        self.assertFalse(os.path.lexists(self.sync_folder))


if __name__ == "__main__":
    main()
