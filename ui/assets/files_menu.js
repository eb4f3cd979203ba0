// My files: the file menu and what it opens (share, information, the site).

import {
  addNote, byId, errorText, focusLost, focusViewHeading, formatSize, invoke, isTab, lend,
  openDialog, setLine, setText, showView, showsError, thisComputer, wording
} from "./frame.js";
import {
  boardItems, boardStops, entryById, files, filesBoard, focusBoard, focusStop, isFolder, menuHeight,
  menuWidth, parentOf, setFileError, siteName
} from "./files_state.js";

// Where the menu was asked for, and what had the keyboard: a resize places it again, and Esc
// gives the focus back. A menu opened on an element (the keyboard, the more button) is anchored
// to it: it stands below the element, or above it when there is no room below.
const menuPlace = { x: 0, y: 0, from: null, anchored: false, id: null };

// What a menu opened on `element` stands next to: the whole item for its option.
function menuAnchor(element) {
  return element.matches(".file-option") ? element.parentElement : element;
}

export function showFileMenuAt(entry, element) {
  const box = menuAnchor(element).getBoundingClientRect();
  showFileMenu(entry, box.left, box.bottom + 6, element, true);
}

export function showFileMenu(entry, x, y, from = null, anchored = false) {
  const menu = byId("file-menu");
  menu.replaceChildren();
  files.menuEntry = entry;
  menuPlace.id = String(entry.id);
  menuPlace.x = x;
  menuPlace.y = y;
  menuPlace.from = from;
  menuPlace.anchored = anchored && from !== null;
  for (const item of boardItems()) {
    item.querySelector(".file-more").setAttribute("aria-expanded",
      String(item.dataset.id === menuPlace.id));
  }
  const items = [
    ["Open", (chosen) => openEntry(chosen)],
    ["Copy Vesperon link", (chosen) => requestLink(chosen, "", true)],
    ["Share", (chosen) => openShareDialog(chosen)],
    ["Open on " + siteName, (chosen) => openOnSite(chosen)],
  ];
  if (isFolder(entry)) {
    items.push(["Manage access", () => {
      showView("group");
      focusViewHeading("group");
    }]);
  }
  items.push(["File information", (chosen) => showFileInfo(chosen)]);
  items.push([wording.showIn, (chosen) => revealEntry(chosen)]);
  for (const [label, action] of items) {
    const button = document.createElement("button");
    button.type = "button";
    button.setAttribute("role", "menuitem");
    button.textContent = label;
    button.addEventListener("click", () => {
      const chosen = files.menuEntry;
      closeFileMenu();
      // The keyboard goes back to the item, and from there into a dialog the action opens.
      returnFromMenu();
      if (chosen) action(chosen);
    });
    menu.append(button);
  }
  menu.hidden = false;
  placeFileMenu();
}

// The menu keeps 12 px from every edge of the window, measured on the menu as drawn (a long
// label makes it wider than its least width).
export function placeFileMenu() {
  const menu = byId("file-menu");
  if (menu.hidden) return;
  const width = Math.max(menuWidth, menu.offsetWidth);
  const height = menu.offsetHeight;
  let x = menuPlace.x;
  let top;
  if (menuPlace.anchored && menuPlace.from.isConnected) {
    const box = menuAnchor(menuPlace.from).getBoundingClientRect();
    x = box.left;
    const below = box.bottom + 6;
    const above = box.top - 6 - height;
    if (below + height <= window.innerHeight - 12 || above < 12) {
      top = Math.max(12, Math.min(below, window.innerHeight - height - 12));
    } else {
      top = above;
    }
  } else {
    top = Math.max(12, Math.min(menuPlace.y, window.innerHeight - menuHeight,
      window.innerHeight - height - 12));
  }
  const left = Math.max(12, Math.min(x, window.innerWidth - width - 12));
  menu.style.left = left + "px";
  menu.style.top = top + "px";
}

function menuItems() {
  return [...byId("file-menu").querySelectorAll("button")];
}

export function focusMenuItem(index) {
  const items = menuItems();
  if (items.length === 0) return;
  items[(index + items.length) % items.length].focus();
}

export function onFileMenuKey(event) {
  const items = menuItems();
  const at = items.indexOf(document.activeElement);
  const moves = { ArrowDown: at + 1, ArrowUp: at < 0 ? -1 : at - 1, Home: 0, End: items.length - 1 };
  if (event.key in moves) {
    event.preventDefault();
    focusMenuItem(moves[event.key]);
  } else if (isTab(event)) {
    // Tab shuts the menu and moves on, either way, from the control that opened it.
    escapeFileMenu();
  }
}

export function closeFileMenu() {
  const menu = byId("file-menu");
  if (!menu) return;
  menu.hidden = true;
  menu.replaceChildren();
  files.menuEntry = null;
  for (const more of document.querySelectorAll('#file-list .file-more[aria-expanded="true"]')) {
    more.setAttribute("aria-expanded", "false");
  }
}

// Esc closes the menu and gives the keyboard back to the item or button that opened it.
export function escapeFileMenu() {
  closeFileMenu();
  returnFromMenu();
}

function returnFromMenu() {
  const from = menuPlace.from;
  if (from && from.isConnected) {
    from.focus();
    return;
  }
  // A listing drew the board afresh while the menu was open: the item's new self takes it.
  const item = boardStops().find((stop) => stop.dataset.id === menuPlace.id);
  if (item) focusStop(item, from);
  else if (from && focusLost()) focusBoard();
}

