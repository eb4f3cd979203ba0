"""Preferences with the uninstall panel and its confirmation, Updates and the update dot."""
import re

from harness import HELD, LINUX_UA, MAC_UA, WINDOWS_UA, PageTest, fail, main, ok

URL = "https://vesperon.example/downloads/VESPERON-0.2.0.exe"
MARKUP = '<img src="x" id="injected"><b>bold</b>'
TOO_SLOW = ("The download was too slow and was stopped. "
            "You can download it in your browser instead.")


def release(**fields):
    status = {"current": "0.1.21", "latest": "0.1.21", "title": "", "notes": [], "url": "",
              "available": False, "message": "No updates available. Version 0.1.21 is the newest."}
    status.update(fields)
    return status


OFFER = release(latest="0.2.0", title="Spring release", notes=["Faster sync", "Fewer clicks"],
                url=URL, available=True,
                message="A newer version is ready. The new version is 0.2.0.")


class UpdatesPage(PageTest):
    def open_updates(self):
        self.driver.find(".nav-btn[data-view='updates']").click()

    def updates_view(self):
        """What the Updates view and the dot show."""
        return self.js("""
            const byId = (id) => document.getElementById(id);
            const title = byId('update-notes-title');
            const dot = byId('updates-alert');
            return {
              message: byId('update-message').textContent,
              versions: byId('update-versions').textContent,
              notesTitle: title.hidden ? null : title.textContent,
              notes: [...byId('update-notes').children].map((row) => row.textContent),
              error: byId('update-error').textContent,
              download: !byId('update-download').hidden,
              dot: !dot.hidden,
              dotTip: dot.title,
            };""")

    def check_with(self, reply):
        """Runs a full check (Check again) that gets `reply`, and waits for it to be shown."""
        count = self.js("return window.__fake.count('check_update');")
        self.answer("check_update", reply)
        self.click("update-check")
        self.wait_for("window.__fake.count('check_update') === arguments[0]", count + 1)
        self.settle()


