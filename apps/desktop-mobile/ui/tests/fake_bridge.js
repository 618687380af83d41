// A stand-in for the window host's command bridge (window.__VANTREL_IPC__) for the browser tests.
// It records every invocation and answers only from the reply files the core-ipc writers made
// (window.__VANTREL_FAKE_CONFIG__.fixtures, by file name). The test's script says which file
// answers which command:
//   script[cmd] = "name" | {ok: "name"} | {err: "name"} | {missing: true} | [one of those, ...]   (a list is used in
//   order, its last entry then sticks) | {byArg: "member", answers: {value: one of those, "*": ...}} (by the
//   argument's value, "*" for any other)
// A command without an entry is answered by the file of its own name, or, when there is none, as
// the host answers a command this build lacks (the "not_found" file). A command the page's window
// (window.__VANTREL_FAKE_CONFIG__.window: "main", or a compose window's label) may not call is
// refused as the host refuses it and recorded as a violation.
// A reply with a `dueAt` (compose_send's) is a time of the core's clock: the fake answers it as
// the core would, the page clock's second plus the request's `undoSecs`, or plus the entry's
// `dueIn` ({ok: "name", dueIn: seconds}). An entry's `delayMs` holds its answer back that long, as
// a step of the core that takes a while. An entry's `asBytes` answers the file's text as the
// bytes a command answers raw (an ArrayBuffer of its UTF-8), as the host hands a byte reply over.
(function () {
  "use strict";
  const config = window.__VANTREL_FAKE_CONFIG__;
  const fixtures = config.fixtures;
  const script = config.script || {};
  const calls = [];
  const violations = [];
  const listeners = new Map();
  const inCompose = (config.window || "main") !== "main";
  let nextId = 1;

  // The grants of the host's access table: "main" everything but the compose windows' own
  // commands; a compose window the commands listed for it, and nothing of the frame's.
  function granted(cmd) {
    const windows = fixtures.commands[cmd];
    if (inCompose) return windows === "compose" || windows === "both";
    return cmd.startsWith("plugin:") || windows !== "compose";
  }

  function copy(name) {
    if (!(name in fixtures)) throw new Error("no reply file " + name);
    return JSON.parse(JSON.stringify(fixtures[name]));
  }

  function answerFor(cmd, args) {
    let entry = script[cmd];
    // {byArg: "folder", answers: {sent: ..., "*": ...}}: the entry of the argument's value.
    if (entry && entry.byArg) entry = entry.answers[String(args?.[entry.byArg])] ?? entry.answers["*"];
    if (Array.isArray(entry)) entry = entry.length > 1 ? entry.shift() : entry[0];
    if (typeof entry === "string") return { ok: entry };
    if (entry && entry.missing) return { missing: true };
    if (entry) return entry;
    if (cmd in fixtures) return { ok: cmd };
    if (cmd.startsWith("plugin:")) return { ok: "null" };
    return { missing: true };
  }

  function recordArgs(args) {
    if (args instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) return { bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    return args === undefined ? {} : JSON.parse(JSON.stringify(args));
  }

  function invoke(cmd, args, headers) {
    calls.push({ cmd, args: recordArgs(args), headers: headers ? { ...headers } : null });
    const allowed = granted(cmd);
    const answer = allowed ? answerFor(cmd, args) : null;
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        if (!allowed) {
          violations.push(cmd);
          return reject(`Command ${cmd} not allowed by ACL`);
        }
        if (answer.missing) {
          if (!(cmd in fixtures.not_found)) violations.push("unlisted " + cmd);
          return reject(fixtures.not_found[cmd] ?? copy("error.not_found_command"));
        }
        if (answer.err) return reject(copy(answer.err));
        const reply = copy(answer.ok);
        if (reply && typeof reply === "object" && "dueAt" in reply) {
          const ahead = typeof answer.dueIn === "number" ? answer.dueIn : args?.request?.undoSecs;
          if (typeof ahead === "number") reply.dueAt = Math.floor(Date.now() / 1000) + ahead;
        }
        resolve(answer.asBytes ? new TextEncoder().encode(reply).buffer : reply);
      }, answer && typeof answer.delayMs === "number" ? answer.delayMs : 0);
    });
  }

  function listen(event, fn) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return Promise.resolve(id);
  }

  function unlisten(event, id) {
    listeners.get(event)?.delete(id);
    return Promise.resolve();
  }

  window.__VANTREL_IPC__ = Object.freeze({ invoke, listen, unlisten });
  window.__VANTREL_FAKE__ = {
    calls,
    violations,
    // Emits an event whose payload is a reply file's content, or a plain text (an event kind).
    emit(event, payload, fromFile = false) {
      const value = fromFile ? copy(payload) : payload;
      for (const fn of (listeners.get(event) || new Map()).values()) fn(value);
      return (listeners.get(event) || new Map()).size;
    },
    setScript(cmd, entry) {
      script[cmd] = entry;
    },
  };

  // Every policy violation of the page, for the flows to check.
  window.__VANTREL_CSP_VIOLATIONS__ = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__VANTREL_CSP_VIOLATIONS__.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
})();
