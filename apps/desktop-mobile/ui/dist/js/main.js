// The interface's entry: the frame (the title bar above the content area) and its one mount
// point, the mark that the page has started (the boot guard in index.html shows its message
// otherwise), then the screens (app.js), which keep the title bar only where the window has no
// decorations of its own.

import { mountTitlebar } from "./titlebar.js";
import * as ipc from "./ipc.js";
import { boot } from "./app.js";

const root = document.getElementById("app");
const titlebar = mountTitlebar(root, { title: "Quenvale" });
const content = document.createElement("div");
content.id = "content";
content.className = "content";
root.append(content);

// The element the interface's screens are mounted into.
export function contentArea() {
  return content;
}
export { titlebar };

document.documentElement.setAttribute("data-booted", "");
boot(ipc, { root: content, titlebar }).catch((failure) => console.error("the interface could not start", failure));
