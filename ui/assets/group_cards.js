// Work group: the member cards.

import {
  announce, byId, closeDialog, errorText, focusHeading, focusLost, focusViewHeading, inShell, invoke,
  lent, markField, openDialog, setLine, setText
} from "./frame.js";
import {
  cardCounterpart, folderChecklist, generatePassword, groupEl, groupState, groupText, tickedIds
} from "./group_state.js";
import { buildPicker, setPicker } from "./group_pickers.js";

function memberAccess(member) {
  const mode = member.accessMode;
  if (mode === "files" || mode === "folders" || mode === "pick") return mode;
  return member.accessAll === false ? "pick" : "files";
}

export function memberCard(member, folders) {
  const card = groupEl("div", "person");
  card.dataset.id = groupText(member.id);
  card.dataset.name = groupText(member.name);
  card.dataset.email = groupText(member.email);
  const name = card.dataset.name, email = card.dataset.email;
  const you = member.you === true;
  const heading = name || email || "Person";
  card.append(groupEl("h3", "person-name", heading));
  card.append(groupEl("p", "quiet person-line", you ? email + " \u00b7 Owner" : email));
  if (you) {
    card.append(groupEl("p", "person-all", "All files"));
    return card;
  }
  const access = memberAccess(member);
  const who = name || email;
  card.append(buildPicker(groupEl("div"), "role",
    member.role === "Read only" ? "Read only" : "Collaborator", who));
  card.append(buildPicker(groupEl("div"), "access", access, who));
  const ticked = new Set((Array.isArray(member.folderIds) ? member.folderIds : []).map(groupText));
  const checks = groupEl("div", "checks");
  checks.setAttribute("role", "group");
  checks.setAttribute("aria-label", "Folders for " + who);
  checks.append(...folderChecklist(folders, ticked, who));
  checks.hidden = access !== "pick";
  card.append(checks);
  const passRow = groupEl("div", "pass-row");
  const password = document.createElement("input");
  password.type = "text";
  password.className = "pass-field";
  password.placeholder = "New password";
  password.autocomplete = "new-password";
  password.spellcheck = false;
  // Every card has the same buttons: each names its person for a screen reader.
  password.setAttribute("aria-label", "New password for " + heading);
  const generate = groupEl("button", "btn ghost pass-generate", "Generate");
  generate.type = "button";
  generate.setAttribute("aria-label", "Generate a password for " + heading);
  const set = groupEl("button", "btn ghost pass-set", "Set password");
  set.type = "button";
  set.setAttribute("aria-label", "Set password for " + heading);
  passRow.append(password, generate, set);
  card.append(passRow);
  const remove = groupEl("button", "btn remove-member", "Remove");
  remove.type = "button";
  remove.setAttribute("aria-label", "Remove " + heading);
  card.append(remove);
  cardKnown.set(card, cardChoices(card));
  return card;
}

// What a card's pickers and ticks say the member should have, as texts that compare.
function cardChoices(card) {
  const value = (kind) => card.querySelector(`.pick[data-kind="${kind}"]`).dataset.value;
  return { role: value("role"), access: value("access"),
    ticks: JSON.stringify(tickedIds(card.querySelector(".checks"))) };
}

// Per member card, the choices the service holds as far as the card knows: those it was drawn
// with, or those it sent last. A choice that differs from them is the user's and not yet saved.
const cardKnown = new WeakMap();

// Gives a card drawn afresh the choices the user made in its earlier self and did not save (a
// save that failed counts as sent: the card then shows what the service holds).
export function carryChoices(old, card) {
  const known = cardKnown.get(old);
  if (!known || !cardKnown.has(card)) return;
  const now = cardChoices(old);
  for (const kind of ["role", "access"]) {
    const pick = card.querySelector(`.pick[data-kind="${kind}"]`);
    if (now[kind] !== known[kind]) setPicker(pick, now[kind]);
  }
  const checks = card.querySelector(".checks");
  if (now.ticks !== known.ticks) {
    const ticked = new Set(JSON.parse(now.ticks));
    for (const box of checks.querySelectorAll("input[type=checkbox]")) {
      box.checked = ticked.has(box.value);
    }
  }
  checks.hidden = cardChoices(card).access !== "pick";
}

// The view's own checks ("Choose a folder", "Password needs 8 characters") are about one card or
// the form; the line goes once that card has gone or has what was missing.
export function groupCheck(text, card = null) {
  setLine("group-error", text);
  groupState.check = { text, id: card ? card.dataset.id : null };
  describeFolderCheck();
}

// The line stands above every card: the card it is about has the keyboard on its Access
// picker, which the line describes.
function folderCheck(card) {
  groupCheck("Choose a folder", card);
  groupState.check.folder = true;
  describeFolderCheck();
  const toggle = card.querySelector('.pick[data-kind="access"] .pick-toggle');
  if (toggle && document.activeElement !== toggle) toggle.focus();
}

// The Access picker of the card that lacks a folder, as drawn now, is described by the line;
// no other control is. WebKitGTK gives a control described by an alert no description, so the
// picker is described by a hidden copy of the line's text.
function describeFolderCheck() {
  const check = groupState.check;
  for (const toggle of byId("group-list").querySelectorAll('.pick-toggle[aria-describedby]')) {
    toggle.removeAttribute("aria-describedby");
  }
  const said = byId("group-check");
  if (!check || check.folder !== true) {
    said.textContent = "";
    return;
  }
  said.textContent = check.text;
  const card = [...byId("group-list").querySelectorAll(":scope > .person")]
    .find((one) => one.dataset.id === check.id);
  const toggle = card && card.querySelector('.pick[data-kind="access"] .pick-toggle');
  if (toggle) toggle.setAttribute("aria-describedby", said.id);
}