export function openEntry(entry) {
  closeFileMenu();
  if (isFolder(entry)) {
    // The opened folder's item leaves the board: a keyboard that was on it goes on inside.
    const hadKeyboard = byId("file-list").contains(document.activeElement);
    files.current = entry.id;
    filesBoard.render();
    if (hadKeyboard) focusBoard();
    return;
  }
  if (entry.present !== true) {
    setFileError("This file is not on " + thisComputer + " yet.");
    return;
  }
  invoke("open_item", { path: String(entry.localPath || "") })
    .catch((error) => setFileError(errorText(error)));
}

function revealEntry(entry) {
  invoke("reveal_item", { path: String(entry.localPath || "") })
    .catch((error) => setFileError(errorText(error)));
}

// The web application's page of the folder; the program opens it in the browser.
function openOnSite(entry) {
  const folderId = isFolder(entry) ? entry.id : parentOf(entry);
  const path = folderId === null ? "/app/#files" : "/app/#files/" + encodeURIComponent(folderId);
  invoke("open_update", { url: path, browser: true })
    .catch((error) => setFileError(pageErrorText(error)));
}

// The program opens the site's pages through its installer download and words its failures for
// one; here the user asked for a page.
const pageFailures = new Map([
  ["The download could not be opened", "The page could not be opened"],
  ["That download is not from VESPERON", "That page is not from VESPERON"],
]);

function pageErrorText(error) {
  const text = errorText(error);
  return pageFailures.get(text) || text;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // No clipboard in this view, or it refused: the copy command still works.
  }
  const area = document.createElement("textarea");
  area.className = "copy-area";
  area.value = text;
  area.setAttribute("readonly", "");
  document.body.append(area);
  area.select();
  try {
    document.execCommand("copy");
  } catch {
    // Nothing more to try; the link stays in the dialog's field.
  }
  area.remove();
}

// `fromMenu`: the menu's "Copy Vesperon link", whose news goes to the view's line. From the share
// dialog that line only ever gets a failure: a note there would hide an error the user has not
// dealt with yet.
async function requestLink(entry, email, fromMenu = false) {
  if (fromMenu) setFileError("");
  setLine("file-share-error", email ? "Sending\u2026" : "", true);
  let reply;
  try {
    reply = await invoke("file_link", { id: entry.id, email });
  } catch (error) {
    setFileError(errorText(error));
    setLine("file-share-error", errorText(error));
    return null;
  }
  const link = reply && typeof reply === "object" ? reply : {};
  const url = typeof link.url === "string" ? link.url : "";
  const mailError = typeof link.mailError === "string" ? link.mailError : "";
  byId("file-share-url").value = url;
  setText("file-share-text", email
    ? "The link for " + String(entry.name) + " is ready."
    : "Anyone with this link can open " + String(entry.name) + ".");
  if (mailError) setLine("file-share-error", mailError);
  if (!email) {
    copyText(url);
    if (fromMenu) setFileError("Link copied.", true);
    else setLine("file-share-error", "Link copied.", true);
  }
  return { url, mailError };
}

function openShareDialog(entry) {
  setText("file-share-text", "Anyone with this link can open " + String(entry.name) + ".");
  byId("file-share-url").value = "";
  byId("file-share-email").value = "";
  setLine("file-share-error", "");
  files.shareId = entry.id;
  openDialog(byId("file-share"));
  byId("file-share-email").focus();
  requestLink(entry, "");
}

export async function sendShareLink() {
  const entry = files.shareId === null ? null : entryById(files.shareId);
  if (!entry) return;
  const email = byId("file-share-email").value.trim();
  if (!email) {
    setLine("file-share-error", "Enter the email that should receive the link");
    return;
  }
  const reply = await requestLink(entry, email);
  if (reply) setLine("file-share-error", reply.mailError || "Sent.", !reply.mailError);
}

export function copyShareLink() {
  const url = byId("file-share-url").value;
  if (!url) return;
  copyText(url);
  // A failed Send stays on the line until Send is pressed again; the copy is told beside it.
  if (showsError("file-share-error")) addNote("file-share-error", "Link copied.");
  else setLine("file-share-error", "Link copied.", true);
}

function showFileInfo(entry) {
  const folder = isFolder(entry);
  setText("file-info-title", folder ? "Folder information" : "File information");
  const rows = [
    ["Name", String(entry.name)],
    ["Kind", folder ? "Folder" : "File"],
    ["Size", folder ? "Folder" : formatSize(entry.size)],
  ];
  const updated = Number(entry.updatedAt);
  if (updated !== 0 && Number.isFinite(updated)) {
    rows.push(["Updated", new Date(updated).toLocaleString()]);
  }
  rows.push(["Where", entry.present === true
    ? "On " + thisComputer + " and on " + siteName
    : "On " + siteName + "; it comes to the Vesperon folder when sync finishes"]);
  rows.push(["Path", String(entry.localPath || "")]);
  const body = byId("file-info-body");
  body.replaceChildren();
  for (const [term, value] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    body.append(dt, dd);
  }
  openDialog(byId("file-info"));
  byId("file-info-close").focus();
}

lend({ closeFileMenu });
