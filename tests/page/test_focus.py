"""Where the keyboard goes when the control it was on goes away: a sign-in or sign-out, a choice
in a picker, the add form, a restore, a menu whose item was drawn afresh, a folder deleted
elsewhere. Never to the body, which would send a keyboard user back to the top."""
import re

from files_page import QUIET, TREE, account, entry
from group_page import ANNA, BEN, OWNER, status as group_status
from harness import HELD, LINUX_UA, PageTest, fail, main, ok

ESC, ENTER, SHIFT, F10 = "\ue00c", "\ue007", "\ue008", "\ue03a"
TRASH = [{"id": "t1", "name": "a.txt", "kind": "file", "size": 1, "trashedAt": 1},
         {"id": "t2", "name": "b.txt", "kind": "file", "size": 1, "trashedAt": 1}]

# Twelve files after the folders: the icons fill more than one row at either window size.
MANY = TREE + [entry(f"f_n{n:02}", f"note {n:02}.txt") for n in range(12)]

# What has the focus, in words: a heading or a control by its text, a board item by its name,
# its "···" button by the item's name, an entry of the file menu by its label.
FOCUSED = """
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    if (e.closest('#file-menu')) return 'menu ' + e.textContent;
    const item = e.closest('#file-list [data-id]');
    if (item && e.matches('.file-more')) {
      return 'actions ' + item.querySelector('.file-name').textContent;
    }
    if (item) return 'item ' + item.querySelector('.file-name').textContent
                     + (e.__old ? ' (drawn before)' : '');
    if (e.closest('.pick')) return e.closest('.pick').id + ' ' + e.className;
    const row = e.closest('#file-list .file-row');
    if (row) return e.textContent + ' ' + row.querySelector('.file-name').textContent;
    return e.tagName + ' ' + (e.id || e.textContent.trim());"""


