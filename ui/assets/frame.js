// The frame of the page: the bridge, the wording and routines every view shares. Texts that
// come from the program or the service are always set as text (textContent, attributes), never
// parsed as markup.

const bridge = window.__VESPERON__;
export const inShell = Boolean(bridge && bridge.inShell === true);

export function invoke(name, args = {}) {
  return bridge.invoke(name, args);
}

export function listen(event, handler) {
  return bridge.listen(event, handler);
}

// What one view does for another goes through here, so no view reaches into another: each
// view lends its part when its module starts. A part nobody lent throws where it is called.
const lendable = ["cardCounterpart", "checkUpdates", "closeFileMenu", "followFilesAccount",
  "forgetFiles", "itemControl", "loadFiles", "refreshFiles", "renderStatus", "renderWorkGroup",
  "resetMemberForm"];
export const lent = {};
for (const name of lendable) {
  lent[name] = () => {
    throw new Error("no view lent " + name);
  };
}

export function lend(parts) {
  for (const [name, part] of Object.entries(parts)) {
    if (!lendable.includes(name)) throw new Error("nothing takes " + name);
    lent[name] = part;
  }
}

export const termsVersion = "2026-11-03";
export const termsKey = "vesperon-terms";

// The page speaks of the computer it runs on; Linux and other systems get neutral words.
const userAgent = String(navigator.userAgent || "");
const platform = /windows/i.test(userAgent) ? "windows"
  : /macintosh|mac os x/i.test(userAgent) ? "mac" : "other";
const isWindows = platform === "windows";
const wordingTable = {
  windows: {
    thisComputer: "this PC", deviceWord: "PC", place: "the notification area",
    app: "The Windows app", showIn: "Show in File Explorer",
  },
  mac: {
    thisComputer: "this Mac", deviceWord: "Mac", place: "the menu bar",
    app: "The Mac app", showIn: "Show in Finder",
  },
  other: {
    thisComputer: "this computer", deviceWord: "computer", place: "the tray",
    app: "The desktop app", showIn: "Show in Files",
  },
};
export const wording = wordingTable[platform];
export const thisComputer = wording.thisComputer;

function lowerFirst(text) {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

// The page is written with the Mac wording; elements marked data-wording are rewritten, as plain
// text, for the other systems.
export function applyWording() {
  if (platform === "mac") return;
  const mac = wordingTable.mac;
  const pairs = [
    [mac.thisComputer, wording.thisComputer],
    [mac.place, wording.place],
    [mac.app, wording.app],
    [lowerFirst(mac.app), lowerFirst(wording.app)],
  ];
  for (const element of document.querySelectorAll("[data-wording]")) {
    let text = element.textContent;
    for (const [from, to] of pairs) text = text.split(from).join(to);
    element.textContent = text;
  }
}

export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export function formatSize(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) value = 0;
  const units = ["B", "KB", "MB", "GB", "TB"];
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const number = unit === 0 ? String(Math.round(value)) : value.toFixed(1).replace(/\.0$/, "");
  return number + " " + units[unit];
}

// JSON text with every object's keys in sorted order: two values with the same content give the
// same text whatever order their keys came in.
export function sameText(value) {
  return JSON.stringify(value, (key, part) => (part && typeof part === "object" && !Array.isArray(part)
    ? Object.fromEntries(Object.keys(part).sort().map((name) => [name, part[name]]))
    : part));
}

export function byId(id) {
  return document.getElementById(id);
}

// Only a change is written: the polls set the same texts every second.
export function setText(id, text) {
  const element = byId(id);
  if (element.textContent !== text) element.textContent = text;
}

// WebKitGTK tells a screen reader nothing when the text of an element changes; it tells of an
// element newly put into a live region, with its text. So a line (an error, a result, a note)
// always gets its text in a fresh block of its own, and every write is heard, the same text
// again too. The block looks like the text alone would.
function tell(line, ...parts) {
  const block = document.createElement("div");
  block.className = "told";
  block.append(...parts);
  if (block.textContent === "") {
    line.replaceChildren();
    return "";
  }
  line.replaceChildren(block);
  return block.textContent;
}

