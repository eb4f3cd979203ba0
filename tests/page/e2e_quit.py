"""Quit with a run in progress, in the real program: with downloads, then uploads, held by the
test service far longer than any test waits, SIGTERM (the tray's Quit path) ends the process
with exit code 0 while they are still held, leaves no partial or torn file, and the next start
syncs what was left. The same holds for a run held inside a pass, deaf to the quit, as on a
file system that stops answering (the sync run's hold point, a seam of test builds): the
process ends all the same while the run is still held.

The page's Quit ends the process as soon, whatever calls the service holds: the start-up update
check behind the terms gate, a listing, pictures, or a queue of local pictures. While the
service holds every picture of the file board, the status and Sign out still answer at once.
A Quit just after Sign out waits for the logout on its way, within its bound, so that the
service forgets the device's token.

The program ends within 5 s of a Quit; the tests allow QUIT_BOUND, which a loaded machine does
not reach, while a Quit that waited for a held call would (the program gives a call up after
30 s without data). The times are printed."""
import base64
import os
import signal
import stat
import time

import webdriver
from e2e_files import PNG
from e2e_harness import APP, AppTest, EMAIL, PASSWORD
from harness import main

# Far beyond every wait below: a run that waited for a held transfer would never end in time.
HOLD_MS = 600000
FILES = 8
SIZE = 256 * 1024
# Seconds from a Quit to the end of the process, and from a call to its answer while the service
# holds other calls.
QUIT_BOUND = 15
ANSWER_BOUND = 10
PICTURES = 20
# How long the service holds a logout sent just before a Quit: the program waits for it.
LOGOUT_HOLD_MS = 3000


