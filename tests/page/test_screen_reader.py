"""The page as a screen reader hears it: the AT-SPI tree of the browser window, read on a private
accessibility bus. Every view's controls have names of their own and no field is invalid before
a submit failed; the Status numbers are in the tree; results are told through the polite live
region; crumbs and ticks say what they are."""
import re

import atspi
from atspi import AccessibleTest, find, live_regions, walk
from harness import HELD, LINUX_UA, fail, main, ok
from test_files import QUIET, TREE, account
from test_group import ANNA, BEN, FOLDERS, OWNER, status as group_status

ENTER = "\ue007"
CONTROLS = {"push button", "toggle button", "entry", "password text", "check box", "combo box",
            "list box", "option", "menu item", "radio button", "link", "radio menu item"}
TRASH = [{"id": "t1", "name": "a.txt", "kind": "file", "size": 1, "trashedAt": 1}]


def squeeze(text):
    return re.sub(r"\s+", " ", text or "").strip()


def main_view(page):
    """The main area: only the view shown is in the tree."""
    return next(one for one in walk(page) if one["attributes"].get("tag") == "main")


def controls(root):
    return [one for one in walk(root) if one["role"] in CONTROLS]


def marks(page, names):
    """[name, marked invalid] of the text fields of the view with these names."""
    return [(one["name"], "invalid-entry" in one["states"]) for one in walk(main_view(page))
            if one["role"] in ("entry", "password text") and one["name"] in names]


def told(page):
    """What the polite live region holds now."""
    regions = [one for one in live_regions(page) if one["attributes"].get("id") == "announce"
               or one["role"] == "status bar" and one["attributes"].get("tag") == "div"]
    return [squeeze(one["text"]) for one in regions]


