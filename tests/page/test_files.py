"""My files: the board drawn from the listing, the file menu, thumbnails, the link and share
dialogs, file information, the trash, and names that must stay text."""
import json

from harness import HELD, LINUX_UA, MAC_UA, PAGE_FILES, WINDOWS_UA, PageTest, fail, main, ok

ROOT = "/home/user/Vesperon/"
PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8Dw" \
      "HwAFAAH/iZk9HQAAAABJRU5ErkJggg=="
GIF = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"


def entry(id, name, parent=None, kind="file", size=1200, updated=0, present=True, shared=False,
          preview=False, path=None):
    return {"id": id, "parentId": parent, "name": name, "kind": kind, "size": size,
            "updatedAt": updated, "localPath": ROOT + name if path is None else path,
            "present": present, "shared": shared, "preview": preview}


# Top: two folders and three files in an order the board must not keep.
TREE = [
    entry("f_zeta", "zeta.txt"),
    entry("d_work", "Work", kind="folder", shared=True),
    entry("f_alpha", "Alpha.pdf", size=2500000),
    entry("d_docs", "Docs", kind="folder"),
    entry("f_beta", "beta notes.txt", present=False),
    entry("f_report", "Report.pdf", parent="d_docs", path=ROOT + "Docs/Report.pdf"),
    entry("d_old", "Old", parent="d_docs", kind="folder", path=ROOT + "Docs/Old"),
    entry("f_photo", "holiday photo.jpg", parent="d_old", path=ROOT + "Docs/Old/holiday photo.jpg"),
    entry("d_empty", "Empty", kind="folder"),
]

QUIET = {"cloud_thumb": ok(""), "file_thumbs": ok([])}


class FilesPage(PageTest):
    """Opening My files and reading the board."""

    def open_files(self, entries=TREE, answers=None, ua=LINUX_UA, wait=True):
        table = dict(QUIET)
        table["list_files"] = ok(entries)
        table.update(answers or {})
        self.open(answers=table, ua=ua)
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        if wait:
            self.wait_for("document.querySelector('#file-list').children.length > 0")

    def names(self):
        return self.js("return [...document.querySelectorAll('#file-list .file-name')]"
                       ".map((e) => e.textContent);")

    def crumbs(self):
        return self.js("return [...document.querySelectorAll('#file-crumbs button')]"
                       ".map((e) => e.textContent);")

    def item_script(self, name):
        return ("[...document.querySelectorAll('#file-list .file-tile, #file-list .file-row')]"
                f".find((e) => e.querySelector('.file-name').textContent === {json.dumps(name)})")

    def fire(self, name, kind, x=0, y=0):
        """Sends a mouse event to an entry; false when the page cancelled it."""
        return self.js(f"const item = {self.item_script(name)};"
                       "return item.dispatchEvent(new MouseEvent(arguments[0], {bubbles: true,"
                       " cancelable: true, clientX: arguments[1], clientY: arguments[2],"
                       " button: arguments[0] === 'contextmenu' ? 2 : 0}));", kind, x, y)

    def classes(self, name):
        return self.js(f"return [...{self.item_script(name)}.classList].sort();")

    def open_menu(self, name, x=100, y=100):
        self.assertFalse(self.fire(name, "contextmenu", x, y))   # the view's own menu stays shut
        self.wait_for("!document.getElementById('file-menu').hidden")
        return self.js("return [...document.querySelectorAll('#file-menu button')]"
                       ".map((e) => e.textContent);")

    def is_note(self, element_id):
        """A note is drawn as one (not in the error colour)."""
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return e.classList.contains('note')"
                       " && getComputedStyle(e).color !== 'rgb(180, 35, 24)';", element_id)

    def choose(self, label):
        self.js("[...document.querySelectorAll('#file-menu button')]"
                ".find((e) => e.textContent === arguments[0]).click();", label)

    def search(self, text):
        self.js("const s = document.getElementById('file-search'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('input', {bubbles: true}));", text)

    def count(self, name):
        return self.js("return window.__fake.count(arguments[0]);", name)


class BoardTest(FilesPage):
    def test_top_sorts_folders_first_then_by_name_and_marks_kinds(self):
        self.open_files()
        self.assertEqual(self.names(), ["Docs", "Empty", "Work", "Alpha.pdf", "beta notes.txt",
                                        "zeta.txt"])
        self.assertEqual(self.crumbs(), ["My files"])
        self.assertEqual(self.classes("Work"), ["file-tile", "folder", "shared"])
        self.assertEqual(self.classes("Alpha.pdf"), ["file-tile"])
        self.assertEqual(self.js(f"return {self.item_script('Work')}"
                                 ".querySelectorAll('.share-badge svg').length;"), 1)
        self.assertEqual(self.js("return document.getElementById('file-list').className;"),
                         "file-board icons")
        self.click("file-view-list")
        self.assertEqual(self.js("return document.getElementById('file-list').className;"),
                         "file-board list")
        self.assertEqual(self.js("return [...document.querySelectorAll('#file-list .file-meta')]"
                                 ".map((e) => e.textContent);"),
                         ["Folder", "Folder", "Shared folder", "2.5 MB", "1.2 KB", "1.2 KB"])
        self.assertEqual(self.js("return [document.getElementById('file-view-icons').className,"
                                 " document.getElementById('file-view-list').className];"),
                         ["", "on"])
        self.assertEqual(self.js(f"return {self.item_script('Docs')}"
                                 ".querySelector('.file-more').getAttribute('aria-label');"),
                         "Actions for Docs")

    def test_shared_folders_are_drawn_in_red_and_read_clearly(self):
        self.open_files()
        red, tint, tint_on = "rgb(180, 35, 24)", "rgb(253, 232, 232)", "rgb(248, 208, 208)"
        for layout in ("file-view-icons", "file-view-list"):
            self.click(layout)
            for selected in (False, True):
                with self.subTest(layout=layout, selected=selected):
                    self.fire("Work" if selected else "Docs", "click")
                    look = self.js(f"""
                        const item = {self.item_script('Work')};
                        const css = (e, key) => getComputedStyle(e)[key];
                        item.querySelector('.file-name').id = 'probe-name';
                        return {{name: css(item.querySelector('.file-name'), 'color'),
                                 badge: css(item.querySelector('.share-badge'), 'backgroundColor'),
                                 tile: css(item, 'backgroundColor'),
                                 ring: css(item, 'boxShadow'),
                                 glyph: css(item.querySelector('.glyph-folder'), 'backgroundImage'),
                                 tab: getComputedStyle(item.querySelector('.glyph-folder'),
                                                       '::before').backgroundColor}};""")
                    self.assertEqual((look["name"], look["badge"], look["tab"]), (red, red, red))
                    self.assertEqual(look["tile"], tint_on if selected else tint)
                    self.assertIn("rgb(248, 180, 180)", look["glyph"])
                    self.assertIn("rgb(217, 45, 32)", look["glyph"])
                    # Selected keeps its ring over the tint.
                    self.assertEqual(look["ring"] != "none", selected)
                    [[_, ratio]] = self.contrast_of(["probe-name"])
                    self.assertGreaterEqual(ratio, 4.5)
                    self.assertEqual(self.low_contrast(), [])
                    self.js("document.getElementById('probe-name').removeAttribute('id');")
            self.fire("Work", "click")
            self.screenshots("files-shared-" + layout.split("-")[-1])

    def test_folders_open_by_double_click_and_the_breadcrumb_leads_back(self):
        self.open_files()
        self.fire("Docs", "dblclick")
        self.assertEqual(self.names(), ["Old", "Report.pdf"])
        self.fire("Old", "dblclick")
        self.assertEqual(self.crumbs(), ["My files", "Docs", "Old"])
        self.assertEqual(self.names(), ["holiday photo.jpg"])
        self.js("document.querySelectorAll('#file-crumbs button')[1].click();")
        self.assertEqual(self.names(), ["Old", "Report.pdf"])
        self.js("document.querySelectorAll('#file-crumbs button')[0].click();")
        self.assertEqual(self.crumbs(), ["My files"])
        self.fire("Empty", "dblclick")
        self.assertEqual(self.text("file-list"), "This folder is empty.")
        self.assertEqual(self.count("open_item"), 0)

    def test_click_selects_one_entry(self):
        self.open_files()
        self.fire("Docs", "click")
        self.fire("zeta.txt", "click")
        self.assertEqual(self.js("return [...document.querySelectorAll('#file-list .on')]"
                                 ".map((e) => e.querySelector('.file-name').textContent);"),
                         ["zeta.txt"])

    def test_a_listing_without_the_current_folder_shows_the_top(self):
        self.open_files()
        self.fire("Docs", "dblclick")
        self.answer("list_files", ok([e for e in TREE if e["id"] != "d_docs"]))
        self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("window.__fake.count('list_files') === 2")
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 1")
        self.assertEqual(self.names(), ["Empty", "Work", "Alpha.pdf", "beta notes.txt",
                                        "zeta.txt"])

    def test_a_looping_parent_chain_shows_each_folder_once(self):
        loop = [entry("d_a", "Aloop", parent="d_b", kind="folder"),
                entry("d_b", "Bloop", parent="d_a", kind="folder")]
        self.open_files(loop, wait=False)
        self.wait_for("window.__fake.count('list_files') === 1")
        self.search("aloop")
        self.fire("Aloop", "dblclick")
        self.search("")
        self.assertEqual(self.crumbs(), ["My files", "Bloop", "Aloop"])
        self.assertEqual(self.names(), ["Bloop"])

    def test_search_over_all_names(self):
        cases = [
            ("   ", ["Docs", "Empty", "Work", "Alpha.pdf", "beta notes.txt", "zeta.txt"]),
            ("PHOTO", ["holiday photo.jpg"]),
            (".pdf", ["Alpha.pdf", "Report.pdf"]),   # the listing's order, any depth
            ("t", ["zeta.txt", "beta notes.txt", "Report.pdf", "holiday photo.jpg", "Empty"]),
            ("nothing like it", []),
        ]
        self.open_files()
        for term, shown in cases:
            with self.subTest(term=term):
                self.search(term)
                self.assertEqual(self.names(), shown)
                if not shown:
                    self.assertEqual(self.text("file-list"), "No matches.")

    def test_failed_listing_shows_the_sentence_and_keeps_the_board(self):
        self.open_files()
        self.answer("list_files", fail("Sign in to VESPERON Desktop"))
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("document.getElementById('file-error').textContent !== ''")
        self.assertEqual(self.text("file-error"), "Sign in to VESPERON Desktop")
        self.assertEqual(len(self.names()), 6)

    def test_outside_the_program_the_board_stays_empty(self):
        self.open(shell=False)
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.settle()
        self.assertEqual(self.js("return document.getElementById('file-list').children.length;"),
                         0)


