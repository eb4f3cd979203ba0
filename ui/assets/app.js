// Placeholder page: proves the bridge by showing the program's version and status.
const bridge = window.__VESPERON__;
const inShell = Boolean(bridge && bridge.inShell);

function invoke(name, args = {}) {
  return bridge.invoke(name, args);
}

function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function renderStatus(s) {
  text("status-email", s.signedIn ? s.email : "Not signed in");
  text("status-message", s.message || s.phase);
  text("status-folder", s.folder || "—");
  text("status-lead", s.signedIn ? "Your files are kept in step with the cloud." : "Sign in to keep your files in step.");
}

async function start() {
  if (!inShell) {
    text("status-folder", "Open this screen from the VESPERON app.");
    return;
  }
  bridge.listen("show-uninstall", () => text("status-lead", "Uninstall is not in this build yet."));
  const report = [];
  // Counts the page's starts in local storage, which must outlive the program.
  const starts = Number(localStorage.getItem("vesperon-page-starts") || "0") + 1;
  localStorage.setItem("vesperon-page-starts", String(starts));
  try {
    const v = await invoke("app_version");
    text("app-version", "Version " + v);
    report.push("version=" + v);
  } catch (e) {
    text("status-error", errorText(e));
    report.push("version-error=" + errorText(e));
  }
  try {
    const s = await invoke("desktop_status");
    renderStatus(s);
    report.push("signedIn=" + s.signedIn + " phase=" + s.phase);
  } catch (e) {
    text("status-error", errorText(e));
    report.push("status-error=" + errorText(e));
  }
  const side = document.querySelector(".side");
  report.push("styled=" + (side !== null && getComputedStyle(side).display === "flex"));
  report.push("starts=" + starts);
  document.title = "VESPERON · " + report.join(" ");
  setInterval(() => {
    invoke("desktop_status").then(renderStatus, (e) => text("status-error", errorText(e)));
  }, 1000);
}

start();
