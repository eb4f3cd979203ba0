// The page of the VESPERON window: one script for every view. Texts that come from the program
// or the service are always set as text (textContent, attributes), never parsed as markup.

// ===== frame: bridge, wording, shared routines =====

const bridge = window.__VESPERON__;
const inShell = Boolean(bridge && bridge.inShell === true);

function invoke(name, args = {}) {
  return bridge.invoke(name, args);
}

function listen(event, handler) {
  return bridge.listen(event, handler);
}

const termsVersion = "2026-11-03";
const termsKey = "vesperon-terms";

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
const wording = wordingTable[platform];
const thisComputer = wording.thisComputer;

function lowerFirst(text) {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

// The page is written with the Mac wording; elements marked data-wording are rewritten, as plain
// text, for the other systems.
function applyWording() {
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

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function formatSize(bytes) {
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
function sameText(value) {
  return JSON.stringify(value, (key, part) => (part && typeof part === "object" && !Array.isArray(part)
    ? Object.fromEntries(Object.keys(part).sort().map((name) => [name, part[name]]))
    : part));
}

function byId(id) {
  return document.getElementById(id);
}

// Only a change is written: the polls set the same texts every second.
function setText(id, text) {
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
    return;
  }
  line.replaceChildren(block);
}

// A line's text; nothing is written (and so nothing heard) when it is already there.
function setLineText(id, text) {
  const line = byId(id);
  if (line.textContent !== text) tell(line, text);
}

// An error line also carries notes ("Link copied."): a note is set with its own look, so it
// never reads as a failure.
function setLine(id, text, note = false) {
  const line = byId(id);
  tell(line, text);
  line.classList.toggle("note", note && text !== "");
}

// A note beside the failure a line shows, which stays in sight ("Link copied." after a failed
// Send). The line's next setLine takes it away.
function addNote(id, text) {
  const line = byId(id);
  const block = line.querySelector(".told");
  const old = block ? block.querySelector(".line-note") : null;
  if (old) {
    old.previousSibling.remove();
    old.remove();
  }
  tell(line, ...(block ? [...block.childNodes] : []), " ", isolated(text, "line-note"));
}

// News that has no place of its own on screen for a screen reader (a notice, a search's
// result, a restore, a check's outcome) goes to one polite live region.
function announce(text) {
  const region = byId("announce");
  if (!region || !text) return;
  tell(region, text);
}

// A required field matches :invalid from the start, which a screen reader hears as "invalid"
// before anyone typed. Fields say so only after a submit failed, and then follow what is typed.
// `own`: the mark comes from the page's own check (a short password), which only that check
// takes back.
function markField(field, invalid, own = false) {
  field.setAttribute("aria-invalid", invalid ? "true" : "false");
  if (own && invalid) field.dataset.ownCheck = "true";
  else delete field.dataset.ownCheck;
}

function watchValidity(form) {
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

function showsError(id) {
  const line = byId(id);
  return line.textContent !== "" && !line.classList.contains("note");
}

// Every dialog of the page is a <dialog> opened modal: the page behind it is inert, Tab stays
// inside it, Esc closes it, and focus goes back to what opened it. The hidden attribute follows
// the open state, so a closed dialog is hidden whatever the style sheet says.
function openDialog(dialog, returnTo = document.activeElement) {
  if (dialog.open) return;
  const element = returnTo instanceof HTMLElement && returnTo !== document.body ? returnTo : null;
  // An item of the board may be drawn afresh while the dialog is open: its new self takes the
  // focus back.
  const item = element && element.closest("#file-list [data-id]");
  const id = item ? item.dataset.id : null;
  dialog.returnTo = () => {
    if (element && element.isConnected) return element;
    if (element && element.closest(".person")) return cardCounterpart(element);
    if (id === null) return null;
    const again = [...byId("file-list").children].find((one) => one.dataset.id === id);
    return again ? itemControl(again, element) : null;
  };
  dialog.hidden = false;
  dialog.showModal();
}

function closeDialog(dialog) {
  dialog.hidden = true;
  if (dialog.open) dialog.close();
}

function setupDialogs() {
  for (const dialog of document.querySelectorAll("dialog")) {
    dialog.addEventListener("close", () => {
      dialog.hidden = true;
      const back = dialog.returnTo ? dialog.returnTo() : null;
      dialog.returnTo = null;
      if (back && back.isConnected) back.focus();
    });
  }
}

// A heading as a place for the keyboard: the page puts the focus there, Tab never does.
function focusHeading(heading) {
  heading.tabIndex = -1;
  heading.focus();
}

// A focus moved off a control that the same step hides (the notice bar's Close), or into what
// it opens up (the page behind the terms gate), reaches a screen reader only once the window has
// drawn the change: before that, WebKitGTK often tells of no focus at all, or of one somewhere
// else. So the move waits two frames, unless the keyboard has gone elsewhere meanwhile.
function focusOnceDrawn(move) {
  const from = document.activeElement;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (document.activeElement === from || focusLost()) move();
  }));
}

// Where a keyboard user goes next once a view is drawn anew: its heading as shown (a view may
// hold two, one per account state).
function focusViewHeading(name) {
  const heading = [...byId("view-" + name).querySelectorAll("h1")]
    .find((one) => one.getClientRects().length > 0);
  if (heading) focusHeading(heading);
}

// Whether the keyboard has lost its place: the focus is on the body, or still on an element that
// has been hidden, disabled or taken out of the page (WebKit moves it to the body only later).
function focusLost() {
  const element = document.activeElement;
  return !element || element === document.body || !element.isConnected
    || element.disabled === true || element.getClientRects().length === 0;
}