class UpdatesViewTest(UpdatesPage):
    def test_each_reply_replaces_what_the_view_showed(self):
        # Every case follows a check that offered a download with notes, so whatever the view
        # keeps from it shows.
        cases = [
            ("newest, with notes of this version",
             release(notes=["Steady"]),
             {"message": "No updates available. Version 0.1.21 is the newest.",
              "versions": "This computer has 0.1.21. That is the newest version.",
              "notesTitle": "This version", "notes": ["Steady"], "download": False, "dot": False}),
            ("ready to download",
             OFFER,
             {"message": "A newer version is ready. The new version is 0.2.0.",
              "versions": "This computer has 0.1.21. The new version is 0.2.0.",
              "notesTitle": "Spring release", "notes": ["Faster sync", "Fewer clicks"],
              "download": True, "dot": True}),
            ("ready, no title",
             dict(OFFER, title=""),
             {"notesTitle": "What is new", "download": True, "dot": True}),
            ("ready, a title that only names the version again",
             dict(OFFER, title="VESPERON Desktop 0.2.0"),
             {"notesTitle": "What is new", "versions": "This computer has 0.1.21. The new version is 0.2.0."}),
            ("listed, download not published",
             dict(OFFER, url="", message="A newer version is listed. The new version is 0.2.0. "
                                         "The download is not published yet."),
             {"message": "A newer version is listed. The new version is 0.2.0. "
                         "The download is not published yet.",
              "versions": "This computer has 0.1.21. The new version is 0.2.0.",
              "notesTitle": "Spring release", "download": False, "dot": False}),
            ("an address of blanks is no download",
             dict(OFFER, url="  "), {"download": False, "dot": False}),
            ("an address but not newer",
             release(url=URL), {"download": False, "dot": False}),
            ("no message, no notes",
             dict(OFFER, message="", notes=[]),
             {"message": "No updates available.", "notesTitle": None, "notes": [],
              "versions": "This computer has 0.1.21. The new version is 0.2.0.",
              "download": True}),
            ("no message, newest",
             release(message=""),
             {"message": "No updates available.",
              "versions": "This computer has 0.1.21. That is the newest version."}),
            ("the program's version differs from the page's",
             release(current="0.1.30", latest="0.1.30",
                     message="No updates available. Version 0.1.30 is the newest."),
             {"versions": "This computer has 0.1.30. That is the newest version."}),
            ("a message that does not name this version",
             release(message="No updates available."),
             {"versions": "This computer has 0.1.21. That is the newest version."}),
            # This version is part of the longer one offered: the line names both all the same.
            ("a new version whose number holds this one",
             dict(OFFER, latest="0.1.210",
                  message="A newer version is ready. The new version is 0.1.210."),
             {"versions": "This computer has 0.1.21. The new version is 0.1.210."}),
        ]
        for name, reply, expected in cases:
            with self.subTest(name):
                self.open(ua=LINUX_UA, answers={"check_update": ok(dict(OFFER, notes=["old"]))})
                self.open_updates()
                self.wait_for("document.getElementById('update-notes').textContent === 'old'")
                self.check_with(ok(reply))
                view = self.updates_view()
                self.assertEqual({key: view[key] for key in expected}, expected)
                self.assertEqual(view["dotTip"], "Update available" if view["dot"] else "")
                current = reply["current"]
                self.assertEqual(self.text("app-version"), "Version " + current)
                self.assertEqual(self.text("pref-version"), current)

    def test_versions_line_per_system(self):
        for ua, word in [(WINDOWS_UA, "PC"), (MAC_UA, "Mac"), (LINUX_UA, "computer")]:
            for reply, line in [(OFFER, f"This {word} has 0.1.21. The new version is 0.2.0."),
                                (release(),
                                 f"This {word} has 0.1.21. That is the newest version."),
                                (dict(OFFER, message=""),
                                 f"This {word} has 0.1.21. The new version is 0.2.0."),
                                (release(message=""),
                                 f"This {word} has 0.1.21. That is the newest version.")]:
                with self.subTest(ua=ua, available=reply["available"], message=reply["message"]):
                    self.open(ua=ua, answers={"check_update": ok(reply)})
                    self.open_updates()
                    self.wait_for("document.getElementById('update-message').textContent"
                                  " !== 'Checking for updates…'")
                    self.assertEqual(self.text("update-versions"), line)

    def test_the_check_replaces_the_version_from_the_start(self):
        self.open(answers={"app_version": ok("0.1.19"), "check_update": HELD})
        self.wait_for("document.getElementById('pref-version').textContent === '0.1.19'")
        self.assertEqual(self.text("app-version"), "Version 0.1.19")
        self.open_updates()
        self.assertEqual(self.text("update-message"), "Checking for updates…")
        self.answer("check_update", ok(release()))
        self.wait_for("document.getElementById('pref-version').textContent === '0.1.21'")
        self.assertEqual(self.text("app-version"), "Version 0.1.21")

    def test_a_failed_check_keeps_what_the_last_check_said(self):
        # After a check that found no update, a failed one keeps its versions and notes.
        self.open(answers={"check_update": ok(release(notes=["Steady"]))})
        self.open_updates()
        self.wait_for("document.getElementById('update-notes').textContent === 'Steady'")
        self.check_with(fail("Not connected. Wait some minutes."))
        self.assertEqual({key: value for key, value in self.updates_view().items()
                          if key != "dotTip"},
                         {"message": "Could not check for updates.",
                          "versions": "This computer has 0.1.21. That is the newest version.",
                          "notesTitle": "This version", "notes": ["Steady"],
                          "error": "Not connected. Wait some minutes.", "download": False,
                          "dot": False})
        self.screenshots("updates-failed-check")
        # After an offer, the offer stays for the download.
        self.open(answers={"check_update": ok(OFFER), "open_update": HELD})
        self.open_updates()
        self.wait_for("!document.getElementById('update-download').hidden")
        before = self.updates_view()
        self.check_with(fail("Not connected. Wait some minutes."))
        after = self.updates_view()
        self.assertEqual(after["message"], "Could not check for updates.")
        self.assertEqual(after["error"], "Not connected. Wait some minutes.")
        for key in ("versions", "notesTitle", "notes", "download", "dot"):
            self.assertEqual(after[key], before[key], key)
        # The offer kept still names its version.
        self.assertEqual(after["versions"], "This computer has 0.1.21. The new version is 0.2.0.")
        self.screenshots("updates-failed-check-offer")
        self.click("update-download")
        self.wait_for("window.__fake.count('open_update') === 1")
        self.assertEqual(self.calls("open_update")[0]["args"], {"url": URL, "browser": False})
        # A new check starts with a clean error line.
        self.answer("check_update", HELD)
        self.click("update-check")
        self.assertEqual(self.text("update-error"), "")
        self.assertEqual(self.text("update-message"), "Checking for updates…")

    def test_every_text_of_the_view_reads_clearly(self):
        for reply in [OFFER, release(notes=["Steady"])]:
            with self.subTest(available=reply["available"]):
                self.open(answers={"check_update": ok(reply)})
                self.open_updates()
                self.wait_for("window.__fake.count('check_update') >= 2")
                self.settle()
                self.assertEqual(self.low_contrast(), [])
                self.screenshots(f"updates-{'offer' if reply['available'] else 'newest'}")

    def test_download_hands_the_address_to_the_program(self):
        self.open(answers={"check_update": ok(OFFER), "open_update": HELD})
        self.open_updates()
        self.wait_for("!document.getElementById('update-download').hidden")
        self.click("update-download")
        self.wait_for("window.__fake.count('open_update') === 1")
        # The button stays usable while the program works; a second click is a second call.
        self.assertFalse(self.js("return document.getElementById('update-download').disabled;"))
        self.click("update-download")
        self.wait_for("window.__fake.count('open_update') === 2")
        self.assertEqual([c["args"] for c in self.calls("open_update")],
                         [{"url": URL, "browser": False}] * 2)
        self.answer_held("open_update", ok(None))
        self.settle()
        self.assertEqual(self.updates_view()["error"], "")
        self.click("update-download")
        self.answer_held("open_update", fail("The download could not be opened"))
        self.wait_for("document.getElementById('update-error').textContent")
        self.assertEqual(self.text("update-error"), "The download could not be opened")
        self.assertEqual(self.js("return location.pathname;"), "/index.html")
        self.assertTrue(self.js("return document.getElementById('update-browser').hidden;"),
                        "only a download too slow offers the browser")

    def test_a_download_too_slow_offers_the_browser(self):
        self.open(answers={"check_update": ok(OFFER), "open_update": HELD})
        self.open_updates()
        self.wait_for("!document.getElementById('update-download').hidden")
        self.assertTrue(self.js("return document.getElementById('update-browser').hidden;"))
        self.click("update-download")
        self.wait_for("window.__fake.count('open_update') === 1")
        self.answer_held("open_update", fail(TOO_SLOW))
        self.wait_for("!document.getElementById('update-browser').hidden")
        self.assertEqual(self.text("update-error"), TOO_SLOW)
        self.click("update-browser")
        self.wait_for("window.__fake.count('open_update') === 2")
        self.assertEqual([c["args"] for c in self.calls("open_update")],
                         [{"url": URL, "browser": False}, {"url": URL, "browser": True}])
        self.answer_held("open_update", ok(None))
        self.wait_for("document.getElementById('update-error').textContent === ''")
        # A new check takes the offer back until its own download fails so.
        self.check_with(ok(OFFER))
        self.assertTrue(self.js("return document.getElementById('update-browser').hidden;"))

    def test_opening_updates_checks_each_time(self):
        self.open(answers={"check_update": ok(release())})
        self.wait_for("window.__fake.count('check_update') === 1")  # the dot's first poll
        self.open_updates()
        self.open_updates()
        self.wait_for("window.__fake.count('check_update') === 3")
        self.assertEqual([c["args"] for c in self.calls("check_update")], [{}] * 3)

    def test_outside_the_program(self):
        self.open(shell=False)
        self.open_updates()
        self.assertEqual(self.text("update-message"), "Open this screen from the VESPERON app.")
        self.click("update-check")
        self.settle()
        view = self.updates_view()
        self.assertEqual(view["message"], "Open this screen from the VESPERON app.")
        self.assertFalse(view["download"] or view["dot"])
        self.assertEqual(self.calls(), [])

    def test_texts_from_the_program_stay_text(self):
        self.open(answers={"check_update": ok(dict(OFFER, message=MARKUP, title=MARKUP,
                                                   notes=[MARKUP], latest="2" + MARKUP,
                                                   current="1" + MARKUP))})
        self.open_updates()
        self.wait_for("document.getElementById('update-message').textContent === arguments[0]",
                      MARKUP)
        self.assertEqual(self.text("update-notes-title"), MARKUP)
        self.assertEqual(self.updates_view()["notes"], [MARKUP])
        self.assertIn(MARKUP, self.text("update-versions"))
        self.check_with(fail(MARKUP))
        self.assertEqual(self.text("update-error"), MARKUP)
        self.assertEqual(self.js("return document.querySelectorAll('#injected, main b').length;"),
                         0)