// A line's text; nothing is written (and so nothing heard) when it is already there.
export function setLineText(id, text) {
  const line = byId(id);
  if (line.textContent !== text) announce(tell(line, text));
}

// An error line also carries notes ("Link copied."): a note is set with its own look, so it
// never reads as a failure.
export function setLine(id, text, note = false) {
  const line = byId(id);
  announce(tell(line, text));
  line.classList.toggle("note", note && text !== "");
}

// A note beside the failure a line shows, which stays in sight ("Link copied." after a failed
// Send). The line's next setLine takes it away.
export function addNote(id, text) {
  const line = byId(id);
  const block = line.querySelector(".told");
  const old = block ? block.querySelector(".line-note") : null;
  if (old) {
    old.previousSibling.remove();
    old.remove();
  }
  tell(line, ...(block ? [...block.childNodes] : []), " ", isolated(text, "line-note"));
  announce(text);
}

// The modal dialog on top, if one is open: a screen reader hears nothing outside it.
function modalShown() {
  const open = [...document.querySelectorAll("dialog[open]")];
  if (open.length > 0) return open[open.length - 1];
  const gate = byId("terms-gate");
  return gate && !gate.hidden ? gate : null;
}

// What was told in this step (the work of one event or reply), and where: a line shown in two
// places at once (the share dialog's line and the view's) is told once, and lines told in one
// step (the pill and a notice) are all kept until the next.
let toldNow = null;

// Every line the page shows is told here, in a polite live region, and nowhere else, so it is
// heard once. WebKit builds the accessible objects of a part of the page only when a reader asks
// about it, and tells nothing of a change inside one that it has not built: a line put into its
// own place, or into a region that stood there from the start, was silent to a reader that had
// not looked there. A region put in afresh, with its line, is told as a new child of the page,
// which every reader has. Under a modal dialog the page is hidden from the reader: the region
// then goes at the end of the dialog.
export function announce(text) {
  if (!text) return;
  const modal = modalShown();
  if (!toldNow) {
    toldNow = { lines: new Set(), regions: new Set() };
    queueMicrotask(() => { toldNow = null; });
  }
  const line = (modal ? modal.id : "") + "\n" + text;
  if (toldNow.lines.has(line)) return;
  toldNow.lines.add(line);
  const home = modal || document.body;
  for (const old of home.querySelectorAll(":scope > .told-here")) {
    if (!toldNow.regions.has(old)) old.remove();
  }
  const region = document.createElement("div");
  region.className = "sr-only told-here";
  if (!modal) {
    const named = byId("announce");
    if (named) named.removeAttribute("id");
    region.id = "announce";
  }
  region.setAttribute("role", "status");
  region.setAttribute("aria-live", "polite");
  region.textContent = text;
  home.append(region);
  toldNow.regions.add(region);
}

// A required field matches :invalid from the start, which a screen reader hears as "invalid"
// before anyone typed. Fields say so only after a submit failed, and then follow what is typed.
// `own`: the mark comes from the page's own check (a short password), which only that check
// takes back.
export function markField(field, invalid, own = false) {
  field.setAttribute("aria-invalid", invalid ? "true" : "false");
  if (own && invalid) field.dataset.ownCheck = "true";
  else delete field.dataset.ownCheck;
}

export function watchValidity(form) {
  const fields = () => [...form.querySelectorAll("input")].filter((one) => one.type !== "checkbox");
  for (const field of fields()) markField(field, false);
  form.addEventListener("invalid", (event) => {
    form.dataset.tried = "true";
    markField(event.target, true);
  }, true);
  form.addEventListener("input", (event) => {
    const field = event.target;
    if (form.dataset.tried !== "true" || !(field instanceof HTMLInputElement)) return;
    if (field.validity.valid && !field.dataset.ownCheck) markField(field, false);
  });
  form.addEventListener("reset", () => {
    delete form.dataset.tried;
    for (const field of fields()) markField(field, false);
  });
}

export function showsError(id) {
  const line = byId(id);
  return line.textContent !== "" && !line.classList.contains("note");
}

