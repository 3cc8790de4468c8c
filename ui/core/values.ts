// Reading values out of JSON that came from elsewhere (runner events, server answers): a text
// counts only when it is a string, a number only when it is finite, an object only when it is a
// plain object. Nothing here throws, whatever it is given.
import type { JsonObject, Timestamp } from "./session-model";

export function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** The value when it is a string. */
export function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** The value when it is a string that is not empty. */
export function filled(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** The value trimmed, when it is a string with something left after trimming. */
export function trimmed(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}

export function finite(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** An event time as given (milliseconds or a date-time text), or null. */
export function timeOf(value: unknown): Timestamp | null {
  return (typeof value === "number" && Number.isFinite(value)) || typeof value === "string" ? value : null;
}

/** The value as an object, or an empty one. */
export function objectOr(value: unknown): JsonObject {
  return isObject(value) ? value : {};
}

/** Strings as they are, finite numbers and booleans as text; anything else "". */
export function shown(value: unknown): string {
  if (typeof value === "string") return value;
  if ((typeof value === "number" && Number.isFinite(value)) || typeof value === "boolean") return String(value);
  return "";
}

/** `list` with `item` added at the end, keeping only the newest `max` items. */
export function appendCapped<T>(list: readonly T[], item: T, max: number): T[] {
  if (list.length >= max) {
    const next = list.slice(list.length - (max - 1));
    next.push(item);
    return next;
  }
  const next = list.slice();
  next.push(item);
  return next;
}

/** `list` with `items` added at the end, keeping only the newest `max` items. */
export function appendAllCapped<T>(list: readonly T[], items: readonly T[], max: number): T[] {
  if (items.length >= max) return items.slice(items.length - max);
  const keep = Math.max(0, list.length + items.length - max);
  return list.slice(keep).concat(items);
}

/** The last `max` UTF-16 units of `value`, never starting in the middle of a surrogate pair. */
export function tailOf(value: string, max: number): string {
  if (value.length <= max) return value;
  const tail = value.slice(value.length - max);
  const first = tail.charCodeAt(0);
  return first >= 0xdc00 && first <= 0xdfff ? tail.slice(1) : tail;
}

/** `map` with `key` set to `value` (a new map; the old one is left as it was). */
export function withEntry<K, V>(map: ReadonlyMap<K, V>, key: K, value: V): Map<K, V> {
  const next = new Map(map);
  next.set(key, value);
  return next;
}

/** `map` without `key` (a new map), or `map` itself when it has no such key. */
export function withoutEntry<K, V>(map: ReadonlyMap<K, V>, key: K): ReadonlyMap<K, V> {
  if (!map.has(key)) return map;
  const next = new Map(map);
  next.delete(key);
  return next;
}