// Tab or Shift+Tab. WebKitGTK gives a real Shift+Tab the key "Unidentified" and the code "Tab".
function isTab(event) {
  return event.key === "Tab" || event.code === "Tab";
}

function showView(name) {
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.classList.toggle("on", button.dataset.view === name);
    if (button.dataset.view === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  for (const view of document.querySelectorAll(".view")) {
    view.classList.toggle("on", view.id === "view-" + name);
  }
  if (name === "updates") checkUpdates();
  if (name === "files") {
    loadFiles();
  } else {
    closeFileMenu();
  }
}

// Pages of the service's site go through the program, which opens them in the browser.
function openSitePage(path) {
  if (!inShell) return;
  invoke("open_update", { url: path, browser: true }).catch(() => {});
}

// ===== terms gate =====

function setupTermsGate() {
  const gate = byId("terms-gate");
  if (localStorage.getItem(termsKey) === termsVersion) {
    gate.hidden = true;
    return;
  }
  gate.hidden = false;
  // Tab and screen readers stay on the gate; nothing behind it can be reached.
  byId("app").inert = true;
  const check = byId("terms-check");
  const agree = byId("terms-agree");
  const updateTermsControls = () => {
    check.disabled = false;
    agree.disabled = !check.checked;
    setLineText("terms-hint", check.checked ? "" : "Check the box to agree.");
  };
  check.addEventListener("change", updateTermsControls);
  check.addEventListener("click", updateTermsControls);
  updateTermsControls();
  // The dialog is announced by its heading, and the keyboard starts there, not on the page.
  focusHeading(byId("terms-heading"));
  agree.addEventListener("click", () => {
    if (!check.checked) return;
    localStorage.setItem(termsKey, termsVersion);
    gate.hidden = true;
    byId("app").inert = false;
    focusOnceDrawn(() => {
      const shown = document.querySelector(".view.on");
      if (shown) focusViewHeading(shown.id.slice("view-".length));
    });
  });
  byId("terms-disagree").addEventListener("click", () => {
    byId("terms-actions").hidden = true;
    const quit = byId("terms-quit");
    quit.hidden = false;
    // On a short window the card scrolls: the two answers must come into view.
    quit.scrollIntoView({ block: "nearest" });
    byId("terms-quit-no").focus();
  });
  byId("terms-quit-no").addEventListener("click", () => {
    byId("terms-quit").hidden = true;
    byId("terms-actions").hidden = false;
    byId("terms-disagree").focus();
  });
  byId("terms-quit-yes").addEventListener("click", () => {
    if (inShell) invoke("quit_app").catch(() => {});
  });
  byId("terms-site").addEventListener("click", () => openSitePage("/terms.html"));
  byId("privacy-site").addEventListener("click", () => openSitePage("/privacy.html"));
}

// ===== Status, Transfers, Errors, Account =====

// The text of the notice the user closed last: the same text never opens the bar again.
let closedNotice = "";

function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// A count from the program: anything that is not a number counts as 0.
function numberOf(value) {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
}

function fillList(id, rows) {
  const list = byId(id);
  list.replaceChildren();
  for (const row of rows) {
    const item = document.createElement("li");
    if (typeof row === "string") {
      item.textContent = row;
    } else {
      item.append(...row);
    }
    list.append(item);
  }
}

// A span whose text cannot turn the text after it around (right-to-left marks in a name).
function isolated(text, className) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

function diskPercent(used, quota) {
  const percent = quota > 0 ? Math.min((used / quota) * 100, 100) : 0;
  const label = percent < 10
    ? percent.toFixed(1).replace(/\.0$/, "") + "%"
    : Math.round(percent) + "%";
  return { percent, label };
}

function renderDisk(status, signedIn) {
  const quota = numberOf(status.quotaBytes);
  const used = Math.max(numberOf(status.usedBytes), 0);
  const disk = byId("disk");
  if (!signedIn || quota <= 0) {
    disk.hidden = true;
    setText("account-space", "");
    return;
  }
  const { percent, label } = diskPercent(used, quota);
  const detail = formatSize(used) + " of " + formatSize(quota);
  disk.hidden = false;
  setText("disk-label", label);
  setText("disk-meta", detail);
  byId("disk-fill").style.width = percent + "%";
  setText("account-space", label + " of disk · " + detail);
}

function lastSeenText(seenAt) {
  const seen = numberOf(seenAt);
  if (seen === 0) return "";
  const age = Date.now() - seen;
  if (age < 120000) return "Active now";
  const minutes = Math.round(age / 60000);
  if (minutes < 60) return "Last seen " + minutes + "m ago";
  const hours = Math.round(minutes / 60);
  if (hours < 24) return "Last seen " + hours + "h ago";
  return "Last seen";
}

function deviceRow(device) {
  const entry = device && typeof device === "object" ? device : {};
  const kindWord = entry.kind === "web" ? "Web" : "Computer";
  let tail = " · " + kindWord;
  if (entry.current === true) tail += " · This " + wording.deviceWord;
  tail += " · " + lastSeenText(entry.seenAt);
  return [isolated(textOf(entry.label) || kindWord, "device-label"),
          isolated(tail, "device-meta")];
}

function noticeOf(status) {
  const share = textOf(status.shareNotice);
  const notice = textOf(status.notice);
  if (status.phase === "ready" && share) return share;
  return notice || share;
}

// Whether the last status drawn was signed in: a change to signed out forgets the account.
let accountShown = false;
// The path box shows the folder of the last status; the failure of Open folder stands on its own
// line below it, so the path the user could not open stays in sight, until the button is
// pressed again.
const folderBox = { path: "", error: "" };

function drawFolderBox() {
  setText("folder-path", folderBox.path);
  setLineText("folder-error", folderBox.error);
}
// The password note last seen in a status: a note is shown once, when it changes.
let lastPasswordNote = "";

// Sign-out leaves nothing of the account on screen: files, pictures, search, trash, dialogs,
// notes and dots all go.
function forgetAccount() {
  forgetFiles();
  folderBox.error = "";
  // What was typed goes too: the next person at this computer finds empty forms.
  byId("password").value = "";
  resetMemberForm();
  lastPasswordNote = "";
  setLine("group-error", "");
  closeDialog(byId("member-remove"));
  byId("files-alert").hidden = true;
  byId("errors-alert").hidden = true;
  setText("sync-alert-text", "");
  byId("sync-alert").hidden = true;
  setText("announce", "");
}

function renderStatus(status) {
  // A status can take away the control that had the keyboard (the sign-in form once signed in,
  // Sign out once signed out, a card or a file of the account): the keyboard then goes on from
  // the heading of the view shown.
  const hadPlace = !focusLost();
  const signedIn = Boolean(status && status.signedIn === true);
  byId("signed-out").hidden = signedIn;
  byId("signed-in").hidden = !signedIn;
  byId("sign-out").hidden = !signedIn;
  byId("device-title").hidden = !signedIn;
  if (!status) return;
  if (accountShown && !signedIn) forgetAccount();
  accountShown = signedIn;
  followFilesAccount(signedIn);

  const active = textOf(status.active);
  const errors = listOf(status.errors).map(textOf);
  const done = listOf(status.done).map(textOf);
  // A finished run that left error lines is not a success: it gets the warning look.
  const warn = status.phase === "ready" && errors.length > 0;
  setText("sync-pill", textOf(status.message)
    || (signedIn ? "Synced" : "Not connected. Wait some minutes."));
  byId("sync-pill").classList.toggle("warn", warn);
  const icons = { syncing: "spin", deleting: "delete", ready: warn ? "warn" : "check" };
  byId("sync-icon").dataset.kind = icons[status.phase] || "off";
  folderBox.path = textOf(status.folder);
  drawFolderBox();
  byId("errors-alert").hidden = !(signedIn && errors.length > 0);
  setText("stat-pending", String(numberOf(status.pending)));
  setText("stat-active", active ? "1" : "0");
  setText("stat-errors", String(errors.length));

  const name = textOf(status.name);
  const email = textOf(status.email);
  const plan = textOf(status.plan);
  setText("account-title", signedIn ? name || email : "Not connected");
  setText("account-lead", signedIn
    ? email + (plan ? " · " + plan : "")
    : "Sign in from Status. The password is not stored on this computer.");

  setText("transfer-title", active || (done.length ? "Recent files" : "Nothing is moving"));
  fillList("transfer-list", done);
  setText("error-title", errors.length ? "Needs attention" : "No errors");
  fillList("error-list", errors);

  const devices = listOf(status.devices);
  if (signedIn && devices.length === 0) {
    fillList("device-list", ["Checking computers and web browsers…"]);
  } else {
    fillList("device-list", devices.map(deviceRow));
  }

  renderDisk(status, signedIn);
  renderWorkGroup(status, signedIn);
  // A note is news once: it shows when it changes, as a note, and never over an error that is
  // still on the line (the user's next action there clears it).
  const passwordNote = signedIn ? textOf(status.passwordNote) : "";
  if (passwordNote !== lastPasswordNote) {
    lastPasswordNote = passwordNote;
    if (passwordNote && !showsError("group-error")) setLine("group-error", passwordNote, true);
  }
  byId("files-alert").hidden = !(signedIn && textOf(status.shareNotice));
  followRuns(status, signedIn, done);

  // Signed out, the account's notices are not shown (the status keeps the share notice).
  const notice = signedIn ? noticeOf(status) : "";
  const bar = byId("sync-alert");
  if (!notice) {
    bar.hidden = true;
    setText("sync-alert-text", "");
  } else if (notice !== closedNotice) {
    const news = bar.hidden || byId("sync-alert-text").textContent !== notice;
    setText("sync-alert-text", notice);
    bar.hidden = false;
    if (news) announce(notice);
  }
  const shown = document.querySelector(".view.on");
  if (hadPlace && focusLost() && shown) focusViewHeading(shown.id.slice("view-".length));
}

// What the page last saw of the sync runs. Once a run is over and its change count or finished
// items moved, or it was seen deleting, My files lists again if it is the view. The count is
// what shows a deletion: it names nothing in the done list, and a short run ends between polls.
const runSeen = { done: null, deleted: false };

function followRuns(status, signedIn, done) {
  if (!signedIn) {
    runSeen.done = null;
    runSeen.deleted = false;
    return;
  }
  const key = JSON.stringify([numberOf(status.changes), done]);
  if (status.phase === "deleting") runSeen.deleted = true;
  if (status.phase === "syncing" || status.phase === "deleting") return;
  if (runSeen.done === null) runSeen.done = key;
  if (key === runSeen.done && !runSeen.deleted) return;
  runSeen.done = key;
  runSeen.deleted = false;
  if (byId("view-files").classList.contains("on")) refreshFiles();
}

function pollStatus() {
  if (!inShell) {
    setText("folder-path", "Open this screen from the VESPERON app.");
    return;
  }
  invoke("desktop_status").then((status) => {
    renderStatus(status);
    const email = byId("email");
    if (status && status.signedIn !== true && textOf(status.email) && !email.value) {
      email.value = textOf(status.email);
    }
  }, (error) => {
    setLineText("form-error", errorText(error));
  });
}

function setupStatus() {
  const form = byId("sign-form");
  watchValidity(form);
  const button = byId("sign-in");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!inShell) return;
    setLineText("form-error", "");
    // The button rests while the call runs: a keyboard that was on it waits on the heading.
    const heading = byId("signed-out").querySelector("h1");
    const waiting = document.activeElement === button;
    button.disabled = true;
    if (waiting) focusHeading(heading);
    const password = byId("password");
    invoke("sign_in", { email: byId("email").value, password: password.value })
      .then((status) => {
        renderStatus(status);
        password.value = "";
      }, (error) => {
        setLineText("form-error", errorText(error));
      })
      .finally(() => {
        button.disabled = false;
        if (waiting && (focusLost() || document.activeElement === heading)) button.focus();
      });
  });
  byId("sync-now").addEventListener("click", () => {
    if (!inShell) return;
    invoke("sync_now").then(renderStatus, (error) => setLineText("form-error", errorText(error)));
  });
  byId("open-folder").addEventListener("click", () => {
    if (!inShell) return;
    folderBox.error = "";
    drawFolderBox();
    invoke("reveal_sync_folder").catch((error) => {
      folderBox.error = errorText(error);
      drawFolderBox();
    });
  });
}

