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

// A person as "Name <id>", or the id alone when there is no name or it equals the id.
export function formatAddress(person) {
  if (!person) return "";
  if (typeof person === "string") return person;
  const id = person.userId ?? person.user_id ?? "";
  const name = (person.displayName ?? person.display_name ?? "").trim();
  return name && name !== id ? `${name} <${id}>` : id;
}

export function formatAddresses(list) {
  return (list || []).map(formatAddress).join(", ");
}
