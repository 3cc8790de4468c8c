// The colour pairs the page draws, measured in both palettes: 4.5:1 for text, 3:1 for control
// borders, the focus ring and the mark that tells a selected row from the others.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("./tokens.css", import.meta.url), "utf8");
const declared = new Map<string, string>();
const rootBlock = /:root\s*\{([\s\S]*?)\n\}/.exec(css)?.[1] ?? "";
for (const match of rootBlock.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) declared.set(match[1] ?? "", (match[2] ?? "").trim());

type Theme = "light" | "dark";

/** Splits the two arguments of light-dark(), minding nested parentheses. */
function lightDark(value: string): [string, string] | null {
  const inner = /^light-dark\(([\s\S]*)\)$/.exec(value)?.[1];
  if (inner === undefined) return null;
  let depth = 0;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (c === "," && depth === 0) return [inner.slice(0, i).trim(), inner.slice(i + 1).trim()];
  }
  return null;
}

function resolve(value: string, theme: Theme, seen = 0): string {
  if (seen > 20) throw new Error(`circular token: ${value}`);
  const pair = lightDark(value);
  if (pair) return resolve(theme === "light" ? pair[0] : pair[1], theme, seen + 1);
  const reference = /^var\((--[\w-]+)\)$/.exec(value)?.[1];
  if (reference) {
    const next = declared.get(reference);
    if (next === undefined) throw new Error(`unknown token ${reference}`);
    return resolve(next, theme, seen + 1);
  }
  return value;
}

function rgb(hex: string): [number, number, number] {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) throw new Error(`not an opaque hex colour: ${hex}`);
  const n = parseInt(m[1] ?? "", 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function luminance(hex: string): number {
  const [r, g, b] = rgb(hex).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

const SURFACES = ["--color-canvas", "--color-surface", "--color-surface-muted", "--color-surface-inset", "--color-surface-raised"];
const ROW_BACKGROUNDS = ["--color-surface-hover", "--color-surface-selected"];

const pairs: Array<[fg: string, bg: string, min: number]> = [
  ...[...SURFACES, ...ROW_BACKGROUNDS].flatMap((bg): Array<[string, string, number]> => [
    ["--color-text", bg, 4.5],
    ["--color-text-muted", bg, 4.5],
  ]),
  ...SURFACES.flatMap((bg): Array<[string, string, number]> => [
    ["--color-accent-text", bg, 4.5],
    ["--tone-ok", bg, 4.5],
    ["--tone-working", bg, 3],
    ["--tone-waiting", bg, 3],
    ["--tone-danger", bg, 4.5],
    ["--color-border-control", bg, 3],
    ["--color-focus", bg, 3],
  ]),
  ["--color-text-on-accent", "--button-primary-bg-rest", 4.5],
  ["--color-text-on-accent", "--button-primary-bg-hover", 4.5],
  ["--color-text-on-accent", "--button-primary-bg-active", 4.5],
  ["--color-text-on-accent", "--button-danger-bg-rest", 4.5],
  ["--color-text-on-accent", "--button-danger-bg-hover", 4.5],
  ["--badge-text", "--badge-bg", 4.5],
  ["--color-text", "--tone-danger-bg", 4.5],
  ["--color-text-muted", "--tone-danger-bg", 4.5],
  ["--color-text", "--tone-waiting-bg", 4.5],
  ["--color-text-muted", "--tone-waiting-bg", 4.5],
  ["--color-text", "--color-accent-muted", 4.5],
  ["--color-text-muted", "--color-accent-muted", 4.5],
  ["--tone-ok", "--tone-ok-bg", 4.5],
  ["--color-text", "--button-bg-rest", 4.5],
  ["--color-text", "--button-bg-hover", 4.5],
  ["--color-accent", "--color-surface-muted", 3],
  ["--color-accent", "--color-surface-selected", 3],
  ...["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"].map((colour): [string, string, number] => [`--ansi-${colour}`, "--terminal-bg", 4.5]),
  ["--terminal-text", "--terminal-bg", 4.5],
];

describe.each(["dark", "light"] as const)("%s palette", (theme) => {
  it.each(pairs)("%s on %s reaches %s:1", (fg, bg, min) => {
    const ratio = contrast(resolve(`var(${fg})`, theme), resolve(`var(${bg})`, theme));
    expect(ratio, `${resolve(`var(${fg})`, theme)} on ${resolve(`var(${bg})`, theme)}`).toBeGreaterThanOrEqual(min);
  });
});
