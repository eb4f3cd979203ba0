// Work group: what the view's parts share, below all of them: the view's state, the pickers'
// choices, the small builders of elements and texts, the folder ticks and the card lookup.

import { byId } from "./frame.js";

// Everything shown here comes from the status; the view keeps only what it needs to leave a
// card alone while the user works in it.
export const groupState = { drawnKey: "", folderKey: "", saving: false, adding: false, check: null };

const memberRoles = [
  { value: "Collaborator", label: "Collaborator", hint: "Can change files" },
  { value: "Read only", label: "Read only", hint: "Opens files, does not change them" },
];
const memberAccessModes = [
  { value: "files", label: "All files", hint: "Every file in this space" },
  { value: "folders", label: "All folders", hint: "Every folder, not loose files" },
  { value: "pick", label: "Specific folders", hint: "Only the folders you tick" },
];
export const pickerOptions = { role: memberRoles, access: memberAccessModes };
const passwordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

export function groupEl(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

export function groupText(value) {
  return value === undefined || value === null ? "" : String(value);
}

// 57 does not divide 256: a byte taken modulo 57 would favour the first 28 characters, so bytes
// of 228 (4 × 57) and up are thrown away and drawn again.
export function generatePassword() {
  const size = passwordAlphabet.length;
  const limit = Math.floor(256 / size) * size;
  const bytes = new Uint8Array(24);
  let password = "";
  while (password.length < 16) {
    crypto.getRandomValues(bytes);
    for (const byte of bytes) {
      if (byte < limit && password.length < 16) password += passwordAlphabet[byte % size];
    }
  }
  return password;
}

function folderDepth(folders, id) {
  const byFolderId = new Map(folders.map((folder) => [groupText(folder.id), folder]));
  let folder = byFolderId.get(groupText(id));
  if (!folder) return 0;
  const met = new Set();
  let depth = 0;
  while (depth < 6) {
    const parent = folder.parentId;
    if (parent === undefined || parent === null || parent === "") break;
    const parentId = groupText(parent);
    if (met.has(parentId)) break;
    met.add(parentId);
    depth += 1;
    folder = byFolderId.get(parentId);
    if (!folder) break;
  }
  return depth;
}

// `person` names whose ticks they are, on a card: every card lists the same folders.
export function folderChecklist(folders, ticked, person = "") {
  const rows = [];
  for (const folder of folders) {
    const row = groupEl("label", "check");
    row.style.marginLeft = folderDepth(folders, folder.id) * 14 + "px";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = groupText(folder.id);
    box.checked = ticked.has(box.value);
    const name = groupText(folder.name) || "Folder";
    if (person) box.setAttribute("aria-label", name + " for " + person);
    row.append(box, groupEl("span", "check-name", name));
    rows.push(row);
  }
  return rows;
}

export function tickedIds(checklist) {
  return [...checklist.querySelectorAll("input[type=checkbox]")]
    .filter((box) => box.checked).map((box) => box.value);
}

// The control on screen now that stands where `element` (of a card drawn earlier) stood.
export function cardCounterpart(element) {
  const old = element.closest(".person");
  if (!old) return null;
  const card = [...byId("group-list").children]
    .find((one) => one.classList.contains("person") && one.dataset.id === old.dataset.id);
  if (!card) return null;
  for (const css of [".pass-field", ".pass-generate", ".pass-set", ".remove-member"]) {
    if (element.matches(css)) return card.querySelector(css);
  }
  const pick = element.closest(".pick");
  const samePick = pick && card.querySelector(`.pick[data-kind="${pick.dataset.kind}"]`);
  if (samePick && element.matches(".pick-toggle")) return samePick.querySelector(".pick-toggle");
  const option = element.closest(".pick-option");
  if (samePick && option) {
    return [...samePick.querySelectorAll(".pick-option")]
      .find((one) => one.dataset.pick === option.dataset.pick) || null;
  }
  if (element.matches(".checks input")) {
    return [...card.querySelectorAll(".checks input")].find((box) => box.value === element.value) || null;
  }
  return null;
}
