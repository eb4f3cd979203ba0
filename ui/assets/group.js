// Work group: the view, its folders and its space pie.

import {
  byId, formatSize, lend, markField, sameText, setText, watchValidity
} from "./frame.js";
import {
  buildPicker, onPickerClick, onPickerFocusOut, onPickerKey, openPicker, placeOpenPickers
} from "./group_pickers.js";
import {
  carryChoices, dropStaleCheck, fillPassword, memberCard, onCardChange, onCardClick,
  saveMemberCard, setupMemberRemove
} from "./group_cards.js";
import { onMemberSubmit, updateAddButton } from "./group_add.js";
import {
  cardCounterpart, folderChecklist, groupEl, groupState, groupText, tickedIds
} from "./group_state.js";

const piePalette = ["#5967ff", "#e07a3d", "#12b76a", "#f04438", "#7a5af8", "#0ba5ec", "#f79009"];
const pieFree = "#e7e9ef";
const svgSpace = "http://www.w3.org/2000/svg";

function roundPct(value) {
  return Math.round(value * 100) / 100;
}

function pieSlices(members, quota) {
  const counted = members.filter((member) => member && groupText(member.name) !== "");
  const shares = counted.map((member) => {
    const share = Number(member.spacePercent);
    return Number.isFinite(share) ? Math.min(100, Math.max(0, share)) : 0;
  });
  const colour = (member, position) => {
    const given = groupText(member.color);
    return /^#[0-9a-fA-F]{6}$/.test(given) ? given : piePalette[position % piePalette.length];
  };
  const slice = (member, position, pct, equal) => ({
    name: groupText(member.name), you: member.you === true, color: colour(member, position),
    pct, equal,
  });
  const total = shares.reduce((sum, share) => sum + share, 0);
  let slices = [];
  if (total > 0) {
    counted.forEach((member, position) => {
      if (shares[position] > 0) slices.push(slice(member, position, roundPct(shares[position]), false));
    });
    if (total < 99.5) {
      slices.push({ name: "Free", you: false, color: pieFree, pct: roundPct(100 - total), equal: false });
    }
  } else if (counted.length > 0) {
    const each = Math.floor((100 / counted.length) * 100) / 100;
    slices = counted.map((member, position) => slice(member, position,
      position < counted.length - 1 ? each : roundPct(100 - each * (counted.length - 1)), true));
  }
  for (const one of slices) one.bytes = Math.round((quota * one.pct) / 100);
  return slices;
}

function piePoint(angle) {
  return (80 + 74 * Math.cos(angle)).toFixed(2) + " " + (80 + 74 * Math.sin(angle)).toFixed(2);
}

function renderSpacePie(status) {
  const pie = byId("space-pie");
  let quota = Number(status.quotaBytes);
  if (!Number.isFinite(quota)) quota = 0;
  const members = Array.isArray(status.members) ? status.members : [];
  const slices = pieSlices(members, quota);
  if (slices.length === 0 || quota <= 0) {
    pie.hidden = true;
    pie.replaceChildren();
    return;
  }
  const drawing = document.createElementNS(svgSpace, "svg");
  drawing.setAttribute("viewBox", "0 0 160 160");
  drawing.setAttribute("role", "img");
  drawing.setAttribute("aria-label", "How the available space is shared");
  drawing.classList.add("pie-chart");
  let angle = -Math.PI / 2;
  for (const one of slices) {
    const sweep = (Math.max(0, one.pct) / 100) * 2 * Math.PI;
    const start = angle;
    angle += sweep;
    let shape;
    if (one.pct >= 99.9) {
      shape = document.createElementNS(svgSpace, "circle");
      shape.setAttribute("cx", "80");
      shape.setAttribute("cy", "80");
      shape.setAttribute("r", "74");
    } else if (sweep > 0) {
      shape = document.createElementNS(svgSpace, "path");
      const large = sweep > Math.PI ? 1 : 0;
      shape.setAttribute("d", "M 80 80 L " + piePoint(start) + " A 74 74 0 " + large + " 1 "
        + piePoint(angle) + " Z");
    } else {
      continue;
    }
    shape.setAttribute("fill", one.color);
    drawing.append(shape);
  }
  const side = groupEl("div", "pie-side");
  side.append(groupEl("p", "pie-title", "Shared space \u00b7 " + formatSize(quota) + " available"));
  side.append(groupEl("p", "quiet", slices.every((one) => one.equal)
    ? "The available space is shared equally, like partitions of one disk."
    : "Each person keeps the part set for them. Free is the rest of the disk."));
  const legend = groupEl("ul", "pie-legend");
  for (const one of slices) {
    const row = groupEl("li", "pie-row");
    const dot = groupEl("span", "pie-dot");
    dot.style.background = one.color;
    const pct = Number.isInteger(one.pct) ? String(one.pct) : one.pct.toFixed(1);
    row.append(dot, groupEl("span", "pie-name", one.you ? one.name + " \u00b7 You" : one.name),
      groupEl("span", "pie-share", pct + "% \u00b7 " + formatSize(one.bytes)));
    legend.append(row);
  }
  side.append(legend);
  pie.replaceChildren(drawing, side);
  pie.hidden = false;
}

