"""The page as a screen reader hears it: the AT-SPI tree of the browser window, read on a private
accessibility bus. Every view's controls have names of their own and no field is invalid before
a submit failed; the Status numbers are in the tree; results are told through the polite live
region; crumbs and ticks say what they are."""
import re

import atspi
from atspi import AccessibleTest, find, live_regions, walk
from files_page import QUIET, TREE, account, entry
from group_page import ANNA, BEN, FOLDERS, OWNER, status as group_status
from harness import HELD, LINUX_UA, fail, main, ok
from test_focus import FocusCases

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

    def test_the_actions_button_says_it_opens_a_menu_and_whether_it_is_open(self):
        self.start(account(), list_files=ok(TREE), **QUIET)
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0")

        def button(page):
            found = find(main_view(page), name="Actions for Docs")
            return found[0] if found else None
        page = self.page_when(button, "the Actions button")
        shown = button(page)
        self.assertEqual((shown["role"], shown["attributes"].get("roledescription")),
                         ("push button", "menu button"))
        self.assertIn("expandable", shown["states"])
        self.assertNotIn("expanded", shown["states"])
        self.js("[...document.querySelectorAll('#file-list .file-more')].find((e) =>"
                " e.getAttribute('aria-label') === 'Actions for Docs').click();")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.page_when(lambda page: button(page) and "expanded" in button(page)["states"],
                       "the Actions button expanded")
        self.press("Escape")
        self.page_when(lambda page: button(page) and "expanded" not in button(page)["states"],
                       "the Actions button collapsed")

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


LINK = {"url": "http://127.0.0.1:9/s/one", "expiresAt": 0, "mailError": ""}


