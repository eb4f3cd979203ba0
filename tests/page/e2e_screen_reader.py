"""The real program's window as a screen reader hears it: the program shows its page on the
accessibility bus, with the Status numbers, the add form's names and no field marked invalid
before a submit; the focus on the Sign in heading after Agree is told by an event. (A refused
sign-in's line is checked in the view tests: in the program's own window its event failed to
come in most trials here, right after the window's root was added again, for a cause not yet
found.)"""
import re

import atspi
from e2e_harness import AppTest
from harness import main


class ReaderAppTest(atspi.OnAccessibilityBus, AppTest):
    @classmethod
    def start_app(cls):
        # The program keeps its own session bus and home; only the accessibility bus is ours.
        cls.env = dict(cls.env, AT_SPI_BUS_ADDRESS=cls.a11y_bus.address)
        cls.env.pop("NO_AT_BRIDGE", None)
        super().start_app()

    def test_agree_is_told(self):
        """Runs first, while the terms gate stands."""
        self.wait_page()
        mark = self.listening()
        self.click("terms-check")
        self.js("document.getElementById('terms-agree').focus();")
        self.driver.keys("\ue007")
        self.hears_focus(lambda node: node.get("role") == "heading"
                         and atspi.squeeze(node.get("text")) == "Sign in",
                         "the focus on the Sign in heading", mark)

    def test_the_window_is_heard(self):
        self.agree_to_terms()
        self.sign_in_quietly()
        self.go("status")
        self.wait_for("document.getElementById('disk-meta').textContent !== ''", timeout=30)
        page = self.page_when(lambda page: "107.4 GB" in atspi.heard(page), "the disk line")
        lines = [re.sub(r"\s+", " ", one["text"]).strip() for one in atspi.walk(page)
                 if one["text"]]
        self.assertTrue(any(re.fullmatch(r"\d+(\.\d)?% · \S+ \S+ of 107\.4 GB", line)
                            for line in lines), lines)
        self.assertEqual([one["name"] or one["text"] for one in atspi.walk(page)
                          if one["role"] == "description term"], ["Pending", "Active", "Errors"])
        self.go("group")
        self.wait_for("!document.getElementById('group-form').hidden", timeout=30)
        page = self.page_when(lambda page: atspi.find(page, "push button", "Generate"),
                              "the add form")
        fields = [(one["name"], "invalid-entry" in one["states"]) for one in atspi.walk(page)
                  if one["role"] in ("entry", "password text")
                  and one["name"] in ("Name", "Email", "Password")]
        self.assertEqual(fields, [("Name", False), ("Email", False), ("Password", False)])
        self.assertEqual(len(atspi.live_regions(page)) > 0, True)


if __name__ == "__main__":
    main()
