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

function byId(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  byId(id).textContent = text;
}

function showView(name) {
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.classList.toggle("on", button.dataset.view === name);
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
  invoke("open_update", { url: path }).catch(() => {});
}

// ===== terms gate =====

function setupTermsGate() {
  const gate = byId("terms-gate");
  if (localStorage.getItem(termsKey) === termsVersion) {
    gate.hidden = true;
    return;
  }
  gate.hidden = false;
  const check = byId("terms-check");
  const agree = byId("terms-agree");
  const updateTermsControls = () => {
    check.disabled = false;
    agree.disabled = !check.checked;
    setText("terms-hint", check.checked ? "" : "Check the box to agree.");
  };
  check.addEventListener("change", updateTermsControls);
  check.addEventListener("click", updateTermsControls);
  updateTermsControls();
  agree.addEventListener("click", () => {
    if (!check.checked) return;
    localStorage.setItem(termsKey, termsVersion);
    gate.hidden = true;
  });
  byId("terms-disagree").addEventListener("click", () => {
    byId("terms-actions").hidden = true;
    byId("terms-quit").hidden = false;
  });
  byId("terms-quit-no").addEventListener("click", () => {
    byId("terms-quit").hidden = true;
    byId("terms-actions").hidden = false;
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

function renderStatus(status) {
  const signedIn = Boolean(status && status.signedIn === true);
  byId("signed-out").hidden = signedIn;
  byId("signed-in").hidden = !signedIn;
  byId("sign-out").hidden = !signedIn;
  if (!status) return;

  setText("sync-pill", textOf(status.message)
    || (signedIn ? "Synced" : "Not connected. Wait some minutes."));
  const icons = { syncing: "spin", deleting: "delete", ready: "check" };
  byId("sync-icon").dataset.kind = icons[status.phase] || "off";
  setText("folder-path", textOf(status.folder));

  const active = textOf(status.active);
  const errors = listOf(status.errors).map(textOf);
  const done = listOf(status.done).map(textOf);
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
  const passwordNote = textOf(status.passwordNote);
  const groupError = byId("group-error");
  if (passwordNote && groupError) groupError.textContent = passwordNote;
  byId("files-alert").hidden = !textOf(status.shareNotice);

  const notice = noticeOf(status);
  const bar = byId("sync-alert");
  if (!notice) {
    bar.hidden = true;
  } else if (notice !== closedNotice) {
    setText("sync-alert-text", notice);
    bar.hidden = false;
  }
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
    setText("form-error", errorText(error));
  });
}

function setupStatus() {
  const form = byId("sign-form");
  const button = byId("sign-in");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!inShell) return;
    setText("form-error", "");
    button.disabled = true;
    const password = byId("password");
    invoke("sign_in", { email: byId("email").value, password: password.value })
      .then((status) => {
        renderStatus(status);
        password.value = "";
      }, (error) => {
        setText("form-error", errorText(error));
      })
      .finally(() => {
        button.disabled = false;
      });
  });
  byId("sync-now").addEventListener("click", () => {
    if (!inShell) return;
    invoke("sync_now").then(renderStatus, (error) => setText("form-error", errorText(error)));
  });
  // The next poll writes the path again.
  byId("open-folder").addEventListener("click", () => {
    if (!inShell) return;
    invoke("reveal_sync_folder").catch((error) => setText("folder-path", errorText(error)));
  });
}

function setupSignOut() {
  byId("sign-out").addEventListener("click", () => {
    if (!inShell) return;
    invoke("sign_out").then(renderStatus, (error) => setText("form-error", errorText(error)));
  });
}

function setupNoticeBar() {
  byId("sync-alert-close").addEventListener("click", () => {
    closedNotice = byId("sync-alert-text").textContent;
    byId("sync-alert").hidden = true;
  });
}

// ===== end Status, Transfers, Errors, Account =====

// ===== Preferences, uninstall, Updates =====

function setupUninstall() {}
function openUninstall() {}
function setupUpdates() {}
function checkUpdates() {}
function pollUpdateDot() {}

// ===== end Preferences, uninstall, Updates =====

// ===== My files =====

function setupFiles() {}
function loadFiles() {}
function closeFileMenu() {}

// ===== end My files =====

// ===== Work group =====

function setupGroup() {}
function renderWorkGroup(status, signedIn) {}

// ===== end Work group =====

// ===== start =====

function start() {
  applyWording();
  setupTermsGate();
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.addEventListener("click", () => showView(button.dataset.view));
  }
  setupFiles();
  setupStatus();
  setupGroup();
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
