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

function setupStatus() {}
function setupSignOut() {}
function setupNoticeBar() {}
function renderStatus(status) {
  if (!status) return;
  renderWorkGroup(status, status.signedIn === true);
}
function pollStatus() {
  if (inShell) invoke("desktop_status").then(renderStatus, () => {});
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
