// The terms gate, which stands before everything until the terms are accepted.

import {
  byId, focusHeading, focusOnceDrawn, focusViewHeading, inShell, invoke, openSitePage, setLineText,
  termsKey, termsVersion
} from "./frame.js";

export function setupTermsGate() {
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
