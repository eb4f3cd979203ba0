"""The real program's page: the terms gate is remembered across starts, and the page runs in
the program's own window at its sizes."""
from e2e_harness import AppTest
from harness import main


class FrameAppTest(AppTest):
    def test_terms_accepted_once_stay_accepted_after_a_restart(self):
        self.wait_page()
        self.assertFalse(self.js("return document.getElementById('terms-gate').hidden;"))
        self.screenshot("app-terms-gate")
        self.agree_to_terms()
        self.restart()
        self.wait_page()
        self.assertTrue(self.js("return document.getElementById('terms-gate').hidden;"))
        self.wait_for("document.getElementById('app-version').textContent === 'Version 0.1.21'")
        self.assertTrue(self.js("return window.__VESPERON__.inShell;"))


if __name__ == "__main__":
    main()
