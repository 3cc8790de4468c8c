// Ages as the lists show them: "now", "5m", "3h", "2d".

/** The age of `stamp` at `now` (ms), or "" when the stamp is missing or unparsable. */
export function relativeAge(stamp: unknown, now: number): string {
  let at: number;
  if (typeof stamp === "number") at = stamp;
  else if (typeof stamp === "string" && stamp.trim() !== "") at = Date.parse(stamp);
  else return "";
  if (!Number.isFinite(at)) return "";
  const seconds = Math.round((now - at) / 1000);
  if (seconds < 60) return "now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

/** Views that show ages refresh them this often. */
export const AGE_REFRESH_MS = 60_000;
