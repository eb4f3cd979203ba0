// My files: the listing, the crumbs and the board.

import {
  announce, byId, closeDialog, errorText, focusLost, formatSize, inShell, invoke, lend, setLine,
  setText
} from "./frame.js";
import {
  boardItems, boardStops, crumbButton, crumbSeparator, entryById, files, filesBoard, finishCrumbs,
  focusBoard, focusStop, isFolder, isPhoto, itemControl, markBoard, parentOf, setFileError
} from "./files_state.js";
import {
  cachedPicture, isPicture, loadThumbs, pictureElement, plainGlyph, shareBadge
} from "./files_pictures.js";
import { markTrashButton, renderTrash, toggleTrash } from "./files_trash.js";
import {
  closeFileMenu, copyShareLink, escapeFileMenu, focusMenuItem, onFileMenuKey, openEntry,
  placeFileMenu, sendShareLink, showFileMenu, showFileMenuAt
} from "./files_menu.js";

function takeListing(reply) {
  const shown = files.current === null ? null : entryById(files.current);
  files.entries = Array.isArray(reply) ? reply.filter((entry) => entry && typeof entry === "object") : [];
  if (files.current !== null && !entryById(files.current)) {
    files.current = null;
    // The board falls back to the top: the user is told why the folder left.
    if (shown) {
      setFileError("The folder " + String(shown.name) + " was deleted or moved away.", true);
    }
  }
  renderFiles();
}

// The listing on its way for this account, or a new one when there is none or `fresh` (the files
// changed since it was asked).
function askListing(fresh) {
  if (fresh || !files.listing || files.listing.epoch !== files.epoch) {
    const asked = { epoch: files.epoch, reply: invoke("list_files") };
    files.listing = asked;
    const done = () => {
      if (files.listing === asked) files.listing = null;
    };
    asked.reply.then(done, done);
  }
  return files.listing.reply;
}

async function loadFiles() {
  closeFileMenu();
  if (!inShell) return;
  setFileError("");
  if (files.signedOut) {
    renderFiles();
    return;
  }
  const epoch = files.epoch;
  let reply;
  try {
    reply = await askListing(false);
  } catch (error) {
    if (epoch === files.epoch) setFileError(errorText(error));
    return;
  }
  if (epoch === files.epoch) takeListing(reply);
}

// A fresh listing after the files changed (a restore, a sync run): the folder, search, layout,
// selection, open menu and error line stay as the user left them, and a failure shows nothing
// (the next change or a visit to the view lists again). One listing at a time.
async function refreshFiles() {
  if (!inShell) return;
  if (files.refreshing) {
    files.again = true;
    return;
  }
  files.refreshing = true;
  try {
    do {
      files.again = false;
      const epoch = files.epoch;
      let reply;
      try {
        reply = await askListing(true);
      } catch {
        continue;
      }
      if (epoch !== files.epoch) break;
      takeListing(reply);
    } while (files.again);
  } finally {
    files.refreshing = false;
    files.again = false;
  }
}

function forgetFiles() {
  files.epoch += 1;
  files.generation += 1;
  closeFileMenu();
  closeDialog(byId("file-share"));
  closeDialog(byId("file-info"));
  Object.assign(files, {
    entries: [], current: null, selected: null, active: null, search: "", trash: false,
    trashItems: [],
    shareId: null,
  });
  files.cloudPreviews.clear();
  files.failedPreviews.clear();
  files.localThumbs.clear();
  byId("file-search").value = "";
  byId("file-share-url").value = "";
  byId("file-share-email").value = "";
  setLine("file-share-error", "");
  setText("file-share-text", "");
  byId("file-info-body").replaceChildren();
  byId("file-crumbs").replaceChildren();
  const board = byId("file-list");
  board.className = "file-board " + files.layout;
  board.replaceChildren();
  markBoard(false);
  setFileError("");
  markTrashButton();
}

function renderCrumbs() {
  const crumbs = byId("file-crumbs");
  crumbs.replaceChildren(crumbButton("My files", () => {
    files.current = null;
    files.selected = null;
    renderFiles();
    focusBoard();
  }));
  const chain = [];
  const met = new Set();
  let id = files.current;
  while (id !== null && !met.has(id)) {
    met.add(id);
    const folder = entryById(id);
    if (!folder) break;
    chain.unshift(folder);
    id = parentOf(folder);
  }
  for (const folder of chain) {
    crumbs.append(crumbSeparator(), crumbButton(String(folder.name), () => {
      files.current = folder.id;
      files.selected = null;
      renderFiles();
      focusBoard();
    }));
  }
  finishCrumbs();
}

