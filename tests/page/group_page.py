"""What the tests of the Work group view share: members, folders, a status, and opening the view."""
from harness import PageTest, ok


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