function setupSignOut() {
  byId("sign-out").addEventListener("click", () => {
    if (!inShell) return;
    invoke("sign_out").then(renderStatus, (error) => setLineText("form-error", errorText(error)));
  });
}

function setupNoticeBar() {
  byId("sync-alert-close").addEventListener("click", () => {
    closedNotice = byId("sync-alert-text").textContent;
    byId("sync-alert").hidden = true;
    // The button went with the bar: the keyboard goes on from the view's heading.
    focusOnceDrawn(() => focusViewHeading("status"));
  });
}

// ===== end Status, Transfers, Errors, Account =====

// ===== Preferences, uninstall, Updates =====

// null until the user picks; then the deleteFiles argument of uninstall.
let uninstallChoice = null;
// The installer address of the last check that offered one.
let downloadUrl = "";
// The update check on its way: the view and the dot take its answer rather than ask again.
let updateCheck = null;

function askUpdate() {
  if (!updateCheck) {
    const asked = invoke("check_update");
    updateCheck = asked;
    const done = () => {
      if (updateCheck === asked) updateCheck = null;
    };
    asked.then(done, done);
  }
  return updateCheck;
}

function resetUninstall() {
  uninstallChoice = null;
  for (const id of ["uninstall-keep", "uninstall-delete"]) {
    byId(id).classList.remove("chosen");
    byId(id).setAttribute("aria-pressed", "false");
  }
  byId("uninstall-confirm").disabled = true;
  setLineText("uninstall-error", "");
  setLineText("uninstall-alert-error", "");
  closeDialog(byId("uninstall-alert"));
  const proceed = byId("uninstall-continue");
  proceed.disabled = false;
  proceed.classList.remove("danger");
}

