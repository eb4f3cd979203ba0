// The page of the VESPERON window: starts the frame and every view.

import {
  applyWording, byId, focusOnceDrawn, focusViewHeading, inShell, invoke, listen, setText,
  setupDialogs, showView
} from "./frame.js";
import { setupTermsGate } from "./terms.js";
import { pollStatus, setupNoticeBar, setupSignOut, setupStatus } from "./status.js";
import { openUninstall, pollUpdateDot, setupUninstall, setupUpdates } from "./prefs.js";
import { setupFiles } from "./files.js";
import { setupGroup, setupGroupErrorLine } from "./group.js";

function start() {
  applyWording();
  setupTermsGate();
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.addEventListener("click", (event) => {
      showView(button.dataset.view);
      // Chosen with the keyboard (a click with no pointer): its content comes next, not the
      // rest of the side bar.
      if (event.detail === 0) focusOnceDrawn(() => focusViewHeading(button.dataset.view));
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
  // Past the terms, the keyboard and a screen reader start on the heading of the view shown,
  // not on the page's body, where nothing is said.
  if (byId("terms-gate").hidden) focusOnceDrawn(() => focusViewHeading("status"));
}

start();