class FocusCases:
    """The steps after which the page moves the keyboard, each from a page loaded afresh; mixed
    into a PageTest."""

    def focus(self, css):
        self.js("document.querySelector(arguments[0]).focus();", css)

    def status_count(self):
        return self.js("return window.__fake.count('desktop_status');")

    def poll(self, value):
        """Answers the next poll with `value` and waits until it was drawn."""
        seen = self.status_count()
        self.answer("desktop_status", ok(value))
        self.wait_for("window.__fake.count('desktop_status') > arguments[0]", seen)
        self.answer("desktop_status", HELD)
        self.settle()

    # --- the cases: each sets the page up, then does what takes the control away ----------

    def press_sign_in(self, **answers):
        """Signed out, the polls held: fills the form and presses Enter on Sign in."""
        self.open(answers=dict({"desktop_status": ok(account(signed_in=False))}, **answers),
                  ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.answer("desktop_status", HELD)
        self.type("email", "ada@example.com")
        self.type("password", "sesame")
        self.focus("#sign-in")
        self.driver.keys(ENTER)

    def sign_in(self):
        self.press_sign_in(sign_in=ok(account()))
        self.wait_for("!document.getElementById('signed-in').hidden")

    def sign_in_refused(self):
        self.press_sign_in()
        self.wait_for("window.__fake.count('sign_in') === 1")
        self.answer("sign_in", fail("Wrong email or password"))
        self.wait_for("!document.getElementById('sign-in').disabled")

    def sign_out(self):
        self.open(answers={"desktop_status": ok(account()),
                           "sign_out": ok(account(signed_in=False))}, ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.answer("desktop_status", HELD)
        self.go("account")
        self.focus("#sign-out")
        self.driver.keys(ENTER)
        self.wait_for("document.getElementById('sign-out').hidden")

    def open_group(self, **answers):
        self.open(answers=dict({"desktop_status": ok(group_status())}, **answers), ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.answer("desktop_status", HELD)
        self.go("group")

    def picker_choice(self):
        self.open_group()
        self.driver.find("#role-pick .pick-toggle").click()
        self.driver.find("#role-pick .pick-option[data-pick='Read only']").click()
        self.wait_for("document.getElementById('role-pick').dataset.value === 'Read only'")

    def fill_and_add(self):
        self.type("member-name", "Cleo")
        self.type("member-email", "cleo@example.com")
        self.type("member-password", "sesame123")
        self.focus("#member-add")
        self.driver.keys(ENTER)
        self.wait_for("window.__fake.count('save_member') === 1")

    def add_running(self):
        self.open_group()
        self.fill_and_add()

    def add_done(self):
        self.open_group()
        self.fill_and_add()
        self.answer("save_member", ok(group_status(max_users=9)))
        self.wait_for("document.getElementById('member-name').value === ''")

    def add_failed(self):
        self.open_group()
        self.fill_and_add()
        self.answer("save_member", fail("This person is already in your work group"))
        self.wait_for("!document.getElementById('member-add').disabled")

    def group_full(self):
        self.open_group()
        self.focus("#member-add")
        self.poll(group_status(max_users=3))
        self.wait_for("document.getElementById('member-add').disabled")

    def open_files(self, listing=TREE, **answers):
        self.open(answers=dict(QUIET, list_files=ok(listing), desktop_status=ok(account()),
                               **answers), ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.answer("desktop_status", HELD)
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0")

    def focus_item(self, item_id):
        self.js("[...document.querySelectorAll('#file-list [data-id]')].find(e => "
                "e.dataset.id === arguments[0]).querySelector('.file-option').focus();", item_id)

    def open_docs(self):
        """The board, then its Docs folder opened from the keyboard."""
        self.open_files()
        self.poll(account())
        self.focus_item("d_docs")
        self.driver.keys(ENTER)
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 2")

    def restore(self, trash, which):
        self.open_files(list_trash=ok(trash), restore_trash=ok(None))
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .file-restore').length > 0")
        self.js("document.querySelectorAll('#file-list .file-restore')[arguments[0]].focus();",
                which)
        self.driver.keys(ENTER)
        self.wait_for("window.__fake.count('restore_trash') === 1")
        self.wait_for("document.querySelectorAll('#file-list .file-restore').length"
                      " === arguments[0]", len(trash) - 1)

    def refresh_files(self, listing):
        """A sync run changed something: the page lists the cloud again and draws the board."""
        seen = self.js("return window.__fake.count('list_files');")
        self.answer("list_files", ok(listing))
        self.poll(account(changes=1))
        self.wait_for("window.__fake.count('list_files') > arguments[0]", seen)
        self.settle()

    def esc_on_redrawn_menu(self):
        self.open_files()
        self.poll(account())
        self.focus_item("f_zeta")
        self.js("document.activeElement.__old = true;")
        self.driver.keys((SHIFT, F10))
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.refresh_files(TREE + [entry("f_new", "new.txt")])
        self.driver.keys(ESC)
        self.wait_for("document.getElementById('file-menu').hidden")

    def folder_deleted_elsewhere(self):
        self.open_docs()
        gone = {"d_docs", "f_report", "d_old", "f_photo"}
        self.refresh_files([one for one in TREE if one["id"] not in gone])
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 1")

    def refresh_on_a_crumb(self):
        self.open_docs()
        self.focus("#file-crumbs button")
        self.refresh_files(TREE + [entry("f_new", "new.txt", parent="d_docs")])
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length === 3")

    # --- where the focus goes when a control or a view takes it away --------------------------

    def terms_gate(self):
        self.open(answers={"desktop_status": ok(account(signed_in=False))}, ua=LINUX_UA,
                  terms="none")
        self.wait_for("!document.getElementById('terms-gate').hidden")
        self.assertEqual([self.attr("terms-gate", name) for name in
                          ("role", "aria-modal", "aria-labelledby")],
                         ["dialog", "true", "terms-heading"])
        self.assertEqual(self.js(FOCUSED), "H1 terms-heading")
        # The first Tab reaches the terms themselves, by their name.
        self.press("Tab")
        self.assertEqual(self.accessible("#terms-scroll"),
                         ["region", "Terms of Use and privacy notice"])

    def uninstall_cancel(self):
        self.open(answers={"desktop_status": ok(account(signed_in=False))}, ua=LINUX_UA)
        self.go("preferences")
        self.focus("#uninstall-open")
        self.press("Return")
        self.wait_for("!document.getElementById('uninstall-panel').hidden")
        self.focus("#uninstall-cancel")
        self.press("Return")
        self.wait_for("document.getElementById('uninstall-panel').hidden")

    def notice_close(self):
        self.open(answers={"desktop_status": ok(account(notice="Ann Lee changed plan2.txt"))},
                  ua=LINUX_UA)
        self.wait_for("!document.getElementById('sync-alert').hidden")
        self.focus("#sync-alert-close")
        self.press("Return")
        self.wait_for("document.getElementById('sync-alert').hidden")

    def manage_access(self):
        self.open_files()
        self.poll(account())
        self.focus_item("d_docs")
        self.press("shift+F10")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.press("Down", "Down", "Down", "Down")
        self.assertEqual(self.js(FOCUSED), "menu Manage access")
        self.press("Return")
        self.wait_for("document.getElementById('view-group').classList.contains('on')")

    def view_by_keyboard(self):
        self.open_group()
        self.go("status")
        self.focus(".nav-btn[data-view=group]")
        self.press("Return")
        self.wait_for("document.getElementById('view-group').classList.contains('on')")

    def remove_person(self, card):
        """Removes the person of card `card` (the owner's is 0) with the keyboard."""
        self.open_group(remove_member=HELD)
        self.answer("desktop_status", HELD)   # only the reply of the removal draws
        self.focus(f"#group-list .person:nth-child({card + 1}) .remove-member")
        self.press("Return")
        self.wait_for("document.getElementById('member-remove').open")
        self.focus("#member-remove-yes")
        self.press("Return")
        self.wait_for("window.__fake.count('remove_member') === 1")
        gone = self.js("return document.querySelectorAll('#group-list .person')[arguments[0]]"
                       ".dataset.id;", card)
        left = [one for one in (OWNER, ANNA, BEN) if one["id"] != gone]
        self.answer_held("remove_member", ok(group_status(members=left)))
        self.wait_for("document.querySelectorAll('#group-list .person').length === 2")

    # --- every control reachable, every list drivable -------------------------------------

    def tab_to_actions(self):
        """Icons: Tab from an item that is not selected reaches its "···" button, in sight."""
        self.open_files()
        self.focus_item("f_zeta")
        self.press("Tab")
        self.assertEqual(self.js("return getComputedStyle(document.activeElement).opacity;"), "1")

    def tab_through_the_board(self):
        """The board is one Tab stop (and its item's "···" button): Tab, Tab, then back."""
        self.open_files()
        self.focus("#file-view-list")
        self.press("Tab")
        self.assertEqual(self.js(FOCUSED), "item Docs")
        self.press("Tab")
        self.assertEqual(self.js(FOCUSED), "actions Docs")
        self.press("shift+Tab", "shift+Tab")

    def arrows_in_the_list(self):
        self.open_files()
        self.click("file-view-list")
        self.focus_item("d_docs")
        self.press("Down", "Down", "End", "Up")
        # A pointer chose the layout; the keys that moved on still ring the item they reached.
        self.assertEqual(self.js("return getComputedStyle(document.activeElement).outlineStyle;"),
                         "solid")

    def arrows_in_the_icons(self):
        """Right, then Down lands on the tile below, Up goes back; Home and End the ends."""
        self.open_files(MANY)
        self.focus_item("d_docs")
        self.press("End")
        self.assertEqual(self.js(FOCUSED), "item zeta.txt")
        self.press("Home", "Right")
        here = self.js("return document.activeElement.getBoundingClientRect().toJSON();")
        self.press("Down")
        below = self.js("return document.activeElement.getBoundingClientRect().toJSON();")
        self.assertEqual(below["left"], here["left"])
        self.assertGreater(below["top"], here["bottom"])
        self.press("Up")

    def space_selects(self):
        self.open_files()
        self.focus_item("f_zeta")
        self.press("space")
        self.assertEqual(self.js("return [...document.querySelectorAll("
                                 "'#file-list [aria-selected=true]')].map(e => e.ariaLabel);"),
                         ["zeta.txt"])

    def menu_key(self, key, actions=False):
        """`key` on an item, or on its "···" button; on the button the arrows then move in the
        menu."""
        self.open_files()
        self.assertIn("Shift+F10", self.text("files-lead"))
        if actions:
            self.focus("#file-list [data-id=f_zeta] .file-more")
        else:
            self.focus_item("f_zeta")
        self.press(key)
        self.wait_for("!document.getElementById('file-menu').hidden")
        if actions:
            self.press("Down")

    def actions_button(self):
        """The "···" button is no part of the option; it says it opens a menu, and whether."""
        self.open_files()
        more = "document.querySelector('#file-list [data-id=f_zeta] .file-more')"
        self.assertEqual(self.js(f"const e = {more}; return [!!e.closest('[role=option]'),"
                                 " e.getAttribute('aria-roledescription'), e.ariaExpanded];"),
                         [False, "menu button", "false"])
        self.js(f"{more}.focus();")
        self.press("Return")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.assertEqual(self.js(f"return {more}.ariaExpanded;"), "true")
        self.press("Escape")
        self.wait_for("document.getElementById('file-menu').hidden")
        self.assertEqual(self.js(f"return {more}.ariaExpanded;"), "false")

    def tab_in_the_menu(self, key):
        self.open_files()
        self.focus_item("f_zeta")
        self.press("shift+F10")
        self.wait_for("!document.getElementById('file-menu').hidden")
        # The entry the keyboard is on wears a ring that stands out from the menu (3:1).
        ring = self.js(self.CONTRAST + """
            const e = document.activeElement, style = getComputedStyle(e);
            return [style.outlineStyle, parseFloat(style.outlineWidth),
                    ratio(e, style.outlineColor)];""")
        self.assertEqual(ring[:2], ["solid", 2])
        self.assertGreaterEqual(ring[2], 3)
        self.press(key)
        self.wait_for("document.getElementById('file-menu').hidden")

    def shift_tab_in_a_picker(self):
        self.open_group()
        self.focus("#role-pick .pick-toggle")
        self.press("Down")
        self.assertEqual(self.js(FOCUSED), "role-pick pick-option on")
        self.press("shift+Tab")
        self.wait_for("document.getElementById('role-pick').querySelector('.pick-menu').hidden")

    def enter_sends_the_link(self):
        self.open_files(file_link=ok({"url": "http://127.0.0.1:9/s/k", "expiresAt": 0,
                                      "mailError": ""}))
        self.focus_item("f_zeta")
        self.press("shift+F10")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.press("Down", "Down", "Return")
        self.wait_for("document.getElementById('file-share').open")
        self.type("file-share-email", "ann@example.com")
        self.press("Return")
        self.wait_for("window.__fake.count('file_link') === 2")
        self.assertEqual(self.calls("file_link")[1]["args"],
                         {"id": "f_zeta", "email": "ann@example.com"})
        self.wait_for("document.getElementById('file-share-error').textContent === 'Sent.'")


class FocusTest(FocusCases, PageTest):
    def test_the_keyboard_goes_on_from_the_next_natural_place(self):
        cases = [
            ("signing in", self.sign_in, "H1 Vesperon"),
            ("a refused sign-in", self.sign_in_refused, "BUTTON sign-in"),
            ("Sign out", self.sign_out, "H1 account-title"),
            ("a choice in a picker", self.picker_choice, "role-pick pick-toggle"),
            ("Add person while its call runs", self.add_running, "H2 Add person"),
            ("Add person done, the form reset", self.add_done, "INPUT member-name"),
            ("Add person failed", self.add_failed, "BUTTON member-add"),
            ("Add person disabled by a full group", self.group_full, "H2 Add person"),
            ("Restore in Trash", lambda: self.restore(TRASH, 0), "Restore b.txt"),
            ("Restore of the last item in Trash", lambda: self.restore(TRASH, 1),
             "Restore a.txt"),
            ("Restore of the only item in Trash", lambda: self.restore(TRASH[:1], 0),
             "BUTTON My files"),
            ("Esc on a menu whose item a refresh drew afresh", self.esc_on_redrawn_menu,
             "item zeta.txt"),
            ("the open folder deleted elsewhere", self.folder_deleted_elsewhere, "item Empty"),
            ("a refresh while on a crumb", self.refresh_on_a_crumb, "BUTTON My files"),
            ("the terms gate opens, then Tab", self.terms_gate, "DIV terms-scroll"),
            ("Cancel in the uninstall panel", self.uninstall_cancel, "BUTTON uninstall-open"),
            ("Close on the notice bar", self.notice_close, "H1 Vesperon"),
            ("Manage access in the file menu", self.manage_access, "H1 Work group"),
            ("a view chosen with the keyboard", self.view_by_keyboard, "H1 Work group"),
            ("Remove a person: the next card", lambda: self.remove_person(1), "H3 Ben"),
            ("Remove the last person: the card before", lambda: self.remove_person(2), "H3 Anna"),
            ("Tab from an icon", self.tab_to_actions, "actions zeta.txt"),
            ("Tab through the board and back", self.tab_through_the_board,
             "BUTTON file-view-list"),
            ("arrows, Home and End in the list", self.arrows_in_the_list,
             "item beta notes.txt"),
            ("arrows, Home and End in the icons", self.arrows_in_the_icons, "item Empty"),
            ("Space selects", self.space_selects, "item zeta.txt"),
            ("the Menu key on an item", lambda: self.menu_key("Menu"), "menu Open"),
            ("Shift+F10 on an item", lambda: self.menu_key("shift+F10"), "menu Open"),
            ("the Menu key on an item's actions button, then Down",
             lambda: self.menu_key("Menu", actions=True), "menu Copy Vesperon link"),
            ("Shift+F10 on an item's actions button, then Down",
             lambda: self.menu_key("shift+F10", actions=True), "menu Copy Vesperon link"),
            ("the actions button opens the menu", self.actions_button, "actions zeta.txt"),
            ("Tab in the file menu", lambda: self.tab_in_the_menu("Tab"), "actions zeta.txt"),
            ("Shift+Tab in the file menu", lambda: self.tab_in_the_menu("shift+Tab"),
             "BUTTON file-view-list"),
            ("Shift+Tab in a picker's list", self.shift_tab_in_a_picker, "INPUT member-email"),
            ("Enter in the Share dialog's e-mail field", self.enter_sends_the_link,
             "INPUT file-share-email"),
        ]
        for width, height in [(1040, 720), (860, 560)]:
            self.driver.set_window_size(width, height)
            for label, act, expected in cases:
                with self.subTest(label, size=width):
                    act()
                    self.settle()
                    self.assertEqual(self.js(FOCUSED), expected)
                    self.screenshot("focus-" + re.sub(r"\W+", "-", label) + f"-{width}")
        self.driver.set_window_size(1200, 860)

    def test_the_control_reached_stands_clear_of_the_sticky_error_line(self):
        """Work group's error line sticks to the top of the view while it scrolls: a control that
        Shift+Tab moves to scrolls into sight below the line, never under it."""
        for width, height in [(1040, 720), (860, 560)]:
            with self.subTest(size=width):
                self.driver.set_window_size(width, height)
                self.open_group(save_member=HELD)
                # Ben's only folder unticked: the line asks for a folder.
                self.driver.find("#group-list .person:nth-child(3) .checks input:checked").click()
                self.wait_for("document.getElementById('group-error').textContent !== ''")
                line = self.text("group-error")
                self.focus("#member-name")
                under = []
                for _ in range(16):
                    self.press("shift+Tab")
                    place = self.js("""
                        const line = document.getElementById('group-error').getBoundingClientRect();
                        const e = document.activeElement, box = e.getBoundingClientRect();
                        return [e.getAttribute('aria-label') || e.textContent.trim(), line.bottom,
                                box.top, box.bottom <= line.top + 0.5 || box.top >= line.bottom - 0.5];""")
                    if not place[3]:
                        under.append(place[:3])
                    if place[0] == "Access for Ben: Specific folders":
                        self.screenshot(f"focus-clear-of-the-error-line-{width}")
                self.assertEqual((line, under), ("Choose a folder", []))
        self.driver.set_window_size(1200, 860)


if __name__ == "__main__":
    main()
