// The interface's entry: the frame (the title bar above the content area) and its one mount
// point, the mark that the page has started (the boot guard in index.html shows its message
// otherwise), then the screens (app.js), which keep the title bar only where the window has no
// decorations of its own. A compose window (its label in the page's address) shows the compose
// screen alone.

import { mountTitlebar } from "./titlebar.js";
import * as ipc from "./ipc.js";
import { boot, bootCompose, windowLabel } from "./app.js";

const root = document.getElementById("app");
// A compose window has the platform's own frame and none of the title bar's commands.
const label = windowLabel(location.search);
const titlebar = label === "main" ? mountTitlebar(root, { title: "Quenvale" }) : null;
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
const started = label === "main" ? boot(ipc, { root: content, titlebar }) : bootCompose(ipc, { root: content, label });
started.catch((failure) => console.error("the interface could not start", failure));
