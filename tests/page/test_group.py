"""The Work group view: space pie, member cards and their pickers, saving a card, service texts
kept as text, and the view as a screen reader reads it."""
import math
import re

from group_page import ALPHABET, ANNA, BEN, GroupPage, OWNER, PALETTE, person, status
from harness import HELD, fail, main, ok


SIZES = {1_000_000_000: "1 GB", 2_000_000_000: "2 GB", 3_000_000_000: "3 GB",
         6_000_000_000: "6 GB"}


class SpacePieTest(GroupPage):
    def legend(self):
        return self.js("""
            return [...document.querySelectorAll('#space-pie .pie-row')].map(row =>
              [row.querySelector('.pie-name').textContent, row.querySelector('.pie-share').textContent,
               getComputedStyle(row.querySelector('.pie-dot')).backgroundColor]);""")

    def shapes(self):
        return self.js("""
            return [...document.querySelectorAll('#space-pie svg > *')].map(s =>
              [s.tagName, s.getAttribute('fill'), s.getAttribute('d')]);""")

    def test_slices_from_members_and_quota(self):
        equal = "The available space is shared equally, like partitions of one disk."
        kept = "Each person keeps the part set for them. Free is the rest of the disk."
        three = [person(f"m{i}", n, f"{n}@x.org", color="") for i, n in enumerate("ABC")]
        six = [person(f"m{i}", n, f"{n}@x.org", color="") for i, n in enumerate("ABCDEF")]
        cases = [
            ("three equal shares", three, 3_000_000_000, equal,
             [("A", "33.3% · 999.9 MB"), ("B", "33.3% · 999.9 MB"), ("C", "33.3% · 1 GB")]),
            ("six equal shares", six, 6_000_000_000, equal,
             [(n, "16.7% · 999.6 MB") for n in "ABCDE"] + [("F", "16.7% · 1 GB")]),
            ("set shares and the rest free",
             [person("a", "A", "a@x", spacePercent=40), person("b", "B", "b@x", spacePercent=30)],
             1_000_000_000, kept, [("A", "40% · 400 MB"), ("B", "30% · 300 MB"),
                                   ("Free", "30% · 300 MB")]),
            ("nearly full has no free slice",
             [person("a", "A", "a@x", spacePercent=60), person("b", "B", "b@x", spacePercent=39.6)],
             1_000_000_000, kept, [("A", "60% · 600 MB"), ("B", "39.6% · 396 MB")]),
            ("zero shares beside set ones are left out, shares above 100 are capped",
             [person("a", "A", "a@x", spacePercent=0), person("b", "B", "b@x", spacePercent=250)],
             1_000_000_000, kept, [("B", "100% · 1 GB")]),
            ("the owner is marked, a member without a name is left out",
             [dict(OWNER, spacePercent=0), person("x", "", "noname@x"), ANNA], 2_000_000_000, equal,
             [("Test User · You", "50% · 1 GB"), ("Anna", "50% · 1 GB")]),
        ]
        for label, members, quota, line, rows in cases:
            with self.subTest(label):
                self.open_group(status(members=members, quota=quota))
                self.assertTrue(self.shown("space-pie"))
                self.assertEqual(self.js("return document.querySelector('#space-pie .pie-title')"
                                         ".textContent;"),
                                 "Shared space · " + SIZES[quota] + " available")
                self.assertEqual(self.js("return document.querySelector('#space-pie .pie-side .quiet')"
                                         ".textContent;"), line)
                self.assertEqual([tuple(row[:2]) for row in self.legend()], rows)

    def test_colours_come_from_the_member_or_the_palette_by_position(self):
        members = [person("a", "A", "a@x", color="#A1b2C3", spacePercent=10),
                   person("b", "B", "b@x", color="#abc", spacePercent=10),
                   person("n", "", "n@x", color="#000000", spacePercent=10),
                   person("c", "C", "c@x", color="red", spacePercent=10),
                   person("d", "D", "d@x", color="#12345678", spacePercent=10)]
        self.open_group(status(members=members))
        fills = [shape[1] for shape in self.shapes()]
        # Positions count named members only: C is third (index 2), D fourth (index 3).
        self.assertEqual(fills, ["#A1b2C3", PALETTE[1], PALETTE[2], PALETTE[3], "#e7e9ef"])
        self.assertEqual([row[2] for row in self.legend()],
                         ["rgb(161, 178, 195)", "rgb(224, 122, 61)", "rgb(18, 183, 106)",
                          "rgb(240, 68, 56)", "rgb(231, 233, 239)"])

    def test_slices_go_clockwise_from_the_top_and_join_up(self):
        members = [person("a", "A", "a@x", spacePercent=60), person("b", "B", "b@x", spacePercent=25),
                   person("c", "C", "c@x", spacePercent=0)]
        self.open_group(status(members=members))
        shapes = self.shapes()
        self.assertEqual([s[0] for s in shapes], ["path", "path", "path"])
        number = r"(-?\d+\.\d\d)"
        pattern = re.compile(rf"M\s*80[ ,]+80\s*L\s*{number}[ ,]+{number}\s*A\s*74[ ,]+74[ ,]+0[ ,]+"
                             rf"([01])[ ,]+1[ ,]+{number}[ ,]+{number}\s*Z")
        at = (80.0, 6.0)
        for (_, _, d), pct in zip(shapes, [60, 25, 15]):
            found = pattern.fullmatch(d.strip())
            self.assertIsNotNone(found, d)
            x1, y1, large, x2, y2 = found.groups()
            self.assertAlmostEqual(float(x1), at[0], places=2)
            self.assertAlmostEqual(float(y1), at[1], places=2)
            self.assertEqual(large, "1" if pct > 50 else "0")
            self.assertAlmostEqual(math.hypot(float(x2) - 80, float(y2) - 80), 74, delta=0.01)
            at = (float(x2), float(y2))
        # 60 % from the top ends left of the centre and below it (y grows downwards).
        first_end = pattern.fullmatch(shapes[0][2].strip()).groups()[3:]
        self.assertLess(float(first_end[0]), 80)
        self.assertGreater(float(first_end[1]), 80)
        self.assertAlmostEqual(at[0], 80, places=2)
        self.assertAlmostEqual(at[1], 6, places=2)

    def test_a_full_share_is_one_circle(self):
        self.open_group(status(members=[person("a", "A", "a@x", spacePercent=100),
                                        person("b", "B", "b@x", spacePercent=0)]))
        self.assertEqual([s[:2] for s in self.shapes()], [["circle", "#12b76a"]])
        self.assertEqual(self.js("const c = document.querySelector('#space-pie circle');"
                                 "return [c.getAttribute('cx'), c.getAttribute('cy'), c.getAttribute('r')];"),
                         ["80", "80", "74"])

    def test_no_pie_without_quota_or_named_members(self):
        for label, value in [("quota 0", status(quota=0)),
                             ("quota absent", {k: v for k, v in status().items() if k != "quotaBytes"}),
                             ("nameless members only", status(members=[person("x", "", "x@y")])),
                             ("signed out", status(signed_in=False))]:
            with self.subTest(label):
                self.open_group(value)
                self.assertFalse(self.shown("space-pie"))
                self.assertEqual(self.js("return document.getElementById('space-pie').childElementCount;"), 0)


