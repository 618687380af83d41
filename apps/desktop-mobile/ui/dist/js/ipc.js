// The interface's calls into the program, over the command bridge the window host puts into every
// page of its own (window.__VANTREL_IPC__).
//
//   invoke(cmd, args, headers) -> Promise: resolves with the command's JSON result (an ArrayBuffer
//     for a binary reply); rejects with the failure value, an object {code, message} or a string.
//     `args` is an object (sent as JSON) or an ArrayBuffer / typed array (sent as a raw body with
//     `headers`, e.g. {"x-mail-import": "..."}).
//   listen(event, fn) -> Promise of a listener id; fn(payload) is called for each event.
//   unlisten(event, id) -> Promise.

const bridge = typeof window !== "undefined" ? window.__VANTREL_IPC__ : undefined;

const unavailable = Object.freeze({
  code: "internal",
  message: "The command bridge is not available.",
});

export function available() {
  return bridge !== undefined;
}

export function invoke(cmd, args = {}, headers = undefined) {
  if (!bridge) return Promise.reject(unavailable);
  return bridge.invoke(cmd, args, headers);
}

export function listen(event, fn) {
  if (!bridge) return Promise.reject(unavailable);
  if (typeof fn !== "function") return Promise.reject(new TypeError("listen needs a function"));
  return bridge.listen(event, fn);
}

export function unlisten(event, id) {
  if (!bridge) return Promise.reject(unavailable);
  return bridge.unlisten(event, id);
}

// The failure value as one line of text, for messages shown to a person (always set as text).
export function failureText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string") return failure.message;
  return String(failure);
}