class LinesAreHeardTest(AccessibleTest):
    """Every error, result and note line that shows up is told to the reader by an event that
    carries its text, each time it shows, the same text again too."""

    def start(self, value, **answers):
        self.open(answers=dict({"desktop_status": ok(value)}, **answers), ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.answer("desktop_status", HELD)
        self.settle()

    def run_js(self, script, *args):
        return lambda: self.js(script, *args)

    # --- the cases: each sets the page up and returns the step that shows the line -----------

    def wrong_password(self):
        self.start(account(signed_in=False),
                   sign_in=fail("The e-mail address or the password is not correct"))
        self.type("email", "ada@example.com")
        self.type("password", "wrong")
        return self.run_js("document.getElementById('sign-in').click();")

    def wrong_password_after_agree(self):
        self.open(answers={"desktop_status": ok(account(signed_in=False)),
                           "sign_in": fail("The e-mail address or the password is not correct")},
                  ua=LINUX_UA, terms="none")
        self.click("terms-check")
        self.click("terms-agree")
        self.wait_for("document.activeElement.tagName === 'H1'")
        self.type("email", "ada@example.com")
        self.type("password", "wrong")
        return self.run_js("document.getElementById('sign-in').click();")

    def share_sent(self):
        self.start(account(), list_files=ok(TREE), file_link=ok(LINK), **QUIET)
        self.open_share("Docs")
        self.type("file-share-email", "ann@example.com")
        return self.run_js("document.getElementById('file-share-send').click();")

    def share_unsent(self):
        self.start(account(), list_files=ok(TREE), file_link=ok(LINK), **QUIET)
        self.open_share("Docs")
        return self.run_js("document.getElementById('file-share-send').click();")

    def copied_beside_a_failure(self):
        self.start(account(), list_files=ok(TREE), file_link=ok(LINK), **QUIET)
        self.open_share("Docs")
        self.answer("file_link", fail("Not connected. Wait some minutes."))
        self.type("file-share-email", "ann@example.com")
        self.click("file-share-send")
        self.wait_for("document.getElementById('file-share-error').textContent"
                      " === 'Not connected. Wait some minutes.'")
        return self.run_js("document.getElementById('file-share-copy').click();")

    def open_share(self, name):
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0")
        self.js("[...document.querySelectorAll('#file-list [data-id]')].find((e) =>"
                " e.querySelector('.file-name').textContent === arguments[0])"
                ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                " clientX: 100, clientY: 100, button: 2}));", name)
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.js("[...document.querySelectorAll('#file-menu button')]"
                ".find((e) => e.textContent === 'Share').click();")
        self.wait_for("document.getElementById('file-share-url').value !== ''")

    def file_not_here(self):
        self.start(account(), list_files=ok(TREE + [entry("f_far", "far.txt", present=False)]),
                   **QUIET)
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0")
        return self.run_js("[...document.querySelectorAll('#file-list [data-id]')].find((e) =>"
                           " e.dataset.id === 'f_far').dispatchEvent(new MouseEvent('dblclick',"
                           " {bubbles: true}));")

    def person_added(self):
        self.start(group_status(max_users=9), save_member=ok(group_status(
            max_users=9, note="cleo@example.com has an account already: the password stays.")))
        self.go("group")
        self.type("member-name", "Cleo")
        self.type("member-email", "cleo@example.com")
        self.type("member-password", "sesame123")
        return self.run_js("document.getElementById('member-add').click();")

    def short_password(self):
        self.start(group_status(max_users=9))
        self.go("group")
        self.type("member-name", "Cleo")
        self.type("member-email", "cleo@example.com")
        self.type("member-password", "short")
        return self.run_js("document.getElementById('member-add').click();")

    def removal_refused(self):
        self.start(group_status(max_users=5), remove_member=fail("Anna could not be removed"))
        self.go("group")
        return self.run_js("document.querySelector('#group-list .remove-member').click();"
                           "document.getElementById('member-remove-yes').click();")

    def folder_not_opened(self):
        self.start(account(folder="/home/ada/Vesperon"),
                   reveal_sync_folder=fail("The folder could not be opened"))
        return self.run_js("document.getElementById('open-folder').click();")

    def check_failed(self):
        self.start(account(), check_update=fail("Not connected. Wait some minutes."))
        return self.run_js("document.querySelector('.nav-btn[data-view=updates]').click();")

    def uninstall_refused(self):
        self.start(account(), uninstall=fail("A sync run is still busy"))
        self.go("preferences")
        self.js("document.getElementById('uninstall-open').click();"
                "document.getElementById('uninstall-keep').click();"
                "document.getElementById('uninstall-confirm').click();")
        return self.run_js("document.getElementById('uninstall-continue').click();")

    def terms_unticked(self):
        self.open(answers={"desktop_status": ok(account(signed_in=False))}, ua=LINUX_UA,
                  terms="none")
        self.click("terms-check")
        self.wait_for("!document.getElementById('terms-agree').disabled")
        return self.run_js("document.getElementById('terms-check').click();")

    def notice(self):
        self.start(account())
        return lambda: self.answer("desktop_status", ok(account(notice="Ann Lee changed a.txt")))

    def test_each_line_that_shows_is_heard_with_its_text(self):
        # [what shows the line, the case, the line, whether it shows again at once when the step
        # is taken again]
        cases = [
            ("a refused sign-in", self.wrong_password,
             "The e-mail address or the password is not correct", True),
            ("a refused sign-in after the terms gate", self.wrong_password_after_agree,
             "The e-mail address or the password is not correct", False),
            ("Share's Send", self.share_sent, "Sent.", True),
            ("Share's Send without an address", self.share_unsent,
             "Enter the email that should receive the link", True),
            ("Copy link beside a failed Send", self.copied_beside_a_failure, "Link copied.", True),
            ("a file not on this computer", self.file_not_here,
             "This file is not on this computer yet.", False),
            ("Add person done, with the service's note", self.person_added,
             "cleo@example.com has an account already: the password stays.", False),
            ("Add person with a short password", self.short_password,
             "Password needs 8 characters", True),
            ("a refused removal", self.removal_refused, "Anna could not be removed", False),
            ("Open folder refused", self.folder_not_opened, "The folder could not be opened",
             True),
            ("a failed update check", self.check_failed, "Not connected. Wait some minutes.",
             True),
            ("a refused uninstall", self.uninstall_refused, "A sync run is still busy", True),
            ("the terms box unticked", self.terms_unticked, "Check the box to agree.", False),
            ("a notice", self.notice, "Ann Lee changed a.txt", False),
        ]
        for label, case, line, again in cases:
            with self.subTest(label):
                act = case()
                mark = self.listening()
                act()
                self.hears(line, mark)
                if again:
                    # A step taken again is told again, though the line reads the same.
                    self.wait_for("document.body.textContent.includes(arguments[0])", line)
                    mark = self.listener.mark()
                    act()
                    self.hears(line, mark)


class FocusMovesAreHeardTest(FocusCases, AccessibleTest):
    """Each time the page moves the keyboard (to a heading or a control), the reader is told by
    a focus event on the node it moved to."""

    def open(self, *args, **kwargs):
        super().open(*args, **kwargs)
        self.mark = self.listening()

    def agree(self):
        self.open(answers={"desktop_status": ok(account(signed_in=False))}, ua=LINUX_UA,
                  terms="none")
        self.click("terms-check")
        self.focus("#terms-agree")
        self.press("Return")
        self.wait_for("document.getElementById('terms-gate').hidden")

    def disagree(self):
        self.open(answers={"desktop_status": ok(account(signed_in=False))}, ua=LINUX_UA,
                  terms="none")
        self.focus("#terms-disagree")
        self.press("Return")
        self.wait_for("!document.getElementById('terms-quit').hidden")

    def go_back(self):
        self.disagree()
        self.focus("#terms-quit-no")
        self.press("Return")
        self.wait_for("document.getElementById('terms-quit').hidden")

    def test_each_focus_move_of_the_page_is_heard(self):
        cases = [
            ("Agree", self.agree, "heading", "Sign in"),
            ("Disagree", self.disagree, "push button", "Go back"),
            ("Go back", self.go_back, "push button", "Disagree"),
            ("signing in", self.sign_in, "heading", "Vesperon"),
            ("a refused sign-in", self.sign_in_refused, "push button", "Sign in"),
            ("Sign out", self.sign_out, "heading", "Not connected"),
            ("Close on the notice bar", self.notice_close, "heading", "Vesperon"),
            ("Close on the notice bar, again", self.notice_close, "heading", "Vesperon"),
            ("Add person while its call runs", self.add_running, "heading", "Add person"),
            ("Add person done, the form reset", self.add_done, "entry", "Name"),
            ("Add person failed", self.add_failed, "push button", "Add person"),
            ("Add person disabled by a full group", self.group_full, "heading", "Add person"),
            ("Remove a person: the next card", lambda: self.remove_person(1), "heading", "Ben"),
            ("Remove the last person: the card before", lambda: self.remove_person(2),
             "heading", "Anna"),
            ("Cancel in the uninstall panel", self.uninstall_cancel, "push button",
             "Uninstall VESPERON"),
            ("a view chosen with the keyboard", self.view_by_keyboard, "heading", "Work group"),
            ("Manage access in the file menu", self.manage_access, "heading", "Work group"),
        ]
        for label, case, role, name in cases:
            with self.subTest(label):
                case()
                # A heading is read by its text (its name can lag behind a text just set).
                self.hears_focus(lambda node: node.get("role") == role and name in (
                    atspi.squeeze(node.get("name")), atspi.squeeze(node.get("text"))),
                    f"the focus on the {role} {name!r}", self.mark)


if __name__ == "__main__":
    main()
