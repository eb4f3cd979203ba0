"""Every control can be seen and so can the focus on it: each edge of a control and each focus
ring reaches 3:1 against what is around it, and no ring is cut off by a box that clips. Names on
the board are whole once an item has the focus or is selected. Read from computed styles, in
every view, at both window sizes; each view's screenshot is taken on the way."""
from files_page import QUIET, TREE, account, entry
from group_page import ANNA, BEN, FOLDERS, OWNER
from harness import LINUX_UA, PageTest, main, ok

OFFER = {"current": "0.1.21", "latest": "0.2.0", "title": "Spring release",
         "notes": ["Faster sync"], "url": "https://vesperon.example/d/VESPERON-0.2.0.exe",
         "available": True, "message": "A newer version is ready. The new version is 0.2.0."}
LONG = "Minutes of the quarterly planning meeting with every regional partner.txt"
SIZES = [(1040, 720), (860, 560)]

# Per focusable control shown: its edge against the box it stands in, its ring (as drawn once
# it has the focus from the keyboard) against what lies under the ring, and whether a box that
# clips its overflow cuts the ring. Controls that draw no edge (text buttons, links) have only
# their ring checked; disabled ones are left out.
CHECK = PageTest.CONTRAST + """
    const ringRatio = (color, back) => {
      const [x, y] = [lum(blend(rgba(color), back)), lum(back)].sort((p, q) => q - p);
      return Math.round((x + 0.05) / (y + 0.05) * 100) / 100;
    };
    const label = (e) => (e.getAttribute('aria-label') || e.textContent || e.id
                          || e.className).trim().slice(0, 40);
    const focusable = [...document.querySelectorAll(
        'button, input, [tabindex]:not([tabindex="-1"]), [role=option]')]
      .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0
              && !e.closest('[inert]') && getComputedStyle(e).visibility === 'visible'
              && !(document.querySelector('dialog[open]')
                   && !e.closest('dialog[open]')));
    const faults = [];
    for (const e of focusable) {
      const style = getComputedStyle(e);
      const edge = parseFloat(style.borderTopWidth) > 0 && style.borderTopStyle !== 'none'
        && rgba(style.borderTopColor)[3] > 0 && e.type !== 'checkbox';
      if (edge) {
        const value = ringRatio(style.borderTopColor, backOf(e.parentElement));
        if (value < 3) faults.push([label(e), 'edge', value]);
      }
      e.scrollIntoView({block: 'center', inline: 'center'});
      e.focus({preventScroll: true});
      if (document.activeElement !== e || !e.matches(':focus-visible')) {
        faults.push([label(e), 'no keyboard focus']);
        continue;
      }
      const ring = getComputedStyle(e);
      const width = parseFloat(ring.outlineWidth);
      if (ring.outlineStyle === 'none' || width < 2) {
        faults.push([label(e), 'no ring']);
        continue;
      }
      const offset = parseFloat(ring.outlineOffset);
      const value = ringRatio(ring.outlineColor, backOf(offset < 0 ? e : e.parentElement));
      if (value < 3) faults.push([label(e), 'ring', value]);
      const grow = Math.max(0, offset + width);
      const box = e.getBoundingClientRect();
      const outer = {left: box.left - grow, right: box.right + grow, top: box.top - grow,
                     bottom: box.bottom + grow};
      for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        const r = a.getBoundingClientRect();
        const left = r.left + a.clientLeft, top = r.top + a.clientTop;
        const cut = (s.overflowX !== 'visible'
                     && (outer.left < left - 0.5 || outer.right > left + a.clientWidth + 0.5))
          || (s.overflowY !== 'visible'
              && (outer.top < top - 0.5 || outer.bottom > top + a.clientHeight + 0.5));
        if (cut) {
          faults.push([label(e), 'ring cut by', a.id || a.className]);
          break;
        }
      }
    }
    document.activeElement.blur();
    return [focusable.length, faults];"""


