// The interface's entry: the frame's one content mount point, then the screens (app.js), which
// mount the title bar when the program says the window has none of its own; the mark that the
// page has started (the boot guard in index.html shows its message otherwise).

import { mountTitlebar } from "./titlebar.js";
import * as ipc from "./ipc.js";
import { boot } from "./app.js";

const root = document.getElementById("app");
const content = document.createElement("div");
content.id = "content";
content.className = "content";
root.append(content);

// The element the interface's screens are mounted into.
export function contentArea() {
  return content;
}

document.documentElement.setAttribute("data-booted", "");
boot(ipc, { root: content, mountTitlebar: () => {
  const bar = mountTitlebar(root, { title: "Quenvale" });
  root.prepend(bar.element);
  return bar;
} }).catch((failure) => console.error("the interface could not start", failure));