class CardsTest(GroupPage):
    def test_card_states(self):
        members = [
            OWNER,
            person("r", "Rita", "rita@x", role="Read only", accessMode="folders"),
            person("p", "Pat", "pat@x", role="Admin", accessMode="odd", accessAll=False,
                   folderIds=["f3", "f9"]),
            person("e", "", "only-mail@x", accessMode=None, accessAll=True),
            person("n", None, None, accessMode="", accessAll=False),
        ]
        self.open_group(status(members=members))
        buttons = ["Generate", "Set password", "Remove"]
        self.assertEqual(self.cards(), [
            {"id": "m0", "heading": "Test User", "line": "user@example.com · Owner",
             "all": "All files", "role": None, "access": None, "checks": None, "buttons": []},
            {"id": "r", "heading": "Rita", "line": "rita@x", "all": None, "role": "Read only",
             "access": "folders", "checks": None, "buttons": buttons},
            {"id": "p", "heading": "Pat", "line": "pat@x", "all": None, "role": "Collaborator",
             "access": "pick", "checks": ["f1", "f2", "f3*"], "buttons": buttons},
            {"id": "e", "heading": "only-mail@x", "line": "only-mail@x", "all": None,
             "role": "Collaborator", "access": "files", "checks": None, "buttons": buttons},
            {"id": "n", "heading": "Person", "line": "", "all": None, "role": "Collaborator",
             "access": "pick", "checks": ["f1", "f2", "f3"], "buttons": buttons},
        ])
        # A picker shows its chosen option's label and hint, and marks only that option.
        self.assertEqual(self.js("""
            const pick = document.querySelectorAll('#group-list .pick[data-kind=access]')[1];
            return [pick.querySelector('.pick-toggle').textContent,
                    [...pick.querySelectorAll('.pick-option.on')].map(o => o.dataset.pick)];"""),
            ["Specific foldersOnly the folders you tick", ["pick"]])

    def test_folder_indents_follow_the_chain_and_stop(self):
        chain = [{"id": "c0", "parentId": None, "name": "c0"}]
        chain += [{"id": f"c{i}", "parentId": f"c{i - 1}", "name": f"c{i}"} for i in range(1, 9)]
        odd = [{"id": "lost", "parentId": "nowhere", "name": ""},
               {"id": "x", "parentId": "y", "name": "x"}, {"id": "y", "parentId": "x", "name": "y"}]
        self.open_group(status(members=[OWNER], folders=chain + odd))
        self.click("access-pick")
        rows = self.js("""
            return [...document.querySelectorAll('#member-folders .check')].map(row =>
              [row.querySelector('input').value, row.textContent, getComputedStyle(row).marginLeft]);""")
        depths = [0, 1, 2, 3, 4, 5, 6, 6, 6, 1, 2, 2]
        self.assertEqual([r[2] for r in rows], [f"{d * 14}px" for d in depths])
        self.assertEqual(rows[9][1], "Folder")

    def test_pickers_open_one_at_a_time_and_close_outside(self):
        self.open_group()
        open_ids = ("[...document.querySelectorAll('.pick')].filter(p => p.classList.contains('open')"
                    " && !p.querySelector('.pick-menu').hidden).map(p => p.id || p.closest('.person')"
                    ".dataset.id + ':' + p.dataset.kind)")
        self.driver.find("#role-pick .pick-toggle").click()
        self.assertEqual(self.js("return " + open_ids), ["role-pick"])
        self.card_do(1, ".pick[data-kind=access] .pick-toggle")
        self.assertEqual(self.js("return " + open_ids), ["m1:access"])
        self.card_do(1, ".pick[data-kind=access] .pick-toggle")
        self.assertEqual(self.js("return " + open_ids), [])
        self.driver.find("#access-pick .pick-toggle").click()
        self.driver.find("#view-group h1").click()
        self.assertEqual(self.js("return " + open_ids), [])
        self.assertEqual(self.calls("save_member"), [])


