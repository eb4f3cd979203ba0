"""What the tests of My files share: a listing, an account status, and opening and reading the
board."""
import json

from harness import LINUX_UA, PageTest, ok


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


def account(signed_in=True, **changes):
    value = {"signedIn": signed_in, "email": "ada@example.com" if signed_in else "",
             "name": "", "plan": "", "phase": "ready" if signed_in else "signedout",
             "message": "", "pending": 0, "active": "", "errors": [], "done": [], "folder": "",
             "devices": [], "usedBytes": 0, "quotaBytes": 0, "maxUsers": 0, "members": [],
             "folders": [], "passwordNote": "", "notice": "", "shareNotice": "", "progress": 100,
             "changes": 0}
    value.update(changes)
    return value
