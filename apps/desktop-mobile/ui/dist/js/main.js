// The interface's entry: the frame (the title bar above an empty content area) and its one mount
// point, then the mark that the page has started (the boot guard in index.html shows its message
// otherwise).

import { mountTitlebar } from "./titlebar.js";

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