class UpdateDotTest(UpdatesPage):
    def test_visits_and_polls_while_a_check_is_on_its_way_take_its_answer(self):
        self.open(timers="manual", answers={"check_update": HELD})
        self.wait_for("window.__fake.count('check_update') === 1")
        for _ in range(5):
            self.open_updates()
            self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.js("window.__fake.fireIntervals(900000);")
        self.open_updates()
        self.settle()
        self.assertEqual(len(self.calls("check_update")), 1)
        self.assertEqual(self.answer_held("check_update", ok(OFFER)), 1)
        self.wait_for("!document.getElementById('update-download').hidden")
        self.assertTrue(self.updates_view()["dot"])
        # Once answered, the next visit checks anew.
        self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.open_updates()
        self.wait_for("window.__fake.count('check_update') === 2")

    def test_the_dot_follows_each_poll_and_a_failure_changes_nothing(self):
        self.open(timers="manual", answers={"check_update": HELD})
        self.wait_for("window.__fake.count('check_update') === 1")
        self.assertEqual(self.js("return window.__fake.intervals.filter((t) => t.ms === 900000)"
                                 ".length;"), 1)
        steps = [
            (ok(OFFER), True),
            (fail("Not connected. Wait some minutes."), True),
            (ok(dict(OFFER, url="")), False),
            (fail("Not connected. Wait some minutes."), False),
            (ok(release(url=URL)), False),
            (ok(OFFER), True),
            (ok(None), False),
        ]
        for number, (reply, shown) in enumerate(steps):
            with self.subTest(step=number):
                if number:
                    self.js("window.__fake.fireIntervals(900000);")
                self.wait_for("window.__fake.count('check_update') === arguments[0]", number + 1)
                self.answer_held("check_update", reply)
                self.settle()
                view = self.updates_view()
                self.assertEqual((view["dot"], view["dotTip"]),
                                 (shown, "Update available" if shown else ""))
        # The poll leaves the Updates view alone.
        view = self.updates_view()
        self.assertEqual((view["message"], view["versions"], view["notes"], view["download"]),
                         ("Checking for updates…", "", [], False))
        self.assertEqual(self.text("pref-version"), "0.1.21")

    def test_a_full_check_sets_the_dot_too(self):
        self.open(answers={"check_update": ok(release())})
        self.open_updates()
        self.check_with(ok(OFFER))
        self.assertTrue(self.updates_view()["dot"])
        self.check_with(ok(release()))
        self.assertFalse(self.updates_view()["dot"])