export function setupGroup() {
  buildPicker(byId("role-pick"), "role", "Collaborator");
  buildPicker(byId("access-pick"), "access", "files");
  document.addEventListener("click", (event) => onPickerClick(event, pickedOnCard));
  document.addEventListener("keydown", onPickerKey);
  document.addEventListener("focusout", onPickerFocusOut);
  // A press on the menu's own padding must not take the focus out of it, which would shut it.
  document.addEventListener("mousedown", (event) => {
    if (event.target instanceof Element && event.target.matches(".pick-menu")) {
      event.preventDefault();
    }
  });
  window.addEventListener("resize", placeOpenPickers);
  document.querySelector(".main").addEventListener("scroll", placeOpenPickers);
  byId("group-list").addEventListener("click", onCardClick);
  byId("group-list").addEventListener("change", onCardChange);
  byId("group-form").addEventListener("submit", onMemberSubmit);
  watchValidity(byId("group-form"));
  byId("member-folders").addEventListener("change", dropStaleCheck);
  byId("group-form").addEventListener("input", dropStaleCheck);
  byId("group-list").addEventListener("input", dropStaleCheck);
  setupMemberRemove();
  byId("member-generate").addEventListener("click", () => {
    const field = byId("member-password");
    fillPassword(field);
    field.focus();
  });
}

// A choice made in a picker: a card's is saved at once; the add form's waits for Add.
function pickedOnCard(block) {
  const card = block.closest(".person");
  if (card) saveMemberCard(card, "");
  dropStaleCheck();
}

function showGroupLine(text) {
  byId("group-list").replaceChildren(groupEl("p", "quiet", text));
}

function renderWorkGroup(status, signedIn) {
  drawWorkGroup(status || {}, signedIn === true);
}

function drawWorkGroup(status, signedIn) {
  byId("group-form").hidden = !signedIn;
  // Signed out there is no count and nothing to act on, so their lines take no room: the
  // sign-in line follows the lead.
  byId("group-note").hidden = !signedIn;
  byId("group-error").hidden = !signedIn;
  if (!signedIn) {
    const pie = byId("space-pie");
    pie.hidden = true;
    pie.replaceChildren();
    setText("group-note", "");
    groupState.drawnKey = "";
    showGroupLine("Sign in from Status to manage the work group.");
    return;
  }
  const members = Array.isArray(status.members) ? status.members : [];
  const folders = Array.isArray(status.folders) ? status.folders : [];
  let max = Number(status.maxUsers);
  if (!Number.isFinite(max)) max = 0;
  setText("group-note", max === 0 ? ""
    : members.length + " of " + max + (max === 1 ? " person" : " people"));
  renderSpacePie(status);
  updateAddButton(members.length, max);

  const folderKey = folders.map((folder) =>
    groupText(folder.id) + ":" + groupText(folder.parentId) + ":" + groupText(folder.name)).join("|");
  const checklist = byId("member-folders");
  if (folderKey !== groupState.folderKey) {
    groupState.folderKey = folderKey;
    checklist.replaceChildren(...folderChecklist(folders, new Set(tickedIds(checklist))));
  }
  checklist.hidden = byId("access-pick").dataset.value !== "pick";

  if (max === 0 && members.length === 0) {
    if (groupState.drawnKey !== "checking") {
      showGroupLine("Checking the work group\u2026");
      groupState.drawnKey = "checking";
    }
    return;
  }
  const key = sameText({ members, folders, max });
  if (!groupState.saving && key !== groupState.drawnKey) {
    groupState.drawnKey = key;
    drawCards(members, folders);
  }
  dropStaleCheck();
}

