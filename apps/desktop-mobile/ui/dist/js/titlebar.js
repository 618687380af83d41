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

  async function refresh() {
    let maximized = false;
    try {
      maximized = (await invoke("plugin:window|is_maximized")) === true;
    } catch {
      return;
    }
    const label = maximized ? "Restore" : "Maximize";
    maximize.setAttribute("aria-label", label);
    maximize.title = label;
    maximize.textContent = maximized ? "\u2750" : "\u25a1";
    bar.classList.toggle("maximized", maximized);
  }

  // The window manager applies a maximize after the call returns, and the window may be resized
  // before its state reads maximized: the state is read again, for up to two seconds, until it
  // differs from what it was before the click.
  async function settle(before) {
    for (let i = 0; i < 40; i += 1) {
      await refresh();
      if (bar.classList.contains("maximized") !== before) return;
      await new Promise((done) => setTimeout(done, 50));
    }
  }

  function toggle() {
    const before = bar.classList.contains("maximized");
    invoke("plugin:window|toggle_maximize").then(() => settle(before), ignore);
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
