"""The real program: sign in through the form, see the first sync end in Status with the files
in the sync folder, read Transfers, Errors and Account, Sync now, and sign out from Account."""
import os

from e2e_harness import EMAIL, PASSWORD, AppTest
from harness import main

FILES = {"Docs/notes.txt": "first notes\n", "Docs/Plans/roadmap.md": "# Roadmap\n",
         "photo.jpg": "not really a picture"}
SIZES = [(1040, 720), (860, 560)]


class StatusAppTest(AppTest):
    def shoot(self, name):
        for width, height in SIZES:
            self.window_size(width, height)
            self.settle()
            self.screenshot(f"{name}-{width}x{height}")
        self.window_size(*SIZES[0])

    def show(self, view):
        self.driver.find(f".nav-btn[data-view='{view}']").click()

    def rows(self, list_id):
        return self.js("return [...document.getElementById(arguments[0]).children]"
                       ".map(li => li.textContent);", list_id)

    def main_fits(self):
        widths = self.js("const m = document.querySelector('main');"
                         "return [m.scrollWidth, m.clientWidth];")
        self.assertLessEqual(widths[0], widths[1])

    def test_sign_in_sync_read_the_views_and_sign_out(self):
        for path, content in FILES.items():
            self.service.control("file", {"path": path, "content": content})
        self.service.control("device", {"kind": "web", "label": "Firefox on the web"})
        self.agree_to_terms()
        self.window_size(*SIZES[0])
        self.wait_for("!document.getElementById('signed-out').hidden")
        self.shoot("status-signed-out")

        self.type("email", EMAIL)
        self.type("password", PASSWORD)
        self.click("sign-in")
        self.wait_for("document.getElementById('sync-pill').textContent === 'Synced'"
                      " && document.getElementById('stat-pending').textContent === '0'"
                      " && document.getElementById('stat-active').textContent === '0'",
                      timeout=60)
        self.assertTrue(self.shown("signed-in"))
        self.assertFalse(self.shown("signed-out"))
        self.assertEqual(self.attr("sync-icon", "data-kind"), "check")
        self.assertEqual(self.js("return document.getElementById('password').value;"), "")
        self.assertEqual(self.text("form-error"), "")
        for path, content in FILES.items():
            with open(os.path.join(self.sync_folder, path)) as f:
                self.assertEqual(f.read(), content)
        self.assertEqual(self.text("folder-path"), self.sync_folder)
        self.assertTrue(self.shown("disk"))
        self.assertRegex(self.text("disk-meta"), r"^\d+(\.\d)? B of 107\.4 GB$")
        self.main_fits()

        # Sync now with nothing to do says so on the notice bar, until closed.
        self.click("sync-now")
        self.wait_for("!document.getElementById('sync-alert').hidden", timeout=60)
        self.assertEqual(self.text("sync-alert-text"), "Your files are already synchronized.")
        self.shoot("status-signed-in")
        self.click("sync-alert-close")
        self.assertFalse(self.shown("sync-alert"))

        self.show("transfers")
        self.assertEqual(self.text("transfer-title"), "Recent files")
        done = self.rows("transfer-list")
        for path in FILES:
            self.assertTrue(any(os.path.basename(path) in row for row in done), (path, done))
        self.main_fits()
        self.shoot("transfers")

        self.show("errors")
        self.assertEqual(self.text("error-title"), "No errors")
        self.assertEqual(self.rows("error-list"), [])
        self.main_fits()
        self.shoot("errors")

        self.show("account")
        self.assertEqual(self.text("account-title"), "Test User")
        self.assertEqual(self.text("account-lead"), EMAIL + " · Pro")
        self.assertRegex(self.text("account-space"), r"^0(\.\d)?% of disk · .+ of 107\.4 GB$")
        devices = self.wait_for("document.getElementById('device-list').children.length === 2"
                                " && [...document.getElementById('device-list').children]"
                                "   .map(li => li.textContent)")
        mine = [row for row in devices if " · This computer · " in row]
        self.assertEqual(len(mine), 1, devices)
        self.assertRegex(mine[0], r" · Computer · This computer · Active now$")
        self.assertTrue(any(row.startswith("Firefox on the web · Web · ") for row in devices),
                        devices)
        self.main_fits()
        self.shoot("account")

        self.click("sign-out")
        self.wait_for("!document.getElementById('signed-out').hidden"
                      " && document.getElementById('account-title').textContent"
                      "    === 'Not connected'", timeout=30)
        self.assertFalse(self.shown("sign-out"))
        self.assertEqual(self.rows("device-list"), [])
        self.assertEqual(self.text("account-space"), "")
        self.show("status")
        self.assertTrue(self.shown("signed-out"))
        self.assertEqual(self.text("form-error"), "")
        self.wait_for("document.getElementById('email').value === arguments[0]", EMAIL)
        self.shoot("status-after-sign-out")


if __name__ == "__main__":
    main()