function chooseUninstall(deleteFiles) {
  uninstallChoice = deleteFiles;
  for (const [id, chosen] of [["uninstall-keep", !deleteFiles], ["uninstall-delete", deleteFiles]]) {
    byId(id).classList.toggle("chosen", chosen);
    byId(id).setAttribute("aria-pressed", String(chosen));
  }
  byId("uninstall-confirm").disabled = false;
}

function confirmUninstall() {
  if (uninstallChoice === null) return;
  const site = "Your files on vesperon.example stay there.";
  if (uninstallChoice) {
    setText("uninstall-alert-title", "Delete the files from " + thisComputer + "?");
    setText("uninstall-alert-text", "VESPERON will close and this computer will be signed out. "
      + "The Vesperon folder will be removed from " + thisComputer + ". " + site
      + " This cannot be undone on this computer.");
  } else {
    setText("uninstall-alert-title", "Keep the files?");
    setText("uninstall-alert-text", "VESPERON will close and this computer will be signed out. "
      + "The Vesperon folder stays on " + thisComputer + ". " + site);
  }
  byId("uninstall-continue").classList.toggle("danger", uninstallChoice);
  setLineText("uninstall-alert-error", "");
  openDialog(byId("uninstall-alert"));
  // The safe answer has the keyboard first.
  byId("uninstall-alert-cancel").focus();
}

function continueUninstall() {
  if (!inShell || uninstallChoice === null) return;
  const proceed = byId("uninstall-continue");
  proceed.disabled = true;
  setLineText("uninstall-alert-error", "");
  // On success the program ends; only a failure comes back to the page.
  invoke("uninstall", { deleteFiles: uninstallChoice }).catch((error) => {
    setLineText("uninstall-alert-error", errorText(error));
    proceed.disabled = false;
  });
}

function setupUninstall() {
  byId("uninstall-open").addEventListener("click", () => openUninstall());
  byId("uninstall-keep").addEventListener("click", () => chooseUninstall(false));
  byId("uninstall-delete").addEventListener("click", () => chooseUninstall(true));
  byId("uninstall-cancel").addEventListener("click", () => {
    byId("uninstall-panel").hidden = true;
    resetUninstall();
    // The panel went: the keyboard goes back to the link that opened it.
    byId("uninstall-open").focus();
  });
  byId("uninstall-confirm").addEventListener("click", confirmUninstall);
  byId("uninstall-alert-cancel").addEventListener("click", () => closeDialog(byId("uninstall-alert")));
  byId("uninstall-continue").addEventListener("click", continueUninstall);
}

function openUninstall() {
  showView("preferences");
  resetUninstall();
  const panel = byId("uninstall-panel");
  panel.hidden = false;
  // From the tray the view may be scrolled anywhere; a small window hides the panel otherwise.
  panel.scrollIntoView({ block: "nearest" });
}

function setUpdateDot(flag) {
  const dot = byId("updates-alert");
  dot.hidden = !flag;
  dot.title = flag ? "Update available" : "";
}

