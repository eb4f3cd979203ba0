"""The Work group view: what is redrawn when, the add form and the password generator."""
import re

from group_page import ALPHABET, ANNA, BEN, FOLDERS, GroupPage, OWNER, person, reordered, status
from harness import HELD, fail, main, ok


class RedrawTest(GroupPage):
    MARK = "document.querySelectorAll('#group-list .person')[1].__mark"

    def mark_anna(self):
        self.js("const card = document.querySelectorAll('#group-list .person')[1];"
                "card.__mark = true; card.querySelector('.pass-field').value = 'typed by user';")

    def anna_untouched(self):
        return self.js(f"return {self.MARK} === true && document.querySelectorAll('#group-list "
                       ".pass-field')[0].value === 'typed by user';")

    def test_the_same_status_leaves_cards_alone_and_a_change_redraws(self):
        self.open_group()
        self.mark_anna()
        self.next_polls()
        self.assertTrue(self.anna_untouched())
        for label, changed in [("maximum", status(max_users=6)),
                               ("folders", status(folders=FOLDERS[:2])),
                               ("a member field", status(members=[OWNER, dict(ANNA, color="#000000"), BEN]))]:
            with self.subTest(label):
                self.mark_anna()
                self.answer("desktop_status", ok(changed))
                self.wait_for(f"!{self.MARK}")

    def focused(self):
        """Where the focus is: [card index, the control's class], or the element's tag."""
        return self.js("""
            const e = document.activeElement;
            const card = e.closest('#group-list .person');
            return card ? [[...card.parentElement.children].indexOf(card), e.className] : e.tagName;""")

    def test_keys_in_another_order_are_the_same_status(self):
        self.open_group()
        field = "#group-list .person:nth-child(2) .pass-field"
        self.driver.find(field).send_keys("half a pass")
        self.js("document.querySelectorAll('#group-list .person')[1].__mark = true;")
        self.answer("desktop_status", ok(reordered(status())))
        self.next_polls()
        self.assertTrue(self.js(f"return {self.MARK} === true;"))
        self.assertEqual(self.focused(), [1, "pass-field"])
        self.card_do(2, ".pick[data-kind=access] .pick-toggle")
        self.answer("desktop_status", ok(status()))
        self.next_polls()
        self.assertTrue(self.js(f"return {self.MARK} === true;"))
        self.assertTrue(self.js("return document.querySelectorAll('#group-list .pick.open').length"
                                " === 1;"))
        self.assertEqual(self.js("return document.querySelector(arguments[0]).value;", field),
                         "half a pass")

    def test_a_change_keeps_what_the_user_has_going(self):
        self.open_group(save_member=ok(status()))
        changes = iter(range(1, 10))

        def change():
            """Another status that differs in one member field; waits until the cards are new."""
            self.js("document.querySelectorAll('#group-list .person')[1].__mark = true;")
            self.answer("desktop_status", ok(status(
                members=[OWNER, ANNA, dict(BEN, spacePercent=next(changes))])))
            self.wait_for(f"!{self.MARK}")
            self.settle()

        # A password half typed, the caret inside it: the new card has it, with the focus.
        field = "#group-list .person:nth-child(2) .pass-field"
        self.driver.find(field).send_keys("sesame12")
        self.js("document.querySelector(arguments[0]).setSelectionRange(3, 3);", field)
        change()
        self.assertEqual(self.focused(), [1, "pass-field"])
        self.assertEqual(self.js("const f = document.querySelector(arguments[0]);"
                                 "return [f.value, f.selectionStart];", field), ["sesame12", 3])
        self.driver.find(field).send_keys("3")
        self.card_do(1, ".pass-set")
        self.wait_for("window.__fake.count('save_member') === 1")
        self.assertEqual(self.calls("save_member")[0]["args"]["password"], "ses3ame12")
        self.assertEqual(self.error(), "")
        # An open picker stays open, with the focus on its toggle.
        self.card_do(2, ".pick[data-kind=role] .pick-toggle")
        change()
        self.assertEqual(self.js("return [...document.querySelectorAll('#group-list .pick.open')]"
                                 ".map(p => [p.closest('.person').dataset.id, p.dataset.kind]);"),
                         [["m2", "role"]])
        self.assertEqual(self.focused(), [2, "pick-toggle"])
        self.card_do(2, ".pick[data-kind=role] .pick-option[data-pick='Collaborator']")
        self.wait_for("window.__fake.count('save_member') === 2")
        self.assertEqual(self.calls("save_member")[1]["args"]["role"], "Collaborator")
        # Remove's dialog gives the focus back to the card's new Remove button.
        self.card_do(1, ".remove-member")
        self.wait_for("document.getElementById('member-remove').open")
        change()
        self.driver.find("#member-remove-no").click()
        self.wait_for("!document.getElementById('member-remove').open")
        self.assertEqual(self.focused(), [1, "btn remove-member"])

    def test_choices_not_yet_saved_outlive_a_redraw_and_a_stale_line_goes(self):
        self.open_group(save_member=ok(status()))
        # Ben's last folder unticked and Anna's "Specific folders" without a folder: neither is
        # sent, and the line asks for a folder.
        self.card_do(2, ".checks input[value=f2]")
        self.card_do(1, ".pick[data-kind=access] .pick-toggle")
        self.card_do(1, ".pick[data-kind=access] .pick-option[data-pick='pick']")
        self.settle()
        self.assertEqual(self.error(), "Choose a folder")
        cleo = person("m3", "Cleo", "cleo@example.com")
        steps = [
            # Another device fills the group: every card is drawn afresh.
            ("a member added elsewhere", status(members=[OWNER, ANNA, BEN, cleo], max_users=4),
             {"m1": ("pick", ["f1", "f2", "f3"]), "m2": ("pick", ["f1", "f2", "f3"]),
              "m3": ("files", None)}, "Choose a folder"),
            # The service gives Anna a folder: what the line asked for is there.
            ("Anna given a folder elsewhere",
             status(members=[OWNER, dict(ANNA, accessMode="pick", accessAll=False,
                                         folderIds=["f1"]), BEN, cleo], max_users=4),
             {"m1": ("pick", ["f1*", "f2", "f3"]), "m2": ("pick", ["f1", "f2", "f3"]),
              "m3": ("files", None)}, ""),
        ]
        for label, value, shown, line in steps:
            with self.subTest(label):
                self.js("document.querySelectorAll('#group-list .person')[1].__mark = true;")
                self.answer("desktop_status", ok(value))
                self.wait_for(f"!{self.MARK}")
                self.settle()
                self.assertEqual({c["id"]: (c["access"], c["checks"]) for c in self.cards()
                                  if c["id"] != "m0"}, shown)
                self.assertEqual(self.error(), line)
                for width, height in [(1040, 720), (860, 560)]:
                    self.driver.set_window_size(width, height)
                    self.js("document.querySelectorAll('#group-list .person')[1]"
                            ".scrollIntoView({block: 'start'});")
                    self.settle()
                    self.screenshot("group-unsaved-" + re.sub(r"\W+", "-", label) + f"-{width}")
                self.driver.set_window_size(1200, 860)
        # A line about a card goes with the card.
        self.card_do(2, ".pass-set")
        self.assertEqual(self.error(), "Password needs 8 characters")
        self.answer("desktop_status", ok(status(members=[OWNER, ANNA, cleo], max_users=4)))
        self.wait_for("document.querySelectorAll('#group-list .person').length === 3")
        self.settle()
        self.assertEqual(self.error(), "")
        self.assertEqual(self.calls("save_member"), [])

    def test_the_short_password_line_goes_once_the_field_holds_8_characters(self):
        # On a card and in the add form: typed with real keys, through polls that redraw the
        # cards (a new member each time) and polls that leave them alone.
        cleo = person("m3", "Cleo", "cleo@example.com")
        for where, field, press in [
                ("card", "#group-list .person:nth-child(2) .pass-field",
                 "#group-list .person:nth-child(2) .pass-set"),
                ("form", "#member-password", "#member-add")]:
            with self.subTest(where):
                self.open_group(save_member=HELD)
                self.answer("desktop_status", HELD)
                if where == "form":
                    self.type("member-name", "Dora")
                    self.type("member-email", "dora@example.com")
                self.driver.find(field).send_keys("abcd")
                self.driver.find(press).click()
                self.assertEqual(self.error(), "Password needs 8 characters")
                self.assertEqual(self.js("return document.querySelector(arguments[0])"
                                         ".getAttribute('aria-invalid');", field), "true")
                self.driver.find(field).send_keys("efg")
                self.answer_held("desktop_status", ok(status(members=[OWNER, ANNA, BEN, cleo])))
                self.settle()
                self.assertEqual(self.error(), "Password needs 8 characters")  # 7 characters
                self.driver.find(field).send_keys("hij")
                self.assertEqual(self.error(), "")
                self.assertEqual(self.js("return document.querySelector(arguments[0])"
                                         ".getAttribute('aria-invalid');", field), "false")
                for members in ([OWNER, ANNA, BEN], [OWNER, ANNA, BEN]):
                    self.wait_for("window.__fake.held.some((c) => c.name === 'desktop_status')")
                    self.answer_held("desktop_status", ok(status(members=members)))
                    self.settle()
                    self.assertEqual(self.error(), "")
                self.assertEqual(self.js("return document.querySelector(arguments[0]).value;",
                                         field), "abcdefghij")
                self.assertEqual(self.calls("save_member"), [])

    def test_statuses_during_a_save_leave_cards_alone(self):
        self.open_group(save_member=HELD)
        self.card_do(1, ".pick[data-kind=role] .pick-toggle")
        self.card_do(1, ".pick[data-kind=role] .pick-option[data-pick='Read only']")
        self.wait_for("window.__fake.count('save_member') === 1")
        self.mark_anna()
        self.answer("desktop_status", ok(status(max_users=7)))
        self.next_polls()
        self.assertTrue(self.anna_untouched())
        self.assertEqual(self.text("group-note"), "3 of 7 people")
        # The reply is drawn while the save still counts as running (polls wait meanwhile, so
        # none can draw over it); the next status redraws.
        self.answer("desktop_status", HELD)
        self.answer_held("save_member", ok(status(max_users=8)))
        self.settle()
        self.assertEqual(self.text("group-note"), "3 of 8 people")
        self.assertTrue(self.anna_untouched())
        self.answer("desktop_status", ok(status(max_users=7)))
        self.wait_for(f"!{self.MARK}")

    def test_a_failed_save_redraws_even_the_same_status(self):
        self.open_group(save_member=HELD)
        self.card_do(1, ".pick[data-kind=role] .pick-toggle")
        self.card_do(1, ".pick[data-kind=role] .pick-option[data-pick='Read only']")
        self.wait_for("window.__fake.count('save_member') === 1")
        self.mark_anna()
        self.answer_held("save_member", fail("Not connected. Wait some minutes."))
        self.wait_for(f"!{self.MARK}")
        self.assertEqual(self.error(), "Not connected. Wait some minutes.")
        self.assertEqual(self.cards()[1]["role"], "Collaborator")

    def test_note_add_button_and_placeholder_lines(self):
        # A full group disables "Add person" while the form stays open to typing: the line
        # under it says why.
        full = " Remove a person to add another."
        cases = [
            ("one of one", status(members=[OWNER], max_users=1), "1 of 1 person", True, None,
             "The work group is full (1 person)." + full),
            ("two of five", status(members=[OWNER, ANNA], max_users=5), "2 of 5 people", False,
             None, None),
            ("over the maximum", status(max_users=2), "3 of 2 people", True, None,
             "The work group is full (2 people)." + full),
            ("no maximum", status(max_users=None), "", False, None, None),
            ("maximum not a number", status(max_users="many"), "", False, None, None),
            ("nothing known yet", status(members=[], max_users=0), "", False,
             "Checking the work group…", None),
            ("signed out", status(signed_in=False), "", None,
             "Sign in from Status to manage the work group.", None),
        ]
        for label, value, note, disabled, line, reason in cases:
            with self.subTest(label):
                self.open_group(value)
                self.assertEqual(self.text("group-note"), note)
                if disabled is None:
                    self.assertFalse(self.shown("group-form"))
                else:
                    self.assertTrue(self.shown("group-form"))
                    self.assertEqual(self.js("return document.getElementById('member-add').disabled;"),
                                     disabled)
                    self.assertEqual(self.text("member-full") if self.shown("member-full")
                                     else None, reason)
                    if reason:
                        self.assertIn(reason, self.js(
                            "const b = document.getElementById('member-add');"
                            "return b.getAttribute('aria-describedby').split(' ').map((id) =>"
                            " document.getElementById(id).textContent).join(' ');"))
                        self.screenshots("group-full", scroll_to="#member-full")
                if line is not None:
                    self.assertEqual(self.js("return [...document.getElementById('group-list').children]"
                                             ".map(e => e.className + ':' + e.textContent);"),
                                     ["quiet:" + line])

    def test_signed_out_the_line_follows_the_lead_and_signing_in_brings_the_lines_back(self):
        gap = ("const lead = document.querySelector('#view-group .lead').getBoundingClientRect();"
               "const line = document.querySelector('#group-list > .quiet')"
               ".getBoundingClientRect();"
               "return Math.round(line.top - lead.bottom);")
        self.open_group(status(signed_in=False))
        for width, height in [(1040, 720), (860, 560)]:
            with self.subTest(width=width):
                self.driver.set_window_size(width, height)
                self.settle()
                # The lead's own margin, with no empty line between it and the sign-in line.
                self.assertLessEqual(self.js(gap), 20)
                self.screenshot(f"group-signed-out-{width}")
        self.driver.set_window_size(1200, 860)
        self.answer("desktop_status", ok(status()))
        self.next_polls()
        self.assertEqual(self.text("group-note"), "3 of 5 people")
        self.assertTrue(self.js("return ['group-note', 'group-error'].every("
                                "(id) => document.getElementById(id).offsetHeight > 0);"))

    def test_signing_in_again_draws_the_cards_afresh(self):
        self.open_group()
        self.mark_anna()
        self.answer("desktop_status", ok(status(signed_in=False)))
        self.wait_for("!document.querySelector('#group-list .person')")
        self.answer("desktop_status", ok(status()))
        self.wait_for("document.querySelectorAll('#group-list .person').length === 3")
        self.assertFalse(self.js(f"return {self.MARK} === true;"))

    def note_shown(self):
        return self.js("const e = document.getElementById('group-error');"
                       "return [e.textContent, e.classList.contains('note'),"
                       " getComputedStyle(e).color !== 'rgb(180, 35, 24)'];")

    def test_password_note_is_news_once_and_never_covers_an_error(self):
        note = "Anna already has a VESPERON account; her password stays as it is."
        self.open_group(status(note=note), save_member=fail("This person is already in your work group"))
        self.wait_for(f"document.getElementById('group-error').textContent === {note!r}")
        self.assertEqual(self.note_shown(), [note, True, True])
        # An error stays while statuses carry the same note ...
        self.card_do(1, ".pass-set")
        self.assertEqual(self.note_shown(), ["Password needs 8 characters", False, False])
        self.next_polls()
        self.assertEqual(self.error(), "Password needs 8 characters")
        # ... and a failed save's sentence too, also when a new note comes meanwhile.
        self.card_do(1, ".pick[data-kind=role] .pick-toggle")
        self.card_do(1, ".pick[data-kind=role] .pick-option[data-pick='Read only']")
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'This person is already in your work group'")
        self.answer("desktop_status", ok(status(note="Ben keeps his password.")))
        self.next_polls()
        self.assertEqual(self.note_shown(),
                         ["This person is already in your work group", False, False])
        # A status without a note leaves the line; the next new note shows on a cleared line.
        self.answer("desktop_status", ok(status()))
        self.next_polls()
        self.assertEqual(self.error(), "This person is already in your work group")
        self.js("document.getElementById('group-error').textContent = '';"
                "document.getElementById('group-error').classList.remove('note');")
        self.answer("desktop_status", ok(status(note="Cleo keeps her password.")))
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'Cleo keeps her password.'")
        self.assertEqual(self.note_shown(), ["Cleo keeps her password.", True, True])


