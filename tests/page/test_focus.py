"""Where the keyboard goes when the control it was on goes away: a sign-in or sign-out, a choice
in a picker, the add form, a restore, a menu whose item was drawn afresh, a folder deleted
elsewhere. Never to the body, which would send a keyboard user back to the top."""
import re

from harness import HELD, LINUX_UA, PageTest, fail, main, ok
from test_files import QUIET, TREE, account, entry
from test_group import status as group_status

ESC, ENTER, SHIFT, F10 = "\ue00c", "\ue007", "\ue008", "\ue03a"
TRASH = [{"id": "t1", "name": "a.txt", "kind": "file", "size": 1, "trashedAt": 1},
         {"id": "t2", "name": "b.txt", "kind": "file", "size": 1, "trashedAt": 1}]

# What has the focus, in words: a heading or a control by its text, a board item by its name.
FOCUSED = """
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    const item = e.closest('#file-list [data-id]');
    if (item) return 'item ' + item.querySelector('.file-name').textContent
                     + (e.__old ? ' (drawn before)' : '');
    if (e.closest('.pick')) return e.closest('.pick').id + ' ' + e.className;
    const row = e.closest('#file-list .file-row');
    if (row) return e.textContent + ' ' + row.querySelector('.file-name').textContent;
    return e.tagName + ' ' + (e.id || e.textContent.trim());"""


class FocusTest(PageTest):
    def go(self, view):
        self.js("document.querySelector(`.nav-btn[data-view=${arguments[0]}]`).click();", view)
        self.settle()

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
                "e.dataset.id === arguments[0]).focus();", item_id)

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
             "BUTTON Trash"),
            ("Esc on a menu whose item a refresh drew afresh", self.esc_on_redrawn_menu,
             "item zeta.txt"),
            ("the open folder deleted elsewhere", self.folder_deleted_elsewhere, "item Empty"),
            ("a refresh while on a crumb", self.refresh_on_a_crumb, "BUTTON My files"),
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


if __name__ == "__main__":
    main()
