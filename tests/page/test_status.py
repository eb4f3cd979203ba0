"""Status, Transfers, Errors and Account: what a status from the program shows, the sign-in
form, the status buttons, the notice bar, and texts from the service kept as plain text."""
import json

from harness import (HELD, LINUX_UA, MAC_UA, WINDOWS_UA, PageTest, fail, fail_error_object,
                     main, ok)

OUTSIDE = "Open this screen from the VESPERON app."
SIGNED_OUT_LEAD = "Sign in from Status. The password is not stored on this computer."


def status(**changes):
    """A signed-in status with every key the program writes, in its order."""
    value = {
        "signedIn": True, "email": "ada@example.com", "name": "Ada Lovelace", "plan": "Pro",
        "phase": "ready", "message": "Synced", "pending": 0, "active": "", "errors": [],
        "done": [], "folder": "/home/ada/Vesperon", "devices": [], "usedBytes": 0,
        "quotaBytes": 0, "maxUsers": 0, "members": [], "folders": [], "passwordNote": "",
        "notice": "", "shareNotice": "", "progress": 100,
    }
    value.update(changes)
    return value


def signed_out(**changes):
    base = {"signedIn": False, "email": "", "name": "", "plan": "", "phase": "signedout",
            "message": "Not connected", "folder": ""}
    base.update(changes)
    return status(**base)


class StatusPage(PageTest):
    """Statuses reach the page as replies of Sync now: an answer at once, no waiting on the
    one-second poll, which the tests hold unanswered unless they say otherwise."""

    def open_page(self, ua=LINUX_UA, **answers):
        table = {"desktop_status": HELD}
        table.update(answers)
        self.open(answers=table, ua=ua)

    def render(self, value):
        """Renders one status; the standing answer of sync_now stays as the test set it."""
        before = self.js("return [window.__fake.count('sync_now'),"
                         "        window.__fake.answers.sync_now || null];")
        self.js("window.__fake.answers.sync_now = arguments[0];"
                "document.getElementById('sync-now').click();", ok(value))
        self.wait_for("window.__fake.count('sync_now') > arguments[0]", before[0])
        self.js("if (arguments[0]) window.__fake.answers.sync_now = arguments[0];"
                "else delete window.__fake.answers.sync_now;", before[1])
        self.settle()

    def rows(self, list_id):
        return self.js("return [...document.getElementById(arguments[0]).children]"
                       ".map(li => li.textContent);", list_id)

    def hidden(self, element_id):
        return self.js("return document.getElementById(arguments[0]).hidden;", element_id)

    def page_now(self):
        return self.js("return Date.now();")