class ControlsLookTest(PageTest):
    maxDiff = None

    def start(self, value=None, **answers):
        full = account(usedBytes=23_000, quotaBytes=107_400_000_000, pending=2,
                       notice="Ann Lee changed plan2.txt", maxUsers=5,
                       members=[OWNER, ANNA, BEN], folders=FOLDERS)
        self.open(answers=dict({"desktop_status": ok(value or full), "check_update": ok(OFFER),
                                "list_files": ok(TREE + [entry("f_long", LONG)]),
                                "list_trash": ok([{"id": "t1", "name": "a.txt", "kind": "file",
                                                   "size": 1, "trashedAt": 1}]),
                                "file_link": ok({"url": "http://127.0.0.1:9/s/k"})},
                               **QUIET, **answers), ua=LINUX_UA)
        self.wait_for("window.__fake.count('desktop_status') > 0")
        self.settle()

    def files(self, layout):
        self.start()
        self.go("files")
        self.wait_for("document.querySelectorAll('#file-list [data-id]').length > 0")
        self.js("document.getElementById(arguments[0]).click();", layout)
        self.js("[...document.querySelectorAll('#file-list [data-id]')].find((e) =>"
                " e.dataset.id === 'd_work').querySelector('.file-name').click();")

    def setups(self):
        return [
            ("sign-in", lambda: self.start(account(signed_in=False))),
            ("status", lambda: self.start()),
            ("files-icons", lambda: self.files("file-view-icons")),
            ("files-list", lambda: self.files("file-view-list")),
            ("files-trash", lambda: (self.files("file-view-icons"),
                                     self.js("document.getElementById('file-trash').click();"),
                                     self.wait_for("document.querySelector('.file-restore')"))),
            ("files-share", lambda: (self.files("file-view-list"), self.js(
                "window.__share = [...document.querySelectorAll('#file-list [data-id]')]"
                ".find((e) => e.dataset.id === 'f_zeta');"
                "__share.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true}));"
                "[...document.querySelectorAll('#file-menu button')]"
                ".find((b) => b.textContent === 'Share').click();"),
                self.wait_for("document.getElementById('file-share').open"))),
            ("group", lambda: (self.start(), self.go("group"), self.js(
                "document.querySelector('#access-pick .pick-toggle').click();"
                "document.querySelector('#access-pick .pick-option[data-pick=pick]').click();"))),
            ("preferences", lambda: (self.start(), self.go("preferences"),
                                     self.js("document.getElementById('uninstall-open').click();"
                                             "document.getElementById('uninstall-keep').click();"))),
            ("updates", lambda: (self.start(), self.go("updates"),
                                 self.wait_for("!document.getElementById('update-download')"
                                               ".hidden"))),
            ("terms", lambda: self.open(terms="none", ua=LINUX_UA)),
        ]

    def test_every_edge_and_ring_reaches_3_to_1_and_no_ring_is_cut(self):
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            for name, setup in self.setups():
                with self.subTest(name, size=width):
                    setup()
                    self.wait_for("innerWidth === arguments[0]", width)
                    self.settle()
                    self.screenshot(f"look-{name}-{width}")
                    count, faults = self.js(CHECK)
                    self.assertGreater(count, 0)
                    self.assertEqual(faults, [])
        self.driver.set_window_size(1200, 860)

    def test_the_focused_or_selected_item_shows_its_whole_name(self):
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            self.files("file-view-icons")
            name = ("[...document.querySelectorAll('#file-list [data-id]')].find((e) =>"
                    " e.dataset.id === 'f_long').querySelector('.file-name')")
            whole = f"const n = {name}; return n.scrollHeight <= n.clientHeight + 1;"
            with self.subTest(size=width):
                self.assertFalse(self.js(whole))  # cut while it rests
                self.js(f"{name}.closest('[tabindex]').focus();")
                self.assertTrue(self.js(whole))
                self.screenshot(f"look-files-long-name-focused-{width}")
                self.js("document.activeElement.blur();")
                self.js(f"{name}.click();")
                self.assertTrue(self.js(whole))
                self.screenshot(f"look-files-long-name-selected-{width}")
        self.driver.set_window_size(1200, 860)


if __name__ == "__main__":
    main()