class OpenTest(FilesPage):
    def test_a_file_not_on_the_computer_is_never_opened(self):
        for ua, sentence in [(LINUX_UA, "This file is not on this computer yet."),
                             (WINDOWS_UA, "This file is not on this PC yet."),
                             (MAC_UA, "This file is not on this Mac yet.")]:
            with self.subTest(ua=ua):
                self.open_files(ua=ua)
                self.fire("beta notes.txt", "dblclick")
                self.assertEqual(self.text("file-error"), sentence)
                self.open_menu("beta notes.txt")
                self.choose("Open")
                self.settle()
                self.assertEqual(self.count("open_item"), 0)

    def test_a_present_file_opens_through_the_program(self):
        self.open_files(answers={"open_item": fail("That file is outside the Vesperon folder.")})
        self.fire("zeta.txt", "dblclick")
        self.wait_for("document.getElementById('file-error').textContent !== ''")
        self.assertEqual(self.calls("open_item")[0]["args"], {"path": ROOT + "zeta.txt"})
        self.assertEqual(self.text("file-error"), "That file is outside the Vesperon folder.")


def account(signed_in=True, **changes):
    value = {"signedIn": signed_in, "email": "ada@example.com" if signed_in else "",
             "name": "", "plan": "", "phase": "ready" if signed_in else "signedout",
             "message": "", "pending": 0, "active": "", "errors": [], "done": [], "folder": "",
             "devices": [], "usedBytes": 0, "quotaBytes": 0, "maxUsers": 0, "members": [],
             "folders": [], "passwordNote": "", "notice": "", "shareNotice": "", "progress": 100,
             "changes": 0}
    value.update(changes)
    return value