class RenderStatusTest(StatusPage):
    def test_phase_sets_icon_pill_and_panels(self):
        blue, red = "rgb(61, 74, 224)", "rgb(180, 35, 24)"
        cases = [
            # phase, message, signed in -> icon, icon colour, pill
            ("syncing", "Synchronizing files", True, "spin", blue, "Synchronizing files"),
            ("deleting", "Deleting files", True, "delete", red, "Deleting files"),
            ("ready", "", True, "check", blue, "Synced"),
            ("ready", "Finished with errors", True, "check", blue, "Finished with errors"),
            ("error", "Not connected. Wait some minutes.", True, "off", red,
             "Not connected. Wait some minutes."),
            ("signedout", "", False, "off", red, "Not connected. Wait some minutes."),
            ("signedout", "Not connected", False, "off", red, "Not connected"),
            ("Ready", "", True, "off", red, "Synced"),
            (None, None, True, "off", red, "Synced"),
        ]
        self.open_page()
        for phase, message, signed_in, icon, colour, pill in cases:
            with self.subTest(phase=phase, message=message, signed_in=signed_in):
                self.render(status(phase=phase, message=message, signedIn=signed_in))
                self.assertEqual(self.attr("sync-icon", "data-kind"), icon)
                self.assertEqual(self.text("sync-pill"), pill)
                self.assertEqual(self.hidden("signed-out"), signed_in)
                self.assertEqual(self.hidden("signed-in"), not signed_in)
                self.assertEqual(self.hidden("sign-out"), not signed_in)
                # Exactly the chosen picture is drawn, in its colour; only the ring turns.
                drawn = self.js(
                    "const icon = document.getElementById('sync-icon');"
                    "const shown = [...icon.querySelectorAll('svg')]"
                    "  .filter(s => getComputedStyle(s).display !== 'none');"
                    "return [shown.map(s => s.getAttribute('class')),"
                    "        getComputedStyle(icon).color,"
                    "        shown.map(s => getComputedStyle(s).animationDuration)];")
                self.assertEqual(drawn[0], ["icon-" + icon])
                self.assertEqual(drawn[1], colour)
                self.assertEqual(drawn[2], ["0.8s" if icon == "spin" else "0s"])

    def test_counters_transfers_errors_and_account(self):
        cases = [
            (dict(pending=3, active="Docs/plan.pdf", errors=["a.txt: Not connected", "b.txt: x"],
                  done=["Docs/new.txt", "Docs/old.txt"]),
             dict(counters=["3", "1", "2"], transfer="Docs/plan.pdf",
                  transfers=["Docs/new.txt", "Docs/old.txt"], error="Needs attention",
                  errors=["a.txt: Not connected", "b.txt: x"])),
            (dict(pending=0, active="", errors=[], done=["Docs/new.txt"]),
             dict(counters=["0", "0", "0"], transfer="Recent files", transfers=["Docs/new.txt"],
                  error="No errors", errors=[])),
            (dict(active="", errors=["only.txt: Quota"], done=[]),
             dict(counters=["0", "0", "1"], transfer="Nothing is moving", transfers=[],
                  error="Needs attention", errors=["only.txt: Quota"])),
            (dict(pending=None, active=None, errors=None, done=None),
             dict(counters=["0", "0", "0"], transfer="Nothing is moving", transfers=[],
                  error="No errors", errors=[])),
        ]
        self.open_page()
        # One page for all rows: each status rebuilds the lists rather than adding to them.
        for changes, want in cases:
            with self.subTest(changes=changes):
                self.render(status(**changes))
                self.assertEqual([self.text(i) for i in ("stat-pending", "stat-active",
                                                         "stat-errors")], want["counters"])
                self.assertEqual(self.text("transfer-title"), want["transfer"])
                self.assertEqual(self.rows("transfer-list"), want["transfers"])
                self.assertEqual(self.text("error-title"), want["error"])
                self.assertEqual(self.rows("error-list"), want["errors"])

    def test_account_heading_lead_and_folder(self):
        cases = [
            (status(), "Ada Lovelace", "ada@example.com · Pro"),
            (status(name="", plan=""), "ada@example.com", "ada@example.com"),
            (status(name="Ada", plan="Team"), "Ada", "ada@example.com · Team"),
            (signed_out(name="Ada", email="ada@example.com", plan="Pro"), "Not connected",
             SIGNED_OUT_LEAD),
        ]
        self.open_page()
        for value, title, lead in cases:
            with self.subTest(value=value):
                self.render(value)
                self.assertEqual(self.text("account-title"), title)
                self.assertEqual(self.text("account-lead"), lead)
                self.assertEqual(self.text("folder-path"), value["folder"])

    def test_device_rows_and_last_seen(self):
        self.open_page()
        now = self.page_now()
        minute, hour = 60000, 3600000
        cases = [
            # device -> row text
            ({"kind": "desktop", "label": "Work laptop", "seenAt": now - 89000, "current": True},
             "Work laptop · Computer · This computer · Active now"),
            ({"kind": "web", "label": "", "seenAt": now + 5 * minute, "current": False},
             "Web · Web · Active now"),
            ({"kind": "web", "label": "Firefox", "seenAt": now - 120000, "current": False},
             "Firefox · Web · Last seen 2m ago"),
            ({"kind": "desktop", "label": "", "seenAt": now - 150000, "current": False},
             "Computer · Computer · Last seen 3m ago"),
            ({"kind": "desktop", "label": "Den", "seenAt": now - 58 * minute, "current": False},
             "Den · Computer · Last seen 58m ago"),
            ({"kind": "desktop", "label": "Den", "seenAt": now - 59 * minute - 30000,
              "current": False}, "Den · Computer · Last seen 1h ago"),
            ({"kind": "desktop", "label": "Den", "seenAt": now - 23 * hour, "current": False},
             "Den · Computer · Last seen 23h ago"),
            ({"kind": "desktop", "label": "Den", "seenAt": now - 23 * hour - 30 * minute,
              "current": False}, "Den · Computer · Last seen"),
            ({"kind": "desktop", "label": "Old", "seenAt": 0, "current": False},
             "Old · Computer · "),
            ({"kind": "phone", "label": "Odd", "seenAt": "soon", "current": False},
             "Odd · Computer · "),
            ({"label": "Bare"}, "Bare · Computer · "),
        ]
        self.render(status(devices=[device for device, _ in cases]))
        self.assertEqual(self.rows("device-list"), [row for _, row in cases])

    def test_device_list_while_the_account_is_being_read(self):
        cases = [
            (status(devices=[]), ["Checking computers and web browsers…"]),
            (signed_out(devices=[]), []),
            (status(devices=None), ["Checking computers and web browsers…"]),
        ]
        self.open_page()
        for value, rows in cases:
            with self.subTest(value=value):
                self.render(value)
                self.assertEqual(self.rows("device-list"), rows)

    def test_disk_bar_and_account_space(self):
        tb = 1000 ** 4
        cases = [
            # used, quota, signed in -> label (None: bar hidden), fill fraction, detail
            (996, 10000, True, "10%", 0.0996, "996 B of 10 KB"),
            (4, 10000, True, "0%", 0.0004, "4 B of 10 KB"),
            (250, 10000, True, "2.5%", 0.025, "250 B of 10 KB"),
            (1050, 10000, True, "11%", 0.105, "1.1 KB of 10 KB"),
            (0, 10000, True, "0%", 0, "0 B of 10 KB"),
            (150 * tb, 100 * tb, True, "100%", 1, "150 TB of 100 TB"),
            (5000, 0, True, None, None, None),
            (5000, None, True, None, None, None),
            (5000, 10000, False, None, None, None),
        ]
        self.open_page()
        for used, quota, signed_in, label, fraction, detail in cases:
            with self.subTest(used=used, quota=quota, signed_in=signed_in):
                self.render(status(usedBytes=used, quotaBytes=quota, signedIn=signed_in))
                if label is None:
                    self.assertTrue(self.hidden("disk"))
                    self.assertEqual(self.text("account-space"), "")
                    continue
                self.assertFalse(self.hidden("disk"))
                self.assertEqual(self.text("disk-label"), label)
                self.assertEqual(self.text("disk-meta"), detail)
                self.assertEqual(self.text("account-space"), label + " of disk · " + detail)
                fill, track = self.js(
                    "return [document.getElementById('disk-fill'),"
                    "        document.getElementById('disk-fill').parentElement]"
                    "  .map(e => e.getBoundingClientRect().width);")
                self.assertAlmostEqual(fill, track * fraction, delta=0.5)

    def test_size_texts(self):
        cases = [
            (999, "999 B"), (1000, "1 KB"), (1500, "1.5 KB"), (999950, "1000 KB"),
            (1049999, "1 MB"), (2 * 10 ** 15, "2000 TB"), (2 * 10 ** 18, "2000000 TB"),
            (-5, "0 B"), ("many", "0 B"),
            (None, "0 B"),
        ]
        self.open_page()
        for used, size in cases:
            with self.subTest(used=used):
                self.render(status(usedBytes=used, quotaBytes=4 * 10 ** 15))
                self.assertEqual(self.text("disk-meta"), size + " of 4000 TB")

    def test_password_note_share_dot_and_group_error(self):
        self.open_page()
        # The work group's error line, made here when its view does not provide one.
        self.js("if (!document.getElementById('group-error')) {"
                "  const p = document.createElement('p'); p.id = 'group-error';"
                "  document.getElementById('view-group').append(p); }")
        steps = [
            (status(passwordNote="Password for Bo: s3cret-word"), "Password for Bo: s3cret-word",
             True),
            (status(passwordNote="", shareNotice="Bo shared Plans"),
             "Password for Bo: s3cret-word", False),
            (status(passwordNote=""), "Password for Bo: s3cret-word", True),
        ]
        for value, note, dot_hidden in steps:
            with self.subTest(value=value):
                self.render(value)
                self.assertEqual(self.text("group-error"), note)
                self.assertEqual(self.hidden("files-alert"), dot_hidden)

    def test_notice_bar_and_a_closed_notice(self):
        self.open_page()
        steps = [
            # status fields or "close" -> bar text (None: hidden)
            (dict(phase="ready", notice="", shareNotice=""), None),
            (dict(phase="ready", notice="Your files are already synchronized.",
                  shareNotice="Bo shared Plans"), "Bo shared Plans"),
            (dict(phase="syncing", notice="Your files are already synchronized.",
                  shareNotice="Bo shared Plans"), "Your files are already synchronized."),
            (dict(phase="syncing", notice="", shareNotice="Bo shared Plans"), "Bo shared Plans"),
            ("close", None),
            (dict(phase="ready", notice="", shareNotice="Bo shared Plans"), None),
            (dict(phase="ready", notice="Other news", shareNotice=""), "Other news"),
            # The closed text comes back while another shows: the other stays.
            (dict(phase="ready", notice="", shareNotice="Bo shared Plans"), "Other news"),
            (dict(phase="ready", notice="", shareNotice=""), None),
            (dict(phase="ready", notice="", shareNotice="Bo shared Plans"), None),
            (dict(phase="ready", notice="Bo shared Plans again", shareNotice=""),
             "Bo shared Plans again"),
        ]
        for step, text in steps:
            with self.subTest(step=step):
                if step == "close":
                    self.click("sync-alert-close")
                else:
                    self.render(status(**step))
                if text is None:
                    self.assertFalse(self.shown("sync-alert"))
                else:
                    self.assertTrue(self.shown("sync-alert"))
                    self.assertEqual(self.text("sync-alert-text"), text)

    def test_signed_out_the_page_shows_no_account_name_or_share_notice(self):
        # Signed out from the tray: the status keeps the account's name and share notice.
        self.open_page()
        self.render(status(shareNotice="Bo shared Plans"))
        self.assertEqual(self.text("sync-alert-text"), "Bo shared Plans")
        self.answer("desktop_status", ok(signed_out(email="ada@example.com", name="Ada Lovelace",
                                                    plan="Pro", shareNotice="Bo shared Plans")))
        self.wait_for("!document.getElementById('signed-out').hidden")
        self.settle()
        page = self.js("return document.body.textContent;")
        for text in ["Ada Lovelace", "Bo shared Plans"]:
            self.assertNotIn(text, page)
        self.assertTrue(self.hidden("sync-alert"))
        self.assertTrue(self.hidden("files-alert"))

    def test_device_mark_follows_the_system(self):
        for ua, mark in [(WINDOWS_UA, "This PC"), (MAC_UA, "This Mac"),
                         (LINUX_UA, "This computer")]:
            with self.subTest(ua=ua):
                self.open_page(ua=ua)
                self.render(status(devices=[{"kind": "desktop", "label": "Desk", "seenAt": 0,
                                             "current": True}]))
                self.assertEqual(self.rows("device-list"), ["Desk · Computer · " + mark + " · "])


