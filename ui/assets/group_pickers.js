// Work group: the Role and Access pickers.

import { byId, isTab } from "./frame.js";
import { groupEl, pickerOptions } from "./group_state.js";

function pickerOption(kind, value) {
  const options = pickerOptions[kind];
  return options.find((option) => option.value === value) || options[0];
}

function optionFace(option) {
  const face = groupEl("span", "pick-face");
  face.append(groupEl("span", "pick-label", option.label), groupEl("small", "pick-hint", option.hint));
  return face;
}

const pickerWords = { role: "Role", access: "Access" };

// "Role", or "Role for Anna" on a card.
function pickerName(kind, person) {
  return pickerWords[kind] + (person ? " for " + person : "");
}

// Fills a picker block (class pick) with its toggle and menu; `value` outside the options takes
// the first one. A picker is a menu button: its options are radio items of a menu. `person` names
// whose picker it is, for a card's.
export function buildPicker(block, kind, value, person = "") {
  block.classList.add("pick");
  block.classList.remove("open", "up");
  block.dataset.kind = kind;
  if (person) block.dataset.person = person;
  const toggle = groupEl("button", "pick-toggle");
  toggle.type = "button";
  toggle.setAttribute("aria-haspopup", "menu");
  toggle.setAttribute("aria-expanded", "false");
  const chevron = groupEl("span", "pick-chevron");
  chevron.setAttribute("aria-hidden", "true");
  toggle.append(groupEl("span", "pick-face"), chevron);
  const menu = groupEl("div", "pick-menu");
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", pickerName(kind, person));
  menu.hidden = true;
  for (const option of pickerOptions[kind]) {
    const button = groupEl("button", "pick-option");
    button.type = "button";
    button.setAttribute("role", "menuitemradio");
    button.tabIndex = -1;
    button.dataset.pick = option.value;
    button.dataset.hint = option.hint;
    button.append(optionFace(option));
    menu.append(button);
  }
  block.replaceChildren(toggle, menu);
  setPicker(block, value);
  return block;
}

export function setPicker(block, value) {
  const option = pickerOption(block.dataset.kind, value);
  block.dataset.value = option.value;
  const toggle = block.querySelector(".pick-toggle");
  toggle.querySelector(".pick-face").replaceWith(optionFace(option));
  // The toggle says which choice it is and what is chosen: "Role for Anna: Read only".
  const person = block.dataset.person;
  toggle.setAttribute("aria-label", pickerName(block.dataset.kind, person) + ": " + option.label);
  for (const button of block.querySelectorAll(".pick-option")) {
    const chosen = button.dataset.pick === option.value;
    button.classList.toggle("on", chosen);
    button.setAttribute("aria-checked", chosen ? "true" : "false");
  }
}

export function openPicker(block, open) {
  block.classList.toggle("open", open);
  block.querySelector(".pick-menu").hidden = !open;
  block.querySelector(".pick-toggle").setAttribute("aria-expanded", open ? "true" : "false");
  placePicker(block);
}

// An open menu stays inside the window: below its toggle when it fits there, else above it when
// there is more room there, cut to the room it has (and scrolling) when it fits neither.
function placePicker(block) {
  const menu = block.querySelector(".pick-menu");
  block.classList.remove("up");
  menu.style.maxHeight = "";
  if (menu.hidden || !block.isConnected) return;
  const toggle = block.querySelector(".pick-toggle").getBoundingClientRect();
  const height = menu.offsetHeight;
  const below = window.innerHeight - 12 - (toggle.bottom + 6);
  const above = toggle.top - 6 - 12;
  if (height <= below) return;
  const up = above > below;
  block.classList.toggle("up", up);
  const room = Math.max(up ? above : below, 0);
  if (height > room) menu.style.maxHeight = room + "px";
}

export function placeOpenPickers() {
  for (const block of document.querySelectorAll(".pick.open")) placePicker(block);
}

function closePickers() {
  for (const block of document.querySelectorAll(".pick.open")) openPicker(block, false);
}

function pickerOptionsOf(block) {
  return [...block.querySelectorAll(".pick-option")];
}

// Opens a picker with the keyboard on its chosen option.
function openPickerFromKeys(block) {
  if (!block.classList.contains("open")) {
    closePickers();
    openPicker(block, true);
  }
  const options = pickerOptionsOf(block);
  (options.find((one) => one.classList.contains("on")) || options[0]).focus();
}

// Esc or a choice closes the picker; the keyboard goes back to its toggle.
function closePickerToToggle(block) {
  openPicker(block, false);
  block.querySelector(".pick-toggle").focus();
}

// A click on a picker; `picked(block)` runs once a choice was made in it.
export function onPickerClick(event, picked) {
  const target = event.target instanceof Element ? event.target : null;
  const toggle = target && target.closest(".pick-toggle");
  if (toggle) {
    const block = toggle.closest(".pick");
    const wasOpen = block.classList.contains("open");
    closePickers();
    // Enter or Space on the toggle is a click with no pointer: the keyboard goes into the menu.
    if (!wasOpen && event.detail === 0) openPickerFromKeys(block);
    else if (!wasOpen) openPicker(block, true);
    return;
  }
  const option = target && target.closest(".pick-option");
  if (option) {
    const block = option.closest(".pick");
    setPicker(block, option.dataset.pick);
    closePickerToToggle(block);
    if (block.id === "access-pick") {
      byId("member-folders").hidden = block.dataset.value !== "pick";
    }
    picked(block);
    return;
  }
  if (!target || !target.closest(".pick")) closePickers();
}

// The keyboard leaving an open picker for another control shuts it, as a click outside does.
export function onPickerFocusOut(event) {
  const block = event.target instanceof Element ? event.target.closest(".pick.open") : null;
  const next = event.relatedTarget;
  if (block && !(next instanceof Element && block.contains(next))) openPicker(block, false);
}

export function onPickerKey(event) {
  const target = event.target instanceof Element ? event.target : null;
  const block = target && target.closest(".pick");
  if (!block) return;
  if (event.key === "Escape") {
    if (!block.classList.contains("open")) return;
    event.preventDefault();
    closePickerToToggle(block);
    return;
  }
  if (target.matches(".pick-toggle")) {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      openPickerFromKeys(block);
    }
    return;
  }
  const options = pickerOptionsOf(block);
  const at = options.indexOf(target);
  if (at < 0) return;
  const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: options.length - 1 };
  if (event.key in moves) {
    event.preventDefault();
    options[(moves[event.key] + options.length) % options.length].focus();
  } else if (isTab(event)) {
    // Tab leaves the menu shut and goes on from the toggle, as from any other control.
    closePickerToToggle(block);
  }
}
