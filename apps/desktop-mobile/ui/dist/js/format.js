// Formatting of times, sizes and addresses. The locale and time zone are arguments so the same
// input always gives the same text in tests.

// Formatters are costly to make: one per locale, zone and form, kept.
const formatters = new Map();
function formatter(locale, timeZone, form) {
  const key = `${locale ?? ""}|${timeZone ?? ""}|${form}`;
  let f = formatters.get(key);
  if (!f) {
    const options = {
      day: { timeZone, dateStyle: "short" },
      time: { hour: "2-digit", minute: "2-digit", timeZone },
      date: { year: "numeric", month: "short", day: "numeric", timeZone },
      full: { dateStyle: "medium", timeStyle: "short", timeZone },
    }[form];
    f = new Intl.DateTimeFormat(form === "day" ? "en-CA" : locale, options);
    formatters.set(key, f);
  }
  return f;
}

function validTime(t) {
  return typeof t === "number" && Number.isFinite(t) && t > 0;
}

// The time of day for a moment of today, else the date.
export function formatTime(unixSecs, { locale = undefined, timeZone = undefined, now = Date.now() / 1000 } = {}) {
  if (!validTime(unixSecs)) return "";
  const date = new Date(unixSecs * 1000);
  const day = formatter(locale, timeZone, "day");
  const sameDay = day.format(date) === day.format(new Date(now * 1000));
  return formatter(locale, timeZone, sameDay ? "time" : "date").format(date);
}

// formatTime for many times against one "now": the day of "now" is formatted once.
export function timeFormatter({ locale = undefined, timeZone = undefined, now = Date.now() / 1000 } = {}) {
  const day = formatter(locale, timeZone, "day");
  const today = day.format(new Date(now * 1000));
  const time = formatter(locale, timeZone, "time");
  const date = formatter(locale, timeZone, "date");
  return (unixSecs) => {
    if (!validTime(unixSecs)) return "";
    const d = new Date(unixSecs * 1000);
    return (day.format(d) === today ? time : date).format(d);
  };
}

export function formatDateTime(unixSecs, { locale = undefined, timeZone = undefined } = {}) {
  if (!validTime(unixSecs)) return "";
  return formatter(locale, timeZone, "full").format(new Date(unixSecs * 1000));
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// 1000-based units with one decimal below ten: "0 B", "999 B", "1.0 KB", "48 KB", "1.5 MB".
export function formatSize(bytes, { locale = undefined } = {}) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  let unit = 0;
  let value = bytes;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  const text = new Intl.NumberFormat(locale, {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(unit === 0 ? value : Math.floor(value * 10 ** digits) / 10 ** digits);
  return text + " " + UNITS[unit];
}

// An address is a handle, a "." and a fingerprint of 12 symbols in three groups of four (the
// dashes optional). Its short form is the handle with the fingerprint's first group.
const ADDRESS = /^(.+)\.([0-9a-z]{4})-?[0-9a-z]{4}-?[0-9a-z]{4}$/i;
export function shortAddress(id) {
  const m = ADDRESS.exec(id || "");
  return m ? `${m[1]} (${m[2].toLowerCase()})` : id || "";
}

// The nicknames the person gave contacts (`contacts_extras`), by ID.
const nicknames = new Map();
export function setNicknames(extras) {
  nicknames.clear();
  for (const e of Array.isArray(extras) ? extras : []) {
    const nick = typeof e?.nickname === "string" ? e.nickname.trim() : "";
    if (nick && typeof e.userId === "string") nicknames.set(e.userId, nick);
  }
}

// How a person is named everywhere: the nickname the person gave the contact, else the name when
// one is set (and is more than the address or its handle), else the handle with the short suffix
// that tells two of one handle apart.
export function personName(userId, displayName = "") {
  const id = userId || "";
  const nick = nicknames.get(id);
  if (nick) return nick;
  const name = (displayName || "").trim();
  const m = ADDRESS.exec(id);
  if (name && name !== id && !(m && name === m[1])) return name;
  return shortAddress(id);
}

// A person ({userId, displayName} in either spelling, or an address text) as personName names it.
export function formatAddress(person) {
  if (!person) return "";
  if (typeof person === "string") return shortAddress(person);
  return personName(person.userId ?? person.user_id ?? "", person.displayName ?? person.display_name ?? "");
}

export function formatAddresses(list) {
  return (list || []).map(formatAddress).join(", ");
}

// The names of the system folders and views, which the core gives by id alone. A folder or label
// of the person's own has its name.
export const FOLDER_NAMES = Object.freeze({
  inbox: "Inbox", sent: "Sent", drafts: "Drafts", outbox: "Outbox", archive: "Archive", trash: "Trash",
  support: "Support", spam: "Spam", unread: "Unread", starred: "Starred", snoozed: "Snoozed",
  scheduled: "Scheduled",
});
// "1 message", "3 messages": a count with its noun.
export function counted(n, one, many = one + "s") {
  return `${n} ${n === 1 ? one : many}`;
}

export function folderName(folder) {
  const name = typeof folder.name === "string" ? folder.name.trim() : "";
  return name || FOLDER_NAMES[folder.id] || folder.id;
}

// A recipient's delivery state in words (the conversation's `delivery` entries).
const DELIVERY_WORDS = { waiting: "Waiting", delivering: "Sending", delivered: "Delivered", read: "Read",
                         expired: "Expired", cancelled: "Cancelled" };
export function deliveryWord(entry) {
  const word = DELIVERY_WORDS[entry.status] ?? "Waiting";
  return entry.status === "delivering" && typeof entry.percent === "number" ? `${word} (${entry.percent}%)` : word;
}

// What a sent message's row says of its recipients' delivery states (the counts the listing
// carries in the sent and outbox folders): the least advanced state, a failure first.
export function deliveryText(d) {
  if (!d) return "";
  const all = d.pending + d.delivered + d.read + d.failed;
  if (all === 0) return "";
  if (d.failed > 0) return d.failed === all ? "Could not be delivered" : `Could not be delivered to ${d.failed} of ${all}`;
  if (d.pending > 0) return "Waiting";
  if (d.read === all) return "Read";
  return "Delivered";
}
