"""The page frame: terms gate, wording per system, navigation, version line, start calls."""
from harness import HELD, LINUX_UA, MAC_UA, PAGE_FILES, WINDOWS_UA, PageTest, fail, main, ok

VIEWS = ["status", "files", "transfers", "errors", "account", "group", "preferences", "updates"]


class TermsGateTest(PageTest):
    def test_gate_shows_unless_the_current_date_is_stored(self):
        for stored, shown in [("none", True), ("2025-01-01", True), ("2026-11-03 ", True),
                              ("2026-11-03", False)]:
            with self.subTest(stored=stored):
                self.open(terms=stored)
                self.assertEqual(self.js("return !document.getElementById('terms-gate').hidden;"),
                                 shown)

    def test_agree_needs_the_box_and_stores_the_date(self):
        self.open(terms="2025-01-01")
        self.assertTrue(self.js("return document.getElementById('terms-agree').disabled;"))
        self.assertEqual(self.text("terms-hint"), "Check the box to agree.")
        self.js("document.getElementById('terms-agree').click();")  # disabled: nothing happens
        self.assertFalse(self.js("return document.getElementById('terms-gate').hidden;"))
        self.click("terms-check")
        self.assertEqual(self.text("terms-hint"), "")
        self.click("terms-check")
        self.assertTrue(self.js("return document.getElementById('terms-agree').disabled;"))
        self.assertEqual(self.text("terms-hint"), "Check the box to agree.")
        self.click("terms-check")
        self.screenshot("terms-gate")
        self.click("terms-agree")
        self.assertTrue(self.js("return document.getElementById('terms-gate').hidden;"))
        self.assertEqual(self.js("return localStorage.getItem('vesperon-terms');"), "2026-11-03")
        # The keyboard goes on from the heading of the view behind the gate, once the window
        # has drawn it.
        self.settle()
        self.assertEqual(self.js("const e = document.activeElement;"
                                 "return [e.tagName, e.textContent];"), ["H1", "Sign in"])

    def test_disagree_then_go_back_or_quit(self):
        self.open(terms="none", answers={"quit_app": HELD})
        self.click("terms-check")
        self.click("terms-disagree")
        self.assertFalse(self.shown("terms-actions"))
        self.assertTrue(self.shown("terms-quit"))
        self.click("terms-quit-no")
        self.assertTrue(self.shown("terms-actions"))
        self.assertFalse(self.shown("terms-quit"))
        self.assertTrue(self.js("return document.getElementById('terms-check').checked;"))
        self.click("terms-disagree")
        self.click("terms-quit-yes")
        self.wait_for("window.__fake.count('quit_app') === 1")
        self.assertEqual(self.calls("quit_app")[0]["args"], {})

    def test_after_disagree_quit_and_go_back_are_in_view_on_a_small_window(self):
        self.open(terms="none")
        self.driver.set_window_size(860, 560)
        self.wait_for("innerWidth === 860")
        self.click("terms-disagree")
        for button in ["terms-quit-yes", "terms-quit-no"]:
            self.assertTrue(self.js("""
                const r = document.getElementById(arguments[0]).getBoundingClientRect();
                const card = document.querySelector('.gate-card').getBoundingClientRect();
                return r.top >= card.top && r.bottom <= Math.min(card.bottom, innerHeight)
                  && r.right <= innerWidth;""", button), button)
        self.assertEqual(self.js("return document.activeElement.id;"), "terms-quit-no")
        self.screenshot("terms-quit-860")
        self.driver.set_window_size(1200, 860)

    def test_nothing_behind_the_gate_takes_the_keyboard(self):
        self.open(terms="none")
        self.assertTrue(self.js("return document.getElementById('app').inert;"))
        for _ in range(12):
            self.driver.keys("\ue004")
            self.assertFalse(self.js("return document.getElementById('app')"
                                     ".contains(document.activeElement);"))
        self.click("terms-check")
        self.click("terms-agree")
        self.assertFalse(self.js("return document.getElementById('app').inert;"))

    def test_outside_the_program_quit_does_nothing_and_agree_still_works(self):
        self.open(shell=False, terms="none")
        self.click("terms-disagree")
        self.click("terms-quit-yes")
        self.click("terms-quit-no")
        self.click("terms-check")
        self.click("terms-agree")
        self.assertTrue(self.js("return document.getElementById('terms-gate').hidden;"))

    def test_site_pages_go_through_the_program_and_failures_show_nothing(self):
        self.open(terms="none", answers={"open_update": fail("That download is not from VESPERON")})
        self.click("terms-site")
        self.click("privacy-site")
        self.wait_for("window.__fake.count('open_update') === 2")
        self.assertEqual([c["args"] for c in self.calls("open_update")],
                         [{"url": "/terms.html", "browser": True},
                          {"url": "/privacy.html", "browser": True}])
        self.assertEqual(self.js("return location.pathname;"), "/index.html")


class WordingTest(PageTest):
    CASES = [
        (WINDOWS_UA, "this PC", "The Windows app"),
        ("mozilla/5.0 (WINDOWS nt 10.0)", "this PC", "The Windows app"),
        (MAC_UA, "this Mac", "The Mac app"),
        (LINUX_UA, "this computer", "The desktop app"),
        ("", "this computer", "The desktop app"),
    ]

    def test_terms_texts_follow_the_system(self):
        for ua, computer, app in self.CASES:
            with self.subTest(ua=ua):
                self.open(ua=ua, terms="none")
                self.assertEqual(
                    self.text("terms-lead"),
                    "Read the terms and the privacy notice. Agree to open VESPERON on "
                    + computer + ". If you do not agree, the app quits.")
                box = self.text("terms-scroll")
                self.assertIn(app, box)
                self.assertIn(app[0].lower() + app[1:], box)
                for other in {"The Windows app", "The Mac app", "The desktop app"} - {app}:
                    self.assertNotIn(other, box)
                    self.assertNotIn(other[0].lower() + other[1:], box)

    def test_the_terms_box_keeps_its_markup_as_text(self):
        self.open(ua=WINDOWS_UA, terms="none")
        self.assertEqual(self.js("return document.querySelectorAll('#terms-scroll h2').length;"),
                         16)
        self.assertIn("2026-11-03", self.text("terms-scroll"))


