// A small element builder. Text always goes in through textContent (text nodes); attributes only
// from a fixed list, so nothing from outside can name an event handler, a style or a script
// address. Nothing here ever assigns markup.

const ALLOWED = new Set([
  "id", "class", "type", "name", "value", "for", "role", "tabindex", "placeholder",
  "autocomplete", "title", "hidden", "disabled", "checked", "readonly", "required", "min", "max",
  "maxlength", "rows", "spellcheck", "inputmode", "lang", "sandbox", "src", "width", "height",
  "multiple", "accept", "referrerpolicy",
]);

function allowedName(name) {
  return ALLOWED.has(name) || /^aria-[a-z]+$/.test(name) || /^data-[a-z][a-z-]*$/.test(name);
}

// el(tag, attrs?, ...children): attrs holds allowed attributes, `on` (event name → handler) and
// `text`; a child is a node, a text (made a text node), or null/undefined/false (skipped); arrays
// are flattened.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs && (typeof attrs !== "object" || attrs.nodeType || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (key === "on") {
        for (const [event, fn] of Object.entries(value)) node.addEventListener(event, fn);
      } else if (key === "text") {
        node.textContent = String(value);
      } else if (value === false || value === null || value === undefined) {
        continue;
      } else if (!allowedName(key)) {
        throw new Error("attribute not allowed: " + key);
      } else if (key === "src" && !/^blob:/.test(String(value))) {
        throw new Error("only blob: addresses may be a source");
      } else if (key === "value" && "value" in node) {
        node.value = String(value);
      } else {
        node.setAttribute(key, value === true ? "" : String(value));
      }
    }
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "object" && child.nodeType ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Replaces the content of `node` with `children`.
export function replace(node, ...children) {
  node.replaceChildren();
  return append(node, children);
}

// A labelled form control: the label names the control (for/id) so every control has a name.
let counter = 0;
export function field(labelText, control) {
  if (!control.id) control.id = "f" + ++counter;
  return el("div", { class: "field" }, el("label", { for: control.id, text: labelText }), control);
}

export function button(text, onClick, attrs = {}) {
  return el("button", { type: "button", ...attrs, on: { click: onClick } }, text);
}