ESC, TAB, ENTER, SPACE, DOWN, UP = "\ue00c", "\ue004", "\ue007", "\ue00d", "\ue015", "\ue013"


class PickerKeysTest(GroupPage):
    def state(self, picker):
        """The picker's value and toggle, whether it is open, and what has the focus."""
        return self.js("""
            const pick = document.querySelector(arguments[0]);
            const toggle = pick.querySelector('.pick-toggle');
            const e = document.activeElement;
            return {value: pick.dataset.value, name: toggle.getAttribute('aria-label'),
                    expanded: toggle.getAttribute('aria-expanded'),
                    open: !pick.querySelector('.pick-menu').hidden,
                    focus: e === toggle ? 'toggle' : pick.contains(e) ? e.dataset.pick : e.tagName};""",
            picker)

    def test_keys_open_move_choose_and_close(self):
        form = "#role-pick"
        card = "#group-list .person:nth-child(2) .pick[data-kind=access]"
        self.open_group(save_member=ok(status()))
        self.assertEqual(self.js("""
            const pick = document.getElementById('role-pick');
            return [pick.querySelector('.pick-toggle').getAttribute('aria-haspopup'),
                    pick.querySelector('.pick-menu').getAttribute('role'),
                    [...pick.querySelectorAll('.pick-option')].map(o =>
                      [o.getAttribute('role'), o.getAttribute('aria-checked')])];"""),
            ["menu", "menu", [["menuitemradio", "true"], ["menuitemradio", "false"]]])
        self.js("document.querySelector(arguments[0] + ' .pick-toggle').focus();", form)
        closed = {"value": "Collaborator", "name": "Role: Collaborator", "expanded": "false",
                  "open": False, "focus": "toggle"}
        steps = [
            ("Enter opens on the chosen option", [ENTER], dict(closed, expanded="true", open=True,
                                                               focus="Collaborator")),
            ("arrows move and go round", [DOWN, DOWN, UP],
             dict(closed, expanded="true", open=True, focus="Read only")),
            ("Esc closes and changes nothing", [ESC], closed),
            ("ArrowDown opens too", [DOWN], dict(closed, expanded="true", open=True,
                                                 focus="Collaborator")),
            ("Enter chooses", [DOWN, ENTER], dict(closed, value="Read only",
                                                  name="Role: Read only")),
            ("Space opens", [SPACE], dict(closed, value="Read only", name="Role: Read only",
                                          expanded="true", open=True, focus="Read only")),
        ]
        for label, keys, expected in steps:
            with self.subTest(label):
                self.driver.keys(*keys)
                self.settle()
                self.assertEqual(self.state(form), expected)
                if label.startswith("arrows"):
                    self.screenshots("group-picker-keys")
        # Tab shuts the menu and goes on to the next control, also from a toggle whose menu
        # the mouse opened.
        for how in ["from the menu", "from the toggle"]:
            with self.subTest(how):
                if how == "from the toggle":
                    self.driver.find(form + " .pick-toggle").click()
                    self.js("document.querySelector(arguments[0] + ' .pick-toggle').focus();", form)
                    self.assertTrue(self.state(form)["open"])
                self.driver.keys(TAB)
                self.settle()
                self.assertFalse(self.state(form)["open"])
                self.assertEqual(self.state("#access-pick")["focus"], "toggle")
        self.assertEqual(self.calls("save_member"), [])
        # A card's picker names its person, and a choice by keys saves the card.
        self.js("document.querySelector(arguments[0] + ' .pick-toggle').focus();", card)
        self.assertEqual(self.state(card)["name"], "Access for Anna: All files")
        self.driver.keys(ENTER, DOWN, ENTER)
        self.wait_for("window.__fake.count('save_member') === 1")
        self.assertEqual(self.calls("save_member")[0]["args"]["accessMode"], "folders")
        self.assertEqual(self.state(card), {"value": "folders", "name": "Access for Anna: All folders",
                                            "expanded": "false", "open": False, "focus": "toggle"})

    def test_an_open_menu_stays_inside_the_window(self):
        many = [OWNER] + [person(f"m{n}", f"Person {n}", f"p{n}@example.com") for n in range(1, 6)]
        for width, height in [(1040, 720), (860, 560)]:
            self.driver.set_window_size(width, height)
            self.open_group(status(members=many, max_users=10))
            for label, picker, block in [
                    ("form picker near the bottom", "#access-pick", "end"),
                    ("card picker near the bottom", "#group-list .person:nth-child(3) "
                                                    ".pick[data-kind=role]", "end"),
                    ("form picker near the top", "#access-pick", "start")]:
                with self.subTest(size=width, where=label):
                    self.js("document.querySelector(arguments[0]).scrollIntoView({block: arguments[1]});",
                            picker, block)
                    self.driver.find(picker + " .pick-toggle").click()
                    self.settle()
                    menu, toggle, inner = self.js("""
                        const box = (e) => { const r = e.getBoundingClientRect();
                                             return [r.top, r.bottom]; };
                        const pick = document.querySelector(arguments[0]);
                        return [box(pick.querySelector('.pick-menu')),
                                box(pick.querySelector('.pick-toggle')), innerHeight];""", picker)
                    self.assertGreaterEqual(menu[0], 0)
                    self.assertLessEqual(menu[1], inner + 0.5)
                    # Where it fits below, it opens below; else above its toggle.
                    if block == "start":
                        self.assertAlmostEqual(menu[0], toggle[1] + 6, delta=0.5)
                    else:
                        self.assertAlmostEqual(menu[1], toggle[0] - 6, delta=0.5)
                    self.screenshot(f"group-picker-{label.split()[0]}-{block}-{width}")
                    self.driver.keys(ESC)
        self.driver.set_window_size(1200, 860)


