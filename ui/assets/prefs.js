// Preferences, uninstall and Updates.

import {
  announce, byId, closeDialog, errorText, focusHeading, focusLost, focusOnceDrawn, inShell, invoke,
  lend, openDialog, setLineText, setText, showView, thisComputer, wording
} from "./frame.js";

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
  // The button rests while the call runs: a keyboard that was on it waits on the title.
  const title = byId("uninstall-alert-title");
  const waiting = document.activeElement === proceed;
  proceed.disabled = true;
  if (waiting) focusHeading(title);
  setLineText("uninstall-alert-error", "");
  // On success the program ends; only a failure comes back to the page.
  invoke("uninstall", { deleteFiles: uninstallChoice }).catch((error) => {
    setLineText("uninstall-alert-error", errorText(error));
    proceed.disabled = false;
    // The disabled button lost the keyboard to the page: it takes it back once drawn, as
    // Sign in does, so the next Tab goes on from it.
    if (waiting && (focusLost() || document.activeElement === title)) {
      focusOnceDrawn(() => proceed.focus());
    }
  });
}

export function setupUninstall() {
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

export function openUninstall() {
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

export function setupUpdates() {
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

export function pollUpdateDot() {
  if (!inShell) return;
  askUpdate().then((reply) => {
    setUpdateDot(Boolean(reply && typeof reply === "object" && offersDownload(reply)));
  }, () => {});
}

lend({ checkUpdates });