class QuitAppTest(AppTest):
    @classmethod
    def start_app(cls):
        # A wrapper that runs the program in the background, keeps its process id for the
        # signal, and writes its exit status and the moment of its exit once it has ended.
        cls.pid_file = os.path.join(cls.work, "app-pid")
        cls.status_file = os.path.join(cls.work, "exit-status")
        wrapper = os.path.join(cls.work, "vesperon-with-status")
        with open(wrapper, "w") as out:
            out.write("#!/bin/sh\n"
                      f"'{APP}' \"$@\" &\n"
                      f"echo $! > '{cls.pid_file}'\n"
                      "wait $!\n"
                      "code=$?\n"
                      f"echo \"$code $(date +%s.%N)\" > '{cls.status_file}.new' && "
                      f"mv '{cls.status_file}.new' '{cls.status_file}'\n")
        os.chmod(wrapper, stat.S_IRWXU)
        for leftover in (cls.pid_file, cls.status_file):
            if os.path.exists(leftover):
                os.remove(leftover)
        out = os.environ.get("VESPERON_PAGE_OUT", "")
        log = os.path.join(out, f"{cls.__name__}-driver.log") if out else None
        cls.driver = webdriver.Driver(wrapper, ["--automation"], cls.env, log)

    def held(self, action):
        return [r for r in self.service.control("log")["requests"]
                if r.get("action") == action and "fault" in r]

    def quit_and_time(self):
        """SIGTERM to the program; gives its exit code and the seconds until it ended."""
        self.wait_until(lambda: os.path.exists(self.pid_file), "the program's process id")
        with open(self.pid_file) as pid:
            app_pid = int(pid.read().strip())
        asked = time.time()
        os.kill(app_pid, signal.SIGTERM)
        # Well below the hold: only a program that waits for nothing held gets here.
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end",
                        timeout=HOLD_MS / 1000 / 4)
        with open(self.status_file) as status:
            code, ended = status.read().split()
        return int(code), float(ended) - asked

    def quit_from_page_and_time(self, click=None):
        """Quit through the page (the bridge's quit_app, or a click on the element `click`);
        gives the program's exit code and the seconds until it ended."""
        asked = time.time()
        try:
            if click:
                self.click(click)
            else:
                self.js("window.__VESPERON__.invoke('quit_app').catch(() => {}); return true;")
        except webdriver.WebDriverError:
            pass  # the program may be gone before the driver has the script's end
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end",
                        timeout=4 * QUIT_BOUND)
        with open(self.status_file) as status:
            code, ended = status.read().split()
        return int(code), float(ended) - asked

    def page_quit_in_time(self, what, click=None):
        """Quit through the page (as quit_from_page_and_time), which must end the program with
        exit code 0 within QUIT_BOUND; gives the moment it ended, in seconds since 1970."""
        code, seconds = self.quit_from_page_and_time(click)
        print(f"\npage quit, {what}: exit {code} after {seconds:.2f} s", flush=True)
        self.assertEqual(code, 0)
        self.assertLess(seconds, QUIT_BOUND)
        with open(self.status_file) as status:
            return float(status.read().split()[1])

    def fire(self, name, args=None, times=1):
        """Calls a command through the bridge without waiting for its answer."""
        self.js("for (let i = 0; i < arguments[2]; i += 1)"
                "  window.__VESPERON__.invoke(arguments[0], arguments[1]).catch(() => {});"
                "return true;", name, args or {}, times)

    def timed_invoke(self, name):
        started = time.monotonic()
        reply = self.invoke(name)
        return reply, time.monotonic() - started

    def hold(self, *actions):
        for action in actions:
            self.service.control("fault", {"kind": "delay", "match": action, "ms": HOLD_MS,
                                           "count": 1000})

    def put_pictures(self):
        for i in range(PICTURES):
            self.service.control("file", {"path": f"pic{i:02d}.png", "preview": True,
                                          "contentBase64": base64.b64encode(PNG).decode()})

    def show_files(self):
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")

    def expect_nothing_torn(self, contents):
        """Every file in the sync folder is whole, and no partial download is left."""
        for folder, _, names in os.walk(self.sync_folder):
            for name in names:
                self.assertFalse(name.endswith(".vesprpart"), name)
                path = os.path.join(folder, name)
                if name in contents:
                    with open(path, "rb") as data:
                        self.assertEqual(data.read(), contents[name], name)

    def start_again_and_sync(self):
        """Starts the program again (the last one has ended) and waits for its first sync to
        end; gives the paths the cloud holds."""
        type(self).driver.quit()
        # Its wrapper writes the exit status once the driver has let go; a late one would pass
        # for the next program's.
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
        self.start_app()
        self.wait_page()
        self.wait_synced()
        return {node["path"] for node in self.service.control("nodes")["nodes"]
                if not node.get("trashed")}

    def test_1_quit_while_downloads_are_held(self):
        contents = {}
        for i in range(FILES):
            name = f"down{i}.bin"
            contents[name] = bytes([i]) * SIZE
            self.service.control("file", {"path": name,
                                          "contentBase64": base64.b64encode(contents[name]).decode()})
        self.service.control("fault", {"kind": "delay", "match": "download", "ms": HOLD_MS,
                                       "midBody": True, "count": FILES})
        self.wait_page()
        reply = self.invoke("sign_in", {"email": EMAIL, "password": PASSWORD})
        self.assertTrue(reply["ok"], reply)
        self.wait_until(lambda: self.held("download"), "a download held by the service")

        code, seconds = self.quit_and_time()
        print(f"\nquit with downloads held: exit {code} after {seconds:.2f} s", flush=True)
        self.assertEqual(code, 0)
        self.assertLess(seconds, QUIT_BOUND)
        self.expect_nothing_torn(contents)
        self.assertTrue(os.path.isfile(os.path.join(self.app_folder, "sync.db")))

        # The next start brings down what the quit cut.
        self.service.control("clear-faults")
        self.start_again_and_sync()
        for name, data in contents.items():
            with open(os.path.join(self.sync_folder, name), "rb") as local:
                self.assertEqual(local.read(), data, name)

    def test_2_quit_while_uploads_are_held(self):
        self.wait_synced()
        self.service.control("fault", {"kind": "delay", "match": "upload", "ms": HOLD_MS,
                                       "count": FILES})
        contents = {}
        for i in range(FILES):
            name = f"up{i}.txt"
            contents[name] = f"new file {i}\n".encode()
            with open(os.path.join(self.sync_folder, name), "wb") as out:
                out.write(contents[name])
        self.assertTrue(self.invoke("sync_now")["ok"])
        self.wait_until(lambda: self.held("upload"), "an upload held by the service")

        code, seconds = self.quit_and_time()
        print(f"\nquit with uploads held: exit {code} after {seconds:.2f} s", flush=True)
        self.assertEqual(code, 0)
        self.assertLess(seconds, QUIT_BOUND)
        self.expect_nothing_torn(contents)

        # The next start sends what the quit cut; nothing goes up twice under another name.
        self.service.control("clear-faults")
        names = self.start_again_and_sync()
        for name in contents:
            self.assertIn(name, names)
        self.assertFalse([n for n in names if "(this computer)" in n], names)

    def test_3_quit_while_a_run_is_held_inside_a_pass(self):
        self.wait_synced()
        type(self).driver.quit()
        # The wrapper writes the exit status after the driver has let go; a late one would pass
        # for the next program's.
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
        with open(os.path.join(self.sync_folder, "after the hold.txt"), "w") as out:
            out.write("new")
        mark = os.path.join(self.work, "hold-mark")
        plain_env = self.env
        type(self).env = dict(plain_env, VESPERON_TEST_HOLD_AT="local scan",
                              VESPERON_TEST_HOLD_MARK=mark)
        self.start_app()
        self.wait_page()
        # The start's run stops in its scan of the sync folder and stays there.
        self.wait_until(lambda: os.path.exists(mark), "the run to reach its hold")

        code, seconds = self.quit_and_time()
        print(f"\nquit with a run held in a pass: exit {code} after {seconds:.2f} s", flush=True)
        self.assertEqual(code, 0)
        self.assertLess(seconds, QUIT_BOUND)
        with open(mark) as held:
            self.assertEqual(held.read(), "held\n", "the run was let go before the end")

        # The run cut off in its scan left nothing in the way: the next start sends the file.
        type(self).env = plain_env
        names = self.start_again_and_sync()
        self.assertIn("after the hold.txt", names)

    def test_4_quit_from_the_page_while_the_service_holds_calls(self):
        self.put_pictures()
        self.wait_synced()
        local = [os.path.join(self.sync_folder, f"pic{i:02d}.png") for i in range(PICTURES)]
        rows = [
            ("the terms gate, behind the start-up update check", ("update",),
             lambda: None, "update", "terms-quit-yes"),
            ("a listing held", ("tree",), lambda: self.fire("list_files"), "tree", None),
            ("the file board's pictures held", ("thumb",), self.show_files, "thumb", None),
            ("an update check held", ("update",), lambda: self.fire("check_update"), "update",
             None),
            ("64 local picture calls behind a held listing", ("tree",),
             lambda: (self.fire("list_files"),
                      self.fire("file_thumbs", {"paths": local}, times=64)), "tree", None),
        ]
        for what, held, calls, seen, click in rows:
            with self.subTest(what):
                type(self).driver.quit()
                self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
                self.service.control("clear-faults")
                self.service.control("clear-log")
                self.hold(*held)
                self.start_app()
                self.wait_page()
                if click:
                    self.wait_for("!document.getElementById('terms-gate').hidden")
                    self.click("terms-disagree")
                else:
                    self.agree_to_terms()
                calls()
                self.wait_until(lambda: self.held(seen), f"a held {seen} request")

                self.page_quit_in_time(what, click)
        self.service.control("clear-faults")
        type(self).driver.quit()
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
        self.start_app()
        self.wait_page()

    def test_5_status_and_sign_out_answer_while_pictures_are_held(self):
        self.put_pictures()
        self.wait_synced()
        self.agree_to_terms()
        self.service.control("clear-log")
        self.hold("thumb", "logout")
        self.show_files()
        self.wait_until(lambda: self.held("thumb"), "a held picture")

        for _ in range(3):
            reply, seconds = self.timed_invoke("desktop_status")
            print(f"\nstatus with the pictures held: {seconds:.2f} s", flush=True)
            self.assertTrue(reply["ok"], reply)
            self.assertLess(seconds, ANSWER_BOUND)

        # Signed out at once, with the service holding the logout as well.
        reply, seconds = self.timed_invoke("sign_out")
        print(f"\nsign-out with the pictures held: {seconds:.2f} s", flush=True)
        self.assertTrue(reply["ok"], reply)
        self.assertLess(seconds, ANSWER_BOUND)
        self.assertFalse(reply["value"]["signedIn"])
        self.assertFalse(os.path.exists(os.path.join(self.app_folder, "device.token")))
        self.wait_until(lambda: self.held("logout"), "the logout, sent after the answer")

        self.page_quit_in_time("pictures and a logout held")

    def test_6_quit_just_after_sign_out_waits_for_the_logout(self):
        type(self).driver.quit()
        self.wait_until(lambda: os.path.exists(self.status_file), "the program to end")
        self.service.control("clear-faults")
        self.start_app()
        self.wait_page()
        self.sign_in_quietly()
        self.service.control("clear-log")
        # The service takes its time with the logout, less than the quit's own bound.
        self.service.control("fault", {"kind": "delay", "match": "logout", "ms": LOGOUT_HOLD_MS,
                                       "count": 1})
        reply = self.invoke("sign_out")
        self.assertTrue(reply["ok"], reply)
        self.wait_until(lambda: self.held("logout"), "the logout, sent after the answer")

        ended = self.page_quit_in_time("just after sign-out")
        # The program ended only once the service had answered the logout, so the token it
        # held is gone there too; a program that cut it would have ended long before.
        answered = self.held("logout")[0]["at"] / 1000 + LOGOUT_HOLD_MS / 1000
        self.assertGreaterEqual(ended, answered, "the program ended before the logout's answer")


if __name__ == "__main__":
    main()