function shownEntries() {
  const term = files.search.trim().toLowerCase();
  if (term) {
    return files.entries.filter((entry) => String(entry.name).toLowerCase().includes(term));
  }
  const here = files.entries.filter((entry) => parentOf(entry) === files.current);
  const compare = new Intl.Collator().compare;
  return here.sort((a, b) => (isFolder(b) - isFolder(a)) || compare(String(a.name), String(b.name)));
}

// Signing in or out while the view is shown draws it at once: the line, or a fresh listing.
function followFilesAccount(signedIn) {
  if (files.signedOut === !signedIn) return;
  files.signedOut = !signedIn;
  markTrashButton();
  if (!byId("view-files").classList.contains("on")) return;
  if (signedIn) loadFiles();
  else renderFiles();
}

// What the board shows, and where the keyboard was on it or its crumbs before a redraw: a board
// drawn afresh gives the focus to the same item, else to the one now in its place (a restored or
// deleted item's neighbour), else, in another folder, to the first item.
const boardShown = { folder: null, trash: false };

function boardPlace() {
  const active = document.activeElement;
  if (!active || !(byId("file-list").contains(active) || byId("file-crumbs").contains(active))) {
    return null;
  }
  const item = active.closest("#file-list [data-id]");
  return { id: item ? item.dataset.id : null, ...boardShown, control: active,
    index: boardStops().findIndex((stop) => stop.contains(active)),
    crumb: [...byId("file-crumbs").querySelectorAll("button")].indexOf(active) };
}

function keepBoardPlace(place) {
  if (!place || !focusLost()) return;
  const stops = boardStops();
  const same = place.id === null ? null : stops.find((stop) => stop.dataset.id === place.id);
  const here = place.folder === boardShown.folder && place.trash === boardShown.trash;
  const crumbs = byId("file-crumbs").querySelectorAll("button");
  if (same) {
    focusStop(same, place.control);
  } else if (here && place.index >= 0 && stops.length > 0) {
    focusStop(stops[Math.min(place.index, stops.length - 1)]);
  } else if (here && place.crumb >= 0 && crumbs.length > 0) {
    crumbs[Math.min(place.crumb, crumbs.length - 1)].focus();
  } else {
    focusBoard();
  }
}

function renderFiles() {
  const place = boardPlace();
  drawFiles();
  boardShown.folder = files.trash ? null : files.current;
  boardShown.trash = files.trash;
  keepBoardPlace(place);
}

function drawFiles() {
  markTrashButton();
  if (files.signedOut) {
    byId("file-crumbs").replaceChildren();
    const board = byId("file-list");
    board.className = "file-board " + files.layout;
    const line = document.createElement("p");
    line.className = "file-empty";
    line.textContent = "Sign in from Status to see your files.";
    board.replaceChildren(line);
    markBoard(false);
    return;
  }
  if (files.trash) {
    renderTrash();
    return;
  }
  renderCrumbs();
  const board = byId("file-list");
  board.className = "file-board " + files.layout;
  board.replaceChildren();
  markBoard(true);
  const shown = shownEntries();
  if (shown.length === 0) {
    const empty = document.createElement("p");
    empty.className = "file-empty";
    empty.textContent = files.search.trim() ? "No matches." : "This folder is empty.";
    board.append(empty);
    markBoard(false);
    return;
  }
  for (const entry of shown) board.append(fileItem(entry));
  const items = boardItems();
  const stop = [files.active, files.selected].map((id) => id === null ? null
    : items.find((item) => item.dataset.id === String(id))).find(Boolean);
  setBoardStop(stop || items[0]);
  loadThumbs(shown);
}

function markSelected() {
  for (const item of boardItems()) {
    const on = files.selected !== null && item.dataset.id === String(files.selected);
    item.classList.toggle("on", on);
    item.querySelector(".file-option").setAttribute("aria-selected", String(on));
  }
}

// Ids of the items' kind texts (an entry's own id may hold blanks, which an id list cannot).
let kindIds = 0;

// What an entry is, in words: the board's meta text and what a screen reader hears after the name.
function kindText(entry) {
  if (!isFolder(entry)) return formatSize(entry.size);
  return entry.shared === true ? "Shared folder" : "Folder";
}