function needsFolder(access, checklist) {
  return access === "pick" && tickedIds(checklist).length === 0;
}

function longEnough(field) {
  return Boolean(field) && field.value.trim().length >= 8;
}

export function dropStaleCheck() {
  const check = groupState.check;
  if (!check) return;
  const line = byId("group-error");
  const card = check.id === null ? null
    : [...byId("group-list").querySelectorAll(":scope > .person")]
      .find((one) => one.dataset.id === check.id);
  const field = check.id === null ? byId("member-password") : card && card.querySelector(".pass-field");
  let stale = line.textContent !== check.text || line.classList.contains("note")
    || (check.id !== null && !card);
  if (!stale && check.id === null && check.text === "Choose a folder") {
    stale = !needsFolder(byId("access-pick").dataset.value, byId("member-folders"));
  } else if (!stale && check.folder === true) {
    stale = !needsFolder(cardChoices(card).access, card.querySelector(".checks"));
  } else if (!stale && check.text === "Password needs 8 characters") {
    stale = longEnough(field);
  }
  if (stale) {
    if (line.textContent === check.text) setLine("group-error", "");
    if (field && check.text === "Password needs 8 characters") markField(field, false);
    groupState.check = null;
  }
  describeFolderCheck();
}

export function saveMemberCard(card, password) {
  const accessPick = card.querySelector('.pick[data-kind="access"]');
  const rolePick = card.querySelector('.pick[data-kind="role"]');
  const access = (accessPick && accessPick.dataset.value) || "files";
  const checks = card.querySelector(".checks");
  if (checks) checks.hidden = access !== "pick";
  const ticked = checks ? tickedIds(checks) : [];
  if (access === "pick" && ticked.length === 0) {
    folderCheck(card);
    return;
  }
  setLine("group-error", "");
  cardKnown.set(card, cardChoices(card));
  groupState.saving = true;
  invoke("save_member", {
    id: card.dataset.id, name: card.dataset.name, email: card.dataset.email,
    role: (rolePick && rolePick.dataset.value) || "Collaborator", accessMode: access,
    folderIds: access === "pick" ? ticked : [], password,
  }).then((status) => {
    lent.renderStatus(status);
    // A password that was set does not stay on screen in clear text.
    const field = password && cardCounterpart(card.querySelector(".pass-field"));
    if (field) field.value = "";
  }, (error) => {
    setLine("group-error", errorText(error));
    groupState.drawnKey = "";
  }).finally(() => {
    groupState.saving = false;
  });
}

// The card whose Remove asks for confirmation.
let removing = null;

function askRemoveMember(card, button) {
  if (!inShell) return;
  removing = card;
  const name = card.dataset.name || "this person";
  setText("member-remove-title", "Remove " + name + "?");
  setText("member-remove-text", "Remove " + name + " from the work group? Files stay in My files.");
  const dialog = byId("member-remove");
  openDialog(dialog, button);
  byId("member-remove-no").focus();
}

function removeMemberCard(card) {
  if (!inShell || !card) return;
  setLine("group-error", "");
  groupState.saving = true;
  const who = card.dataset.name || card.dataset.email || "The person";
  // The cards after this one, then those before it, nearest first: where the keyboard goes.
  const ids = [...byId("group-list").querySelectorAll(":scope > .person")].map((one) => one.dataset.id);
  const at = ids.indexOf(card.dataset.id);
  const neighbours = at < 0 ? [] : ids.slice(at + 1).concat(ids.slice(0, at).reverse());
  invoke("remove_member", { id: card.dataset.id }).then((status) => {
    groupState.saving = false;
    const hadKeyboard = card.contains(document.activeElement) || focusLost();
    lent.renderStatus(status);
    announce(who + " was removed from the work group.");
    if (!hadKeyboard || card.isConnected) return;
    // The card went, and its Remove button with it: the keyboard goes on in the list, at the
    // next card, else the one before, else the view's heading.
    const cards = [...byId("group-list").querySelectorAll(":scope > .person")];
    if (cards.some((one) => one.dataset.id === card.dataset.id)) return;
    const next = neighbours.map((id) => cards.find((one) => one.dataset.id === id)).find(Boolean);
    if (next) focusHeading(next.querySelector(".person-name"));
    else focusViewHeading("group");
  }, (error) => {
    setLine("group-error", errorText(error));
    groupState.drawnKey = "";
  }).finally(() => {
    groupState.saving = false;
  });
}

export function setupMemberRemove() {
  byId("member-remove-yes").addEventListener("click", () => {
    const card = removing;
    removing = null;
    closeDialog(byId("member-remove"));
    removeMemberCard(card);
  });
  byId("member-remove-no").addEventListener("click", () => {
    removing = null;
    closeDialog(byId("member-remove"));
  });
}

// Generate fills a field as typing would: its invalid mark and the line about it follow.
export function fillPassword(field) {
  field.value = generatePassword();
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

export function onCardClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  const button = target && target.closest("button");
  const card = button && button.closest(".person");
  if (!card) return;
  const field = card.querySelector(".pass-field");
  if (button.classList.contains("pass-generate")) {
    fillPassword(field);
  } else if (button.classList.contains("pass-set")) {
    const password = field.value.trim();
    if (password.length < 8) {
      groupCheck("Password needs 8 characters", card);
      markField(field, true, true);
      return;
    }
    markField(field, false);
    saveMemberCard(card, password);
  } else if (button.classList.contains("remove-member")) {
    askRemoveMember(card, button);
  }
}

export function onCardChange(event) {
  const target = event.target;
  if (!(target instanceof HTMLInputElement) || target.type !== "checkbox") return;
  const card = target.closest(".person");
  if (card && target.closest(".checks")) saveMemberCard(card, "");
}