class ControlsTest(StatusPage):
    def test_sign_in_form(self):
        self.open_page(sign_in=HELD)
        self.render(signed_out())
        # Set before the submits: a page load would lose it.
        self.js("window.__samePage = true;")
        self.type("email", "Ada@Example.COM")
        self.type("password", " pass word ")
        self.click("sign-in")
        self.wait_for("window.__fake.count('sign_in') === 1")
        # Sent as typed; the program trims and lower-cases.
        self.assertEqual(self.calls("sign_in")[0]["args"],
                         {"email": "Ada@Example.COM", "password": " pass word "})
        self.assertTrue(self.js("return document.getElementById('sign-in').disabled;"))
        self.answer_held("sign_in", fail("Wrong email or password."))
        self.settle()
        self.assertEqual(self.text("form-error"), "Wrong email or password.")
        self.assertEqual(self.js("return document.getElementById('password').value;"),
                         " pass word ")
        self.assertFalse(self.js("return document.getElementById('sign-in').disabled;"))

        self.click("sign-in")
        self.wait_for("window.__fake.count('sign_in') === 2")
        self.assertEqual(self.text("form-error"), "")
        self.assertTrue(self.js("return document.getElementById('sign-in').disabled;"))
        self.answer_held("sign_in", ok(status(email="ada@example.com")))
        self.settle()
        self.assertTrue(self.shown("signed-in"))
        self.assertEqual(self.js("return [document.getElementById('email').value,"
                                 "document.getElementById('password').value];"),
                         ["Ada@Example.COM", ""])
        self.assertFalse(self.js("return document.getElementById('sign-in').disabled;"))
        self.assertTrue(self.js("return window.__samePage === true;"))

    def test_form_checks_stop_the_submit(self):
        self.open_page(sign_in=ok(status()))
        self.render(signed_out())
        for email, password in [("", "secret"), ("ada@example.com", ""), ("not-an-email", "pw")]:
            with self.subTest(email=email, password=password):
                self.type("email", email)
                self.type("password", password)
                self.click("sign-in")
                self.settle()
                self.assertEqual(self.calls("sign_in"), [])

    def test_poll_fills_the_email_only_when_empty(self):
        cases = [
            # typed, status -> e-mail input
            ("", signed_out(email="ada@example.com"), "ada@example.com"),
            ("bo@example.org", signed_out(email="ada@example.com"), "bo@example.org"),
            ("", status(email="ada@example.com"), ""),
            ("", signed_out(email=""), ""),
        ]
        for typed, value, want in cases:
            with self.subTest(typed=typed, value=value):
                self.open_page()
                self.wait_for("window.__fake.held.some(c => c.name === 'desktop_status')")
                self.type("email", typed)
                self.answer("desktop_status", ok(value))
                self.settle()
                self.assertEqual(self.js("return document.getElementById('email').value;"), want)

    def test_a_failed_poll_keeps_the_view_and_shows_the_error(self):
        self.open_page()
        self.answer("desktop_status", ok(status(message="Synchronizing files", phase="syncing")))
        self.wait_for("document.getElementById('sync-pill').textContent === "
                      "'Synchronizing files'")
        for answer, text in [(fail("Not connected. Wait some minutes."),
                              "Not connected. Wait some minutes."),
                             (fail_error_object("Command desktop_status not allowed by ACL"),
                              "Command desktop_status not allowed by ACL")]:
            with self.subTest(text=text):
                before = self.js("return window.__fake.count('desktop_status');")
                self.answer("desktop_status", answer)
                # The poll goes on every second.
                self.wait_for("window.__fake.count('desktop_status') > arguments[0] + 1", before)
                self.assertEqual(self.text("form-error"), text)
                self.assertEqual(self.text("sync-pill"), "Synchronizing files")
                self.assertEqual(self.attr("sync-icon", "data-kind"), "spin")

    def test_buttons_call_and_show_failures(self):
        cases = [
            # view, button, command, answer -> element, text
            ("status", "sync-now", "sync_now", fail("Sign in to VESPERON Desktop"), "form-error",
             "Sign in to VESPERON Desktop"),
            ("status", "sync-now", "sync_now",
             fail_error_object("Command sync_now not allowed by ACL"), "form-error",
             "Command sync_now not allowed by ACL"),
            ("status", "open-folder", "reveal_sync_folder", fail("No such file or directory"),
             "folder-error", "No such file or directory"),
            ("account", "sign-out", "sign_out", fail_error_object("boom"), "form-error", "boom"),
        ]
        for view, button, command, answer, element, text in cases:
            with self.subTest(button=button, answer=answer):
                self.open_page(**{command: HELD})
                self.render(status())
                self.driver.find(f".nav-btn[data-view='{view}']").click()
                before = self.js("return window.__fake.count(arguments[0]);", command)
                self.click(button)
                self.wait_for("window.__fake.count(arguments[0]) === arguments[1] + 1", command,
                              before)
                self.assertEqual(self.calls(command)[-1]["args"], {})
                # Not disabled while the call runs.
                self.assertFalse(self.js("return document.getElementById(arguments[0]).disabled;",
                                         button))
                self.answer_held(command, answer)
                self.settle()
                self.assertEqual(self.text(element), text)

    def test_open_folder_error_stays_beside_the_path_until_the_button_is_pressed_again(self):
        self.open_page(reveal_sync_folder=fail("The folder could not be opened"))
        self.answer("desktop_status", ok(status(folder="/home/ada/Vesperon")))
        self.wait_for("document.getElementById('folder-path').textContent === "
                      "'/home/ada/Vesperon'")
        self.click("open-folder")
        self.wait_for("document.getElementById('folder-error').textContent === "
                      "'The folder could not be opened'")
        polls = self.js("return window.__fake.count('desktop_status');")
        self.wait_for("window.__fake.count('desktop_status') >= arguments[0] + 2", polls)
        self.settle()
        # The path the user could not open stays in sight.
        self.assertEqual(self.text("folder-path"), "/home/ada/Vesperon")
        self.assertEqual(self.text("folder-error"), "The folder could not be opened")
        self.screenshots("status-open-folder-failed")
        # Pressed again, the line empties while the program opens the folder.
        self.answer("reveal_sync_folder", HELD)
        self.click("open-folder")
        self.assertEqual(self.text("folder-error"), "")
        self.answer_held("reveal_sync_folder", ok(None))
        polls = self.js("return window.__fake.count('desktop_status');")
        self.wait_for("window.__fake.count('desktop_status') >= arguments[0] + 1", polls)
        self.settle()
        self.assertEqual(self.text("folder-path"), "/home/ada/Vesperon")
        self.assertEqual(self.text("folder-error"), "")

    def test_successful_buttons_render_their_replies(self):
        self.open_page(sync_now=ok(status(phase="syncing", message="Synchronizing files",
                                          active="a.txt")),
                       sign_out=ok(signed_out()), reveal_sync_folder=ok(None))
        self.render(status())
        self.click("open-folder")
        self.wait_for("window.__fake.count('reveal_sync_folder') === 1")
        self.settle()
        self.assertEqual(self.text("folder-path"), "/home/ada/Vesperon")
        self.js("document.getElementById('sync-now').click();")
        self.wait_for("document.getElementById('transfer-title').textContent === 'a.txt'")
        self.driver.find(".nav-btn[data-view='account']").click()
        self.click("sign-out")
        self.wait_for("document.getElementById('account-title').textContent === "
                      "'Not connected'")
        self.assertTrue(self.hidden("sign-out"))
        self.assertFalse(self.hidden("signed-out"))

    def test_outside_the_program(self):
        self.open(shell=False)
        self.wait_for("document.getElementById('folder-path').textContent === arguments[0]",
                      OUTSIDE)
        self.js("window.__samePage = true;")
        self.type("email", "ada@example.com")
        self.type("password", "secret")
        self.click("sign-in")
        for button in ("sync-now", "open-folder", "sign-out", "sync-alert-close"):
            self.js("document.getElementById(arguments[0]).click();", button)
        self.settle()
        self.assertEqual(self.calls(), [])
        self.assertEqual(self.text("folder-path"), OUTSIDE)
        self.assertEqual(self.text("form-error"), "")
        self.assertTrue(self.js("return window.__samePage === true;"))


