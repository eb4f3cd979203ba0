"""The Work group view: space pie, member cards and their pickers, the add form, the password
generator, what is redrawn when, and service texts kept as text."""
import math
import re

from harness import HELD, PageTest, fail, main, ok

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"
PALETTE = ["#5967ff", "#e07a3d", "#12b76a", "#f04438", "#7a5af8", "#0ba5ec", "#f79009"]
FOLDERS = [
    {"id": "f1", "parentId": None, "name": "Projects"},
    {"id": "f2", "parentId": "f1", "name": "Design"},
    {"id": "f3", "parentId": None, "name": "Invoices"},
]


def person(id, name, email, **fields):
    member = {"id": id, "name": name, "email": email, "role": "Collaborator", "you": False,
              "color": "#12b76a", "spacePercent": 0, "accessMode": "files", "accessAll": True,
              "folderIds": []}
    member.update(fields)
    return member


OWNER = person("m0", "Test User", "user@example.com", role="Owner", you=True, color="#5967ff")
ANNA = person("m1", "Anna", "anna@example.com")
BEN = person("m2", "Ben", "ben@example.com", role="Read only", accessMode="pick",
             accessAll=False, folderIds=["f2"])


def reordered(value):
    """The same value with every object's keys in reverse order."""
    if isinstance(value, dict):
        return {key: reordered(value[key]) for key in reversed(list(value))}
    if isinstance(value, list):
        return [reordered(part) for part in value]
    return value


def status(members=(OWNER, ANNA, BEN), folders=FOLDERS, max_users=5, quota=100_000_000_000,
           signed_in=True, note="", **extra):
    value = {"signedIn": signed_in, "quotaBytes": quota, "maxUsers": max_users,
             "members": list(members), "folders": list(folders), "passwordNote": note}
    value.update(extra)
    return value


class GroupPage(PageTest):
    def open_group(self, value=None, **answers):
        answers.setdefault("desktop_status", ok(status() if value is None else value))
        self.open(answers=answers)
        self.wait_for("window.__fake.count('desktop_status') >= 1")
        self.driver.find(".nav-btn[data-view='group']").click()
        self.settle()

    def next_polls(self, polls=2):
        """Waits until the page has asked for (and drawn) `polls` more statuses."""
        seen = self.js("return window.__fake.count('desktop_status');")
        self.wait_for(f"window.__fake.count('desktop_status') >= {seen + polls}")
        self.settle()

    def cards(self):
        """What each card shows: heading, line, pickers' values, checklist, buttons."""
        return self.js("""
            return [...document.querySelectorAll('#group-list .person')].map(card => ({
              id: card.dataset.id,
              heading: card.querySelector('h3').textContent,
              line: card.querySelector('.person-line').textContent,
              all: card.querySelector('.person-all')?.textContent ?? null,
              role: card.querySelector('.pick[data-kind=role]')?.dataset.value ?? null,
              access: card.querySelector('.pick[data-kind=access]')?.dataset.value ?? null,
              checks: card.querySelector('.checks') && !card.querySelector('.checks').hidden
                ? [...card.querySelectorAll('.checks input')].map(b => b.value + (b.checked ? '*' : ''))
                : null,
              buttons: [...card.querySelectorAll('.pass-row button, .remove-member')]
                .map(b => b.textContent),
            }));""")

    def card_do(self, index, css):
        """Clicks `css` inside the index-th card, as the user does."""
        self.driver.find(f"#group-list .person:nth-child({index + 1}) {css}").click()

    def error(self):
        return self.text("group-error")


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
