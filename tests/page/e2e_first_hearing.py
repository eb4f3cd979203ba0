"""The real program's window as a screen reader meets it the first time: an AT-SPI listener runs
from before the window and reads nothing, so WebKit builds only the accessible objects that the
events themselves bring out, as with a reader that follows the focus. Each step must be heard
that way: the first wrong password at a fresh start and at a start past the terms, the status
pill while a file comes down, a notice that arrives under a dialog, the place the focus lands
after Sign out (never under the account's old name), and the focus back on Continue after a
refused uninstall. After each step a line of the test's own proves that the listener hears."""
import os

import atspi
from e2e_harness import AppTest, EMAIL, PASSWORD
from harness import focus_page_window, main

WRONG = "The e-mail address or the password is not correct"
# A step's line reaches the reader within this; far above what a loaded machine adds.
HEARD_WITHIN = 20


class FirstHearingTest(atspi.OnAccessibilityBus, AppTest):
    listener = None

    @classmethod
    def start_app(cls):
        # The program keeps its own session bus and home; only the accessibility bus is ours.
        # The listener is there before the window, as a screen reader is.
        if cls.listener is None:
            cls.listener = atspi.Listener(cls.a11y_bus)
        cls.env = dict(cls.env, AT_SPI_BUS_ADDRESS=cls.a11y_bus.address)
        cls.env.pop("NO_AT_BRIDGE", None)
        super().start_app()

    # --- hearing without reading --------------------------------------------------------

    # A polite region of the test's own with its line, new at the end of the modal dialog shown
    # (a reader hears nothing outside it then), else of the body; out of sight, as the page's.
    CONTROL = """
        const modal = [...document.querySelectorAll('dialog[open], [aria-modal=true]')]
          .filter((one) => !one.hidden).pop();
        const home = modal || document.body;
        for (const old of home.querySelectorAll(':scope > .test-probe')) old.remove();
        const region = document.createElement('div');
        region.className = 'test-probe sr-only';
        region.setAttribute('role', 'status');
        region.setAttribute('aria-live', 'polite');
        region.textContent = arguments[0];
        home.append(region);"""

    def control_line(self):
        """A line of the test's own: the listener must hear it, or its silence about the step
        proves nothing."""
        self.probes = getattr(self, "probes", 0) + 1
        probe = f"control line {self.probes}"
        mark = self.listener.mark()
        self.js(self.CONTROL, probe)
        self.listener.wait(atspi.carries(probe), f"the control line {probe!r}", mark,
                           timeout=HEARD_WITHIN)

    def heard_after(self, mark, check, what):
        """The first event after `mark` that `check` accepts; then the control line."""
        try:
            return self.listener.wait(check, what, mark, timeout=HEARD_WITHIN)
        finally:
            self.control_line()

    def told(self, text, mark):
        return self.heard_after(mark, atspi.carries(text), repr(text))

    def focus_on(self, role, name, mark):
        """A focus event after `mark` on a node of `role` whose name, as the reader has it,
        is `name`."""
        return self.heard_after(
            mark, lambda event: event["type"] == "object:state-changed:focused"
            and event["detail1"] == 1 and (event.get("source") or {}).get("role") == role
            and atspi.squeeze((event.get("source") or {}).get("name")) == name,
            f"the focus on the {role} {name!r}")

    def window_focused(self):
        """The window has the X focus again (a resize for a screenshot can take it away), as
        the user's own window does: without it the page's focus moves reach no reader."""
        focus_page_window(self.display.name)

    def keyboard_to(self, element_id, name):
        """The keyboard goes to an element, as Tab would bring it there, and the reader hears
        it there (the push button `name`)."""
        self.window_focused()
        mark = self.listener.mark()
        self.js("document.getElementById(arguments[0]).focus();", element_id)
        self.listener.wait(lambda event: event["type"] == "object:state-changed:focused"
                           and event["detail1"] == 1
                           and (event.get("source") or {}).get("name") == name,
                           f"the keyboard on {name}", mark)

    def wrong_password(self):
        self.type("email", "ada@example.com")
        self.type("password", "not the password")
        mark = self.listener.mark()
        self.press("Return")
        self.wait_for("document.getElementById('form-error').textContent !== ''", timeout=30)
        self.assertEqual(self.text("form-error"), WRONG)
        return mark

    # --- the steps, in the order one home goes through them ------------------------------

    def test_1_the_first_wrong_password_is_heard(self):
        self.wait_page()
        self.click("terms-check")
        self.keyboard_to("terms-agree", "Agree")
        self.press("Return")
        self.wait_for("document.getElementById('terms-gate').hidden")
        self.told(WRONG, self.wrong_password())
        # The next tries are heard too, though the line reads the same.
        self.told(WRONG, self.wrong_password())

    def test_2_a_start_past_the_terms_puts_the_focus_on_the_heading(self):
        mark = self.listener.mark()
        self.restart()
        self.wait_page()
        self.assertTrue(self.js("return document.getElementById('terms-gate').hidden;"))
        self.focus_on("heading", "Sign in", mark)
        self.told(WRONG, self.wrong_password())

    def test_3_the_pill_is_heard_while_a_file_comes_down(self):
        self.sign_in_quietly()
        self.wait_for("document.getElementById('sync-pill').textContent === 'Synced'", timeout=30)
        self.service.control("file", {"path": "slow.txt", "content": "comes down slowly"})
        # The download waits, so the run shows for several polls.
        self.service.control("fault", {"kind": "delay", "match": "download", "ms": 4000})
        mark = self.listener.mark()
        self.keyboard_to("sync-now", "Sync now")
        self.press("Return")
        self.wait_until(lambda: os.path.exists(os.path.join(self.sync_folder, "slow.txt")),
                        "the file to come down")
        going = self.told("Synchronizing files", mark)
        self.told("Synced", mark + self.listener.since(mark).index(going) + 1)
        # A view chosen with the keyboard: the reader is told where the keyboard went.
        self.js("document.querySelector('.nav-btn[data-view=transfers]').focus();")
        mark = self.listener.mark()
        self.press("Return")
        self.focus_on("heading", "Recent files", mark)
        self.go("status")
        self.screenshots("first-hearing-status")

    def test_4_a_notice_under_a_dialog_is_heard(self):
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0", timeout=30)
        self.js("document.querySelector('#file-list [data-id] .file-option').focus();")
        self.press("shift+F10")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.js("[...document.querySelectorAll('#file-menu [role=menuitem]')]"
                ".find((one) => /information/.test(one.textContent)).focus();")
        self.press("Return")
        self.wait_for("document.getElementById('file-info').open")
        mark = self.listener.mark()
        # Sync now with nothing to do leaves a notice.
        self.assertTrue(self.invoke("sync_now")["ok"])
        self.wait_for("document.getElementById('sync-alert-text').textContent !== ''",
                      timeout=60)
        self.told(self.text("sync-alert-text"), mark)
        self.press("Escape")
        self.wait_for("!document.getElementById('file-info').open")
        # The trash, with an item in it, as the user sees it.
        self.service.control("delete", {"path": "slow.txt"})
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 1",
                      timeout=30)
        self.assertEqual(self.js("return [...document.querySelectorAll('#file-crumbs button')]"
                                 ".map((e) => e.textContent);"), ["My files"])
        self.screenshots("first-hearing-trash")
        self.click("file-trash")

    def test_5_sign_out_says_nothing_of_the_account_that_left(self):
        # The view chosen with the keyboard: the reader takes the heading's name there.
        self.js("document.querySelector('.nav-btn[data-view=account]').focus();")
        mark = self.listener.mark()
        self.press("Return")
        self.focus_on("heading", "Test User", mark)
        self.keyboard_to("sign-out", "Sign out")
        mark = self.listener.mark()
        self.press("Return")
        self.wait_for("document.getElementById('account-title').textContent"
                      " === 'Not connected'", timeout=30)
        self.focus_on("heading", "Not connected", mark)
        heard = [(one["type"], (one.get("source") or {}).get("role"), atspi.event_text(one))
                 for one in self.listener.since(mark)]
        self.assertFalse([one for one in heard if "Test User" in one[2]], heard)
        self.screenshots("first-hearing-account-signed-out")

    def test_6_a_refused_uninstall_gives_the_focus_back_to_continue(self):
        # Started again with a sync run held in its scan: the uninstall is refused.
        held = os.path.join(self.work, "hold-mark")
        type(self).env = dict(self.env, VESPERON_TEST_HOLD_AT="local scan",
                              VESPERON_TEST_HOLD_MARK=held)
        self.restart()
        self.wait_page()
        self.assertTrue(self.invoke("sign_in", {"email": EMAIL, "password": PASSWORD})["ok"])
        self.wait_until(lambda: os.path.exists(held), "the run to reach its hold")
        try:
            self.go("preferences")
            self.click("uninstall-open")
            self.click("uninstall-keep")
            self.click("uninstall-confirm")
            self.wait_for("document.getElementById('uninstall-alert').open")
            self.keyboard_to("uninstall-continue", "Continue")
            mark = self.listener.mark()
            self.press("Return")
            self.wait_for("document.getElementById('uninstall-alert-error').textContent"
                          " !== ''", timeout=90)
            self.told(self.text("uninstall-alert-error"), mark)
            self.focus_on("push button", "Continue", mark)
            self.wait_for("document.activeElement.id === 'uninstall-continue'")
            self.screenshots("first-hearing-uninstall-refused")
        finally:
            with open(held + ".release", "w"):
                pass


if __name__ == "__main__":
    main()