class RunLookTest(StatusPage):
    def look(self):
        return self.js("""
            const pill = document.getElementById('sync-pill');
            return {icon: document.getElementById('sync-icon').dataset.kind,
                    warn: pill.classList.contains('warn'),
                    pillColour: getComputedStyle(pill).color,
                    dot: !document.getElementById('errors-alert').hidden};""")

    def test_a_run_with_error_lines_has_the_warning_look_and_the_errors_dot(self):
        self.open_page()
        line = "Photos/Holidays 2024/beach.jpg: The file could not be stored"
        blue = "rgb(61, 74, 224)"
        for value, icon, warn, dot in [
            (status(), "check", False, False),
            (status(message="Finished with errors", errors=[line]), "warn", True, True),
            (status(phase="syncing", message="Synchronizing files", errors=[line]), "spin", False,
             True),
            (status(phase="error", message="Not connected. Wait some minutes.", errors=[line]),
             "off", False, True),
            (signed_out(errors=[line]), "off", False, False),
        ]:
            with self.subTest(phase=value["phase"], errors=value["errors"]):
                self.render(value)
                look = self.look()
                self.assertEqual((look["icon"], look["warn"], look["dot"]), (icon, warn, dot))
                self.assertEqual(look["pillColour"] != blue, warn)
                self.assertEqual(self.js("return [...document.querySelectorAll('#sync-icon svg')]"
                                         ".filter(s => getComputedStyle(s).display !== 'none')"
                                         ".map(s => s.getAttribute('class'));"), ["icon-" + icon])
                if warn:
                    self.screenshot("status-finished-with-errors")
        self.render(status(message="Finished with errors", errors=[line]))
        self.assertEqual(self.rows("error-list"), [line])

    def test_signed_out_account_has_no_lone_devices_heading(self):
        self.open_page()
        for value, shown in [(signed_out(), False), (status(), True), (signed_out(), False)]:
            with self.subTest(signed_in=value["signedIn"]):
                self.render(value)
                self.assertEqual(self.js("return !document.getElementById('device-title').hidden;"),
                                 shown)


