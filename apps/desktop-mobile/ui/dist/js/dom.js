// A small element builder. Text always goes in through textContent (text nodes); attributes only
// from a fixed list, so nothing from outside can name an event handler, a style or a script
// address. Nothing here ever assigns markup.

const ALLOWED = new Set([
  "id", "class", "type", "name", "value", "for", "role", "tabindex", "placeholder",
  "autocomplete", "title", "hidden", "disabled", "checked", "readonly", "required", "min", "max",
  "maxlength", "rows", "spellcheck", "inputmode", "lang", "sandbox", "src", "width", "height",
  "multiple", "accept", "referrerpolicy", "step",
]);

const checked = new Set();
function allowedName(name) {
  if (ALLOWED.has(name) || checked.has(name)) return true;
  if (/^aria-[a-z]+$/.test(name) || /^data-[a-z][a-z-]*$/.test(name)) {
    checked.add(name);
    return true;
  }
  return false;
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
    for (const key in attrs) {
      const value = attrs[key];
      if (key === "on") {
        for (const event in value) node.addEventListener(event, value[event]);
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
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (typeof child === "object" && child.nodeType) node.append(child);
    else node.append(document.createTextNode(String(child)));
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