class CardSaveTest(GroupPage):
    def saved(self):
        return [c["args"] for c in self.calls("save_member")]

    def test_picker_choice_saves_the_card_and_the_reply_is_drawn(self):
        reply = status(max_users=9)
        self.open_group(save_member=ok(reply))
        # Polls wait, so what the note shows can only come from the save's reply.
        self.answer("desktop_status", HELD)
        self.card_do(1, ".pick[data-kind=role] .pick-toggle")
        self.card_do(1, ".pick[data-kind=role] .pick-option[data-pick='Read only']")
        self.wait_for("window.__fake.count('save_member') === 1")
        self.assertEqual(self.saved(), [{"id": "m1", "name": "Anna", "email": "anna@example.com",
                                         "role": "Read only", "accessMode": "files",
                                         "folderIds": [], "password": ""}])
        self.wait_for("document.getElementById('group-note').textContent === '3 of 9 people'")
        # The chosen option again still saves; Ben's ticked folder goes with "pick".
        self.card_do(2, ".pick[data-kind=access] .pick-toggle")
        self.card_do(2, ".pick[data-kind=access] .pick-option[data-pick='pick']")
        self.wait_for("window.__fake.count('save_member') === 2")
        self.assertEqual(self.saved()[1], {"id": "m2", "name": "Ben", "email": "ben@example.com",
                                           "role": "Read only", "accessMode": "pick",
                                           "folderIds": ["f2"], "password": ""})
        self.assertEqual(self.error(), "")

    def test_specific_folders_need_a_tick(self):
        self.open_group(save_member=ok(status()))
        self.card_do(1, ".pick[data-kind=access] .pick-toggle")
        self.card_do(1, ".pick[data-kind=access] .pick-option[data-pick='pick']")
        self.settle()
        self.assertEqual(self.error(), "Choose a folder")
        self.assertEqual(self.saved(), [])
        self.assertEqual(self.cards()[1]["checks"], ["f1", "f2", "f3"])
        self.card_do(1, ".checks input[value=f3]")
        self.card_do(1, ".checks input[value=f1]")
        self.wait_for("window.__fake.count('save_member') === 2")
        self.assertEqual([s["folderIds"] for s in self.saved()], [["f3"], ["f1", "f3"]])
        self.assertEqual(self.error(), "")
        # Leaving "pick" sends no folders, even with boxes ticked.
        self.card_do(1, ".pick[data-kind=access] .pick-toggle")
        self.card_do(1, ".pick[data-kind=access] .pick-option[data-pick='folders']")
        self.wait_for("window.__fake.count('save_member') === 3")
        self.assertEqual(self.saved()[2]["folderIds"], [])
        self.assertIsNone(self.cards()[1]["checks"])

    def test_the_line_about_a_missing_folder_describes_the_access_picker_that_has_the_focus(self):
        described = ("return [...document.querySelectorAll('#group-list [aria-describedby]')]"
                     ".map((e) => [e.getAttribute('aria-label'), e.getAttribute('aria-describedby')"
                     ".split(' ').map((id) => document.getElementById(id).textContent).join(' ')]);")
        focused = "return document.activeElement.getAttribute('aria-label');"
        for label, card, act, mend in [
            ("Specific folders chosen with nothing ticked", 1,
             [".pick[data-kind=access] .pick-toggle",
              ".pick[data-kind=access] .pick-option[data-pick='pick']"],
             ".checks input[value=f3]"),
            ("the last folder unticked", 2, [".checks input[value=f2]"], ".checks input[value=f1]"),
        ]:
            with self.subTest(label):
                self.open_group(save_member=HELD)
                self.answer("desktop_status", HELD)
                for css in act:
                    self.card_do(card, css)
                self.assertEqual(self.error(), "Choose a folder")
                who = ["Anna", "Ben"][card - 1]
                self.assertEqual(self.js(described), [[f"Access for {who}: Specific folders",
                                                       "Choose a folder"]])
                self.assertEqual(self.js(focused), f"Access for {who}: Specific folders")
                # A status that draws the cards afresh keeps the line on the card's new self.
                self.wait_for("window.__fake.held.some((c) => c.name === 'desktop_status')")
                self.answer_held("desktop_status", ok(status(
                    members=[OWNER, ANNA, BEN, person("m3", "Cleo", "cleo@example.com")])))
                self.wait_for("document.querySelectorAll('#group-list .person').length === 4")
                self.settle()
                self.assertEqual(self.js(described), [[f"Access for {who}: Specific folders",
                                                       "Choose a folder"]])
                # A tick mends it: the line goes, and describes nothing.
                self.card_do(card, mend)
                self.wait_for("window.__fake.count('save_member') === 1")
                self.assertEqual(self.error(), "")
                self.assertEqual(self.js(described), [])

    def test_set_password(self):
        self.open_group(save_member=ok(status()))
        for typed, sent in [("  seven77  ", None), ("", None), (" eight888 ", "eight888"),
                            ("with inner blanks", "with inner blanks")]:
            with self.subTest(typed=typed):
                before = len(self.saved())
                self.js("document.getElementById('group-error').textContent = '';")
                self.js("document.querySelectorAll('#group-list .pass-field')[0].value = arguments[0];",
                        typed)
                self.card_do(1, ".pass-set")
                field = "document.querySelectorAll('#group-list .pass-field')[0].value"
                if sent is None:
                    self.settle()
                    self.assertEqual(self.error(), "Password needs 8 characters")
                    self.assertEqual(len(self.saved()), before)
                    self.assertEqual(self.js(f"return {field};"), typed)
                else:
                    self.wait_for(f"window.__fake.count('save_member') === {before + 1}")
                    self.assertEqual(self.saved()[-1]["password"], sent)
                    self.assertEqual(self.saved()[-1]["id"], "m1")
                    # Once set, the password does not stay on screen.
                    self.wait_for(f"{field} === ''")

    def test_card_generate_fills_the_card_field(self):
        self.open_group()
        self.card_do(2, ".pass-generate")
        values = self.js("return [...document.querySelectorAll('#group-list .pass-field')].map(f => f.value);")
        self.assertEqual(values[0], "")
        self.assertRegex(values[1], f"^[{ALPHABET}]{{16}}$")
        self.assertEqual(self.calls("save_member"), [])

    def test_a_failed_save_shows_the_sentence_and_redraws_from_the_status(self):
        self.open_group(save_member=fail("Sign in to VESPERON Desktop"))
        self.card_do(1, ".pick[data-kind=role] .pick-toggle")
        self.card_do(1, ".pick[data-kind=role] .pick-option[data-pick='Read only']")
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'Sign in to VESPERON Desktop'")
        # The service still holds "Collaborator": the next status puts the picker back.
        self.wait_for("document.querySelectorAll('#group-list .pick[data-kind=role]')[0]"
                      ".dataset.value === 'Collaborator'")

    def ask_remove(self, card):
        """Presses a card's Remove: the page's own modal dialog asks, with a red Remove."""
        self.card_do(card, ".remove-member")
        self.wait_for("document.getElementById('member-remove').open")
        self.assertTrue(self.js("return document.getElementById('member-remove').matches(':modal');"))
        self.assertEqual(self.js("return getComputedStyle(document.getElementById("
                                 "'member-remove-yes')).backgroundColor;"), "rgb(180, 35, 24)")
        self.assertEqual(self.js("return document.activeElement.id;"), "member-remove-no")
        return self.text("member-remove-text")

    def test_remove_asks_first(self):
        after = status(members=[OWNER, BEN])
        self.open_group(remove_member=ok(after))
        for name_field, answer in [("Anna", "member-remove-no"), ("Anna", "member-remove-yes")]:
            with self.subTest(answer=answer):
                self.assertEqual(self.ask_remove(1),
                                 f"Remove {name_field} from the work group? Files stay in My files.")
                self.screenshot("group-remove-dialog")
                self.click(answer)
                self.wait_for("!document.getElementById('member-remove').open")
                self.assertFalse(self.shown("member-remove"))
                self.settle()
        self.wait_for("window.__fake.count('remove_member') === 1")
        self.assertEqual(self.calls("remove_member")[0]["args"], {"id": "m1"})
        self.answer("desktop_status", ok(after))
        self.wait_for("document.querySelectorAll('#group-list .person').length === 2")
        self.assertEqual([c["id"] for c in self.cards()], ["m0", "m2"])

    def test_remove_without_a_name_and_its_failure(self):
        nameless = person("q", "", "q@x")
        self.open_group(status(members=[OWNER, nameless]),
                        remove_member=fail("You cannot remove yourself from your work group"))
        self.assertEqual(self.ask_remove(1),
                         "Remove this person from the work group? Files stay in My files.")
        self.click("member-remove-yes")
        self.wait_for("document.getElementById('group-error').textContent"
                      " === 'You cannot remove yourself from your work group'")
        self.assertEqual(self.calls("remove_member")[0]["args"], {"id": "q"})


