"""Work group with the real program and the test service: add a person to a shared folder
through the form, see the card, remove the person after the confirmation, and find each change
in what the service was sent; a card keeps what the user types, opens and focuses while the
status comes every second; a sign-out made elsewhere empties the forms."""
import hashlib

from e2e_harness import AppTest
from harness import main

SIZES = [(1040, 720), (860, 560)]


class GroupAppTest(AppTest):
    def group_requests(self):
        log = self.service.control("log")["requests"]
        return [r["body"] for r in log if r.get("action") == "group"]

    def shots(self, name, scroll_to=None):
        for width, height in SIZES:
            self.window_size(width, height)
            if scroll_to:
                self.js("document.getElementById(arguments[0]).scrollIntoView({block: 'start'});",
                        scroll_to)
            self.settle()
            self.screenshot(f"group-{name}-{width}x{height}")

    def card_selector(self, email):
        return f"#group-list .person[data-email='{email}']"

    def test_add_and_remove_a_member(self):
        folder = self.service.control("folder", {"path": "Team", "shared": True})["node"]
        self.agree_to_terms()
        self.sign_in_quietly()
        self.driver.find(".nav-btn[data-view='group']").click()
        self.wait_for("document.querySelectorAll('#group-list .person').length >= 1", timeout=30)
        self.wait_for("!!document.querySelector('#member-folders input[value=\"' + arguments[0] + '\"]')",
                      folder["id"], timeout=30)
        self.assertEqual(self.js("return document.querySelector('#group-list .person .person-line')"
                                 ".textContent;"), "user@example.com · Owner")
        self.assertRegex(self.text("group-note"), r"^1 of 5 people$")

        self.type("member-name", "Dana Field")
        self.type("member-email", "dana@example.com")
        self.driver.find("#access-pick .pick-toggle").click()
        self.driver.find("#access-pick .pick-option[data-pick='pick']").click()
        self.driver.find(f"#member-folders input[value='{folder['id']}']").click()
        self.click("member-generate")
        password = self.js("return document.getElementById('member-password').value;")
        self.shots("form", scroll_to="group-form")
        self.click("member-add")
        card = self.card_selector("dana@example.com")
        self.wait_for(f"!!document.querySelector({card!r})", timeout=30)
        self.assertEqual(self.js("return document.getElementById('member-name').value;"), "")
        self.assertEqual(self.text("group-note"), "2 of 5 people")
        self.assertEqual(self.js(f"const c = document.querySelector({card!r});"
                                 "return [c.querySelector('h3').textContent,"
                                 " c.querySelector('.pick[data-kind=access]').dataset.value,"
                                 " [...c.querySelectorAll('.checks input')].filter(b => b.checked)"
                                 ".map(b => b.value)];"),
                         ["Dana Field", "pick", [folder["id"]]])
        added = self.group_requests()[-1]
        self.assertEqual(added, {
            "action": "group", "op": "add", "id": "", "name": "Dana Field",
            "email": "dana@example.com", "role": "Collaborator", "accessMode": "pick",
            "accessAll": False, "folderIds": [folder["id"]],
            "password": "sha256:" + hashlib.sha256(password.encode()).hexdigest()})
        self.shots("members", scroll_to="view-group")

        # The service refuses a second person with the same address: its sentence is shown.
        self.type("member-name", "Dana Again")
        self.type("member-email", "dana@example.com")
        self.type("member-password", "another-pass")
        self.click("member-add")
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'This person is already in your work group'", timeout=30)
        # It stays while the status comes every second (with the first add's password note).
        self.js("window.__polls = 0; new MutationObserver(() => window.__polls += 1)"
                ".observe(document.getElementById('device-list'), {childList: true});")
        self.wait_for("window.__polls >= 3", timeout=30)
        self.assertEqual(self.text("group-error"), "This person is already in your work group")
        self.assertFalse(self.js("return document.getElementById('group-error')"
                                 ".classList.contains('note');"))
        self.assertEqual(self.js("return document.getElementById('member-name').value;"),
                         "Dana Again")
        self.shots("error", scroll_to="group-form")

        member_id = self.js(f"return document.querySelector({card!r}).dataset.id;")
        self.js(f"document.querySelector({card!r}).scrollIntoView({{block: 'center'}});")
        self.driver.find(card + " .remove-member").click()
        self.wait_for("document.getElementById('member-remove').open")
        self.assertEqual(self.text("member-remove-text"),
                         "Remove Dana Field from the work group? Files stay in My files.")
        self.shots("remove")
        self.click("member-remove-yes")
        self.wait_for(f"!document.querySelector({card!r})", timeout=30)
        self.assertEqual(self.group_requests()[-1],
                         {"action": "group", "op": "remove", "id": member_id})
        self.assertEqual(self.text("group-note"), "1 of 5 people")
        status = self.invoke("desktop_status")["value"]
        self.assertEqual([m["email"] for m in status["members"]], ["user@example.com"])