class InjectionTest(StatusPage):
    TEXTS = [
        '<img src=x onerror="window.__pwned = 1">',
        "<b>bold</b> &amp; <i>",
        "\"double\" and 'single' quotes",
        "evil\u202Etxt.exe and after",
        "W" * 600,
    ]

    def test_texts_from_the_service_stay_text(self):
        self.open_page()
        self.driver.set_window_size(860, 560)
        self.js("if (!document.getElementById('group-error')) {"
                "  const p = document.createElement('p'); p.id = 'group-error';"
                "  document.getElementById('view-group').append(p); }")
        def carrying(text):
            return status(
                name=text, email=text, plan=text, message=text, active=text, errors=[text],
                done=[text], folder=text, passwordNote=text, notice=text, shareNotice="",
                phase="syncing",
                devices=[{"kind": "desktop", "label": text, "seenAt": 0, "current": True}])

        for text in self.TEXTS:
            with self.subTest(text=text[:40]):
                self.render(carrying("plain"))
                before = self.js("return document.querySelectorAll('*').length;")
                self.render(carrying(text))
                expected = {
                    "sync-pill": text, "folder-path": text, "sync-alert-text": text,
                    "transfer-title": text, "account-title": text,
                    "account-lead": text + " · " + text, "group-error": text,
                }
                for element, want in expected.items():
                    self.assertEqual(self.text(element), want, element)
                self.assertEqual(self.rows("transfer-list"), [text])
                self.assertEqual(self.rows("error-list"), [text])
                self.assertEqual(self.rows("device-list"),
                                 [text + " · Computer · This computer · "])
                self.assertEqual(self.js("return document.querySelectorAll('*').length;"),
                                 before)
                self.assertEqual(self.js("return document.querySelectorAll("
                                         "'main img, main b, main i').length;"), 0)
                self.assertIsNone(self.js("return window.__pwned === undefined ? null : 1;"))
                for view in ("status", "transfers", "errors", "account"):
                    self.driver.find(f".nav-btn[data-view='{view}']").click()
                    widths = self.js("const m = document.querySelector('main');"
                                     "return [m.scrollWidth, m.clientWidth];")
                    self.assertLessEqual(widths[0], widths[1], view)
                self.driver.find(".nav-btn[data-view='status']").click()
        self.driver.set_window_size(1200, 860)

    def test_email_from_the_service_fills_the_input_as_a_value(self):
        text = '"><img src=x onerror="window.__pwned = 1">'
        self.open_page()
        self.answer("desktop_status", ok(signed_out(email=text)))
        self.settle()
        self.assertEqual(self.js("return document.getElementById('email').value;"), text)
        self.assertEqual(self.js("return document.querySelectorAll('img').length;"), 0)