class AddFormTest(GroupPage):
    def fill(self, name="Cleo", email="cleo@example.com", password="sesame123"):
        self.type("member-name", name)
        self.type("member-email", email)
        self.type("member-password", password)

    def choose(self, picker, value):
        self.driver.find(f"#{picker} .pick-toggle").click()
        self.driver.find(f"#{picker} .pick-option[data-pick='{value}']").click()

    def test_the_browser_check_comes_first(self):
        self.open_group(save_member=ok(status()))
        for label, fields in [("no name", ("", "c@x.org", "sesame123")),
                              ("no email", ("Cleo", "", "sesame123")),
                              ("not an email", ("Cleo", "cleo", "sesame123")),
                              ("no password", ("Cleo", "c@x.org", ""))]:
            with self.subTest(label):
                self.fill(*fields)
                self.click("member-add")
                self.settle()
                self.assertEqual(self.calls("save_member"), [])
                self.assertEqual(self.error(), "")

    def test_the_error_line_stands_above_the_add_heading_not_over_it(self):
        many = [OWNER] + [person(f"m{n}", f"Person {n}", f"p{n}@example.com") for n in range(1, 6)]
        for width, height in [(1040, 720), (860, 560)]:
            with self.subTest(size=width):
                self.driver.set_window_size(width, height)
                self.open_group(status(members=many, max_users=10))
                self.js("document.querySelector('#group-form h2').scrollIntoView({block: 'start'});")
                self.fill(password="short")
                self.js("document.getElementById('member-add').click();")
                self.settle()
                self.assertEqual(self.error(), "Password needs 8 characters")
                line, heading = self.js("""
                    const box = (e) => { const r = e.getBoundingClientRect();
                                         return [r.top, r.bottom]; };
                    return [box(document.getElementById('group-error')),
                            box(document.querySelector('#group-form h2'))];""")
                self.assertGreaterEqual(heading[0], line[1] - 0.5, (line, heading))
                self.assertGreaterEqual(line[0], -0.5)
                self.screenshot(f"group-error-over-form-{width}")
        self.driver.set_window_size(1200, 860)

    def test_own_rules_make_no_call(self):
        for label, access, tick, password, error in [
            ("pick without a tick", "pick", None, "sesame123", "Choose a folder"),
            ("pick without a tick and a short password", "pick", None, "short", "Choose a folder"),
            ("seven characters between blanks", "files", None, "  seven77  ", "Password needs 8 characters"),
            ("a tick but a short password", "pick", "f1", "1234567", "Password needs 8 characters"),
        ]:
            with self.subTest(label):
                self.open_group(save_member=ok(status()))
                self.fill(password=password)
                self.choose("access-pick", access)
                self.assertEqual(self.shown("member-folders"), access == "pick")
                if tick:
                    self.driver.find(f"#member-folders input[value={tick}]").click()
                self.click("member-add")
                self.settle()
                self.assertEqual(self.error(), error)
                self.assertEqual(self.calls("save_member"), [])

    def test_adding_sends_the_form_and_resets_it(self):
        reply = status(members=[OWNER, ANNA, BEN, person("m3", "Cleo", "cleo@example.com")],
                       max_users=4)
        self.open_group(save_member=HELD)
        self.fill(name=" Cleo ", password="  sesame123 ")
        self.choose("role-pick", "Read only")
        self.choose("access-pick", "pick")
        self.driver.find("#member-folders input[value=f3]").click()
        self.driver.find("#member-folders input[value=f1]").click()
        self.click("member-add")
        self.wait_for("window.__fake.count('save_member') === 1")
        self.assertEqual(self.calls("save_member")[0]["args"],
                         {"id": "", "name": " Cleo ", "email": "cleo@example.com",
                          "role": "Read only", "accessMode": "pick", "folderIds": ["f1", "f3"],
                          "password": "sesame123"})
        self.assertTrue(self.js("return document.getElementById('member-add').disabled;"))
        self.next_polls()  # a status meanwhile does not let a second add through
        self.assertTrue(self.js("return document.getElementById('member-add').disabled;"))
        self.answer("desktop_status", ok(reply))  # the service holds the new person too
        self.answer("save_member", ok(reply))
        self.wait_for("document.getElementById('member-name').value === ''")
        self.assertEqual(self.text("group-note"), "4 of 4 people")
        self.assertTrue(self.js("return document.getElementById('member-add').disabled;"))  # full
        self.assertEqual(self.js("""
            return [['member-name', 'member-email', 'member-password'].map(id => document.getElementById(id).value),
                    [...document.querySelectorAll('#member-folders input')].filter(b => b.checked).length,
                    ['role-pick', 'access-pick'].map(id => {
                      const p = document.getElementById(id);
                      return [p.dataset.value, p.querySelector('.pick-toggle').textContent,
                              [...p.querySelectorAll('.pick-option.on')].map(o => o.dataset.pick)];
                    })];"""),
            [["", "", ""], 0, [["Collaborator", "CollaboratorCan change files", ["Collaborator"]],
                               ["files", "All filesEvery file in this space", ["files"]]]])
        self.assertFalse(self.shown("member-folders"))

    def test_a_failed_add_keeps_the_form(self):
        self.open_group(save_member=fail("This person is already in your work group"))
        self.fill()
        self.choose("access-pick", "folders")
        self.click("member-add")
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'This person is already in your work group'")
        self.assertFalse(self.js("return document.getElementById('member-add').disabled;"))
        self.assertEqual([self.js(f"return document.getElementById('{i}').value;")
                          for i in ("member-name", "member-email", "member-password")],
                         ["Cleo", "cleo@example.com", "sesame123"])
        self.assertEqual(self.js("return document.getElementById('access-pick').dataset.value;"),
                         "folders")
        self.assertEqual(self.calls("save_member")[0]["args"]["folderIds"], [])

    def test_the_form_checklist_follows_the_folders_and_keeps_its_ticks(self):
        self.open_group()
        self.choose("access-pick", "pick")
        self.driver.find("#member-folders input[value=f3]").click()
        self.js("document.querySelector('#member-folders input[value=f3]').__mark = true;")
        self.next_polls()
        self.assertTrue(self.js("return document.querySelector('#member-folders input[value=f3]').__mark;"))
        self.answer("desktop_status", ok(status(folders=FOLDERS + [{"id": "f4", "parentId": "f3",
                                                                    "name": "2026"}])))
        self.wait_for("document.querySelectorAll('#member-folders input').length === 4")
        self.assertEqual(self.js("return [...document.querySelectorAll('#member-folders input')]"
                                 ".map(b => b.value + (b.checked ? '*' : ''));"),
                         ["f1", "f2", "f3*", "f4"])

    def test_sign_out_empties_every_typed_field(self):
        form = """
            return [['member-name', 'member-email', 'member-password', 'password']
                      .map(id => document.getElementById(id).value),
                    [...document.querySelectorAll('#member-folders input')].filter(b => b.checked).length,
                    ['role-pick', 'access-pick'].map(id => document.getElementById(id).dataset.value)];"""
        # From the Account's Sign out, and from the tray, which the page learns of by the status.
        for way in ["sign out here", "sign out from the tray"]:
            with self.subTest(way):
                self.open_group(sign_out=ok(status(signed_in=False)))
                self.fill(password="sesame123")
                self.choose("role-pick", "Read only")
                self.choose("access-pick", "pick")
                self.driver.find("#member-folders input[value=f1]").click()
                self.js("document.getElementById('password').value = 'typed before';")
                if way == "sign out here":
                    self.answer("desktop_status", HELD)
                    self.driver.find(".nav-btn[data-view='account']").click()
                    self.click("sign-out")
                else:
                    self.answer("desktop_status", ok(status(signed_in=False)))
                self.wait_for("document.getElementById('group-form').hidden")
                self.assertEqual(self.js(form), [["", "", "", ""], 0, ["Collaborator", "files"]])
                # Signing in again shows the form empty.
                self.answer("desktop_status", ok(status()))
                self.wait_for("!document.getElementById('group-form').hidden")
                self.assertEqual(self.js(form), [["", "", "", ""], 0, ["Collaborator", "files"]])
                self.assertFalse(self.shown("member-folders"))

    def test_outside_the_program_the_form_sends_nothing(self):
        self.open(shell=False)
        self.js("document.getElementById('group-form').hidden = false;")
        self.driver.find(".nav-btn[data-view='group']").click()
        self.fill()
        self.click("member-add")
        self.settle()
        self.assertEqual(self.error(), "")
        self.assertEqual(self.js("return location.search;"), "?shell=0")


