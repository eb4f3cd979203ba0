"""My files: the file menu, thumbnails, the link and share dialogs, file information, the trash,
and names that must stay text."""
from files_page import FilesPage, GIF, PNG, ROOT, TREE, entry
from harness import HELD, LINUX_UA, MAC_UA, PAGE_FILES, WINDOWS_UA, fail, main, ok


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
        self.assertEqual(self.crumbs(), ["My files"])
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

    def test_the_trash_crumb_is_the_way_back_and_the_layouts_rest(self):
        layouts = "return ['file-view-icons', 'file-view-list'].map((id) => " \
                  "document.getElementById(id).disabled);"
        current = "return [...document.querySelectorAll('#file-crumbs [aria-current]')]" \
                  ".map((e) => e.textContent);"
        self.open_files(answers={"list_trash": ok(self.ITEMS)})
        self.fire("Docs", "dblclick")
        self.assertEqual(self.js(layouts), [False, False])
        self.assertEqual(self.js(current), ["Docs"])
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 2")
        # The crumbs hold only "My files", the way out; the pressed Trash button says where the
        # user is, so no crumb claims to be the place.
        self.assertEqual(self.crumbs(), ["My files"])
        self.assertEqual(self.js(current), [])
        self.assertEqual(self.attr("file-trash", "aria-pressed"), "true")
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


if __name__ == "__main__":
    main()
