"""The real program's window as a screen reader hears it: the program shows its page on the
accessibility bus, with the Status numbers, the add form's names and no field marked invalid
before a submit; the focus after Agree, and a refused sign-in's or Add's line with the focus back
on its button, are told by events. Those replies come from the program itself, not from a test
script, which is what once left the reader hearing nothing after the button took the focus back."""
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

    def test_agree_and_a_refused_sign_in_are_told(self):
        """Runs first, while the terms gate stands."""
        self.wait_page()
        mark = self.listening()
        self.click("terms-check")
        self.js("document.getElementById('terms-agree').focus();")
        self.driver.keys("\ue007")
        self.hears_focus(lambda node: node.get("role") == "heading"
                         and atspi.squeeze(node.get("text")) == "Sign in",
                         "the focus on the Sign in heading", mark)
        self.type("email", "ada@example.com")
        self.type("password", "not the password")
        mark = self.listening()
        self.click("sign-in")
        self.hears("The e-mail address or the password is not correct", mark)
        self.hears_focus(lambda node: node.get("id") == "sign-in", "the focus back on Sign in",
                         mark)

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

        # The service refuses the account's own address: its sentence and the focus back on Add.
        self.type("member-name", "Ada Again")
        self.type("member-email", "user@example.com")
        self.type("member-password", "another-pass")
        mark = self.listening()
        self.click("member-add")
        self.wait_for("document.getElementById('group-error').textContent !== ''", timeout=30)
        line = self.text("group-error")
        self.hears(line, mark)
        self.hears_focus(lambda node: node.get("id") == "member-add", "the focus back on Add",
                         mark)


if __name__ == "__main__":
    main()