class PasswordTest(GroupPage):
    def generate(self, times):
        return self.js("""
            const button = document.getElementById('member-generate');
            const field = document.getElementById('member-password');
            const out = [];
            for (let i = 0; i < arguments[0]; i++) { button.click(); out.push(field.value); }
            return out;""", times)

    def test_form_generate_fills_and_focuses(self):
        self.open_group()
        self.click("member-generate")
        value = self.js("return document.getElementById('member-password').value;")
        self.assertRegex(value, f"^[{ALPHABET}]{{16}}$")
        self.assertEqual(self.js("return document.activeElement.id;"), "member-password")
        self.assertEqual(self.calls("save_member"), [])

    def test_generate_after_a_refused_password_takes_the_mark_away_as_typing_would(self):
        form, card = "#member-password", "#group-list .person:nth-child(2) .pass-field"
        for label, field, refuse, generate in [
            ("the form, the browser's check refused it empty", form, "#member-add",
             "#member-generate"),
            ("the form, its own check refused it short", form, "#member-add", "#member-generate"),
            ("a card, Set password refused it short", card,
             "#group-list .person:nth-child(2) .pass-set",
             "#group-list .person:nth-child(2) .pass-generate"),
        ]:
            with self.subTest(label):
                self.open_group(save_member=HELD)
                self.type("member-name", "Cleo")
                self.type("member-email", "cleo@example.com")
                if "short" in label:
                    self.driver.find(field).send_keys("abc")
                self.driver.find(refuse).click()
                mark = ("document.querySelector(arguments[0]).getAttribute('aria-invalid')")
                self.wait_for(mark + " === 'true'", field)
                self.driver.find(generate).click()
                self.assertRegex(self.js("return document.querySelector(arguments[0]).value;",
                                         field), f"^[{ALPHABET}]{{16}}$")
                self.assertEqual(self.js("return " + mark + ";", field), "false")
                self.assertEqual(self.error(), "")
                self.assertEqual(self.calls("save_member"), [])

    def test_bytes_map_to_the_alphabet_and_high_ones_are_drawn_again(self):
        self.open_group()
        # The page's random source, scripted: each call takes bytes from the queue, then 1s.
        self.js("""
            window.__bytes = [];
            crypto.getRandomValues = (array) => {
              for (let i = 0; i < array.length; i++) array[i] = window.__bytes.length ? window.__bytes.shift() : 1;
              return array;
            };""")
        for label, queue, expected in [
            ("low bytes", [0, 56, 57, 113, 114, 227], "A9A9A9" + "B" * 10),
            ("high bytes are skipped", [228, 255, 240, 0, 229, 28], "Ae" + "B" * 14),
            ("only high bytes at first", [255] * 40 + [8], "J" + "B" * 15),
        ]:
            with self.subTest(label):
                self.js("window.__bytes = arguments[0];", queue)
                self.assertEqual(self.generate(1), [expected])

    def test_characters_are_drawn_evenly(self):
        self.open_group()
        draws = self.generate(2000)
        text = "".join(draws)
        self.assertTrue(all(len(d) == 16 for d in draws))
        self.assertEqual(set(text) - set(ALPHABET), set())
        expected = len(text) / len(ALPHABET)
        chi_square = sum((text.count(c) - expected) ** 2 / expected for c in ALPHABET)
        # 56 degrees of freedom: an even draw passes 140 with a chance of about 4e-9; taking
        # bytes modulo 57 (28 characters at 5/256, 29 at 4/256) lands near 450 with 32,000
        # characters.
        self.assertLess(chi_square, 140)
        self.assertEqual(len(set(draws)), len(draws))


if __name__ == "__main__":
    main()
