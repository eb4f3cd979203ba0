// My files: what the view's parts share, below all of them: the view's state, its fixed
// numbers, what an entry is, the error line, the crumbs' pieces and the board's items and stops.

import { byId, setLine } from "./frame.js";

// The site's web application; the program puts its own origin in front of the path.
export const siteName = "vesperon.example";
const photoExtensions = new Set(["jpg", "jpeg", "png", "gif", "webp", "heic", "tif", "tiff", "bmp",
  "mp4", "mov", "m4v"]);
const videoExtensions = new Set(["mp4", "mov", "m4v", "webm", "mkv"]);
export const cloudThumbsPerRender = 16;
// The service may hold a picture for long: the board has this many asked at a time, over all its
// renders, and asks no more for a render that was redrawn or went out of sight (the program
// serves as many at once).
export const cloudThumbsAtOnce = 2;
// The program reads no more than this many paths of one file_thumbs call.
export const localThumbsPerCall = 80;
export const menuWidth = 240;
export const menuHeight = 280;

// At most `count` holders at a time; take() waits for a free one, in turn.
export function slots(count) {
  let free = count;
  const waiting = [];
  return {
    take: () => {
      if (free > 0) {
        free -= 1;
        return Promise.resolve();
      }
      return new Promise((resolve) => waiting.push(resolve));
    },
    give: () => {
      const next = waiting.shift();
      if (next) next();
      else free += 1;
    },
  };
}

export const files = {
  entries: [],
  current: null,
  selected: null,
  // The item that holds the board's one Tab stop.
  active: null,
  menuEntry: null,
  layout: "icons",
  search: "",
  trash: false,
  trashItems: [],
  cloudPreviews: new Map(),
  failedPreviews: new Set(),
  localThumbs: new Map(),
  generation: 0,
  thumbSlots: slots(cloudThumbsAtOnce),
  shareId: null,
  // Raised when the account signs out: a listing asked for before that is dropped.
  epoch: 0,
  // A listing that the status asked for is running; `again` asks for one more after it.
  refreshing: false,
  again: false,
  // The listing on its way ({epoch, reply}), which a visit to the view takes rather than ask
  // the service again.
  listing: null,
  // The last status drawn said nobody is signed in: the view shows one line and its controls
  // rest, and lists nothing.
  signedOut: false,
};

export function isFolder(entry) {
  return entry.kind === "folder";
}

function extensionOf(name) {
  const text = String(name);
  const dot = text.lastIndexOf(".");
  return dot > 0 ? text.slice(dot + 1).toLowerCase() : "";
}

export function isPhoto(entry) {
  return !isFolder(entry) && photoExtensions.has(extensionOf(entry.name));
}

export function isVideo(entry) {
  return !isFolder(entry) && videoExtensions.has(extensionOf(entry.name));
}

export function parentOf(entry) {
  return entry.parentId === undefined || entry.parentId === null ? null : entry.parentId;
}

export function entryById(id) {
  return files.entries.find((entry) => entry.id === id) || null;
}

export function setFileError(text, note = false) {
  setLine("file-error", text, note);
}

export function crumbButton(label, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "crumb";
  button.textContent = label;
  button.addEventListener("click", onClick);
  return button;
}

// The last crumb is the folder shown.
export function finishCrumbs() {
  const buttons = byId("file-crumbs").querySelectorAll("button");
  if (buttons.length > 0) buttons[buttons.length - 1].setAttribute("aria-current", "location");
}

export function crumbSeparator() {
  const separator = document.createElement("span");
  separator.className = "crumb-sep";
  separator.setAttribute("aria-hidden", "true");
  separator.textContent = "/";
  return separator;
}

// After the board was drawn for a folder the user went to, the keyboard goes on from its first
// item; an empty board leaves it on the last crumb, the folder shown.
export function focusBoard() {
  const first = byId("file-list").querySelector("[data-id], .file-restore");
  if (first) {
    focusStop(first.matches("[data-id]") ? boardItems()[0] : first);
    return;
  }
  const crumbs = byId("file-crumbs").querySelectorAll("button");
  if (crumbs.length > 0) crumbs[crumbs.length - 1].focus();
}

export function boardStops() {
  return [...byId("file-list").querySelectorAll("[data-id], .file-restore")];
}

// The entries are a list box of options, each with its selected state; the lines and the trash
// rows are not.
export function markBoard(options) {
  const board = byId("file-list");
  if (options) {
    board.setAttribute("role", "listbox");
    board.setAttribute("aria-label", files.search.trim() ? "Search results" : "Files");
  } else {
    board.removeAttribute("role");
    board.removeAttribute("aria-label");
  }
}

export function boardItems() {
  return [...byId("file-list").querySelectorAll(":scope > [data-id]")];
}

// The control of a board item that takes the focus: its "···" button when `like` was one, else
// its option. Any other stop of the board (a Restore button) is its own control.
export function itemControl(stop, like = null) {
  if (!stop.matches("[data-id]")) return stop;
  const more = like instanceof Element && like.matches(".file-more");
  return stop.querySelector(more ? ".file-more" : ".file-option");
}

export function focusStop(stop, like = null) {
  itemControl(stop, like).focus();
}


// Drawing the board and listing afresh live in files.js, above the parts that ask for them (the
// trash, the menu); it puts them here when it loads.
export const filesBoard = {
  render: () => {},
  refresh: () => {},
};