function selectEntry(entry) {
  files.selected = entry.id;
  markSelected();
}

// An item of the board: the option (picture, name, kind) and, beside it rather than inside it,
// its "···" button; a button inside an option is lost to a screen reader.
function fileItem(entry) {
  const item = document.createElement("div");
  item.className = files.layout === "list" ? "file-row" : "file-tile";
  if (isFolder(entry)) item.classList.add("folder");
  if (entry.shared === true) item.classList.add("shared");
  if (isPhoto(entry)) item.classList.add("photo");
  if (entry.id === files.selected) item.classList.add("on");
  item.dataset.id = String(entry.id);
  item.setAttribute("role", "none");

  // One Tab stop for the whole board (see setBoardStop); the arrows move between items, Space
  // selects, Enter opens, the context-menu key or Shift+F10 opens the menu.
  const option = document.createElement("div");
  option.className = "file-option";
  option.tabIndex = -1;
  option.setAttribute("role", "option");
  option.setAttribute("aria-selected", String(entry.id === files.selected));
  option.setAttribute("aria-label", String(entry.name));

  const area = document.createElement("span");
  area.className = "file-pic";
  area.dataset.localKey = String(entry.localPath || "");
  area.dataset.previewKey = isFolder(entry) ? "" : String(entry.id);
  if (isFolder(entry) && entry.shared === true) {
    area.append(plainGlyph(entry), shareBadge());
  } else {
    const picture = cachedPicture(entry);
    if (isPicture(picture)) area.append(pictureElement(entry, picture, area));
    else area.append(plainGlyph(entry));
  }

  const name = document.createElement("span");
  name.className = "file-name";
  name.textContent = String(entry.name);
  name.title = String(entry.name);
  option.append(area, name);

  if (files.layout === "list") {
    const meta = document.createElement("span");
    meta.className = "file-meta";
    meta.textContent = kindText(entry);
    option.append(meta);
  }
  // Read after the name; in the list the meta text says it on screen as well.
  const kind = document.createElement("span");
  kind.className = "sr-only";
  kindIds += 1;
  kind.id = "file-kind-" + kindIds;
  kind.textContent = kindText(entry);
  option.append(kind);
  option.setAttribute("aria-describedby", kind.id);

  const more = document.createElement("button");
  more.type = "button";
  more.className = "file-more";
  more.tabIndex = -1;
  more.textContent = "\u00b7\u00b7\u00b7";
  more.setAttribute("aria-label", "Actions for " + String(entry.name));
  // WebKitGTK gives a button with aria-haspopup the role of a combo box, which never says
  // whether it is open: a plain button says so with aria-expanded, and its role description
  // that it opens a menu.
  more.setAttribute("aria-roledescription", "menu button");
  more.setAttribute("aria-expanded", "false");
  more.addEventListener("click", (event) => {
    event.stopPropagation();
    selectEntry(entry);
    showFileMenuAt(entry, more);
    // A press of Enter or Space on the button is a click with no pointer: the keyboard goes on
    // in the menu.
    if (event.detail === 0) focusMenuItem(0);
  });
  more.addEventListener("dblclick", (event) => event.stopPropagation());
  // The menu keys open the menu as on the option. Left to the window, they would ask for a
  // context menu at the pointer and leave the keyboard on the button, now under the menu.
  more.addEventListener("keydown", (event) => {
    if (!isMenuKey(event)) return;
    event.preventDefault();
    selectEntry(entry);
    showFileMenuAt(entry, more);
    focusMenuItem(0);
  });
  item.append(option, more);

  item.addEventListener("focusin", () => setBoardStop(item));
  item.addEventListener("click", () => selectEntry(entry));
  item.addEventListener("dblclick", () => openEntry(entry));
  item.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    selectEntry(entry);
    showFileMenu(entry, event.clientX, event.clientY, option);
  });
  option.addEventListener("keydown", (event) => {
    if (event.target !== option) return;
    if (isMenuKey(event)) {
      // The menu comes below the item, with its first entry focused.
      event.preventDefault();
      selectEntry(entry);
      showFileMenuAt(entry, option);
      focusMenuItem(0);
    } else if (event.key === "Enter") {
      event.preventDefault();
      selectEntry(entry);
      openEntry(entry);
    } else if (event.key === " ") {
      event.preventDefault();
      selectEntry(entry);
    } else {
      const to = boardMove(item, event.key);
      if (to === undefined) return;
      event.preventDefault();
      focusStop(to);
    }
  });
  return item;
}

