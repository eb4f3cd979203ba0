"""My files in the real program: browsing the service's files, file information, a share link,
the trash and a restore that brings a file back to the sync folder."""
import base64
import os
import shutil
import struct
import zlib

from e2e_harness import AppTest
from harness import main



def png(width, height, rgb):
    """A plain PNG of one colour, so a present picture has something to show."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


PNG = png(48, 36, (90, 130, 220))


class FilesAppTest(AppTest):
    def names(self):
        return self.js("return [...document.querySelectorAll('#file-list .file-name')]"
                       ".map((e) => e.textContent);")

    def item(self, name):
        return ("[...document.querySelectorAll('#file-list .file-tile, #file-list .file-row')]"
                f".find((e) => e.querySelector('.file-name').textContent === '{name}')")

    def fire(self, name, kind):
        self.js(f"{self.item(name)}.dispatchEvent(new MouseEvent(arguments[0], "
                "{bubbles: true, cancelable: true, clientX: 320, clientY: 260}));", kind)

    def menu(self, name, label):
        self.fire(name, "contextmenu")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.js("[...document.querySelectorAll('#file-menu button')]"
                ".find((e) => e.textContent === arguments[0]).click();", label)

    def crumbs_count(self):
        return self.js("return document.querySelectorAll('#file-crumbs button').length;")

    def shots(self, name):
        for width, height in [(1040, 720), (860, 560)]:
            self.window_size(width, height)
            self.settle()
            self.screenshot(f"app-files-{name}-{width}")

    def test_browse_share_inform_trash_and_restore(self):
        self.service.control("folder", {"path": "Docs"})
        self.service.control("file", {"path": "Docs/report.txt", "content": "quarterly"})
        self.service.control("file", {"path": "notes.txt", "content": "remember"})
        self.service.control("file", {"path": "old draft.txt", "content": "draft"})
        self.service.control("file", {"path": "cover.png", "contentBase64":
                                      base64.b64encode(PNG).decode()})
        self.service.control("mark", {"path": "cover.png", "preview": False})
        self.service.control("file", {"path": "scan.pdf", "content": "%PDF", "preview": True})
        self.agree_to_terms()
        self.sign_in_quietly()
        self.assertTrue(os.path.exists(os.path.join(self.sync_folder, "Docs", "report.txt")))

        # Open folder with nothing here to open folders: the failure is the system's own text,
        # and it stays under the folder's path through the polls that follow (each one draws the
        # device list afresh).
        self.wait_for("document.getElementById('device-list').children.length > 0")
        self.js("window.__polls = 0; new MutationObserver(() => { window.__polls += 1; })"
                ".observe(document.getElementById('device-list'), {childList: true});")
        self.click("open-folder")
        self.wait_for("document.getElementById('folder-error').textContent !== ''")
        said = self.text("folder-error")
        self.assertNotEqual(said, "The folder could not be opened")
        self.js("window.__polls = 0;")
        self.wait_for("window.__polls >= 2")
        self.assertEqual(self.text("folder-error"), said)
        self.assertEqual(self.text("folder-path"), self.sync_folder)

        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 5")
        self.assertEqual(self.names(), ["Docs", "cover.png", "notes.txt", "old draft.txt",
                                        "scan.pdf"])
        # The service's picture for a file it previews (a PNG, and labelled so); the file's own
        # bytes for a present PNG.
        self.wait_for(f"{self.item('scan.pdf')}.querySelector('img')")
        self.assertTrue(self.js(f"return {self.item('scan.pdf')}.querySelector('img')"
                                ".src.startsWith('data:image/png;base64,iVBORw0KGgo');"))
        self.wait_for(f"{self.item('cover.png')}.querySelector('img')")
        self.assertEqual(self.js(f"return {self.item('cover.png')}.querySelector('img').src;"),
                         "data:image/png;base64," + base64.b64encode(PNG).decode())
        self.fire("Docs", "click")
        self.shots("icons")
        self.click("file-view-list")
        self.shots("list")

        self.fire("Docs", "dblclick")
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 2")
        self.assertEqual(self.names(), ["report.txt"])
        self.js("document.querySelector('#file-crumbs button').click();")
        self.assertEqual(len(self.names()), 5)

        self.fire("notes.txt", "contextmenu")
        self.wait_for("!document.getElementById('file-menu').hidden")
        self.shots("menu")
        self.menu("notes.txt", "File information")
        rows = self.js("return [...document.querySelectorAll('#file-info-body dt')]"
                       ".map((e) => [e.textContent, e.nextElementSibling.textContent]);")
        self.assertEqual([r for r in rows if r[0] != "Updated"],
                         [["Name", "notes.txt"], ["Kind", "File"], ["Size", "8 B"],
                          ["Where", "On this computer and on vesperon.example"],
                          ["Path", os.path.join(self.sync_folder, "notes.txt")]])
        self.shots("info")
        self.click("file-info-close")

        self.menu("notes.txt", "Share")
        self.wait_for("document.getElementById('file-share-url').value !== ''")
        url = self.js("return document.getElementById('file-share-url').value;")
        self.assertTrue(url.startswith(self.service.origin + "/s/"), url)
        self.type("file-share-email", "fail@example.com")
        self.click("file-share-send")
        self.wait_for("!['', 'Sending\u2026'].includes("
                      "document.getElementById('file-share-error').textContent)")
        self.assertEqual(self.text("file-share-error"), "The e-mail could not be sent")
        # Copy link does not hide what Send reported, and says beside it that it copied.
        self.click("file-share-copy")
        self.settle()
        self.assertEqual(self.text("file-share-error"), "The e-mail could not be sent Link copied.")
        self.assertEqual(self.js("return document.querySelector('#file-share-error .line-note')"
                                 ".textContent;"), "Link copied.")
        self.shots("share")
        self.click("file-share-close")

        # Deleted on the service, gone from the sync folder, then restored through the page:
        # back on disk and on the board without leaving the view.
        gone = ["old draft.txt", "notes.txt"]
        for name in gone:
            self.service.control("delete", {"path": name})
        self.invoke("sync_now")
        for name in gone:
            local = os.path.join(self.sync_folder, name)
            self.wait_until(lambda: not os.path.exists(local), f"the deletion of {name}")
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 3")
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .trash-row').length === 2")
        self.assertEqual(sorted(self.names()), sorted(gone))
        self.shots("trash")
        for left in (1, 0):
            self.js("document.querySelector('#file-list .file-restore').click();")
            self.wait_for("document.querySelectorAll('#file-list .trash-row').length === "
                          "arguments[0]", left)
        self.wait_for("!!document.querySelector('#file-list .file-empty')")
        self.assertEqual(self.text("file-error"), "")
        self.click("file-trash")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 5")
        self.assertEqual(self.names(), ["Docs", "cover.png", "notes.txt", "old draft.txt",
                                        "scan.pdf"])
        for name, content in [("old draft.txt", "draft"), ("notes.txt", "remember")]:
            local = os.path.join(self.sync_folder, name)
            self.wait_until(lambda: os.path.exists(local), f"{name} to come back")
            with open(local) as f:
                self.assertEqual(f.read(), content)

        # A file added to the folder goes up, and the board shows it once the run is over,
        # in the folder and layout the user is in.
        self.fire("Docs", "dblclick")
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 2")
        with open(os.path.join(self.sync_folder, "Docs", "added here.txt"), "w") as f:
            f.write("new")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 2",
                      timeout=60)
        self.assertEqual(sorted(self.names()), ["added here.txt", "report.txt"])
        self.assertEqual(self.js("return document.getElementById('file-list').className;"),
                         "file-board list")
        # A rename and a deletion here, and a deletion in the cloud, reach the board too. A
        # deletion names nothing among the finished items and its run may end between two polls.
        docs = os.path.join(self.sync_folder, "Docs")
        os.rename(os.path.join(docs, "added here.txt"), os.path.join(docs, "renamed here.txt"))
        self.wait_for("document.getElementById('file-list').textContent"
                      ".includes('renamed here.txt')", timeout=60)
        self.assertEqual(sorted(self.names()), ["renamed here.txt", "report.txt"])
        os.remove(os.path.join(docs, "renamed here.txt"))
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 1",
                      timeout=60)
        self.assertEqual(self.names(), ["report.txt"])
        self.service.control("delete", {"path": "Docs/report.txt"})
        self.invoke("sync_now")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 0",
                      timeout=60)
        self.assertFalse(os.path.exists(os.path.join(docs, "report.txt")))
        self.assertEqual(self.crumbs_count(), 2)

        # A file renamed in the cloud and one moved there into another folder: the board
        # follows once the run has moved them here.
        self.js("document.querySelector('#file-crumbs button').click();")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 5")
        self.service.control("rename", {"path": "scan.pdf", "name": "scan 2026.pdf"})
        self.service.control("move", {"path": "old draft.txt", "parentPath": "Docs"})
        self.invoke("sync_now")
        self.wait_for("document.querySelectorAll('#file-list .file-name').length === 4"
                      " && document.getElementById('file-list').textContent"
                      ".includes('scan 2026.pdf')", timeout=60)
        self.assertEqual(self.names(), ["Docs", "cover.png", "notes.txt", "scan 2026.pdf"])
        self.assertTrue(os.path.exists(os.path.join(docs, "old draft.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.sync_folder, "scan 2026.pdf")))
        self.fire("Docs", "dblclick")
        self.wait_for("document.querySelectorAll('#file-crumbs button').length === 2")
        self.assertEqual(self.names(), ["old draft.txt"])
        # The board knows the moved file at its new place on this computer.
        self.menu("old draft.txt", "File information")
        rows = dict(self.js("return [...document.querySelectorAll('#file-info-body dt')]"
                            ".map((e) => [e.textContent, e.nextElementSibling.textContent]);"))
        self.assertEqual(rows["Where"], "On this computer and on vesperon.example")
        self.assertEqual(rows["Path"], os.path.join(docs, "old draft.txt"))
        self.click("file-info-close")

        # Signing out leaves nothing of the account on the board.
        self.js("document.querySelector('.nav-btn[data-view=account]').click();")
        self.click("sign-out")
        self.wait_for("!document.getElementById('sign-out').offsetParent")
        self.js("document.querySelector('.nav-btn[data-view=files]').click();")
        self.wait_for("document.getElementById('file-list').textContent === "
                      "'Sign in from Status to see your files.'")
        self.assertEqual(self.js("""
            const byId = (id) => document.getElementById(id);
            return [byId('file-list').children.length, byId('file-crumbs').children.length,
                    byId('file-search').value, document.querySelectorAll('img').length,
                    byId('files-alert').hidden, byId('file-search').disabled,
                    byId('file-trash').disabled];"""), [1, 0, "", 0, True, True, True])
        self.assertEqual(self.text("file-error"), "")
        self.shots("signed-out")

    def test_a_large_thumbnail_reply_arrives_whole(self):
        # Large answers take another way to the page than small ones: both arrive as written.
        pictures = {"big.png": os.urandom(200_000), "big.jpg": os.urandom(150_001),
                    "small.gif": b"GIF89a" + os.urandom(10)}
        folder = os.path.join(self.sync_folder, "pictures \u00e9\"")
        os.makedirs(folder)
        # Gone before another test signs in and syncs the folder.
        self.addCleanup(shutil.rmtree, folder)
        paths = []
        for name, data in pictures.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(data)
            paths.append(path)
        types = {"png": "image/png", "jpg": "image/jpeg", "gif": "image/gif"}

        def expected(path):
            return {"path": path, "image": f"data:{types[path.rsplit('.', 1)[1]]};base64,"
                                          + base64.b64encode(pictures[os.path.basename(path)]).decode()}
        for asked in (paths, paths[2:]):
            reply = self.invoke("file_thumbs", {"paths": asked})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(reply["value"], [expected(path) for path in asked])

if __name__ == "__main__":
    main()