# The keys of a member as the program writes them.
STATUS_KEYS = ["signedIn", "email", "name", "plan", "phase", "message", "pending", "active",
               "errors", "done", "folder", "devices", "usedBytes", "quotaBytes", "maxUsers",
               "members", "folders", "passwordNote", "notice", "shareNotice", "progress"]
MEMBER_KEYS = ["id", "name", "email", "role", "you", "color", "spacePercent", "accessMode",
               "accessAll", "folderIds"]


class GroupKeepsWorkAppTest(AppTest):
    shots = GroupAppTest.shots

    def polls(self, count=3):
        """Waits until the page has drawn `count` more statuses from the program."""
        self.js("window.__drawn = 0; new MutationObserver(() => window.__drawn += 1)"
                ".observe(document.getElementById('device-list'), {childList: true});")
        self.wait_for(f"window.__drawn >= {count}", timeout=30)

    def focused(self):
        return self.js("const e = document.activeElement;"
                       "const card = e.closest('#group-list .person');"
                       "return card ? [card.dataset.email, e.className] : e.tagName;")

    def test_cards_keep_what_the_user_does_between_polls(self):
        self.agree_to_terms()
        self.sign_in_quietly()
        added = self.invoke("save_member", {
            "id": "", "name": "Dana Field", "email": "dana@example.com", "role": "Collaborator",
            "accessMode": "files", "folderIds": [], "password": "first-pass-1"})
        self.assertTrue(added["ok"], added)
        # A reply reaches the page with its keys as the program wrote them (read in the page:
        # the driver's own copy of a value does not keep the order).
        keys = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__VESPERON__.invoke('desktop_status').then("
            "  (status) => done([Object.keys(status),"
            "                    status.members.map((m) => Object.keys(m))]), (e) => done(e));")
        self.assertEqual([keys[0][:len(STATUS_KEYS)], keys[1]], [STATUS_KEYS, [MEMBER_KEYS] * 2])
        self.driver.find(".nav-btn[data-view='group']").click()
        card = "#group-list .person[data-email='dana@example.com']"
        self.wait_for(f"!!document.querySelector({card!r})", timeout=30)
        self.js(f"document.querySelector({card!r}).__mark = true;")

        self.driver.find(card + " .pass-field").send_keys("second-pass-2")
        self.polls()
        self.assertTrue(self.js(f"return document.querySelector({card!r}).__mark === true;"))
        self.assertEqual(self.focused(), ["dana@example.com", "pass-field"])
        sent = len(self.group_bodies())
        self.driver.find(card + " .pass-set").click()
        self.wait_until(lambda: len(self.group_bodies()) > sent, "the password's save", timeout=30)
        self.assertEqual(self.group_bodies()[-1]["password"],
                         "sha256:" + hashlib.sha256(b"second-pass-2").hexdigest())

        self.driver.find(card + " .pick[data-kind=role] .pick-toggle").click()
        self.polls()
        self.assertEqual(self.js("return [...document.querySelectorAll('#group-list .pick.open')]"
                                 ".map(p => p.closest('.person').dataset.email);"),
                         ["dana@example.com"])
        self.assertEqual(self.focused(), ["dana@example.com", "pick-toggle"])
        for width, height in SIZES:
            self.window_size(width, height)
            self.js(f"document.querySelector({card!r}).scrollIntoView({{block: 'start'}});")
            self.settle()
            self.screenshot(f"group-open-picker-{width}x{height}")
        self.driver.find("#view-group .lead").click()

        self.driver.find(card + " .remove-member").click()
        self.wait_for("document.getElementById('member-remove').open")
        self.polls()
        self.click("member-remove-no")
        self.wait_for("!document.getElementById('member-remove').open")
        self.assertEqual(self.focused(), ["dana@example.com", "btn remove-member"])

    def test_pickers_by_keyboard_in_a_small_window(self):
        """At the least window size a picker low in the view opens upward inside the window,
        and keys alone choose; the choice reaches the service."""
        self.agree_to_terms()
        if not self.invoke("desktop_status")["value"]["signedIn"]:
            self.sign_in_quietly()
        added = self.invoke("save_member", {
            "id": "", "name": "Gil Moss", "email": "gil@example.com", "role": "Collaborator",
            "accessMode": "files", "folderIds": [], "password": "gil-pass-123"})
        self.assertTrue(added["ok"], added)
        self.window_size(860, 560)
        self.driver.find(".nav-btn[data-view='group']").click()
        card = "#group-list .person[data-email='gil@example.com']"
        self.wait_for(f"!!document.querySelector({card!r})", timeout=30)
        picker = card + " .pick[data-kind=role]"
        self.js("document.querySelector(arguments[0]).scrollIntoView({block: 'end'});"
                "document.querySelector(arguments[0] + ' .pick-toggle').focus();", picker)
        self.driver.keys("\ue007")  # Enter
        self.wait_for("document.activeElement.matches('.pick-option.on')")
        menu, toggle = self.js("""
            const box = (e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; };
            const pick = document.querySelector(arguments[0]);
            return [box(pick.querySelector('.pick-menu')), box(pick.querySelector('.pick-toggle'))];""",
            picker)
        self.assertGreaterEqual(menu[0], 0)
        self.assertLessEqual(menu[1], toggle[0])
        self.settle()
        self.screenshot("group-picker-keys-860x560")
        sent = len(self.group_bodies())
        self.driver.keys("\ue015", "\ue007")  # ArrowDown, Enter
        self.wait_until(lambda: len(self.group_bodies()) > sent, "the role's save", timeout=30)
        self.assertEqual(self.group_bodies()[-1]["role"], "Read only")
        self.assertEqual(self.js("const t = document.querySelector(arguments[0] + ' .pick-toggle');"
                                 "return [document.activeElement === t, t.getAttribute('aria-expanded'),"
                                 " t.getAttribute('aria-label')];", picker),
                         [True, "false", "Role for Gil Moss: Read only"])
        self.window_size(1040, 720)

    def group_bodies(self):
        log = self.service.control("log")["requests"]
        return [r["body"] for r in log if r.get("action") == "group"]

    def test_sign_out_from_elsewhere_empties_the_forms_and_hides_the_account(self):
        self.agree_to_terms()
        self.sign_in_quietly()
        name = self.invoke("desktop_status")["value"]["name"]
        self.assertNotEqual(name, "")
        self.driver.find(".nav-btn[data-view='group']").click()
        self.wait_for("!document.getElementById('group-form').hidden", timeout=30)
        self.type("member-name", "Erin Hale")
        self.type("member-email", "erin@example.com")
        self.type("member-password", "clear-text-pass")
        # Signed out as the tray does it: the page learns of it from the next status.
        self.assertTrue(self.invoke("sign_out")["ok"])
        self.wait_for("document.getElementById('group-form').hidden", timeout=30)
        fields = "return ['member-name', 'member-email', 'member-password']" \
                 ".map(id => document.getElementById(id).value);"
        self.assertEqual(self.js(fields), ["", "", ""])
        status = self.invoke("desktop_status")["value"]
        self.assertEqual((status["signedIn"], status["name"]), (False, name))
        self.assertNotIn(name, self.js("return document.body.textContent;"))
        self.shots("signed-out-again")
        self.sign_in_quietly()
        self.wait_for("!document.getElementById('group-form').hidden", timeout=30)
        self.assertEqual(self.js(fields), ["", "", ""])

if __name__ == "__main__":
    main()
