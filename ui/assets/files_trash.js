// My files: the trash.

import { announce, byId, errorText, invoke } from "./frame.js";
import {
  crumbButton, files, filesBoard, focusBoard, markBoard, setFileError
} from "./files_state.js";
import { plainGlyph } from "./files_pictures.js";

export function renderTrash() {
  // The crumbs hold only the way back; the pressed Trash button tells where the user is.
  byId("file-crumbs").replaceChildren(crumbButton("My files", () => {
    files.trash = false;
    filesBoard.render();
    focusBoard();
  }));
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
  if (files.trash) filesBoard.render();
  announce("Restored " + String(item.name) + ".");
  // The item is back in the cloud at once: a new listing puts it on the board, and the sync run
  // that the program starts brings it to the folder.
  filesBoard.refresh();
}

// The trash is always a list: the layout buttons say so and rest while it is shown. Signed out,
// every control of the bar rests.
export function markTrashButton() {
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

export async function toggleTrash() {
  files.trash = !files.trash;
  files.search = "";
  byId("file-search").value = "";
  if (!files.trash) {
    filesBoard.render();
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
  filesBoard.render();
}