class ScreenReaderTest(AccessibleTest):
    maxDiff = None

    def start(self, value, **answers):
        self.open(answers=dict({"desktop_status": ok(value)}, **answers), ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.settle()

    def poll(self, value):
        """Answers the next poll with `value` and waits until it was drawn."""
        seen = self.js("return window.__fake.count('desktop_status');")
        self.answer("desktop_status", ok(value))
        self.wait_for("window.__fake.count('desktop_status') > arguments[0]", seen)
        self.answer("desktop_status", HELD)
        self.settle()

    def hears_told(self, text):
        """Waits until the live region tells `text`."""
        return self.page_when(lambda page: text in told(page), f"{text!r} told")

    def test_every_view_names_each_control_once_and_marks_no_field_invalid_unasked(self):
        full = group_status(members=(OWNER, ANNA, BEN), folders=FOLDERS, max_users=5)
        full.update(account(), maxUsers=5, members=[OWNER, ANNA, BEN], folders=FOLDERS,
                    quotaBytes=100_000_000_000)
        views = ["status", "files", "transfers", "errors", "account", "group", "preferences",
                 "updates"]
        self.start(full, list_files=ok(TREE), check_update=ok(None), **QUIET)
        for view in views:
            with self.subTest(view=view):
                self.go(view)
                if view == "group":
                    self.js("document.querySelectorAll('#group-list .pick')[1]"
                            ".querySelector('.pick-toggle').click();")
                    self.js("document.querySelector('#group-list .pick-option"
                            "[data-pick=pick]').click();")
                    self.js("document.querySelector('#access-pick .pick-toggle').click();")
                    self.js("document.querySelector('#access-pick .pick-option"
                            "[data-pick=pick]').click();")
                heading = self.js("return [...document.querySelectorAll('.view.on h1')]"
                                  ".find((h) => h.getClientRects().length).textContent;")
                page = self.page_when(lambda page: find(main_view(page), "heading", heading),
                                      "the view")
                shown = controls(main_view(page))
                names = [one["name"] for one in shown if one["role"] != "list box"]
                self.assertNotIn("", names)
                self.assertEqual(sorted({n for n in names if names.count(n) > 1}), [])
                self.assertEqual([one["name"] for one in shown
                                  if "invalid-entry" in one["states"]], [])
                # A name is not read again as the description.
                self.assertEqual([one["name"] for one in shown
                                  if one["description"] and one["description"] == one["name"]],
                                 [])
                if view == "group":
                    boxes = [one["name"] for one in shown if one["role"] == "check box"]
                    self.assertEqual(boxes, [f"{folder} for {who}" for who in ("Anna", "Ben")
                                             for folder in ("Projects", "Design", "Invoices")]
                                     + ["Projects", "Design", "Invoices"])
                    self.assertEqual([one["name"] for one in shown
                                      if one["role"] in ("entry", "password text")
                                      and one["name"] == "Password"], ["Password"])
                    self.assertEqual(len(find(main_view(page), "push button", "Generate")), 1)

    def test_the_status_numbers_are_heard(self):
        self.start(account(usedBytes=23_000, quotaBytes=107_400_000_000, pending=3,
                           active="report.pdf", errors=["a failed", "b failed"]))
        page = self.page_when(lambda page: "23 KB" in atspi.heard(page), "the disk line")
        view = main_view(page)
        lines = [squeeze(one["text"]) for one in walk(view) if one["text"]]
        self.assertIn("0% · 23 KB of 107.4 GB", lines)
        pairs = [squeeze(one["text"]) for one in walk(view)
                 if one["role"] in ("description term", "description value")]
        self.assertEqual(pairs, ["Pending", "3", "Active", "1", "Errors", "2"])
        self.screenshots("reader-status")

    def test_sign_in_fields_are_invalid_only_after_a_failed_submit(self):
        self.start(account(signed_in=False))
        def fields(page):
            return marks(page, ("Email", "Password"))
        page = self.page_when(lambda page: fields(page), "the form")
        self.assertEqual(fields(page), [("Email", False), ("Password", False)])
        self.type("email", "ada@example.com")
        self.js("document.getElementById('sign-in').focus();")
        self.driver.keys(ENTER)
        page = self.page_when(lambda page: ("Password", True) in fields(page), "the mark")
        self.assertEqual(fields(page), [("Email", False), ("Password", True)])
        self.type("password", "sesame")
        self.page_when(lambda page: fields(page) == [("Email", False), ("Password", False)],
                       "the mark gone")
        self.assertEqual(self.calls("sign_in"), [])

    def test_the_notice_bar_is_told(self):
        self.start(account())
        self.answer("desktop_status", HELD)
        self.poll(account(notice="Ann Lee changed plan2.txt"))
        self.hears_told("Ann Lee changed plan2.txt")
        # The same notice at every poll is told once.
        self.js("document.getElementById('announce').textContent = '';")
        self.poll(account(notice="Ann Lee changed plan2.txt"))
        self.assertEqual(self.text("announce"), "")

    def test_search_results_and_a_restore_are_told_and_crumbs_say_where_they_are(self):
        self.start(account(), list_files=ok(TREE), list_trash=ok(TRASH),
                   restore_trash=ok(None), **QUIET)
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0")
        self.driver.find("#file-search").send_keys("zzz")
        self.hears_told("No matches.")
        self.search("a")
        self.hears_told("4 matches.")
        self.search("")
        self.js("[...document.querySelectorAll('#file-list [data-id]')]"
                ".find((e) => e.dataset.id === 'd_docs').dispatchEvent("
                "new MouseEvent('dblclick', {bubbles: true}));")
        page = self.page_when(lambda page: len(find(self.crumbs(page), "push button")) == 2,
                              "two crumbs")
        crumbs = find(self.crumbs(page), "push button")
        self.assertEqual([(one["name"], one["description"], one["attributes"].get("current"))
                          for one in crumbs],
                         [("My files", "", None), ("Docs", "", "location")])
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .file-restore').length === 1")
        self.js("document.querySelector('#file-list .file-restore').click();")
        self.hears_told("Restored a.txt.")

    def search(self, text):
        self.js("const field = document.getElementById('file-search'); field.value = arguments[0];"
                "field.dispatchEvent(new Event('input', {bubbles: true}));", text)

    def crumbs(self, page):
        return next(one for one in walk(page) if one["role"] == "landmark"
                    and one["name"] == "Folders")

    def test_work_group_results_are_told(self):
        self.start(group_status(max_users=5), remove_member=ok(group_status(
            members=(OWNER, BEN), max_users=5)))
        self.go("group")
        self.answer("desktop_status", HELD)
        self.js("document.querySelector('#group-list .remove-member').click();")
        self.click("member-remove-yes")
        self.hears_told("Anna was removed from the work group.")
        self.poll(group_status(max_users=3))
        self.hears_told("The work group is full (3 people). Remove a person to add another.")

    def test_a_missing_folder_is_heard_on_the_access_picker_of_its_card(self):
        self.start(group_status(max_users=5), save_member=HELD)
        self.go("group")
        self.answer("desktop_status", HELD)
        self.driver.find("#group-list .person:nth-child(3) .checks input[value=f2]").click()
        self.wait_for("document.getElementById('group-error').textContent === 'Choose a folder'")

        def access(page):
            return [(one["role"], one["description"], "focused" in one["states"])
                    for one in walk(main_view(page))
                    if one["name"].startswith("Access for ")]
        page = self.page_when(lambda page: any(one[1] for one in access(page)),
                              "a described Access picker")
        # Anna's picker, then Ben's: only Ben's is described, and has the keyboard.
        self.assertEqual(access(page), [("combo box", "", False),
                                        ("combo box", "Choose a folder", True)])

    def test_add_form_fields_are_invalid_only_after_a_failed_submit(self):
        self.start(group_status(max_users=9))
        self.go("group")
        def form(page):
            return marks(page, ("Name", "Email", "Password"))
        page = self.page_when(lambda page: len(form(page)) == 3, "the add form")
        self.assertEqual(form(page), [("Name", False), ("Email", False), ("Password", False)])
        self.js("document.getElementById('member-add').focus();")
        self.driver.keys(ENTER)
        self.page_when(lambda page: form(page) == [("Name", True), ("Email", True),
                                                   ("Password", True)], "the marks")
        self.type("member-name", "Cleo")
        self.type("member-email", "cleo@example.com")
        self.type("member-password", "short")
        self.driver.find("#member-add").click()
        # The page's own check keeps the password marked while it is short.
        self.page_when(lambda page: form(page) == [("Name", False), ("Email", False),
                                                   ("Password", True)], "the short password")
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'Password needs 8 characters'")
        self.driver.find("#member-password").send_keys("er12")
        self.page_when(lambda page: form(page) == [("Name", False), ("Email", False),
                                                   ("Password", False)], "no mark")
        self.assertEqual(self.calls("save_member"), [])

    def test_an_update_check_is_told_as_it_goes(self):
        reply = {"current": "0.1.21", "latest": "0.1.21", "title": "", "notes": [], "url": "",
                 "available": False, "message": "No updates available. Version 0.1.21 is the newest."}
        self.start(account(), check_update=ok(reply))
        self.go("updates")
        self.wait_for("document.getElementById('update-versions').textContent !== ''")
        self.answer("check_update", HELD)
        self.click("update-check")
        self.hears_told("Checking for updates…")
        self.answer("check_update", ok(reply))
        self.hears_told("No updates available. Version 0.1.21 is the newest. This computer has "
                        "0.1.21. That is the newest version.")
        self.answer("check_update", fail("Not connected. Wait some minutes."))
        self.click("update-check")
        self.hears_told("Could not check for updates.")


if __name__ == "__main__":
    main()
