// My files: the pictures of the board, from the service and from the program.

import { byId, inShell, invoke } from "./frame.js";
import {
  cloudThumbsAtOnce, cloudThumbsPerRender, files, isFolder, isPhoto, isVideo, localThumbsPerCall
} from "./files_state.js";

// Only pictures the program made go into an image: a data URL of an image, nothing that could
// make the page load something.
export function isPicture(value) {
  return typeof value === "string" && value.startsWith("data:image/");
}

function svgElement(name, attributes) {
  const element = document.createElementNS("http://www.w3.org/2000/svg", name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  return element;
}

export function plainGlyph(entry) {
  const glyph = document.createElement("span");
  glyph.className = "glyph " + (isFolder(entry) ? "glyph-folder" : "glyph-file");
  glyph.setAttribute("aria-hidden", "true");
  return glyph;
}

export function shareBadge() {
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

export function pictureElement(entry, picture, area) {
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

export function cachedPicture(entry) {
  if (isFolder(entry)) return "";
  return files.cloudPreviews.get(entry.id) || files.localThumbs.get(String(entry.localPath || "")) || "";
}

export async function loadThumbs(shown) {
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
