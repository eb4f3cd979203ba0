// Work group: the add form.

import {
  announce, byId, errorText, focusHeading, focusLost, focusOnceDrawn, inShell, invoke, lend, lent,
  markField, setLine, setText
} from "./frame.js";
import { groupState, tickedIds } from "./group_state.js";
import { setPicker } from "./group_pickers.js";
import { groupCheck } from "./group_cards.js";

export function updateAddButton(count, max) {
  const full = max > 0 && count >= max;
  const add = byId("member-add");
  add.disabled = groupState.adding || full;
  // The form stays open to typing: the line says why the button rests.
  const line = byId("member-full");
  line.hidden = !full;
  const said = line.textContent;
  setText("member-full", full ? "The work group is full (" + max + (max === 1 ? " person" : " people")
    + "). Remove a person to add another." : "");
  if (line.textContent !== said) announce(line.textContent);
  // The group is full: a keyboard that was on the button goes on from the form's heading.
  if (add.disabled && document.activeElement === add) {
    focusHeading(byId("group-form").querySelector("h2"));
  }
}

function resetMemberForm() {
  byId("group-form").reset();
  for (const box of byId("member-folders").querySelectorAll("input[type=checkbox]")) box.checked = false;
  setPicker(byId("role-pick"), "Collaborator");
  setPicker(byId("access-pick"), "files");
  byId("member-folders").hidden = true;
}

export function onMemberSubmit(event) {
  event.preventDefault();
  if (!inShell) return;
  const access = byId("access-pick").dataset.value || "files";
  const ticked = tickedIds(byId("member-folders"));
  const password = byId("member-password").value.trim();
  if (access === "pick" && ticked.length === 0) {
    groupCheck("Choose a folder");
    return;
  }
  if (password.length < 8) {
    groupCheck("Password needs 8 characters");
    markField(byId("member-password"), true, true);
    return;
  }
  setLine("group-error", "");
  const add = byId("member-add");
  const form = byId("group-form");
  const heading = form.querySelector("h2");
  // The button rests while the call runs: a keyboard that was on it waits on the heading.
  const waiting = document.activeElement === add;
  add.disabled = true;
  if (waiting) focusHeading(heading);
  groupState.adding = true;
  groupState.saving = true;
  invoke("save_member", {
    id: "", name: byId("member-name").value, email: byId("member-email").value,
    role: byId("role-pick").dataset.value || "Collaborator", accessMode: access,
    folderIds: access === "pick" ? ticked : [], password,
  }).then((status) => {
    groupState.adding = false;
    lent.renderStatus(status);
    resetMemberForm();
    // The form is empty again: a keyboard in it starts over at the name, for the next person.
    if (focusLost() || form.contains(document.activeElement)) byId("member-name").focus();
  }, (error) => {
    groupState.adding = false;
    setLine("group-error", errorText(error));
    add.disabled = false;
    // As with Sign in: focusing the button in the step that enables it again silences the
    // screen reader, this line included.
    if (focusLost() || document.activeElement === heading) focusOnceDrawn(() => add.focus());
  }).finally(() => {
    groupState.saving = false;
  });
}

lend({ resetMemberForm });
