// The personal contact code ("My code": the QR code with its link, its generation, the ask-first
// switch, a confirmed reset, export and save in four formats with an optional title) and the
// camera scan of contact codes ("Scan a code": one grey frame every 300 ms to the core).

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { noted } from "./backup.js";

const FORMATS = [["png", "PNG image"], ["svg", "SVG image"], ["pdf", "PDF page"], ["html", "HTML snippet"]];
const SCAN_EVERY_MS = 300;
const SCAN_MAX_SIDE = 1920;

// Which code this is: the first one made, or how many times it was reset (the core's generation).
export function generationText(generation) {
  if (!generation) return "Your first code: never reset.";
  return `Reset ${generation} time${generation === 1 ? "" : "s"}: earlier codes no longer work.`;
}

// The core's refusals of the title beside the title field, any other under the panel.
function sayFailure(failure, titleNote, panelNote) {
  const text = failureMessage(failure);
  if (failureCode(failure) === "invalid_settings") titleNote.say(text);
  else panelNote.say(text);
}

export function personalCodePanel(ctx, qrCanvas) {
  const panel = el("section", { class: "personal-code", "aria-label": "My code" });
  const picture = el("div", { class: "personal-code-qr" });
  const link = el("code", { class: "personal-code-url", tabindex: "0", "aria-label": "Your code's link" });
  const generation = el("p", { class: "hint personal-code-generation" });
  const askFirst = el("input", { type: "checkbox" });
  const format = el("select", {}, FORMATS.map(([value, text]) => el("option", { value }, text)));
  const title = el("input", { type: "text", maxlength: "64", placeholder: "Optional, printed with the code" });
  const exported = el("textarea", { readonly: "", rows: "4", class: "personal-code-export" });
  const status = el("p", { class: "hint", role: "status" });
  const titleNote = noted(title);
  const panelNote = noted(format);
  const confirm = el("div", { class: "confirm", hidden: "" });

  const showView = (view) => {
    replace(picture, qrCanvas(view.qr, 4, "Your personal code"));
    link.textContent = view.url;
    generation.textContent = generationText(view.generation);
    askFirst.checked = !!view.ask_first;
  };
  const clearNotes = () => {
    titleNote.say("");
    panelNote.say("");
    status.textContent = "";
  };
  const load = async () => {
    clearNotes();
    try {
      showView(await ctx.call("personal_code", {}, undefined, { quiet: true }));
    } catch (failure) {
      panelNote.say(failureMessage(failure));
    }
  };
  askFirst.addEventListener("change", async () => {
    clearNotes();
    try {
      await ctx.call("personal_code_set_ask_first", { askFirst: askFirst.checked }, undefined, { quiet: true });
    } catch (failure) {
      askFirst.checked = !askFirst.checked;
      panelNote.say(failureMessage(failure));
    }
  });
  const resetButton = button("Reset code", () => {
    confirm.hidden = false;
    confirmButton.focus();
  });
  const confirmButton = button("Reset: the old code stops working", async () => {
    confirm.hidden = true;
    clearNotes();
    try {
      showView(await ctx.call("personal_code_reset", {}, undefined, { quiet: true }));
      status.textContent = "The code was reset.";
    } catch (failure) {
      panelNote.say(failureMessage(failure));
    }
    resetButton.focus();
  }, { class: "danger" });
  replace(confirm, el("p", "Anyone holding the old code can no longer use it."), confirmButton,
    button("Cancel", () => {
      confirm.hidden = true;
      resetButton.focus();
    }));
  const documentArgs = () => ({ format: format.value, title: title.value });
  // A picture or a page is a file: it goes through the save dialog, never as text in the page.
  const exportButton = button("Export", async () => {
    clearNotes();
    if (format.value === "png" || format.value === "pdf") return saveFile();
    try {
      exported.value = await ctx.call("personal_code_export", documentArgs(), undefined, { quiet: true });
      status.textContent = "Exported below.";
    } catch (failure) {
      sayFailure(failure, titleNote, panelNote);
    }
  });
  async function saveFile() {
    clearNotes();
    exported.value = "";
    try {
      const saved = await ctx.call("personal_code_save", documentArgs(), undefined, { quiet: true });
      status.textContent = saved ? "Saved." : "Not saved.";
    } catch (failure) {
      sayFailure(failure, titleNote, panelNote);
    }
  }
  const saveButton = button("Save to a file", saveFile);
  title.addEventListener("input", () => titleNote.say(""));

  replace(panel, el("h2", "My code"),
    el("p", { class: "hint" }, "Anyone who scans or opens this code can send you a contact request."),
    picture, link, generation,
    field("Ask me before requests through my code are taken in", askFirst),
    el("div", { class: "actions" }, resetButton), confirm,
    field("Format", format), field("Title", title), titleNote.note,
    el("div", { class: "actions" }, exportButton, saveButton), panelNote.note, status, exported);
  return { panel, load };
}