class UninstallPage(PageTest):
    def panel(self):
        return self.js("""
            const byId = (id) => document.getElementById(id);
            return {
              view: document.querySelector('.view.on').id,
              panel: !byId('uninstall-panel').hidden,
              chosen: ['uninstall-keep', 'uninstall-delete']
                .filter((id) => byId(id).classList.contains('chosen')),
              pressed: ['uninstall-keep', 'uninstall-delete']
                .filter((id) => byId(id).getAttribute('aria-pressed') === 'true'),
              confirm: !byId('uninstall-confirm').disabled,
              dialog: !byId('uninstall-alert').hidden,
              error: byId('uninstall-error').textContent,
              alertError: byId('uninstall-alert-error').textContent,
              proceed: !byId('uninstall-continue').disabled,
              danger: byId('uninstall-continue').classList.contains('danger'),
            };""")

    def open_panel(self):
        self.driver.find(".nav-btn[data-view='preferences']").click()
        self.click("uninstall-open")

    def assert_fresh_panel(self):
        state = self.panel()
        self.assertEqual(state, dict(state, view="view-preferences", panel=True, chosen=[],
                                     pressed=[], confirm=False, dialog=False, error="",
                                     alertError="", proceed=True, danger=False))


class UninstallPanelTest(UninstallPage):
    def test_the_link_and_the_event_open_a_fresh_panel(self):
        def on_another_view(test):
            test.driver.find(".nav-btn[data-view='group']").click()

        def chosen(test):
            test.open_panel()
            test.click("uninstall-delete")

        def confirming(test):
            chosen(test)
            test.click("uninstall-confirm")

        def after_a_failure(test):
            confirming(test)
            test.click("uninstall-continue")
            test.wait_for("document.getElementById('uninstall-alert-error').textContent")

        def link(test):
            test.click("uninstall-open")

        def event(test):
            test.emit("show-uninstall", {"ignored": True})

        # The dialog covers the link, so only the tray's event reaches a panel in that state.
        cases = [("on another view", on_another_view, event),
                 ("chosen", chosen, link), ("chosen", chosen, event),
                 ("confirming", confirming, event), ("after a failure", after_a_failure, event)]
        for name, before, opener in cases:
            with self.subTest(before=name, opener=opener.__name__):
                self.open(answers={"uninstall": fail("Could not remove the folder")})
                before(self)
                opener(self)
                self.assert_fresh_panel()

    def test_the_event_opens_the_panel_behind_the_terms_gate(self):
        self.open(terms="none")
        self.emit("show-uninstall")
        self.assert_fresh_panel()
        self.assertFalse(self.js("return document.getElementById('terms-gate').hidden;"))

    def test_choosing_and_cancelling(self):
        self.open(answers={"uninstall": HELD})
        self.open_panel()
        self.click("uninstall-confirm")  # disabled without a choice
        self.assertFalse(self.panel()["dialog"])
        for button, chosen in [("uninstall-delete", ["uninstall-delete"]),
                               ("uninstall-keep", ["uninstall-keep"]),
                               ("uninstall-keep", ["uninstall-keep"])]:
            self.click(button)
            state = self.panel()
            self.assertEqual((state["chosen"], state["pressed"], state["confirm"]),
                             (chosen, chosen, True))
        # Cancel in the dialog returns to the same choice; Confirm shows the same dialog again.
        self.click("uninstall-confirm")
        first = self.text("uninstall-alert")
        self.click("uninstall-alert-cancel")
        state = self.panel()
        self.assertEqual((state["panel"], state["dialog"], state["chosen"]),
                         (True, False, ["uninstall-keep"]))
        self.click("uninstall-confirm")
        self.assertEqual(self.text("uninstall-alert"), first)
        self.click("uninstall-continue")
        self.wait_for("window.__fake.count('uninstall') === 1")
        self.assertEqual(self.calls("uninstall")[0]["args"], {"deleteFiles": False})
        # Cancel in the panel forgets the choice.
        self.open()
        self.open_panel()
        self.click("uninstall-delete")
        self.click("uninstall-cancel")
        self.assertFalse(self.panel()["panel"])
        self.click("uninstall-open")
        self.assert_fresh_panel()

    def test_choice_buttons_read_clearly_in_every_state(self):
        self.open()
        self.open_panel()
        for chosen in [None, "uninstall-keep", "uninstall-delete"]:
            with self.subTest(chosen=chosen):
                if chosen:
                    self.click(chosen)
                for button, ratio in self.contrast_of(["uninstall-keep", "uninstall-delete"]):
                    self.assertGreaterEqual(ratio, 4.5, button)
                # Confirm, enabled by a choice, and every other text of the panel.
                self.assertEqual(self.low_contrast(), [])
        self.click("uninstall-cancel")
        self.open_panel()
        self.screenshots("uninstall-choices", scroll_to="#uninstall-panel")

    def test_the_confirmation_is_modal_and_esc_cancels_it(self):
        self.open()
        self.open_panel()
        self.click("uninstall-delete")
        self.click("uninstall-confirm")
        self.wait_for("document.getElementById('uninstall-alert').open")
        self.assertTrue(self.js("return document.getElementById('uninstall-alert').matches(':modal');"))
        self.assertEqual(self.js("return document.activeElement.id;"), "uninstall-alert-cancel")
        for _ in range(5):
            self.driver.keys("\ue004")
            self.assertTrue(self.js("return document.getElementById('uninstall-alert')"
                                    ".contains(document.activeElement);"))
        self.driver.keys("\ue00c")
        self.wait_for("document.getElementById('uninstall-alert').hidden")
        state = self.panel()
        self.assertEqual((state["dialog"], state["chosen"], state["panel"]),
                         (False, ["uninstall-delete"], True))
        self.assertEqual(self.js("return document.activeElement.id;"), "uninstall-confirm")
        self.assertEqual(self.calls("uninstall"), [])

    def test_texts_per_system_and_choice(self):
        rows = [(WINDOWS_UA, "this PC"), (MAC_UA, "this Mac"), (LINUX_UA, "this computer")]
        for ua, computer in rows:
            with self.subTest(ua=ua):
                self.open(ua=ua)
                self.open_panel()
                self.assertEqual(self.text("uninstall-lead"),
                                 f"Remove VESPERON from {computer}. The copies of your files "
                                 "on vesperon.example stay either way.")
                self.assertEqual(self.text("uninstall-question"),
                                 f"What should happen to the Vesperon folder on {computer}?")
                self.assertEqual(self.text("uninstall-delete"),
                                 f"Delete the files from {computer}")
                self.assertEqual(self.text("uninstall-alert-title"), "Uninstall VESPERON")
                self.assertEqual(self.text("uninstall-alert-text"), "")
                self.click("uninstall-delete")
                self.click("uninstall-confirm")
                self.assertEqual(
                    (self.text("uninstall-alert-title"), self.text("uninstall-alert-text"),
                     self.panel()["danger"]),
                    (f"Delete the files from {computer}?",
                     "VESPERON will close and this computer will be signed out. The Vesperon "
                     f"folder will be removed from {computer}. Your files on vesperon.example "
                     "stay there. This cannot be undone on this computer.",
                     True))
                self.click("uninstall-alert-cancel")
                self.click("uninstall-keep")
                self.click("uninstall-confirm")
                self.assertEqual(
                    (self.text("uninstall-alert-title"), self.text("uninstall-alert-text"),
                     self.panel()["danger"]),
                    ("Keep the files?",
                     "VESPERON will close and this computer will be signed out. The Vesperon "
                     f"folder stays on {computer}. Your files on vesperon.example stay there.",
                     False))
        self.assertEqual(self.attr("uninstall-alert", "role"), "alertdialog")
        self.assertEqual(self.attr("uninstall-alert", "aria-labelledby"), "uninstall-alert-title")

    def test_preferences_texts_per_system(self):
        for ua, place in [(WINDOWS_UA, "the notification area"), (MAC_UA, "the menu bar"),
                          (LINUX_UA, "the tray")]:
            with self.subTest(ua=ua):
                self.open(ua=ua)
                self.assertEqual(self.text("pref-lead"),
                                 "The folder is created when VESPERON opens. Closing the window "
                                 f"leaves the app in {place}. Open App, Sign out and Quit are in "
                                 "that menu.")
                self.assertEqual(
                    self.js("return [...document.querySelectorAll('.fact')]"
                            ".map((row) => [row.children[0].textContent,"
                            " row.children[1].textContent]);"),
                    [["Folder name", "Vesperon"], ["macOS", "Home folder"],
                     ["Windows", "User profile"], ["Linux", "Home folder"],
                     ["Version", "0.1.21"]])

    def test_pref_version_follows_the_program(self):
        self.open(answers={"app_version": ok("0.1.22")})
        self.wait_for("document.getElementById('pref-version').textContent === '0.1.22'")


