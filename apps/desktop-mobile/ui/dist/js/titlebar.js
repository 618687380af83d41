// The interface's own title bar: a drag area (a primary-button press starts moving the window, a
// double click toggles maximisation), and the minimize, maximize or restore and close buttons.
// The title is only ever set as text.

import { invoke } from "./ipc.js";

function button(name, label, text) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "titlebar-button titlebar-" + name;
  b.dataset.action = name;
  b.setAttribute("aria-label", label);
  b.title = label;
  b.textContent = text;
  return b;
}

function ignore() {}

// Builds the bar into `host` and answers {element, setTitle(text), refresh()}.
export function mountTitlebar(host, { title = "Quenvale" } = {}) {
  const bar = document.createElement("header");
  bar.className = "titlebar";
  bar.setAttribute("role", "banner");

  const drag = document.createElement("div");
  drag.className = "titlebar-drag";
  const name = document.createElement("span");
  name.className = "titlebar-title";
  name.textContent = title;
  drag.append(name);

  const controls = document.createElement("div");
  controls.className = "titlebar-controls";
  const minimize = button("minimize", "Minimize", "\u2013");
  const maximize = button("maximize", "Maximize", "\u25a1");
  const close = button("close", "Close", "\u00d7");
  controls.append(minimize, maximize, close);
  bar.append(drag, controls);
  host.append(bar);

  function show(maximized) {
    const label = maximized ? "Restore" : "Maximize";
    maximize.setAttribute("aria-label", label);
    maximize.title = label;
    maximize.textContent = maximized ? "\u2750" : "\u25a1";
    bar.classList.toggle("maximized", maximized);
  }

  async function refresh() {
    let maximized = false;
    try {
      maximized = (await invoke("plugin:window|is_maximized")) === true;
    } catch {
      return;
    }
    show(maximized);
  }

  // The window manager applies a maximize or a restore when it gets to it, after the call has
  // returned (seconds later on a busy desktop): the host tells the page the new state in a
  // "vantrel-window-state" event when the window's state changes.
  function toggle() {
    invoke("plugin:window|toggle_maximize").catch(ignore);
  }

  drag.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    if (e.detail >= 2) {
      e.preventDefault();
      toggle();
      return;
    }
    invoke("plugin:window|start_dragging").catch(ignore);
  });
  drag.addEventListener("dblclick", (e) => e.preventDefault());
  minimize.addEventListener("click", () => invoke("plugin:window|minimize").catch(ignore));
  maximize.addEventListener("click", toggle);
  close.addEventListener("click", () => invoke("plugin:window|close").catch(ignore));
  window.addEventListener("vantrel-window-state", (e) => show(e.detail?.maximized === true));
  window.addEventListener("resize", () => refresh());
  refresh();

  return {
    element: bar,
    setTitle(text) {
      name.textContent = String(text);
    },
    refresh,
  };
}
