"""Work group with the real program and the test service: add a person to a shared folder
through the form, see the card, remove the person after the confirmation, and find each change
in what the service was sent."""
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
                ".observe(document.getElementById('stat-pending'), {childList: true});")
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


if __name__ == "__main__":
    main()