class ErrorLineTest(PageTest):
    def test_empty_error_lines_keep_one_line_of_height(self):
        self.open(answers={"desktop_status": HELD})
        self.js("document.getElementById('uninstall-panel').hidden = false;")
        for view in VIEWS:
            self.js("document.querySelector(`.nav-btn[data-view=${arguments[0]}]`).click();", view)
            heights = self.js("return [...document.querySelectorAll('.view.on .err')]"
                              ".filter(e => e.offsetParent && e.textContent === '')"
                              ".map(e => [e.id, e.getBoundingClientRect().height]);")
            for element_id, height in heights:
                with self.subTest(line=element_id):
                    self.assertGreaterEqual(height, 16)


class FrameTest(PageTest):
    def test_navigation_shows_one_view_at_a_time(self):
        self.open()
        self.assertEqual(self.js("return [...document.querySelectorAll('.view.on')].map(v => v.id);"),
                         ["view-status"])
        for view in VIEWS:
            with self.subTest(view=view):
                self.driver.find(f".nav-btn[data-view='{view}']").click()
                self.assertEqual(
                    self.js("return [...document.querySelectorAll('.view')]"
                            ".filter(v => getComputedStyle(v).display !== 'none').map(v => v.id);"),
                    ["view-" + view])
                self.assertEqual(
                    self.js("return [...document.querySelectorAll('.nav-btn.on')]"
                            ".map(b => b.dataset.view);"), [view])

    def test_version_line_from_the_program_or_as_written(self):
        self.open(answers={"app_version": ok("0.1.22")})
        self.wait_for("document.getElementById('app-version').textContent === 'Version 0.1.22'")
        self.open(answers={"app_version": fail("Command app_version not allowed by ACL")})
        self.settle()
        self.assertEqual(self.text("app-version"), "Version 0.1.21")

    def test_start_calls_and_listens(self):
        self.open()
        self.wait_for("window.__fake.count('app_version') === 1")
        self.assertEqual(self.calls("app_version")[0]["args"], {})
        self.wait_for("Object.keys(window.__fake.listeners).join() === 'show-uninstall'")

    def test_outside_the_program_nothing_is_called(self):
        self.open(shell=False)
        self.settle()
        self.assertIsNone(self.js("return window.__VESPERON__ || null;"))
        self.assertEqual(self.calls(), [])

    def test_the_page_loads_only_its_own_files(self):
        self.open()
        self.settle()
        paths = set(self.requested_paths()) - {"/favicon.ico"}
        self.assertEqual(paths, PAGE_FILES)
        self.assertEqual(self.js("return getComputedStyle(document.querySelector('.side')).display;"),
                         "flex")


class ScreenReaderTest(PageTest):
    DOTS = [  # view, dot, what its words say
        ("files", "files-alert", "shared files changed"),
        ("errors", "errors-alert", "needs attention"),
        ("updates", "updates-alert", "update available"),
    ]

    def test_the_navigation_marks_the_view_shown(self):
        self.open()
        self.assertEqual(self.js("return [...document.querySelectorAll('nav [aria-current]')]"
                                 ".map(b => [b.dataset.view, b.getAttribute('aria-current')]);"),
                         [["status", "page"]])
        for view in VIEWS:
            with self.subTest(view=view):
                self.driver.find(f".nav-btn[data-view='{view}']").click()
                self.assertEqual(
                    self.js("return [...document.querySelectorAll('nav [aria-current]')]"
                            ".map(b => [b.dataset.view, b.getAttribute('aria-current')]);"),
                    [[view, "page"]])

    def test_a_red_dot_says_what_it_means(self):
        signed_in = {"signedIn": True, "phase": "ready", "errors": ["a.txt: disk full"],
                     "shareNotice": "Ann changed 2 files", "folder": "/home/ada/Vesperon"}
        offer = {"current": "0.1.21", "latest": "0.2.0", "title": "", "notes": [],
                 "url": "https://vesperon.example/VESPERON-0.2.0.exe", "available": True,
                 "message": "A newer version is ready. The new version is 0.2.0."}
        self.open(answers={"desktop_status": ok(signed_in), "check_update": ok(offer)})
        for view, dot, words in self.DOTS:
            with self.subTest(dot=dot):
                self.wait_for("!document.getElementById(arguments[0]).hidden", dot)
                role, name = self.accessible(f".nav-btn[data-view='{view}']")
                self.assertEqual(role, "button")
                self.assertIn(words, name)
        # Without the dots, the buttons say their names only.
        self.open(answers={"desktop_status": ok(dict(signed_in, errors=[], shareNotice="")),
                           "check_update": ok(dict(offer, available=False))})
        self.wait_for("window.__fake.count('desktop_status') >= 1"
                      " && window.__fake.count('check_update') >= 1")
        self.settle()
        for view, dot, words in self.DOTS:
            with self.subTest(dot=dot, shown=False):
                label = self.js("return document.querySelector("
                                "`.nav-btn[data-view=${arguments[0]}]`).firstChild.textContent;",
                                view)
                self.assertEqual(self.accessible(f".nav-btn[data-view='{view}']")[1], label)


if __name__ == "__main__":
    main()