// The error line sticks to the top of the scrolled view so a card's or the form's error stays in
// sight. When it shows over the "Add person" heading, the view moves down by the overlap, so the
// line stands above the heading rather than over it.
export function setupGroupErrorLine() {
  const line = byId("group-error");
  const heading = byId("group-form").querySelector("h2");
  const keepClear = () => {
    if (line.textContent === "" || !byId("view-group").classList.contains("on")) return;
    const lineBox = line.getBoundingClientRect();
    const headBox = heading.getBoundingClientRect();
    if (headBox.height === 0 || headBox.bottom <= lineBox.top || headBox.top >= lineBox.bottom) {
      return;
    }
    document.querySelector(".main").scrollTop -= lineBox.bottom - headBox.top + 8;
  };
  new MutationObserver(keepClear).observe(line, { childList: true, characterData: true,
    subtree: true });
  // A control the keyboard moves to stands below the line, not under it. The window brings the
  // control into view after the focus event, so the view moves once that is done. (Scroll
  // padding would do it too, but WebKit's automation then leaves controls out of view.)
  byId("view-group").addEventListener("focusin", (event) => {
    const control = event.target;
    requestAnimationFrame(() => {
      if (line.textContent === "" || line.hidden || document.activeElement !== control) return;
      const lineBox = line.getBoundingClientRect();
      const box = control.getBoundingClientRect();
      if (box.bottom <= lineBox.top || box.top >= lineBox.bottom) return;
      document.querySelector(".main").scrollTop -= lineBox.bottom - box.top + 8;
    });
  });
}

// Draws the cards afresh and carries over what the user has going in each: a typed password,
// choices not yet saved, an open picker, and the focus.
function drawCards(members, folders) {
  const list = byId("group-list");
  const before = new Map();
  for (const card of list.querySelectorAll(":scope > .person")) {
    if (!before.has(card.dataset.id)) before.set(card.dataset.id, card);
  }
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const caret = focused instanceof HTMLInputElement && focused.type === "text"
    ? [focused.selectionStart, focused.selectionEnd, focused.selectionDirection] : null;
  const cards = members.map((member) => memberCard(member || {}, folders));
  for (const card of cards) {
    const old = before.get(card.dataset.id);
    if (!old) continue;
    const typed = old.querySelector(".pass-field");
    const field = card.querySelector(".pass-field");
    if (typed && field) {
      field.value = typed.value;
      if (typed.getAttribute("aria-invalid") === "true") markField(field, true, true);
    }
    carryChoices(old, card);
    for (const open of old.querySelectorAll(".pick.open")) {
      const same = card.querySelector(`.pick[data-kind="${open.dataset.kind}"]`);
      if (same) openPicker(same, true);
    }
  }
  list.replaceChildren(...cards);
  placeOpenPickers();
  const again = focused && cardCounterpart(focused);
  if (!again) return;
  again.focus({ preventScroll: true });
  if (caret && again instanceof HTMLInputElement) again.setSelectionRange(...caret);
}

lend({ cardCounterpart, renderWorkGroup });
