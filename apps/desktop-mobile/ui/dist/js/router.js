// Screen names and the current screen. A name is one or two segments of a–z joined by "/" (the
// form the start-up preferences store as the last view).

const NAME = /^[a-z]+(\/[a-z]+)?$/;

export function isScreenName(name) {
  return typeof name === "string" && NAME.test(name);
}

// The label of the window showing the page: a compose window's page is opened with
// "?window=compose-<n>" (1 to 20 digits); any other address is window "main"'s.
export function windowLabel(search) {
  const label = new URLSearchParams(search).get("window");
  return label !== null && /^compose-[0-9]{1,20}$/.test(label) ? label : "main";
}

// createRouter({screens, fallback, remember}): `screens` maps a first segment to a function
// (rest, arg) → rendered; `remember(name)` stores the name (startup_set_last_view).
export function createRouter({ screens, fallback, remember = () => {} }) {
  let current = null;
  const listeners = [];
  function go(name, arg = undefined, { store = true } = {}) {
    if (!isScreenName(name) || !(name.split("/")[0] in screens)) name = fallback;
    current = name;
    const [head, rest] = name.split("/");
    for (const fn of listeners) fn(name);
    if (store) remember(name);
    return screens[head](rest, arg);
  }
  return {
    go,
    get current() {
      return current;
    },
    onChange(fn) {
      listeners.push(fn);
    },
  };
}