class UninstallRunTest(UninstallPage):
    def confirm(self, button):
        self.open_panel()
        self.click(button)
        self.click("uninstall-confirm")

    def test_continue_sends_the_choice_once_and_shows_a_failure(self):
        for button, delete_files in [("uninstall-keep", False), ("uninstall-delete", True)]:
            with self.subTest(delete_files=delete_files):
                self.open(answers={"uninstall": HELD})
                self.confirm(button)
                self.click("uninstall-continue")
                self.wait_for("window.__fake.count('uninstall') === 1")
                self.assertEqual(self.calls("uninstall")[0]["args"], {"deleteFiles": delete_files})
                self.assertFalse(self.panel()["proceed"])
                self.js("document.getElementById('uninstall-continue').click();")
                self.settle()
                self.assertEqual(len(self.calls("uninstall")), 1)
                sentence = "Could not remove " + MARKUP
                self.answer_held("uninstall", fail(sentence))
                self.wait_for("document.getElementById('uninstall-alert-error').textContent")
                state = self.panel()
                self.assertEqual((state["alertError"], state["proceed"], state["dialog"]),
                                 (sentence, True, True))
                self.assertEqual(self.js("return document.querySelectorAll('#injected').length;"),
                                 0)
                # Trying again empties the error line and sends the same choice.
                self.click("uninstall-continue")
                self.wait_for("window.__fake.count('uninstall') === 2")
                self.assertEqual(self.panel()["alertError"], "")
                self.assertEqual(self.calls("uninstall")[1]["args"], {"deleteFiles": delete_files})

    def test_success_leaves_the_page_as_it_is(self):
        self.open(answers={"uninstall": ok(None)})
        self.confirm("uninstall-delete")
        self.click("uninstall-continue")
        self.wait_for("window.__fake.count('uninstall') === 1")
        self.settle()
        state = self.panel()
        self.assertEqual((state["dialog"], state["proceed"], state["alertError"]),
                         (True, False, ""))

    def test_outside_the_program_the_panel_works_but_continue_does_nothing(self):
        self.open(shell=False)
        self.confirm("uninstall-delete")
        self.click("uninstall-continue")
        self.settle()
        state = self.panel()
        self.assertEqual((state["dialog"], state["proceed"]), (True, True))
        self.click("uninstall-alert-cancel")
        self.click("uninstall-cancel")
        self.assertFalse(self.panel()["panel"])
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    main()