class InjectionTest(GroupPage):
    TEXTS = ['<img src=x onerror="window.__pwned=1">', "<b>bold</b> & co", "\"quoted' </h3>",
             "<script>window.__pwned=2</script>"]

    def test_service_texts_stay_text(self):
        for text in self.TEXTS:
            with self.subTest(text=text):
                members = [dict(OWNER, name=text), person("m1", text, text, accessMode="pick",
                                                          folderIds=["f1"])]
                folders = [{"id": "f1", "parentId": None, "name": text}]
                self.open_group(status(members=members, folders=folders, note=""),
                                save_member=fail(text))
                self.assertEqual([c["heading"] for c in self.cards()], [text, text])
                self.assertEqual(self.cards()[1]["line"], text)
                self.assertEqual(self.js("return document.querySelector('#group-list .check-name')"
                                         ".textContent;"), text)
                self.assertEqual(self.js("return document.querySelector('#member-folders .check-name')"
                                         ".textContent;"), text)
                self.assertEqual(self.js("return document.querySelector('#space-pie .pie-name')"
                                         ".textContent;"), text + " · You")
                self.card_do(1, ".pick[data-kind=role] .pick-toggle")
                self.card_do(1, ".pick[data-kind=role] .pick-option[data-pick='Read only']")
                self.wait_for("document.getElementById('group-error').textContent === arguments[0]",
                              text)
                self.assertEqual(self.js("return document.querySelectorAll('#view-group img, "
                                         "#view-group script, #view-group b').length;"), 0)
                self.assertIsNone(self.js("return window.__pwned ?? null;"))
        note = '<img src=x onerror="window.__pwned=3">'
        self.open_group(status(note=note))
        self.wait_for("document.getElementById('group-error').textContent === arguments[0]", note)
        # The line's only element is the page's own block that holds the text.
        self.assertEqual(self.js("return document.querySelectorAll('#group-error *:not(.told)')"
                                 ".length;"), 0)