// An address of blanks only is no download: the program calls that release "not published".
function offersDownload(status) {
  return status.available === true && String(status.url ?? "").trim() !== "";
}

function updateText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function renderUpdate(reply) {
  const status = reply && typeof reply === "object" ? reply : {};
  const available = status.available === true;
  const current = updateText(status.current);
  const notes = Array.isArray(status.notes) ? status.notes.map(updateText) : [];
  downloadUrl = offersDownload(status) ? updateText(status.url) : "";
  const latest = updateText(status.latest);
  const message = updateText(status.message);
  setText("update-message", message || "No updates available.");
  // The line names both versions whatever the message says, so an offer kept after a failed
  // check still names the version it offers.
  setText("update-versions", "This " + wording.deviceWord + " has " + current + "."
    + (available ? " The new version is " + latest + "." : " That is the newest version."));
  announce(byId("update-message").textContent + " " + byId("update-versions").textContent);
  setText("app-version", "Version " + current);
  setText("pref-version", current);
  const notesTitle = byId("update-notes-title");
  notesTitle.hidden = notes.length === 0;
  const title = updateText(status.title);
  notesTitle.textContent = !available ? "This version"
    : title === "" || (latest !== "" && message.includes(latest) && title.includes(latest))
      ? "What is new" : title;
  const list = byId("update-notes");
  list.replaceChildren(...notes.map((line) => {
    const row = document.createElement("li");
    row.textContent = line;
    return row;
  }));
  byId("update-download").hidden = downloadUrl === "";
  byId("update-browser").hidden = true;
  setUpdateDot(offersDownload(status));
}

function checkUpdates() {
  if (!inShell) {
    setText("update-message", "Open this screen from the VESPERON app.");
    return;
  }
  setLineText("update-error", "");
  setText("update-message", "Checking for updates…");
  announce("Checking for updates…");
  askUpdate().then(renderUpdate, (error) => {
    // A failed check knows nothing new: the versions line, the notes and an offer stay as the
    // last check left them.
    setText("update-message", "Could not check for updates.");
    announce("Could not check for updates.");
    setLineText("update-error", errorText(error));
  });
}

// The program's sentence for an installer that came too slowly; the browser is then offered.
const downloadTooSlow =
  "The download was too slow and was stopped. You can download it in your browser instead.";

function setupUpdates() {
  byId("update-check").addEventListener("click", () => checkUpdates());
  byId("update-download").addEventListener("click", () => {
    if (downloadUrl === "" || !inShell) return;
    const url = downloadUrl;
    byId("update-browser").hidden = true;
    invoke("open_update", { url, browser: false }).catch((error) => {
      setLineText("update-error", errorText(error));
      if (errorText(error) === downloadTooSlow && url === downloadUrl) {
        byId("update-browser").hidden = false;
      }
    });
  });
  byId("update-browser").addEventListener("click", () => {
    if (downloadUrl === "" || !inShell) return;
    setLineText("update-error", "");
    invoke("open_update", { url: downloadUrl, browser: true }).catch((error) => {
      setLineText("update-error", errorText(error));
    });
  });
}

function pollUpdateDot() {
  if (!inShell) return;
  askUpdate().then((reply) => {
    setUpdateDot(Boolean(reply && typeof reply === "object" && offersDownload(reply)));
  }, () => {});
}

// ===== end Preferences, uninstall, Updates =====

// ===== My files =====

// The site's web application; the program puts its own origin in front of the path.
const siteName = "vesperon.example";
const photoExtensions = new Set(["jpg", "jpeg", "png", "gif", "webp", "heic", "tif", "tiff", "bmp",
  "mp4", "mov", "m4v"]);
const videoExtensions = new Set(["mp4", "mov", "m4v", "webm", "mkv"]);
const cloudThumbsPerRender = 16;
// The service may hold a picture for long: the board has this many asked at a time, over all its
// renders, and asks no more for a render that was redrawn or went out of sight (the program
// serves as many at once).
const cloudThumbsAtOnce = 2;
// The program reads no more than this many paths of one file_thumbs call.
const localThumbsPerCall = 80;
const menuWidth = 240;
const menuHeight = 280;

