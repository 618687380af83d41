// What a person sees of a failed call. A {code, message} failure shows its message; a command this
// build does not have shows "Not available in this version yet"; an argument refused by the glue
// ("invalid args …") is our own mistake: logged, and shown as "Something went wrong.".

export const SOMETHING_WRONG = "Something went wrong.";
export const NOT_AVAILABLE = "Not available in this version yet";

export function failureMessage(failure, log = console) {
  if (failure && typeof failure === "object" && typeof failure.message === "string") {
    return failure.message;
  }
  if (typeof failure === "string") {
    if (/^Command \S+ not found$/.test(failure)) return NOT_AVAILABLE;
    if (failure.startsWith("invalid args ")) {
      log.error("interface programming error:", failure);
      return SOMETHING_WRONG;
    }
    return failure;
  }
  log.error("unexpected failure value:", failure);
  return SOMETHING_WRONG;
}

// The argument member a refusal is about, when the core names it ("subject", "html", …).
export function failurePart(failure) {
  return failure && typeof failure === "object" && typeof failure.part === "string" ? failure.part : null;
}

// What each named part is called where its refusal is shown.
const PART_WORDS = {
  subject: "the subject",
  html: "the message text",
  attachment: "the file",
  disappearAfterSecs: "the time after which the message disappears",
  undoSecs: "the time to undo",
  sendAt: "the send time",
};

// The failure's message, saying which part it is about when the core named one: "Part of this
// message is not valid: the subject.".
export function partMessage(failure, log = console) {
  const message = failureMessage(failure, log);
  const words = PART_WORDS[failurePart(failure)];
  return words ? message.replace(/\.$/, "") + ": " + words + "." : message;
}

export function failureCode(failure) {
  return failure && typeof failure === "object" && typeof failure.code === "string" ? failure.code : null;
}

// The one place failures are shown: a live region the page holds (set as text).
let sink = null;
export function setErrorSink(fn) {
  sink = fn;
}
export function showFailure(failure) {
  const text = failureMessage(failure);
  if (sink) sink(text);
  return text;
}