class GroupReadingTest(GroupPage):
    NAMELESS = person("m3", "", "cleo@example.com")

    def test_each_card_button_names_its_person(self):
        self.open_group(status(members=[OWNER, ANNA, BEN, self.NAMELESS]))
        for index, who in [(1, "Anna"), (2, "Ben"), (3, "cleo@example.com")]:
            for css, name in [(".pass-field", "New password for " + who),
                              (".pass-generate", "Generate a password for " + who),
                              (".pass-set", "Set password for " + who),
                              (".remove-member", "Remove " + who)]:
                with self.subTest(who=who, control=css):
                    self.assertEqual(
                        self.accessible(f"#group-list .person:nth-child({index + 1}) {css}")[1],
                        name)

    def test_cards_pickers_and_form_read_clearly(self):
        self.open_group(status(members=[OWNER, ANNA, BEN], max_users=3))
        # The chosen option of an open picker is tinted: its hint must still read.
        for index, kind in [(1, "role"), (2, "access")]:
            with self.subTest(picker=kind):
                self.card_do(index, f".pick[data-kind={kind}] .pick-toggle")
                self.wait_for("document.querySelector('.pick.open .pick-option.on')")
                self.assertEqual(self.low_contrast(), [])
                self.screenshots(f"group-picker-{kind}", scroll_to=".pick.open .pick-menu")
                self.card_do(index, f".pick[data-kind={kind}] .pick-toggle")
        self.assertEqual([r for r in self.placeholder_contrast(["#group-list .pass-field"])
                          if r[1] < 4.5], [])


if __name__ == "__main__":
    main()