// Every dialog of the page is a <dialog> opened modal: the page behind it is inert, Tab stays
// inside it, Esc closes it, and focus goes back to what opened it. The hidden attribute follows
// the open state, so a closed dialog is hidden whatever the style sheet says.
export function openDialog(dialog, returnTo = document.activeElement) {
  if (dialog.open) return;
  const element = returnTo instanceof HTMLElement && returnTo !== document.body ? returnTo : null;
  // An item of the board may be drawn afresh while the dialog is open: its new self takes the
  // focus back.
  const item = element && element.closest("#file-list [data-id]");
  const id = item ? item.dataset.id : null;
  dialog.returnTo = () => {
    if (element && element.isConnected) return element;
    if (element && element.closest(".person")) return lent.cardCounterpart(element);
    if (id === null) return null;
    const again = [...byId("file-list").children].find((one) => one.dataset.id === id);
    return again ? lent.itemControl(again, element) : null;
  };
  dialog.hidden = false;
  dialog.showModal();
}

export function closeDialog(dialog) {
  dialog.hidden = true;
  if (dialog.open) dialog.close();
}

export function setupDialogs() {
  for (const dialog of document.querySelectorAll("dialog")) {
    dialog.addEventListener("close", () => {
      dialog.hidden = true;
      // What was told in the dialog goes with it: opened again, it holds nothing stale.
      for (const told of dialog.querySelectorAll(":scope > .told-here")) told.remove();
      const back = dialog.returnTo ? dialog.returnTo() : null;
      dialog.returnTo = null;
      if (back && back.isConnected) back.focus();
    });
  }
}

// A heading as a place for the keyboard: the page puts the focus there, Tab never does.
export function focusHeading(heading) {
  heading.tabIndex = -1;
  heading.focus();
}

// A heading whose text changes is put in afresh: a reader that took its name keeps it, as
// WebKitGTK sends no change of it, and would go on naming what the heading no longer says (the
// account that signed out).
export function setHeadingText(id, text) {
  const heading = byId(id);
  if (heading.textContent === text) return;
  const fresh = heading.cloneNode(false);
  fresh.textContent = text;
  const focused = document.activeElement === heading;
  heading.replaceWith(fresh);
  if (focused) focusHeading(fresh);
}

// A focus moved off a control that the same step hides (the notice bar's Close), or into what
// it opens up (the page behind the terms gate), reaches a screen reader only once the window has
// drawn the change: before that, WebKitGTK often tells of no focus at all, or of one somewhere
// else. So the move waits two frames, unless the keyboard has gone elsewhere meanwhile.
export function focusOnceDrawn(move) {
  const from = document.activeElement;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (document.activeElement === from || focusLost()) move();
  }));
}

// Where a keyboard user goes next once a view is drawn anew: its heading as shown (a view may
// hold two, one per account state).
export function focusViewHeading(name) {
  const heading = [...byId("view-" + name).querySelectorAll("h1")]
    .find((one) => one.getClientRects().length > 0);
  if (heading) focusHeading(heading);
}

// Whether the keyboard has lost its place: the focus is on the body, or still on an element that
// has been hidden, disabled or taken out of the page (WebKit moves it to the body only later).
export function focusLost() {
  const element = document.activeElement;
  return !element || element === document.body || !element.isConnected
    || element.disabled === true || element.getClientRects().length === 0;
}

// Tab or Shift+Tab. WebKitGTK gives a real Shift+Tab the key "Unidentified" and the code "Tab".
export function isTab(event) {
  return event.key === "Tab" || event.code === "Tab";
}

export function showView(name) {
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.classList.toggle("on", button.dataset.view === name);
    if (button.dataset.view === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  for (const view of document.querySelectorAll(".view")) {
    view.classList.toggle("on", view.id === "view-" + name);
  }
  if (name === "updates") lent.checkUpdates();
  if (name === "files") {
    lent.loadFiles();
  } else {
    lent.closeFileMenu();
  }
}

// Pages of the service's site go through the program, which opens them in the browser.
export function openSitePage(path) {
  if (!inShell) return;
  invoke("open_update", { url: path, browser: true }).catch(() => {});
}

// A span whose text cannot turn the text after it around (right-to-left marks in a name).
export function isolated(text, className) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}