class ReadingTest(StatusPage):
    def test_the_pill_speaks_only_when_its_text_changes(self):
        # The pill is a live region: every write is read out again.
        self.open(answers={"desktop_status": ok(status(message="Synced"))}, ua=LINUX_UA,
                  timers="manual")
        self.wait_for("document.getElementById('sync-pill').textContent === 'Synced'")
        self.js("window.__writes = []; new MutationObserver(() => window.__writes.push("
                "document.getElementById('sync-pill').textContent)).observe("
                "document.getElementById('sync-pill'), {childList: true, characterData: true,"
                " subtree: true});")
        for message, writes in [("Synced", []), ("Synced", []),
                                ("Synchronizing files", ["Synchronizing files"]),
                                ("Synchronizing files", ["Synchronizing files"]),
                                ("Synced", ["Synchronizing files", "Synced"])]:
            with self.subTest(message=message):
                self.answer("desktop_status", ok(status(message=message)))
                polls = self.js("return window.__fake.count('desktop_status');")
                self.js("window.__fake.fireIntervals(1000);")
                self.wait_for("window.__fake.count('desktop_status') > arguments[0]", polls)
                self.settle()
                self.assertEqual(self.js("return window.__writes;"), writes)

    def test_every_view_of_a_signed_in_status_reads_clearly(self):
        rich = status(message="Finished with 1 error", errors=["a.txt: disk full"],
                      done=["b.txt", "c.txt"], notice="Ann shared Work with you",
                      usedBytes=3_000_000_000, quotaBytes=10_000_000_000,
                      devices=[{"kind": "desktop", "label": "Ada's laptop", "seenAt": 1,
                                "current": True},
                               {"kind": "web", "label": "", "seenAt": 0, "current": False}])
        for phase in ("ready", "syncing"):
            self.open_page(desktop_status=ok(dict(rich, phase=phase)))
            self.wait_for("!document.getElementById('signed-in').hidden")
            for view in ("status", "transfers", "errors", "account", "preferences"):
                with self.subTest(phase=phase, view=view):
                    self.driver.find(f".nav-btn[data-view='{view}']").click()
                    self.settle()
                    self.assertEqual(self.low_contrast(), [])

    def test_the_sign_in_form_reads_clearly(self):
        self.open_page(desktop_status=ok(signed_out()))
        self.wait_for("!document.getElementById('signed-out').hidden")
        self.assertEqual(self.low_contrast(), [])
        for field, ratio in self.placeholder_contrast(["email", "password"]):
            self.assertGreaterEqual(ratio, 4.5, field)
        self.screenshots("status-sign-in")


if __name__ == "__main__":
    main()
