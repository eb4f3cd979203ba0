"""My files: the board drawn from the listing, opening, the board and the account, keys, layout
and look."""
from files_page import FilesPage, PNG, QUIET, ROOT, TREE, account, entry
from harness import HELD, LINUX_UA, MAC_UA, WINDOWS_UA, fail, main, ok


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


class AccountTest(FilesPage):
    """The board follows the account and its sync runs."""

    def status(self, value):
        """Answers the held polls with `value` and waits until the page drew one."""
        seen = self.answer("desktop_status", ok(value))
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