// The luma plane of an RGBA image (BT.601 weights), as standard base64.
export function lumaBase64(rgba, width, height) {
  const n = width * height;
  let text = "";
  const chunk = new Uint8Array(Math.min(n, 0x8000));
  for (let start = 0; start < n; start += chunk.length) {
    const count = Math.min(chunk.length, n - start);
    for (let i = 0; i < count; i++) {
      const p = (start + i) * 4;
      chunk[i] = (rgba[p] * 77 + rgba[p + 1] * 150 + rgba[p + 2] * 29) >> 8;
    }
    text += String.fromCharCode.apply(null, count === chunk.length ? chunk : chunk.subarray(0, count));
  }
  return btoa(text);
}

// The camera shown in a video; a grey frame every 300 ms to contacts_scan (with `contact` when a
// contact is being verified) until `onResult` answers true or the scan is stopped.
export function scanPanel(ctx, { contact = null, onResult }) {
  const panel = el("section", { class: "scan", "aria-label": "Scan a code" });
  const video = el("video", { "aria-label": "Camera" });
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  const canvas = el("canvas", { hidden: "" });
  const status = el("p", { class: "hint scan-status", role: "status" });
  let stream = null;
  let timer = null;
  let busy = false;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
    stream?.getTracks().forEach((t) => t.stop());
    stream = null;
    video.srcObject = null;
  };
  const tick = async () => {
    // The screen was left: the camera goes off.
    if (!panel.isConnected) return stop();
    if (busy || !video.videoWidth) return;
    busy = true;
    try {
      const scale = Math.min(1, SCAN_MAX_SIDE / Math.max(video.videoWidth, video.videoHeight));
      const width = Math.max(21, Math.round(video.videoWidth * scale));
      const height = Math.max(21, Math.round(video.videoHeight * scale));
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext("2d", { willReadFrequently: true });
      g.drawImage(video, 0, 0, width, height);
      const luma = lumaBase64(g.getImageData(0, 0, width, height).data, width, height);
      const args = contact ? { width, height, luma, contact } : { width, height, luma };
      const result = await ctx.call("contacts_scan", args, undefined, { quiet: true });
      if (result.kind === "nothing") return;
      if (result.kind === "unrecognized") {
        status.textContent = "That code is no contact code.";
        return;
      }
      if (onResult(result)) stop();
    } catch (failure) {
      status.textContent = failureMessage(failure);
    } finally {
      busy = false;
    }
  };
  const start = async () => {
    status.textContent = "";
    if (!navigator.mediaDevices?.getUserMedia) {
      status.textContent = "No camera is available on this device.";
      return;
    }
    try {
      stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
    } catch {
      status.textContent = "No camera is available, or it may not be used.";
      return;
    }
    video.srcObject = stream;
    status.textContent = "Hold a contact code in front of the camera.";
    timer = setInterval(tick, SCAN_EVERY_MS);
  };
  replace(panel, el("h2", contact ? "Scan their code" : "Scan a code"), video, canvas, status,
    el("div", { class: "actions" }, button("Start camera", start), button("Stop", () => {
      stop();
      status.textContent = "";
    })));
  return { panel, stop, status };
}