function isMenuKey(event) {
  return event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey);
}

// The item the board's Tab stop is on: its option and its "···" button are in the Tab order,
// every other item is reached with the arrows.
function setBoardStop(stop) {
  files.active = stop ? stop.dataset.id : null;
  for (const item of boardItems()) {
    const index = item === stop ? 0 : -1;
    item.querySelector(".file-option").tabIndex = index;
    item.querySelector(".file-more").tabIndex = index;
  }
}

// Where an arrow, Home or End goes from `item`: an item, or the same item at an edge; undefined
// for any other key. The icons are a grid, row by row: up and down move by a row.
function boardMove(item, key) {
  const items = boardItems();
  const at = items.indexOf(item);
  const last = items.length - 1;
  const moves = { Home: 0, End: last };
  if (files.layout === "list") {
    Object.assign(moves, { ArrowDown: at + 1, ArrowUp: at - 1 });
  } else {
    const top = items[0].offsetTop;
    const columns = Math.max(1, items.filter((one) => one.offsetTop === top).length);
    const row = (index) => Math.floor(index / columns);
    // Down from a row above a short last row goes to its last item.
    const down = at + columns <= last ? at + columns : row(at) < row(last) ? last : at;
    Object.assign(moves, { ArrowRight: at + 1, ArrowLeft: at - 1, ArrowDown: down,
      ArrowUp: at - columns });
  }
  if (!(key in moves)) return undefined;
  const to = moves[key];
  return to >= 0 && to <= last ? items[to] : item;
}

// What a search found, told once the typing rests (not at every key).
let searchTold = 0;

function announceSearch() {
  clearTimeout(searchTold);
  searchTold = setTimeout(() => {
    if (files.trash || files.search.trim() === "" || files.signedOut) return;
    const count = shownEntries().length;
    announce(count === 0 ? "No matches." : count === 1 ? "1 match." : count + " matches.");
  }, 400);
}

function setLayout(layout) {
  files.layout = layout;
  renderFiles();
}

export function setupFiles() {
  byId("file-search").addEventListener("input", () => {
    files.search = byId("file-search").value;
    files.trash = false;
    renderFiles();
    announceSearch();
  });
  byId("file-trash").addEventListener("click", toggleTrash);
  const view = byId("view-files");
  byId("file-list").addEventListener("keydown", () => view.classList.add("keyed"));
  document.addEventListener("mousedown", () => view.classList.remove("keyed"), true);
  byId("file-view-icons").addEventListener("click", () => setLayout("icons"));
  byId("file-view-list").addEventListener("click", () => setLayout("list"));
  byId("file-share-send").addEventListener("click", sendShareLink);
  byId("file-share-email").addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    sendShareLink();
  });
  byId("file-share-copy").addEventListener("click", copyShareLink);
  byId("file-share-close").addEventListener("click", () => closeDialog(byId("file-share")));
  byId("file-info-close").addEventListener("click", () => closeDialog(byId("file-info")));
  const menu = byId("file-menu");
  document.addEventListener("mousedown", (event) => {
    if (!menu.hidden && !menu.contains(event.target)) closeFileMenu();
  }, true);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !menu.hidden) {
      event.preventDefault();
      escapeFileMenu();
    }
  });
  menu.addEventListener("keydown", onFileMenuKey);
  // The focus leaving the menu, however it goes, shuts it.
  menu.addEventListener("focusout", (event) => {
    const next = event.relatedTarget;
    if (!menu.hidden && !(next instanceof Node && menu.contains(next))) closeFileMenu();
  });
  // A press on the menu's padding keeps the focus in it.
  menu.addEventListener("mousedown", (event) => {
    if (event.target === menu) event.preventDefault();
  });
  // A real Shift+F10 also asks the window for a context menu, on the entry that has the focus.
  menu.addEventListener("contextmenu", (event) => event.preventDefault());
  window.addEventListener("blur", closeFileMenu);
  window.addEventListener("resize", placeFileMenu);
}

filesBoard.render = renderFiles;
filesBoard.refresh = refreshFiles;
lend({ loadFiles, itemControl, followFilesAccount, forgetFiles, refreshFiles });
