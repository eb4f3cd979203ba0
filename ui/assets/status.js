// Status, Transfers, Errors and Account.

import {
  announce, byId, closeDialog, errorText, focusHeading, focusLost, focusOnceDrawn, focusViewHeading,
  formatSize, inShell, invoke, isolated, lend, lent, setHeadingText, setLine, setLineText, setText,
  showsError, watchValidity, wording
} from "./frame.js";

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
  lent.forgetFiles();
  folderBox.error = "";
  // What was typed goes too: the next person at this computer finds empty forms.
  byId("password").value = "";
  lent.resetMemberForm();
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
  lent.followFilesAccount(signedIn);

  const active = textOf(status.active);
  const errors = listOf(status.errors).map(textOf);
  const done = listOf(status.done).map(textOf);
  // A finished run that left error lines is not a success: it gets the warning look.
  const warn = status.phase === "ready" && errors.length > 0;
  const pill = textOf(status.message)
    || (signedIn ? "Synced" : "Not connected. Wait some minutes.");
  setText("sync-pill", pill);
  tellPill(pill, signedIn);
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
  setHeadingText("account-title", signedIn ? name || email : "Not connected");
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
  lent.renderWorkGroup(status, signedIn);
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
  if (hadPlace && focusLost()) {
    focusOnceDrawn(() => {
      const shown = document.querySelector(".view.on");
      if (shown) focusViewHeading(shown.id.slice("view-".length));
    });
  }
}

// The pill's text as last drawn. A change is told while the user is on Status (a change of
// text alone reaches no screen reader); the first status only sets it.
let pillSaid = null;

function tellPill(pill, signedIn) {
  const news = pillSaid !== null && pill !== pillSaid;
  pillSaid = pill;
  if (news && signedIn && byId("view-status").classList.contains("on")) announce(pill);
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
  if (byId("view-files").classList.contains("on")) lent.refreshFiles();
}

export function pollStatus() {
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

export function setupStatus() {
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
        // Focusing the button in the step that enables it again left WebKitGTK telling a
        // screen reader nothing more, this line included, until some later change.
        if (waiting && (focusLost() || document.activeElement === heading)) {
          focusOnceDrawn(() => button.focus());
        }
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

export function setupSignOut() {
  byId("sign-out").addEventListener("click", () => {
    if (!inShell) return;
    invoke("sign_out").then(renderStatus, (error) => setLineText("form-error", errorText(error)));
  });
}

export function setupNoticeBar() {
  byId("sync-alert-close").addEventListener("click", () => {
    closedNotice = byId("sync-alert-text").textContent;
    byId("sync-alert").hidden = true;
    // The button went with the bar: the keyboard goes on from the view's heading.
    focusOnceDrawn(() => focusViewHeading("status"));
  });
}

lend({ renderStatus });
