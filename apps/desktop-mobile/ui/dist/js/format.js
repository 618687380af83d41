// Formatting of times, sizes and addresses. The locale and time zone are arguments so the same
// input always gives the same text in tests.

export function formatTime(unixSecs, { locale = undefined, timeZone = undefined, now = Date.now() / 1000 } = {}) {
  if (typeof unixSecs !== "number" || !Number.isFinite(unixSecs) || unixSecs <= 0) return "";
  const date = new Date(unixSecs * 1000);
  const sameDay =
    new Intl.DateTimeFormat("en-CA", { timeZone, dateStyle: "short" }).format(date) ===
    new Intl.DateTimeFormat("en-CA", { timeZone, dateStyle: "short" }).format(new Date(now * 1000));
  const options = sameDay
    ? { hour: "2-digit", minute: "2-digit", timeZone }
    : { year: "numeric", month: "short", day: "numeric", timeZone };
  return new Intl.DateTimeFormat(locale, options).format(date);
}

export function formatDateTime(unixSecs, { locale = undefined, timeZone = undefined } = {}) {
  if (typeof unixSecs !== "number" || !Number.isFinite(unixSecs) || unixSecs <= 0) return "";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short", timeZone }).format(
    new Date(unixSecs * 1000));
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