class AccountTest(FilesPage):
    """The board follows the account and its sync runs."""

    def status(self, value):
        """Answers the held polls with `value` and waits until the page drew one."""
        seen = self.count("desktop_status")
        self.answer("desktop_status", ok(value))
        self.wait_for("window.__fake.count('desktop_status') > arguments[0]", seen)
        self.settle()

    def test_sign_out_leaves_nothing_of_the_account(self):
        notice = "Ben changed 2 files in Work"
        self.open_files(answers={"cloud_thumb": ok(PNG), "desktop_status": ok(account(
            shareNotice=notice))})
        self.wait_for("!document.getElementById('files-alert').hidden")
        self.fire("Docs", "dblclick")
        self.search("photo")
        self.wait_for("!!document.querySelector('#file-list img')")
        self.open_menu("holiday photo.jpg")
        self.choose("Share")
        self.assertTrue(self.shown("file-share"))
        self.answer("list_files", HELD)
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")  # a listing on its way

        self.status(account(signed_in=False))
        self.assertEqual(self.js("""
            const byId = (id) => document.getElementById(id);
            return {board: byId('file-list').children.length, crumbs: byId('file-crumbs').textContent,
                    search: byId('file-search').value, share: byId('file-share').open,
                    link: byId('file-share-url').value, images: document.querySelectorAll('img').length,
                    dot: !byId('files-alert').hidden, notice: byId('sync-alert-text').textContent,
                    error: byId('file-error').textContent};"""),
            {"board": 1, "crumbs": "", "search": "", "share": False, "link": "", "images": 0,
             "dot": False, "notice": "", "error": ""})
        self.assert_signed_out_view()
        # The listing asked for before the sign-out comes too late to be drawn.
        self.answer("list_files", ok(TREE))
        self.settle()
        self.assertEqual(self.names(), [])
        self.assert_signed_out_view()
        self.screenshot("files-signed-out")

    def test_a_trash_listing_asked_before_a_sign_out_is_dropped(self):
        gone = [{"id": "t_a", "name": "ada private.txt", "kind": "file", "size": 1,
                 "trashedAt": 1}]
        bens = [{"id": "t_b", "name": "ben old.txt", "kind": "file", "size": 1, "trashedAt": 1}]
        for label, signs_in_again, late in [
            ("its items, while the next account's own trash is asked", True, ok(gone)),
            ("its failure, while signed out", False, fail("Not connected. Wait some minutes.")),
        ]:
            with self.subTest(label):
                self.open_files(answers={"list_trash": HELD, "desktop_status": ok(account())})
                self.click("file-trash")
                self.wait_for("window.__fake.count('list_trash') === 1")
                self.status(account(signed_in=False))
                if signs_in_again:
                    self.answer("list_files", ok(TREE[:1]))
                    self.status(account(email="ben@example.com"))
                    self.wait_for("document.querySelectorAll('#file-list .file-name').length === 1")
                    self.click("file-trash")
                    self.wait_for("window.__fake.count('list_trash') === 2")
                # Only the call asked before the sign-out is answered now.
                self.assertEqual(self.js("let n = 0; return window.__fake.answerWhere("
                                         "'list_trash', () => n++ === 0, arguments[0]);", late), 1)
                self.settle()
                if signs_in_again:
                    self.assertEqual(self.names(), ["zeta.txt"])
                    self.assertEqual(self.answer_held("list_trash", ok(bens)), 1)
                    self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 1")
                    self.assertEqual(self.names(), ["ben old.txt"])
                else:
                    self.assert_signed_out_view()

    def assert_signed_out_view(self):
        """One sign-in line on the board, no error line, and every control of the bar at rest."""
        self.assertEqual(self.text("file-list"), "Sign in from Status to see your files.")
        self.assertEqual(self.text("file-error"), "")
        self.assertEqual(self.js("return ['file-search', 'file-trash', 'file-view-icons',"
                                 " 'file-view-list'].filter((id) => !document.getElementById(id)"
                                 ".disabled);"), [])

    def test_signed_out_the_view_lists_nothing_until_a_sign_in(self):
        self.open(answers=dict(QUIET, desktop_status=ok(account(signed_in=False)),
                               list_files=fail("Sign in to VESPERON Desktop")), ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.settle()
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.settle()
        self.assert_signed_out_view()
        self.assertEqual(self.count("list_files"), 0)
        self.screenshots("files-signed-out")
        # Signing in while the view is shown lists at once, with the controls back.
        self.answer("list_files", ok(TREE))
        self.status(account())
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 6")
        self.assertEqual(self.js("return ['file-search', 'file-trash', 'file-view-icons',"
                                 " 'file-view-list'].filter((id) => document.getElementById(id)"
                                 ".disabled);"), [])

    def test_the_board_lists_again_when_a_run_changed_something(self):
        self.open_files(answers={"desktop_status": ok(account())})
        self.status(account())
        self.fire("Docs", "dblclick")
        self.click("file-view-list")
        self.search("o")
        self.fire("Report.pdf", "click")
        shown = self.names()
        moved = [dict(e, name="Report 2024.pdf") if e["id"] == "f_report" else e for e in TREE]
        self.answer("list_files", ok(moved))
        steps = [
            ("a run on its way", account(phase="syncing", active="a.txt", done=["a.txt"]), 1),
            ("its end with a new finished item", account(done=["a.txt"]), 2),
            ("the same status again", account(done=["a.txt"]), 2),
            ("a run seen deleting", account(phase="deleting", active="b.txt", done=["a.txt"]), 2),
            ("its end", account(done=["a.txt"]), 3),
            ("a short run between two polls", account(done=["c.txt", "a.txt"]), 4),
            ("a short deletion between two polls", account(done=["c.txt", "a.txt"], changes=1), 5),
            ("a run that filled the done list", account(done=["c.txt"] * 40, changes=41), 6),
            ("a run that left the full list as it was", account(done=["c.txt"] * 40, changes=42), 7),
            ("the same count again", account(done=["c.txt"] * 40, changes=42), 7),
        ]
        for what, value, listings in steps:
            with self.subTest(what):
                self.status(value)
                self.wait_for("window.__fake.count('list_files') === arguments[0]", listings)
                self.settle()
                self.assertEqual(self.count("list_files"), listings)
        # Folder, search, layout and selection are where the user left them.
        self.assertEqual(self.crumbs(), ["My files", "Docs"])
        self.assertEqual(self.js("return document.getElementById('file-search').value;"), "o")
        self.assertIn("Report 2024.pdf", self.names())
        self.assertEqual(len(self.names()), len(shown))
        self.assertIn("on", self.classes("Report 2024.pdf"))
        self.assertEqual(self.js("return document.getElementById('file-list').className;"),
                         "file-board list")
        # Another view does not list; coming back does.
        self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.status(account(done=["d.txt", "c.txt", "a.txt"], changes=43))
        self.assertEqual(self.count("list_files"), 7)

    def test_a_restore_lists_again_and_keeps_the_place(self):
        self.open_files(answers={"list_trash": ok([{"id": "t1", "name": "gone.txt",
                                                      "kind": "file", "size": 1, "trashedAt": 1}]),
                                 "restore_trash": ok(None)})
        self.fire("Docs", "dblclick")
        self.click("file-view-list")
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 1")
        # The trash is a list, and the layout buttons say so.
        self.assertEqual(self.js("return ['file-view-icons', 'file-view-list'].map("
                                 "id => document.getElementById(id).classList.contains('on'));"),
                         [False, True])
        self.answer("list_files", ok(TREE + [entry("f_gone", "gone.txt", parent="d_docs",
                                                   present=False)]))
        self.js("document.querySelector('#file-list .file-restore').click();")
        self.wait_for("window.__fake.count('list_files') === 2")
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .file-row').length === 3")
        self.assertEqual(self.crumbs(), ["My files", "Docs"])
        self.assertEqual(sorted(self.names()), ["Old", "Report.pdf", "gone.txt"])


    def test_visits_while_a_listing_is_on_its_way_take_its_answer(self):
        self.open(answers=dict(QUIET, desktop_status=ok(account()), list_files=HELD),
                  ua=LINUX_UA)
        self.status(account())
        for _ in range(10):
            self.js("document.querySelector('.nav-btn[data-view=files]').click();")
            self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.settle()
        self.assertEqual(self.count("list_files"), 1)
        self.assertEqual(self.answer_held("list_files", ok(TREE)), 1)
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 6")
        # Once answered, the next visit lists anew.
        self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("window.__fake.count('list_files') === 2")
        # A listing asked before a sign-out is not the next account's.
        self.status(account(signed_in=False))
        self.status(account(email="ben@example.com"))
        self.wait_for("window.__fake.count('list_files') === 3")
        self.answer_held("list_files", ok(TREE[:1]))
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 1")


ESC, TAB, ENTER, DOWN, UP, SHIFT, F10 = "\ue00c", "\ue004", "\ue007", "\ue015", "\ue013", \
    "\ue008", "\ue03a"


class KeyboardTest(FilesPage):
    def focused(self):
        return self.js("const e = document.activeElement, item = e.closest('#file-list [data-id]');"
                       "return item ? item.querySelector('.file-name').textContent"
                       " : e.id || e.textContent;")

    def focus_item(self, name):
        self.js(f"{self.item_script(name)}.querySelector('.file-option').focus();")
        self.assertEqual(self.focused(), name)

    def test_file_menu_from_the_keyboard(self):
        self.open_files()
        for opener, how in [(((SHIFT, F10),), "Shift+F10"), ((), "ContextMenu")]:
            with self.subTest(how=how):
                self.focus_item("zeta.txt")
                if how == "ContextMenu":
                    # WebDriver has no code for this key: the page hears it as a key event.
                    self.js(f"{self.item_script('zeta.txt')}.querySelector('.file-option')"
                            ".dispatchEvent(new KeyboardEvent("
                            "'keydown', {key: 'ContextMenu', bubbles: true, cancelable: true}));")
                else:
                    self.driver.keys(*opener)
                self.wait_for("!document.getElementById('file-menu').hidden")
                self.assertIn("on", self.classes("zeta.txt"))
                self.assertEqual(self.focused(), "Open")
                self.driver.keys(DOWN, DOWN)
                self.assertEqual(self.focused(), "Share")
                self.driver.keys(UP, UP, UP)
                self.assertEqual(self.focused(), "Show in Files")
                self.driver.keys(ESC)
                self.wait_for("document.getElementById('file-menu').hidden")
                self.assertEqual(self.focused(), "zeta.txt")

    def test_dialogs_are_modal_close_on_esc_and_give_the_focus_back(self):
        self.open_files(answers={"file_link": ok({"url": "http://127.0.0.1:9/s/k",
                                                  "expiresAt": 0, "mailError": ""})})
        for label, dialog in [("File information", "file-info"), ("Share", "file-share")]:
            with self.subTest(dialog=dialog):
                self.focus_item("Alpha.pdf")
                self.driver.keys((SHIFT, F10))
                self.wait_for("!document.getElementById('file-menu').hidden")
                for _ in range(7):
                    if self.focused() == label:
                        break
                    self.driver.keys(DOWN)
                self.driver.keys(ENTER)
                self.wait_for("document.getElementById(arguments[0]).open", dialog)
                self.assertTrue(self.js("return document.getElementById(arguments[0])"
                                        ".matches(':modal');", dialog))
                for _ in range(8):  # Tab goes round inside the dialog
                    self.driver.keys(TAB)
                    self.assertTrue(self.js("return document.getElementById(arguments[0])"
                                            ".contains(document.activeElement);", dialog))
                self.driver.keys(ESC)
                self.wait_for("document.getElementById(arguments[0]).hidden", dialog)
                self.assertFalse(self.js("return document.getElementById(arguments[0]).open;",
                                         dialog))
                self.assertEqual(self.focused(), "Alpha.pdf")

    def test_enter_opens_an_item(self):
        self.open_files()
        self.focus_item("Docs")
        self.driver.keys(ENTER)
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 2")
        self.assertEqual(self.crumbs(), ["My files", "Docs"])

    def test_the_keyboard_goes_on_from_the_first_item_of_the_folder_opened(self):
        self.open_files()
        crumb = "[...document.querySelectorAll('#file-crumbs button')].find((e) =>" \
                " e.textContent === arguments[0]).focus();"
        steps = [
            ("Enter on Docs", lambda: (self.focus_item("Docs"), self.driver.keys(ENTER)), "Old"),
            ("Enter on Old", lambda: (self.focus_item("Old"), self.driver.keys(ENTER)),
             "holiday photo.jpg"),
            ("the crumb Docs", lambda: (self.js(crumb, "Docs"), self.driver.keys(ENTER)), "Old"),
            ("the crumb My files", lambda: (self.js(crumb, "My files"), self.driver.keys(ENTER)),
             "Docs"),
            # An empty folder leaves the keyboard on its own crumb.
            ("Enter on Empty", lambda: (self.focus_item("Empty"), self.driver.keys(ENTER)),
             "Empty"),
        ]
        for what, act, focused in steps:
            with self.subTest(what):
                act()
                self.settle()
                self.assertEqual(self.focused(), focused)

    def test_menu_from_the_keyboard_never_covers_its_item(self):
        many = [entry(f"f_{n:02}", f"file {n:02}.txt") for n in range(40)]
        self.open_files(many)
        self.click("file-view-list")
        for width, height in [(1040, 720), (860, 560)]:
            self.driver.set_window_size(width, height)
            self.wait_for("innerWidth === arguments[0]", width)
            height = self.js("return innerHeight;")
            # An item near the top, and one in the band where the menu cannot fit below it.
            for where in ("top", "bottom"):
                with self.subTest(size=width, where=where):
                    # The board's first rows at the top of the window, with room below them.
                    if where == "top":
                        self.js("document.getElementById('file-list').scrollIntoView();")
                    name = self.js("""
                        const rows = [...document.querySelectorAll('#file-list .file-row')];
                        const pick = arguments[0] === 'top'
                          ? rows.find((e) => e.getBoundingClientRect().top >= 0)
                          : rows.filter((e) => e.getBoundingClientRect().bottom < innerHeight - 12)
                              .pop();
                        return pick.querySelector('.file-name').textContent;""", where)
                    self.focus_item(name)
                    self.driver.keys((SHIFT, F10))
                    self.wait_for("!document.getElementById('file-menu').hidden")
                    menu, item = self.js(f"""
                        const box = (e) => {{ const r = e.getBoundingClientRect();
                                             return [r.top, r.bottom]; }};
                        return [box(document.getElementById('file-menu')),
                                box({self.item_script(name)})];""")
                    if where == "top":
                        self.assertAlmostEqual(menu[0], item[1] + 6, delta=0.5)
                    else:
                        self.assertAlmostEqual(menu[1], item[0] - 6, delta=0.5)
                    self.assertGreaterEqual(menu[0], 12)
                    self.assertLessEqual(menu[1], height - 12 + 0.5)
                    self.screenshot(f"files-menu-keyboard-{where}-{width}")
                    self.driver.keys(ESC)
                    self.wait_for("document.getElementById('file-menu').hidden")
        self.driver.set_window_size(1200, 860)


class LayoutTest(FilesPage):
    DEEP = [entry("d_p", "Photos", kind="folder"),
            entry("d_h", "Holidays 2024", parent="d_p", kind="folder"),
            entry("d_l", "A folder with a very long name that cannot fit in one crumb at all",
                  parent="d_h", kind="folder"),
            entry("f_in", "in.txt", parent="d_l")]

    def crumb_boxes(self):
        return self.js("return [...document.getElementById('file-crumbs').children].map(e => {"
                       "const r = e.getBoundingClientRect();"
                       "return {tag: e.tagName, left: r.left, right: r.right, top: r.top + r.height / 2,"
                       " height: r.height,"
                       " cut: e.scrollWidth > e.clientWidth, title: e.title, text: e.textContent};});")

    def test_breadcrumb_wraps_with_every_crumb_whole_inside_the_row_and_the_window(self):
        long = "Quarterly planning material for the whole regional team and its partners"
        tree = self.DEEP + [
            entry("d_1", "Customer projects and their archives", kind="folder"),
            entry("d_2", "Projects", parent="d_1", kind="folder"),
            entry("d_3", "Third level folder name here", parent="d_2", kind="folder"),
            entry("d_4", "Final drafts", parent="d_3", kind="folder"),
            entry("d_5", "Signed agreements and statements", parent="d_4", kind="folder"),
            entry("d_q", long, kind="folder")]
        four = ["Customer projects and their archives", "Projects",
                "Third level folder name here", "Final drafts"]
        paths = [["Photos", "Holidays 2024"], [d["name"] for d in self.DEEP[:3]],
                 four[:2], four, four + ["Signed agreements and statements"], [long]]
        board_top = "document.getElementById('file-list').getBoundingClientRect().top"
        row = ("const e = document.getElementById('file-crumbs'), r = e.getBoundingClientRect();"
               "const main = document.querySelector('.main');"
               "return {left: r.left, right: r.right, inner: e.clientWidth - 8,"
               " over: e.scrollWidth - e.clientWidth, mainOver: main.scrollWidth - main.clientWidth,"
               " width: innerWidth};")
        for width, height in [(1600, 1000), (1040, 720), (860, 560)]:
            self.open_files(tree)
            self.driver.set_window_size(width, height)
            self.wait_for("innerWidth === arguments[0]", width)
            self.settle()
            top = self.js("return " + board_top + ";")
            for path in paths:
                with self.subTest(size=width, path=path):
                    self.js("document.querySelector('#file-crumbs button').click();")
                    for name in path:
                        self.fire(name, "dblclick")
                    self.settle()
                    boxes = self.crumb_boxes()
                    # One whole button per folder, the folder shown marked as where we are.
                    self.assertEqual([b["text"] for b in boxes if b["tag"] == "BUTTON"],
                                     ["My files"] + path)
                    self.assertEqual(self.js("return document.getElementById('file-crumbs')"
                                             ".lastElementChild.getAttribute('aria-current');"),
                                     "location")
                    # Every crumb lies wholly inside the row and the window: nothing scrolls
                    # sideways, so no scroll bar and no sliver of a name.
                    place = self.js(row)
                    self.assertLessEqual(place["over"], 0)
                    self.assertLessEqual(place["mainOver"], 0)
                    self.assertEqual([b["text"] for b in boxes
                                      if b["left"] < max(place["left"], 0) - 0.5
                                      or b["right"] > min(place["right"], place["width"]) + 0.5],
                                     [])
                    # No name is cut, none is left to a tooltip; a name breaks only when it is
                    # longer than the whole row, and then takes the row's full width.
                    self.assertEqual([b["text"] for b in boxes if b["cut"] or b["title"]], [])
                    line = boxes[0]["height"]
                    for b in boxes:
                        if b["tag"] == "BUTTON" and b["height"] > line + 0.5:
                            self.assertAlmostEqual(b["right"] - b["left"], place["inner"],
                                                   delta=1, msg=b["text"])
                    # The slash sits as far from the name before it as from the name after it,
                    # where the three share a line.
                    for i in range(1, len(boxes), 2):
                        if len({round(boxes[j]["top"]) for j in (i - 1, i, i + 1)}) == 1:
                            self.assertAlmostEqual(boxes[i]["left"] - boxes[i - 1]["right"],
                                                   boxes[i + 1]["left"] - boxes[i]["right"],
                                                   delta=0.5)
                    # A path that fits on one line leaves the board where it was.
                    if len({round(b["top"]) for b in boxes}) == 1 and boxes[-1]["height"] == line:
                        self.assertEqual(self.js("return " + board_top + ";"), top)
                    self.screenshot(f"files-crumbs-{len(path)}-{len(path[-1])}-{width}")
        self.driver.set_window_size(1200, 860)

    def test_menu_stays_inside_after_a_resize(self):
        self.open_files()
        self.driver.set_window_size(1040, 720)
        self.open_menu("zeta.txt", 1030, 700)
        for width, height in [(1040, 720), (860, 560)]:
            with self.subTest(size=width):
                self.driver.set_window_size(width, height)
                self.wait_for("innerWidth === arguments[0]", width)
                self.wait_for("document.getElementById('file-menu').getBoundingClientRect().right"
                              " <= innerWidth - 12 && document.getElementById('file-menu')"
                              ".getBoundingClientRect().bottom <= innerHeight")
                self.screenshot(f"files-menu-{width}")
        self.driver.set_window_size(1200, 860)


class MenuTest(FilesPage):
    def test_entries_per_kind_and_system(self):
        common = ["Open", "Copy Vesperon link", "Share", "Open on vesperon.example"]
        for ua, show in [(LINUX_UA, "Show in Files"), (WINDOWS_UA, "Show in File Explorer"),
                         (MAC_UA, "Show in Finder")]:
            with self.subTest(ua=ua):
                self.open_files(ua=ua)
                self.assertEqual(self.open_menu("Docs"),
                                 common + ["Manage access", "File information", show])
                self.assertEqual(self.open_menu("zeta.txt"),
                                 common + ["File information", show])

    def test_menu_stays_inside_the_window(self):
        self.open_files()
        width, height = self.js("return [innerWidth, innerHeight];")
        self.open_menu("zeta.txt")
        # The menu is as wide as its longest entry; 12 px stay free at the right.
        menu = self.js("return document.getElementById('file-menu').offsetWidth;")
        self.assertGreaterEqual(menu, 240)
        for x, y, left, top in [(width - 1, height - 1, width - menu - 12, height - 280),
                                (5, 5, 12, 12), (300, 200, 300, 200)]:
            with self.subTest(x=x, y=y):
                self.open_menu("zeta.txt", x, y)
                self.assertEqual(self.js("const m = document.getElementById('file-menu');"
                                         "return [m.style.left, m.style.top];"),
                                 [f"{left}px", f"{top}px"])

    def test_more_button_opens_the_menu_below_it_and_selects(self):
        self.open_files()
        self.js(f"{self.item_script('Alpha.pdf')}.querySelector('.file-more').click();")
        self.wait_for("!document.getElementById('file-menu').hidden")
        box = self.js(f"const r = {self.item_script('Alpha.pdf')}.querySelector('.file-more')"
                      ".getBoundingClientRect(); return [r.left, r.bottom];")
        self.assertEqual(self.js("const m = document.getElementById('file-menu');"
                                 "return [parseFloat(m.style.left), parseFloat(m.style.top)];"),
                         [max(12, box[0]), box[1] + 6])
        self.assertIn("on", self.classes("Alpha.pdf"))

    def test_menu_closes_on_a_press_outside_and_on_another_view(self):
        self.open_files()
        self.open_menu("zeta.txt")
        self.js("document.querySelector('h1').dispatchEvent("
                "new MouseEvent('mousedown', {bubbles: true}));")
        self.assertTrue(self.js("const m = document.getElementById('file-menu');"
                                "return m.hidden && m.children.length === 0;"))
        self.open_menu("zeta.txt")
        self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.assertTrue(self.js("return document.getElementById('file-menu').hidden;"))

    def test_web_page_entry_hands_the_folder_path_to_the_program(self):
        tree = TREE + [entry("d x/\u00e9", "a b c", kind="folder"),
                       entry("f_in", "in.txt", parent="d x/\u00e9", path=ROOT + "a b c/in.txt")]
        self.open_files(tree, answers={"open_update": fail("The download could not be opened")})
        for name, url in [("Docs", "/app/#files/d_docs"), ("zeta.txt", "/app/#files"),
                          ("in.txt", "/app/#files/d%20x%2F%C3%A9")]:
            with self.subTest(name=name):
                self.search(name)
                self.open_menu(name)
                self.choose("Open on vesperon.example")
                self.wait_for("window.__fake.last('open_update') && "
                              "window.__fake.last('open_update').url === arguments[0] && "
                              "window.__fake.last('open_update').browser === true", url)
        # The program words it for a download; the user asked for a page.
        self.assertEqual(self.text("file-error"), "The page could not be opened")
        self.assertTrue(self.js("return location.pathname === '/index.html';"))

    def test_show_in_files_hands_the_path_even_for_a_missing_file(self):
        self.open_files(answers={"reveal_item": fail("This file is not on this computer yet.")})
        self.open_menu("beta notes.txt")
        self.choose("Show in Files")
        self.wait_for("document.getElementById('file-error').textContent !== ''")
        self.assertEqual(self.calls("reveal_item")[0]["args"], {"path": ROOT + "beta notes.txt"})
        self.assertEqual(self.text("file-error"), "This file is not on this computer yet.")

    def test_open_and_manage_access_on_a_folder(self):
        self.open_files()
        self.open_menu("Docs")
        self.choose("Open")
        self.assertEqual(self.crumbs(), ["My files", "Docs"])
        self.open_menu("Old")
        self.choose("Manage access")
        self.assertTrue(self.js("return document.getElementById('view-group')"
                                ".classList.contains('on');"))


class ThumbsTest(FilesPage):
    def photos(self, count, **extra):
        return [entry(f"p_{i:02d}", f"img{i:02d}.jpg", **extra) for i in range(count)]

    def test_cloud_pictures_only_for_photos_or_previews_and_16_per_render(self):
        tree = self.photos(20) + [
            entry("d_pics", "pics.jpg", kind="folder"),        # a folder is never asked
            entry("f_plain", "plain.txt"),                     # neither photo nor preview
            entry("f_prev", "scan.pdf", preview=True),
            entry("f_webm", "a.webm"), entry("f_webm2", "b.webm", preview=True),
            entry("f_dot", ".profile"), entry("f_mov", "clip.MOV"),
        ]
        self.open_files(tree, answers={"cloud_thumb": HELD, "file_thumbs": HELD})
        # Two at a time: a service that holds them holds no more than two of the program's
        # threads.
        self.wait_for("window.__fake.count('cloud_thumb') === 2")
        self.settle()
        self.assertEqual(self.count("cloud_thumb"), 2)
        self.answer("cloud_thumb", ok(""))
        self.wait_for("window.__fake.count('file_thumbs') === 1")
        first = [c["args"]["id"] for c in self.calls("cloud_thumb")]
        # Board order: files by name.
        self.assertEqual(first, ["f_webm2", "f_mov"] + [f"p_{i:02d}" for i in range(14)])
        self.click("file-view-list")
        self.wait_for("window.__fake.count('cloud_thumb') === 23")
        later = [c["args"]["id"] for c in self.calls("cloud_thumb")][16:]
        self.assertEqual(later, [f"p_{i:02d}" for i in range(14, 20)] + ["f_prev"])
        self.settle()
        self.click("file-view-icons")   # every id failed: none is asked again
        self.settle()
        self.assertEqual(self.count("cloud_thumb"), 23)
        self.assertIn("photo", self.classes("clip.MOV"))
        self.assertNotIn("photo", self.classes(".profile"))
        self.assertNotIn("photo", self.classes("a.webm"))

    def test_pictures_of_a_board_out_of_sight_are_not_asked(self):
        self.open_files(self.photos(20), answers={"cloud_thumb": HELD, "file_thumbs": HELD})
        self.wait_for("window.__fake.count('cloud_thumb') === 2")
        self.js("document.querySelector('.nav-btn[data-view=status]').click();")
        self.answer("cloud_thumb", ok(PNG))
        self.settle()
        self.assertEqual(self.count("cloud_thumb"), 2)
        # Back on the board, the pictures not yet had are asked again.
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("window.__fake.count('cloud_thumb') === 18")

    def test_redraws_ask_no_more_pictures_while_two_are_held(self):
        self.open_files(self.photos(20), answers={"cloud_thumb": HELD, "file_thumbs": HELD})
        self.wait_for("window.__fake.count('cloud_thumb') === 2")
        for layout in ["file-view-list", "file-view-icons", "file-view-list"]:
            self.click(layout)
        self.settle()
        self.assertEqual(self.count("cloud_thumb"), 2)
        # Once they are answered, only the last render asks: the sixteen of its board.
        self.answer("cloud_thumb", ok(""))
        self.wait_for("window.__fake.count('file_thumbs') === 1")
        self.assertEqual(self.count("cloud_thumb"), 2 + 16)

    def test_only_data_image_urls_reach_an_image(self):
        cases = [
            (PNG, True),
            (GIF, True),
            ("https://example.com/x.png", False),
            ("javascript:alert(1)", False),
            ("data:text/html;base64,PHNjcmlwdD4=", False),
            ("/assets/app.js", False),
            ("", False),
        ]
        tree = [entry(f"p_{i}", f"pic{i}.png") for i in range(len(cases))]
        self.open_files(tree, answers={"cloud_thumb": HELD, "file_thumbs": HELD})
        for i, (picture, _) in enumerate(cases):
            self.wait_for("window.__fake.held.some((c) => c.name === 'cloud_thumb'"
                          " && c.args.id === arguments[0])", f"p_{i}")
            self.js("window.__fake.answerWhere('cloud_thumb', (a) => a.id === arguments[0],"
                    " {ok: true, value: arguments[1]});", f"p_{i}", picture)
        self.wait_for("window.__fake.count('file_thumbs') === 1")
        for i, (picture, shown) in enumerate(cases):
            with self.subTest(picture=picture):
                src = self.js(f"const i = {self.item_script(f'pic{i}.png')}.querySelector('img');"
                              "return i ? i.getAttribute('src') : null;")
                self.assertEqual(src, picture if shown else None)
        # Files with a cloud picture are left out of the local request.
        self.assertEqual(self.calls("file_thumbs")[0]["args"],
                         {"paths": [ROOT + f"pic{i}.png" for i in range(2, len(cases))]})
        reply = [{"path": ROOT + "pic2.png", "image": "https://example.com/x.png"},
                 {"path": ROOT + "pic3.png", "image": PNG},
                 {"path": ROOT + "elsewhere.png", "image": PNG}]
        self.answer("file_thumbs", ok(reply))
        self.wait_for(f"{self.item_script('pic3.png')}.querySelector('img')")
        self.assertIsNone(self.js(f"return {self.item_script('pic2.png')}.querySelector('img');"))
        self.assertEqual(set(self.requested_paths()) - {"/favicon.ico"}, PAGE_FILES)

    def test_local_pictures_for_present_files_at_most_80_paths_a_call(self):
        tree = [entry(f"f_{i:03d}", f"n{i:03d}.txt") for i in range(170)] + [
            entry("f_away", "away.txt", present=False), entry("f_nopath", "nopath.txt", path=""),
            entry("d_dir", "dir", kind="folder")]
        self.open_files(tree, answers={"file_thumbs": ok([])})
        self.wait_for("window.__fake.count('file_thumbs') === 3")
        calls = [c["args"]["paths"] for c in self.calls("file_thumbs")]
        self.assertEqual([len(paths) for paths in calls], [80, 80, 10])
        self.assertEqual(sum(calls, []), [ROOT + f"n{i:03d}.txt" for i in range(170)])

    def test_paths_put_off_for_room_lead_the_next_call_until_none_is_answered(self):
        tree = [entry(f"f_{i:03d}", f"n{i:03d}.txt") for i in range(100)]
        self.open_files(tree, answers={"file_thumbs": HELD})
        self.wait_for("window.__fake.count('file_thumbs') === 1")
        path = lambda i: ROOT + f"n{i:03d}.txt"
        self.assertEqual(self.calls("file_thumbs")[0]["args"]["paths"],
                         [path(i) for i in range(80)])
        # One picture went; two did not fit; the rest have none.
        self.js("window.__fake.answerHeld('file_thumbs', arguments[0]);",
                ok([{"path": path(0), "image": PNG}, {"path": path(1), "image": ""},
                    {"path": path(2), "image": ""}]))
        self.wait_for("window.__fake.count('file_thumbs') === 2")
        self.assertEqual(self.calls("file_thumbs")[1]["args"]["paths"],
                         [path(1), path(2)] + [path(i) for i in range(80, 100)])
        self.wait_for(f"{self.item_script('n000.txt')}.querySelector('img')")
        # A reply that answers nothing and puts everything off ends the asking.
        self.js("window.__fake.answerHeld('file_thumbs', arguments[0]);",
                ok([{"path": p, "image": ""}
                    for p in self.calls("file_thumbs")[1]["args"]["paths"]]))
        self.settle()
        self.assertEqual(self.count("file_thumbs"), 2)

    def test_replies_after_a_newer_render_are_dropped_and_asked_again(self):
        self.open_files([entry("p_1", "one.jpg")], answers={"cloud_thumb": HELD})
        self.wait_for("window.__fake.count('cloud_thumb') === 1")
        self.click("file-view-list")
        self.wait_for("window.__fake.count('cloud_thumb') === 2")
        self.js("const f = window.__fake; const first = f.held.find((c) => c.name === "
                "'cloud_thumb'); f.held = f.held.filter((c) => c !== first);"
                "first.resolve(arguments[0]);", PNG)
        self.settle()
        self.assertIsNone(self.js(f"return {self.item_script('one.jpg')}.querySelector('img');"))
        self.answer("cloud_thumb", ok(PNG))
        self.wait_for(f"{self.item_script('one.jpg')}.querySelector('img')")

    def test_a_picture_that_does_not_load_falls_back_to_the_glyph(self):
        broken = "data:image/png;base64,AAAA"
        self.open_files([entry("v_1", "clip.mp4")], answers={"cloud_thumb": ok(broken)})
        self.wait_for("window.__fake.count('cloud_thumb') === 1")
        self.wait_for(f"{self.item_script('clip.mp4')}.querySelector('.glyph-file')")
        self.settle()
        self.click("file-view-list")   # dropped from the cache, and the failed mark is not set
        self.wait_for("window.__fake.count('cloud_thumb') === 2")
        self.answer("cloud_thumb", ok(PNG))
        self.click("file-view-icons")
        self.wait_for(f"{self.item_script('clip.mp4')}.querySelector('.video img + .play-badge')")


class LinkTest(FilesPage):
    CLIPBOARD = {
        "works": "navigator.clipboard.writeText = (t) => { window.__copied = t;"
                 " return Promise.resolve(); };",
        "missing": "Object.defineProperty(navigator, 'clipboard', {value: undefined,"
                   " configurable: true});",
        "refuses": "navigator.clipboard.writeText = () => Promise.reject(new Error('no'));",
    }

    def stub_copy(self, clipboard):
        self.js("document.execCommand = (command) => { if (command === 'copy') window.__copied ="
                " document.querySelector('textarea.copy-area').value; return true; };"
                + self.CLIPBOARD[clipboard])

    def test_copy_link_makes_a_link_and_copies_it(self):
        url = "http://127.0.0.1:9/s/abc"
        for clipboard in self.CLIPBOARD:
            with self.subTest(clipboard=clipboard):
                self.open_files(answers={"file_link": ok({"url": url, "expiresAt": 1,
                                                          "mailError": ""})})
                self.stub_copy(clipboard)
                self.open_menu("zeta.txt")
                self.choose("Copy Vesperon link")
                self.wait_for("window.__copied === arguments[0]", url)
                self.assertEqual(self.calls("file_link")[0]["args"],
                                 {"id": "f_zeta", "email": ""})
                self.assertEqual(self.text("file-error"), "Link copied.")
                self.assertTrue(self.is_note("file-error"))
                self.assertFalse(self.shown("file-share"))
                self.assertIsNone(self.js("return document.querySelector('textarea.copy-area');"))

    def test_share_dialog_sends_and_shows_what_happened(self):
        self.open_files(answers={"file_link": HELD})
        self.stub_copy("works")
        self.open_menu("Docs")
        self.choose("Share")
        self.assertTrue(self.shown("file-share"))
        self.assertEqual(self.text("file-share-text"), "Anyone with this link can open Docs.")
        self.answer_held("file_link", ok({"url": "http://127.0.0.1:9/s/one", "expiresAt": 0,
                                          "mailError": ""}))
        self.wait_for("document.getElementById('file-share-url').value !== ''")
        self.assertEqual(self.js("return document.getElementById('file-share-url').value;"),
                         "http://127.0.0.1:9/s/one")
        for typed in ["", "   "]:
            with self.subTest(typed=typed):
                self.type("file-share-email", typed)
                self.click("file-share-send")
                self.assertEqual(self.text("file-share-error"),
                                 "Enter the email that should receive the link")
                self.assertEqual(self.count("file_link"), 1)
        cases = [
            (ok({"url": "http://127.0.0.1:9/s/two", "expiresAt": 0, "mailError": ""}), "Sent.",
             "", "http://127.0.0.1:9/s/two"),
            (ok({"url": "http://127.0.0.1:9/s/three", "expiresAt": 0,
                 "mailError": "The mail could not be sent"}), "The mail could not be sent", "",
             "http://127.0.0.1:9/s/three"),
            (fail("Not connected. Wait some minutes."), "Not connected. Wait some minutes.",
             "Not connected. Wait some minutes.", "http://127.0.0.1:9/s/three"),
        ]
        for answer, line, error_line, url in cases:
            with self.subTest(answer=answer):
                self.type("file-share-email", "  friend@example.com ")
                self.click("file-share-send")
                self.wait_for("window.__fake.held.length && window.__fake.last('file_link')"
                              ".email === 'friend@example.com'")
                self.assertEqual(self.text("file-share-error"), "Sending\u2026")
                self.answer_held("file_link", answer)
                self.wait_for("document.getElementById('file-share-error').textContent !== "
                              "'Sending\u2026'")
                self.assertEqual(self.text("file-share-error"), line)
                self.assertEqual(self.is_note("file-share-error"), line == "Sent.")
                self.assertEqual(self.text("file-error"), error_line)
                self.assertEqual(self.js("return document.getElementById('file-share-url')"
                                         ".value;"), url)
        self.assertEqual(self.text("file-share-text"), "The link for Docs is ready.")
        # Copy link copies, and leaves the failure of Send on the line until Send again: the copy
        # is told beside it, once however often it is pressed.
        for _ in range(2):
            self.click("file-share-copy")
            self.assertEqual(self.js("return window.__copied;"), "http://127.0.0.1:9/s/three")
            self.assertEqual(self.text("file-share-error"),
                             "Not connected. Wait some minutes. Link copied.")
            self.assertFalse(self.is_note("file-share-error"))
            self.assertEqual(self.js("const e = document.querySelector('#file-share-error"
                                     " .line-note'); return [e.textContent, getComputedStyle(e)"
                                     ".color !== 'rgb(180, 35, 24)'];"), ["Link copied.", True])
        self.screenshots("files-share-copied-after-failure")
        self.type("file-share-email", "friend@example.com")
        self.click("file-share-send")
        self.answer_held("file_link", ok({"url": "http://127.0.0.1:9/s/four", "expiresAt": 0,
                                          "mailError": ""}))
        self.wait_for("document.getElementById('file-share-error').textContent === 'Sent.'")
        self.click("file-share-copy")
        self.assertEqual(self.js("return window.__copied;"), "http://127.0.0.1:9/s/four")
        self.assertEqual(self.text("file-share-error"), "Link copied.")
        self.assertTrue(self.is_note("file-share-error"))
        self.screenshot("files-share")
        self.click("file-share-close")
        self.assertFalse(self.shown("file-share"))
        self.assertTrue(self.js("return location.pathname === '/index.html';"))

    def test_opening_share_leaves_the_error_line_of_the_view(self):
        url = "http://127.0.0.1:9/s/k"
        self.open_files(answers={"file_link": ok({"url": url, "expiresAt": 0, "mailError": ""})})
        self.stub_copy("works")
        self.fire("beta notes.txt", "dblclick")
        self.assertEqual(self.text("file-error"), "This file is not on this computer yet.")
        self.open_menu("zeta.txt")
        self.choose("Share")
        self.wait_for("window.__copied === arguments[0]", url)
        self.settle()
        self.assertEqual(self.text("file-error"), "This file is not on this computer yet.")
        self.assertFalse(self.is_note("file-error"))
        # The copy made on opening is told in the dialog.
        self.assertEqual(self.text("file-share-error"), "Link copied.")
        self.assertTrue(self.is_note("file-share-error"))

    def test_a_failed_link_shows_in_both_lines(self):
        self.open_files(answers={"file_link": fail("That item was not found")})
        self.open_menu("zeta.txt")
        self.choose("Share")
        self.wait_for("document.getElementById('file-share-error').textContent !== ''")
        self.assertEqual(self.text("file-share-error"), "That item was not found")
        self.assertEqual(self.text("file-error"), "That item was not found")
        self.assertEqual(self.js("return document.getElementById('file-share-url').value;"), "")


class InfoTest(FilesPage):
    def rows(self):
        return self.js("return [...document.querySelectorAll('#file-info-body dt')]"
                       ".map((e) => [e.textContent, e.nextElementSibling.textContent]);")

    def test_rows_per_kind(self):
        stamp = 1765432100000
        tree = [entry("f_1", "report.pdf", size=1500, updated=stamp),
                entry("f_2", "later.txt", present=False),
                entry("d_1", "Folder A", kind="folder", updated=0, path=ROOT + "Folder A")]
        self.open_files(tree)
        local = self.js("return new Date(arguments[0]).toLocaleString();", stamp)
        cases = [
            ("report.pdf", "File information",
             [["Name", "report.pdf"], ["Kind", "File"], ["Size", "1.5 KB"], ["Updated", local],
              ["Where", "On this computer and on vesperon.example"],
              ["Path", ROOT + "report.pdf"]]),
            ("later.txt", "File information",
             [["Name", "later.txt"], ["Kind", "File"], ["Size", "1.2 KB"],
              ["Where", "On vesperon.example; it comes to the Vesperon folder when sync "
                        "finishes"], ["Path", ROOT + "later.txt"]]),
            ("Folder A", "Folder information",
             [["Name", "Folder A"], ["Kind", "Folder"], ["Size", "Folder"],
              ["Where", "On this computer and on vesperon.example"],
              ["Path", ROOT + "Folder A"]]),
        ]
        for name, title, rows in cases:
            with self.subTest(name=name):
                self.open_menu(name)
                self.choose("File information")
                self.assertTrue(self.shown("file-info"))
                self.assertEqual(self.text("file-info-title"), title)
                self.assertEqual(self.rows(), rows)
                self.click("file-info-close")
                self.assertFalse(self.shown("file-info"))


class TrashTest(FilesPage):
    ITEMS = [{"id": "t1", "name": "old.txt", "kind": "file", "size": 3, "trashedAt": 5},
             {"id": "t2", "name": "gone", "kind": "folder", "size": 0, "trashedAt": 4}]

    def test_trash_lists_and_restores_and_lists_again(self):
        self.open_files(answers={"list_trash": ok(self.ITEMS), "restore_trash": HELD})
        self.search("zeta")
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 2")
        self.assertEqual(self.js("return document.getElementById('file-search').value;"), "")
        self.assertEqual(self.names(), ["old.txt", "gone"])
        self.assertEqual(self.crumbs(), ["My files", "Trash"])
        self.assertEqual(self.js("return document.getElementById('file-list').className;"),
                         "file-board list")
        restore = "document.querySelectorAll('#file-list .file-restore')[arguments[0]].click();"
        self.js(restore, 0)
        self.answer_held("restore_trash", fail("That item is not in the trash"))
        self.wait_for("document.getElementById('file-error').textContent !== ''")
        self.assertEqual(self.text("file-error"), "That item is not in the trash")
        self.assertEqual(self.names(), ["old.txt", "gone"])
        for index, left in [(1, ["old.txt"]), (0, [])]:
            self.js(restore, index)
            self.assertEqual(self.text("file-error"), "")
            self.answer_held("restore_trash", ok(None))
            self.wait_for("document.querySelectorAll('#file-list .trash-row').length === "
                          "arguments[0]", len(left))
            self.assertEqual(self.names(), left)
        self.assertEqual([c["args"] for c in self.calls("restore_trash")],
                         [{"id": "t1"}, {"id": "t2"}, {"id": "t1"}])
        self.assertEqual(self.text("file-list"),
                         "Trash is empty. A file deleted from the Vesperon folder can be "
                         "restored here.")
        # Each restore lists again: the item is back in the cloud at once.
        self.wait_for("window.__fake.count('list_files') === 3")
        self.js("document.querySelector('#file-crumbs button').click();")
        self.assertEqual(len(self.names()), 6)

    def test_the_trash_is_named_in_the_breadcrumb_and_the_layouts_rest(self):
        layouts = "return ['file-view-icons', 'file-view-list'].map((id) => " \
                  "document.getElementById(id).disabled);"
        self.open_files(answers={"list_trash": ok(self.ITEMS)})
        self.fire("Docs", "dblclick")
        self.assertEqual(self.js(layouts), [False, False])
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 2")
        self.assertEqual(self.crumbs(), ["My files", "Trash"])
        self.assertEqual(self.js(layouts), [True, True])
        self.screenshots("files-trash")
        self.js("document.querySelector('#file-crumbs button').click();")
        self.assertEqual(self.crumbs(), ["My files", "Docs"])
        self.assertEqual(self.js(layouts), [False, False])
        self.click("file-view-icons")
        self.assertEqual(self.js("return document.getElementById('file-list').className;"),
                         "file-board icons")

    def test_a_failed_trash_listing_leaves_the_board(self):
        self.open_files(answers={"list_trash": fail("Not connected. Wait some minutes.")})
        self.click("file-trash")
        self.wait_for("document.getElementById('file-error').textContent !== ''")
        self.assertEqual(self.text("file-error"), "Not connected. Wait some minutes.")
        self.assertEqual(len(self.names()), 6)
        self.answer("list_trash", ok([]))
        self.click("file-trash")   # the mode went back off, so this turns it on again
        self.wait_for("window.__fake.count('list_trash') === 2")
        self.wait_for("document.querySelector('#file-list .file-empty')")


class InjectionTest(FilesPage):
    NAMES = [
        "<img src=x onerror=\"window.__hit=1\">.png",
        "\"quoted\" & 'single' <b>bold</b>",
        "\u202ecod.exe\u200f",
        "w" * 600,
        "<script>window.__hit=2</script>",
    ]

    def test_names_stay_text_and_inside_their_boxes(self):
        tree = [entry(f"f_{i}", name, kind="folder" if i == 3 else "file")
                for i, name in enumerate(self.NAMES)]
        trash = [{"id": f"t_{i}", "name": name, "kind": "file", "size": 1, "trashedAt": 1}
                 for i, name in enumerate(self.NAMES)]
        self.open_files(tree, answers={"list_trash": ok(trash),
                                       "file_link": ok({"url": "<b>x</b>", "expiresAt": 0,
                                                        "mailError": "<i>mail</i>"})})
        for layout in ["file-view-icons", "file-view-list", "file-trash"]:
            with self.subTest(layout=layout):
                self.click(layout)
                self.wait_for("document.querySelectorAll('#file-list .file-name').length === 5")
                self.assertEqual(sorted(self.names()), sorted(self.NAMES))
                self.assertEqual(self.js("return document.querySelectorAll('#file-list img, "
                                         "#file-list script, #file-list b').length;"), 0)
                self.assertTrue(self.js(
                    "const b = document.getElementById('file-list');"
                    "return b.scrollWidth <= b.clientWidth && [...b.children].every((e) => "
                    "e.getBoundingClientRect().right <= b.getBoundingClientRect().right + 0.5);"))
        self.click("file-trash")
        self.click("file-view-icons")
        self.wait_for("document.querySelectorAll('#file-list .file-tile').length === 5")
        long = "w" * 600
        self.search(long[:40])
        self.open_menu(long)
        self.choose("File information")
        self.assertEqual(self.rows_text(), long)
        self.assertTrue(self.js("const c = document.getElementById('file-info');"
                                "return c.scrollWidth <= c.clientWidth;"))
        self.click("file-info-close")
        self.search("quoted")
        self.open_menu(self.NAMES[1])
        self.choose("Share")
        self.type("file-share-email", "a@example.com")
        self.click("file-share-send")
        self.wait_for("document.getElementById('file-share-error').textContent === "
                      "'<i>mail</i>'")
        self.assertEqual(self.text("file-share-text"), f"The link for {self.NAMES[1]} is ready.")
        self.assertEqual(self.js("return document.querySelectorAll('#file-share b, #file-share i,"
                                 " #file-info b').length;"), 0)
        self.assertIsNone(self.js("return window.__hit === undefined ? null : window.__hit;"))

    def rows_text(self):
        return self.js("return document.querySelector('#file-info-body dd').textContent;")


class LookTest(FilesPage):
    """What the board says and shows: contrast, shared against selected, what a screen reader
    hears of each item, and the note when the open folder goes away."""

    def look(self, name):
        return self.js(f"""
            const item = {self.item_script(name)}, style = getComputedStyle(item);
            return {{back: style.backgroundColor, ring: style.boxShadow,
                     badge: item.querySelectorAll('.share-badge').length}};""")

    def test_every_text_of_the_board_and_the_share_dialog_reads_clearly(self):
        self.open_files(answers={"file_link": ok({"url": "http://127.0.0.1:9/s/k", "expiresAt": 0,
                                                  "mailError": "The mail could not be sent"})})
        # Plain and shared rows, each selected once; the other shared folder stays unselected.
        cases = [(layout, selected) for layout in ("file-view-list", "file-view-icons")
                 for selected in ("Docs", "Work")]
        for layout, selected in cases:
            with self.subTest(layout=layout, selected=selected):
                self.click(layout)
                self.fire(selected, "click")
                self.settle()
                self.assertEqual(self.low_contrast(), [])
                self.screenshots(f"files-look-{layout[10:]}-{selected}")
        self.assertEqual([r for r in self.placeholder_contrast(["file-search"]) if r[1] < 4.5], [])
        self.open_menu("Docs")
        self.choose("Share")
        self.type("file-share-email", "")
        self.wait_for("document.getElementById('file-share-url').value !== ''")
        self.assertEqual(self.low_contrast(), [])
        self.assertEqual([r for r in self.placeholder_contrast(["file-share-email"])
                          if r[1] < 4.5], [])

    def test_shared_has_its_own_cue_and_selected_cannot_be_mistaken_for_it(self):
        self.open_files()
        for layout in ("file-view-icons", "file-view-list"):
            with self.subTest(layout=layout):
                self.click(layout)
                plain, shared = self.look("zeta.txt"), self.look("Work")
                # Shared: the badge and a tint of its own, but no ring.
                self.assertEqual((shared["badge"], shared["ring"]), (1, plain["ring"]))
                self.assertNotEqual(shared["back"], plain["back"])
                for name in ("Docs", "Work"):
                    self.fire(name, "click")
                    selected = self.look(name)
                    self.assertNotEqual(selected["back"], plain["back"], name)
                    self.assertNotEqual(selected["ring"], "none", name)
                    self.assertNotEqual((selected["back"], selected["ring"]),
                                        (shared["back"], shared["ring"]), name)
                self.fire("Alpha.pdf", "click")

    def test_a_screen_reader_hears_each_item_its_kind_and_whether_it_is_selected(self):
        self.open_files()
        self.fire("Work", "click")
        for layout in ("file-view-icons", "file-view-list"):
            self.click(layout)
            self.assertEqual(self.accessible("#file-list"), ["listbox", "Files"])
            for name, kind, selected in [("Docs", "Folder", "false"),
                                         ("Work", "Shared folder", "true"),
                                         ("Alpha.pdf", "2.5 MB", "false")]:
                with self.subTest(layout=layout, name=name):
                    item = self.item_script(name)
                    self.js(f"{item}.querySelector('.file-option').id = 'probe';")
                    self.assertEqual(self.accessible("#probe"), ["option", name])
                    self.assertEqual(self.js(f"const e = {item}.querySelector('.file-option');"
                                             "return [e.getAttribute('aria-selected'),"
                                             " document.getElementById(e.getAttribute("
                                             "'aria-describedby')).textContent];"),
                                     [selected, kind])
                    self.js(f"{item}.querySelector('.file-option').removeAttribute('id');")
        # Selecting moves the state with the mark.
        self.fire("Docs", "click")
        self.assertEqual(self.js("return [...document.querySelectorAll('#file-list"
                                 " [aria-selected=true]')].map((e) => e.getAttribute('aria-label'));"),
                         ["Docs"])
        # A line on the board is no list of options.
        self.fire("Empty", "dblclick")
        self.assertIsNone(self.attr("file-list", "role"))

    def test_the_open_folder_that_went_away_is_named(self):
        without_docs = [e for e in TREE if e["id"] not in ("d_docs", "d_old", "f_report",
                                                            "f_photo")]
        cases = [  # folders opened, listing, how it comes, the note
            (["Docs"], without_docs, "view", "The folder Docs was deleted or moved away."),
            (["Docs", "Old"], without_docs, "view", "The folder Old was deleted or moved away."),
            (["Docs", "Old"], [e for e in TREE if e["id"] != "d_old"], "run",
             "The folder Old was deleted or moved away."),
            (["Docs"], TREE, "view", ""),
        ]
        for opened, listing, how, note in cases:
            with self.subTest(opened=opened, how=how):
                self.open_files(answers={"desktop_status": ok(account())})
                for name in opened:
                    self.fire(name, "dblclick")
                self.answer("list_files", ok(listing))
                listings = self.count("list_files")
                if how == "view":
                    self.js("document.querySelector('.nav-btn[data-view=status]').click();")
                    self.js("document.querySelector('.nav-btn[data-view=files]').click();")
                else:
                    self.answer("desktop_status", ok(account(changes=7)))
                self.wait_for("window.__fake.count('list_files') > arguments[0]", listings)
                self.settle()
                self.assertEqual(self.text("file-error"), note)
                if note:
                    self.assertEqual(self.crumbs(), ["My files"])
                    self.assertTrue(self.is_note("file-error"))
        for width, height in [(1040, 720), (860, 560)]:
            self.open_files(answers={"desktop_status": ok(account())})
            self.fire("Docs", "dblclick")
            self.answer("list_files", ok(without_docs))
            self.js("document.querySelector('.nav-btn[data-view=status]').click();")
            self.js("document.querySelector('.nav-btn[data-view=files]').click();")
            self.wait_for("document.getElementById('file-error').textContent !== ''")
            self.driver.set_window_size(width, height)
            self.settle()
            self.screenshot(f"files-folder-gone-{width}")
        self.driver.set_window_size(1200, 860)


if __name__ == "__main__":
    main()