// At most `count` holders at a time; take() waits for a free one, in turn.
function slots(count) {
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

const files = {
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

function isFolder(entry) {
  return entry.kind === "folder";
}

function extensionOf(name) {
  const text = String(name);
  const dot = text.lastIndexOf(".");
  return dot > 0 ? text.slice(dot + 1).toLowerCase() : "";
}

function isPhoto(entry) {
  return !isFolder(entry) && photoExtensions.has(extensionOf(entry.name));
}

function isVideo(entry) {
  return !isFolder(entry) && videoExtensions.has(extensionOf(entry.name));
}

// Only pictures the program made go into an image: a data URL of an image, nothing that could
// make the page load something.
function isPicture(value) {
  return typeof value === "string" && value.startsWith("data:image/");
}

function parentOf(entry) {
  return entry.parentId === undefined || entry.parentId === null ? null : entry.parentId;
}

function entryById(id) {
  return files.entries.find((entry) => entry.id === id) || null;
}

function setFileError(text, note = false) {
  setLine("file-error", text, note);
}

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

function crumbButton(label, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "crumb";
  button.textContent = label;
  button.addEventListener("click", onClick);
  return button;
}

// The last crumb is the folder shown.
function finishCrumbs() {
  const buttons = byId("file-crumbs").querySelectorAll("button");
  if (buttons.length > 0) buttons[buttons.length - 1].setAttribute("aria-current", "location");
}

function crumbSeparator() {
  const separator = document.createElement("span");
  separator.className = "crumb-sep";
  separator.setAttribute("aria-hidden", "true");
  separator.textContent = "/";
  return separator;
}

// After the board was drawn for a folder the user went to, the keyboard goes on from its first
// item; an empty board leaves it on the last crumb, the folder shown.
function focusBoard() {
  const first = byId("file-list").querySelector("[data-id], .file-restore");
  if (first) {
    focusStop(first.matches("[data-id]") ? boardItems()[0] : first);
    return;
  }
  const crumbs = byId("file-crumbs").querySelectorAll("button");
  if (crumbs.length > 0) crumbs[crumbs.length - 1].focus();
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

function boardStops() {
  return [...byId("file-list").querySelectorAll("[data-id], .file-restore")];
}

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

// The entries are a list box of options, each with its selected state; the lines and the trash
// rows are not.
function markBoard(options) {
  const board = byId("file-list");
  if (options) {
    board.setAttribute("role", "listbox");
    board.setAttribute("aria-label", files.search.trim() ? "Search results" : "Files");
  } else {
    board.removeAttribute("role");
    board.removeAttribute("aria-label");
  }
}

function svgElement(name, attributes) {
  const element = document.createElementNS("http://www.w3.org/2000/svg", name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  return element;
}

function plainGlyph(entry) {
  const glyph = document.createElement("span");
  glyph.className = "glyph " + (isFolder(entry) ? "glyph-folder" : "glyph-file");
  glyph.setAttribute("aria-hidden", "true");
  return glyph;
}

function shareBadge() {
  const badge = document.createElement("span");
  badge.className = "share-badge";
  badge.setAttribute("aria-hidden", "true");
  const svg = svgElement("svg", { viewBox: "0 0 16 16" });
  svg.append(svgElement("circle", { cx: "6", cy: "5.5", r: "2.2" }),
    svgElement("circle", { cx: "11", cy: "6.2", r: "1.8" }),
    svgElement("path", { d: "M2.2 12.6c.4-2.3 2-3.6 3.8-3.6s3.4 1.3 3.8 3.6z" }),
    svgElement("path", { d: "M10.4 12.6c-.2-1.2-.7-2.2-1.4-2.9.6-.4 1.3-.6 2-.6 1.5 0 2.7 1.1 3 3.5z" }));
  badge.append(svg);
  return badge;
}

function pictureElement(entry, picture, area) {
  const image = document.createElement("img");
  image.alt = "";
  image.decoding = "async";
  image.addEventListener("error", () => {
    if (area.dataset.previewKey) files.cloudPreviews.delete(area.dataset.previewKey);
    if (area.dataset.localKey) files.localThumbs.delete(area.dataset.localKey);
    area.replaceChildren(plainGlyph(entry));
  });
  image.src = picture;
  if (!isVideo(entry)) return image;
  const wrap = document.createElement("span");
  wrap.className = "video";
  const play = document.createElement("span");
  play.className = "play-badge";
  play.setAttribute("aria-hidden", "true");
  wrap.append(image, play);
  return wrap;
}

function placePicture(area, entry, picture) {
  if (!isPicture(picture) || area.querySelector("img")) return;
  area.replaceChildren(pictureElement(entry, picture, area));
}

function cachedPicture(entry) {
  if (isFolder(entry)) return "";
  return files.cloudPreviews.get(entry.id) || files.localThumbs.get(String(entry.localPath || "")) || "";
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
  more.setAttribute("aria-haspopup", "menu");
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

function boardItems() {
  return [...byId("file-list").querySelectorAll(":scope > [data-id]")];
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

// The control of a board item that takes the focus: its "···" button when `like` was one, else
// its option. Any other stop of the board (a Restore button) is its own control.
function itemControl(stop, like = null) {
  if (!stop.matches("[data-id]")) return stop;
  const more = like instanceof Element && like.matches(".file-more");
  return stop.querySelector(more ? ".file-more" : ".file-option");
}

function focusStop(stop, like = null) {
  itemControl(stop, like).focus();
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

function renderTrash() {
  byId("file-crumbs").replaceChildren(crumbButton("My files", () => {
    files.trash = false;
    renderFiles();
    focusBoard();
  }), crumbSeparator(), crumbButton("Trash", () => {
    renderFiles();
    focusBoard();
  }));
  finishCrumbs();
  const board = byId("file-list");
  board.className = "file-board list";
  board.replaceChildren();
  markBoard(false);
  if (files.trashItems.length === 0) {
    const empty = document.createElement("p");
    empty.className = "file-empty";
    empty.textContent = "Trash is empty. A file deleted from the Vesperon folder can be restored here.";
    board.append(empty);
    return;
  }
  for (const item of files.trashItems) {
    const row = document.createElement("div");
    row.className = "file-row trash-row";
    const area = document.createElement("span");
    area.className = "file-pic";
    area.append(plainGlyph(item));
    const name = document.createElement("span");
    name.className = "file-name";
    name.textContent = String(item.name);
    name.title = String(item.name);
    const restore = document.createElement("button");
    restore.type = "button";
    restore.className = "btn ghost file-restore";
    restore.textContent = "Restore";
    restore.setAttribute("aria-label", "Restore " + String(item.name));
    restore.addEventListener("click", () => restoreTrashItem(item));
    row.append(area, name, restore);
    board.append(row);
  }
}

async function restoreTrashItem(item) {
  setFileError("");
  try {
    await invoke("restore_trash", { id: item.id });
  } catch (error) {
    setFileError(errorText(error));
    return;
  }
  files.trashItems = files.trashItems.filter((other) => other !== item);
  if (files.trash) renderFiles();
  announce("Restored " + String(item.name) + ".");
  // The item is back in the cloud at once: a new listing puts it on the board, and the sync run
  // that the program starts brings it to the folder.
  refreshFiles();
}

// The trash is always a list: the layout buttons say so and rest while it is shown. Signed out,
// every control of the bar rests.
function markTrashButton() {
  const button = byId("file-trash");
  button.classList.toggle("on", files.trash);
  button.setAttribute("aria-pressed", files.trash ? "true" : "false");
  button.disabled = files.signedOut;
  byId("file-search").disabled = files.signedOut;
  const list = files.trash || files.layout === "list";
  for (const [id, on] of [["file-view-icons", !list], ["file-view-list", list]]) {
    byId(id).classList.toggle("on", on);
    byId(id).setAttribute("aria-pressed", on ? "true" : "false");
    byId(id).disabled = files.signedOut || files.trash;
  }
}

async function toggleTrash() {
  files.trash = !files.trash;
  files.search = "";
  byId("file-search").value = "";
  if (!files.trash) {
    renderFiles();
    return;
  }
  setFileError("");
  // A reply that lands after a sign-out is the account's that left: it is dropped.
  const epoch = files.epoch;
  let reply;
  try {
    reply = await invoke("list_trash");
  } catch (error) {
    if (epoch !== files.epoch) return;
    files.trash = false;
    markTrashButton();
    setFileError(errorText(error));
    return;
  }
  if (epoch !== files.epoch) return;
  files.trashItems = Array.isArray(reply) ? reply.filter((item) => item && typeof item === "object") : [];
  renderFiles();
}

async function loadThumbs(shown) {
  if (!inShell) return;
  files.generation += 1;
  const generation = files.generation;
  const stale = () => generation !== files.generation
    || !byId("view-files").classList.contains("on");
  const fileEntries = shown.filter((entry) => !isFolder(entry));
  const board = byId("file-list");

  const cloudCandidates = fileEntries.filter((entry) => !files.cloudPreviews.has(entry.id)
    && !files.failedPreviews.has(entry.id) && (entry.preview === true || isPhoto(entry)))
    .slice(0, cloudThumbsPerRender);
  if (cloudCandidates.length > 0) {
    const replies = [];
    let next = 0;
    const ask = async () => {
      while (next < cloudCandidates.length) {
        await files.thumbSlots.take();
        if (stale() || next >= cloudCandidates.length) {
          files.thumbSlots.give();
          return;
        }
        const index = next++;
        try {
          const value = await invoke("cloud_thumb", { id: cloudCandidates[index].id });
          replies[index] = { status: "fulfilled", value };
        } catch {
          replies[index] = { status: "rejected" };
        } finally {
          files.thumbSlots.give();
        }
      }
    };
    await Promise.all(Array.from({ length: cloudThumbsAtOnce }, ask));
    if (stale()) return;
    replies.forEach((reply, index) => {
      const id = cloudCandidates[index].id;
      if (reply.status === "fulfilled" && isPicture(reply.value)) files.cloudPreviews.set(id, reply.value);
      else files.failedPreviews.add(id);
    });
    for (const area of board.querySelectorAll(".file-pic")) {
      const entry = fileEntries.find((one) => one.id === area.dataset.previewKey);
      if (entry && files.cloudPreviews.has(entry.id)) {
        placePicture(area, entry, files.cloudPreviews.get(entry.id));
      }
    }
  }

  const localCandidates = fileEntries.filter((entry) => entry.present === true
    && typeof entry.localPath === "string" && entry.localPath !== ""
    && !files.localThumbs.has(entry.localPath) && !files.cloudPreviews.has(entry.id));
  let paths = localCandidates.map((entry) => entry.localPath);
  while (paths.length > 0) {
    const asked = paths.slice(0, localThumbsPerCall);
    let reply;
    try {
      reply = await invoke("file_thumbs", { paths: asked });
    } catch {
      return;
    }
    if (stale()) return;
    // An entry with an empty image did not fit in the reply: it leads the next call. A reply
    // always holds a picture before it puts any off, so a call that answers none stops here.
    const later = [];
    for (const thumb of Array.isArray(reply) ? reply : []) {
      // Only the paths asked for are taken, so a reply cannot fill the cache for other files.
      if (!thumb || !asked.includes(thumb.path)) continue;
      if (thumb.image === "") {
        if (!later.includes(thumb.path)) later.push(thumb.path);
      } else if (isPicture(thumb.image)) {
        files.localThumbs.set(thumb.path, thumb.image);
      }
    }
    paths = later.length < asked.length ? later.concat(paths.slice(asked.length)) : [];
    for (const area of board.querySelectorAll(".file-pic")) {
      if (files.cloudPreviews.has(area.dataset.previewKey)) continue;
      const picture = files.localThumbs.get(area.dataset.localKey);
      const entry = fileEntries.find((one) => one.localPath === area.dataset.localKey);
      if (picture && entry) placePicture(area, entry, picture);
    }
  }
}

// Where the menu was asked for, and what had the keyboard: a resize places it again, and Esc
// gives the focus back. A menu opened on an element (the keyboard, the more button) is anchored
// to it: it stands below the element, or above it when there is no room below.
const menuPlace = { x: 0, y: 0, from: null, anchored: false, id: null };

// What a menu opened on `element` stands next to: the whole item for its option.
function menuAnchor(element) {
  return element.matches(".file-option") ? element.parentElement : element;
}

function showFileMenuAt(entry, element) {
  const box = menuAnchor(element).getBoundingClientRect();
  showFileMenu(entry, box.left, box.bottom + 6, element, true);
}

function showFileMenu(entry, x, y, from = null, anchored = false) {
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
function placeFileMenu() {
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

function focusMenuItem(index) {
  const items = menuItems();
  if (items.length === 0) return;
  items[(index + items.length) % items.length].focus();
}

function onFileMenuKey(event) {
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

function closeFileMenu() {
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
function escapeFileMenu() {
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

function openEntry(entry) {
  closeFileMenu();
  if (isFolder(entry)) {
    // The opened folder's item leaves the board: a keyboard that was on it goes on inside.
    const hadKeyboard = byId("file-list").contains(document.activeElement);
    files.current = entry.id;
    renderFiles();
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

async function sendShareLink() {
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

function copyShareLink() {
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

function setupFiles() {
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

// ===== end My files =====

// ===== Work group =====

// Everything shown here comes from the status; the view keeps only what it needs to leave a
// card alone while the user works in it.
const groupState = { drawnKey: "", folderKey: "", saving: false, adding: false, check: null };

const memberRoles = [
  { value: "Collaborator", label: "Collaborator", hint: "Can change files" },
  { value: "Read only", label: "Read only", hint: "Opens files, does not change them" },
];
const memberAccessModes = [
  { value: "files", label: "All files", hint: "Every file in this space" },
  { value: "folders", label: "All folders", hint: "Every folder, not loose files" },
  { value: "pick", label: "Specific folders", hint: "Only the folders you tick" },
];
const pickerOptions = { role: memberRoles, access: memberAccessModes };
const piePalette = ["#5967ff", "#e07a3d", "#12b76a", "#f04438", "#7a5af8", "#0ba5ec", "#f79009"];
const pieFree = "#e7e9ef";
const svgSpace = "http://www.w3.org/2000/svg";
const passwordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

function groupEl(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

function groupText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function roundPct(value) {
  return Math.round(value * 100) / 100;
}

// 57 does not divide 256: a byte taken modulo 57 would favour the first 28 characters, so bytes
// of 228 (4 × 57) and up are thrown away and drawn again.
function generatePassword() {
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

// ----- pickers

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
function buildPicker(block, kind, value, person = "") {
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

function setPicker(block, value) {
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

function openPicker(block, open) {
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

function placeOpenPickers() {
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

function onPickerClick(event) {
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
    const card = block.closest(".person");
    if (card) saveMemberCard(card, "");
    dropStaleCheck();
    return;
  }
  if (!target || !target.closest(".pick")) closePickers();
}

// The keyboard leaving an open picker for another control shuts it, as a click outside does.
function onPickerFocusOut(event) {
  const block = event.target instanceof Element ? event.target.closest(".pick.open") : null;
  const next = event.relatedTarget;
  if (block && !(next instanceof Element && block.contains(next))) openPicker(block, false);
}

function onPickerKey(event) {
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

// ----- folders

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
function folderChecklist(folders, ticked, person = "") {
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

function tickedIds(checklist) {
  return [...checklist.querySelectorAll("input[type=checkbox]")]
    .filter((box) => box.checked).map((box) => box.value);
}

// ----- space pie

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

// ----- member cards

function memberAccess(member) {
  const mode = member.accessMode;
  if (mode === "files" || mode === "folders" || mode === "pick") return mode;
  return member.accessAll === false ? "pick" : "files";
}

function memberCard(member, folders) {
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
function carryChoices(old, card) {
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
function groupCheck(text, card = null) {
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

function dropStaleCheck() {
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

function saveMemberCard(card, password) {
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
    renderStatus(status);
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
    renderStatus(status);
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

// Generate fills a field as typing would: its invalid mark and the line about it follow.
function fillPassword(field) {
  field.value = generatePassword();
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

function onCardClick(event) {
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

function onCardChange(event) {
  const target = event.target;
  if (!(target instanceof HTMLInputElement) || target.type !== "checkbox") return;
  const card = target.closest(".person");
  if (card && target.closest(".checks")) saveMemberCard(card, "");
}

// ----- the add form

function updateAddButton(count, max) {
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

function onMemberSubmit(event) {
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
    renderStatus(status);
    resetMemberForm();
    // The form is empty again: a keyboard in it starts over at the name, for the next person.
    if (focusLost() || form.contains(document.activeElement)) byId("member-name").focus();
  }, (error) => {
    groupState.adding = false;
    setLine("group-error", errorText(error));
    add.disabled = false;
    if (focusLost() || document.activeElement === heading) add.focus();
  }).finally(() => {
    groupState.saving = false;
  });
}

function setupGroup() {
  buildPicker(byId("role-pick"), "role", "Collaborator");
  buildPicker(byId("access-pick"), "access", "files");
  document.addEventListener("click", onPickerClick);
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
  byId("member-generate").addEventListener("click", () => {
    const field = byId("member-password");
    fillPassword(field);
    field.focus();
  });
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
function setupGroupErrorLine() {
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

// The control on screen now that stands where `element` (of a card drawn earlier) stood.
function cardCounterpart(element) {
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

// ===== end Work group =====

// ===== start =====

function start() {
  applyWording();
  setupTermsGate();
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.addEventListener("click", (event) => {
      showView(button.dataset.view);
      // Chosen with the keyboard (a click with no pointer): its content comes next, not the
      // rest of the side bar.
      if (event.detail === 0) focusViewHeading(button.dataset.view);
    });
  }
  setupDialogs();
  setupFiles();
  setupStatus();
  setupGroup();
  setupGroupErrorLine();
  setupSignOut();
  setupUninstall();
  if (inShell) {
    Promise.resolve()
      .then(() => listen("show-uninstall", () => openUninstall()))
      .catch(() => {});
  }
  setupNoticeBar();
  setupUpdates();
  pollUpdateDot();
  setInterval(pollUpdateDot, 900000);
  if (inShell) {
    invoke("app_version").then((version) => {
      setText("app-version", "Version " + version);
      const fact = byId("pref-version");
      if (fact) fact.textContent = String(version);
    }, () => {});
  }
  pollStatus();
  setInterval(pollStatus, 1000);
}

start();
