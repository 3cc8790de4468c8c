// How a view is checked as a person sees it: screenshots of the real web view in both palettes at
// the two window sizes we design for, and axe-core's accessibility rules run inside the page.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { artifactsDir } from './app.mjs';

export const SIZES = [
  { name: 'wide', width: 1280, height: 800 },
  { name: 'small', width: 700, height: 700 },
];
export const THEMES = ['dark', 'light'];
export const screenshotsDir = join(artifactsDir, 'screenshots');

const require = createRequire(import.meta.url);
let axeSource = null;

/** Waits two frames and until no transition or animation runs, so a picture shows final colours. */
async function settled(app) {
  await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  await app.waitFor('return document.getAnimations().length === 0', 3000, 20);
}

/** Resizes the window and waits until the page has laid itself out at the new width. */
export async function setWindowSize(app, width, height) {
  await app.invoke('shell:window.set_size', { width, height });
  await app.waitFor(`return window.innerWidth === ${width} && window.innerHeight === ${height}`, 5000);
  // Media-query listeners have run and the new layout has been painted.
  await settled(app);
}

/** Pins the palette the way the page does (the root's data-theme attribute). */
export async function setTheme(app, theme) {
  await app.execute('document.documentElement.setAttribute("data-theme", arguments[0]);', theme);
  await settled(app);
}

/**
 * Saves `<name>-<size>-<theme>.png` for every size and theme under build/e2e-artifacts/screenshots,
 * then puts the window back at its first size with the palette unpinned. Returns the paths.
 */
export async function screenshots(app, name, { sizes = SIZES, themes = THEMES } = {}) {
  const saved = [];
  const before = await app.invoke('shell:window.size');
  for (const size of sizes) {
    await setWindowSize(app, size.width, size.height);
    for (const theme of themes) {
      await setTheme(app, theme);
      saved.push(await app.screenshot(join(screenshotsDir, `${name}-${size.name}-${theme}.png`)));
    }
  }
  await app.execute('document.documentElement.removeAttribute("data-theme");');
  await setWindowSize(app, before.width, before.height);
  return saved;
}

/**
 * Runs axe-core's standard rules in the page (WCAG 2.x A and AA and best practices, colour
 * contrast included; not its experimental ones) in each palette;
 * returns the serious and critical violations, each with the rule, the theme and its targets.
 * `allow` lists {rule, selector} pairs a view has decided to accept, each with its reason there.
 */
export async function accessibilityViolations(app, { themes = THEMES, allow = [] } = {}) {
  axeSource ??= readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const present = await app.execute('return typeof window.axe === "object";');
  if (!present) await app.execute(`${axeSource}\nreturn true;`);
  const found = [];
  for (const theme of themes) {
    await setTheme(app, theme);
    const result = await app.executeAsync(`
      const [allow, done] = arguments;
      const accepted = (id, node) => allow.some((a) => a.rule === id && node.element && node.element.matches(a.selector));
      window.axe.run(document, { resultTypes: ['violations'], elementRef: true })
        .then((r) => done({ ok: true, violations: r.violations.map((v) => {
          const nodes = v.nodes.filter((n) => !accepted(v.id, n));
          return { id: v.id, impact: v.impact, help: v.help, count: nodes.length, targets: nodes.map((n) => n.target.join(' ')).slice(0, 5), summary: (nodes[0] && nodes[0].failureSummary) || '' };
        }) }), (e) => done({ ok: false, message: String(e && e.message || e) }));`, allow);
    if (!result.ok) throw new Error(`axe-core failed: ${result.message}`);
    for (const v of result.violations) if ((v.impact === 'serious' || v.impact === 'critical') && v.count > 0) found.push({ ...v, theme });
  }
  await app.execute('document.documentElement.removeAttribute("data-theme");');
  return found;
}

/** A readable report of violations for an assertion message. */
export function describeViolations(violations) {
  return violations.map((v) => `[${v.theme}] ${v.impact} ${v.id}: ${v.help}\n  ${v.targets.join('\n  ')}\n  ${v.summary.replace(/\n/g, '\n  ')}`).join('\n');
}

/**
 * Saves the screenshots of a view and fails when axe finds a serious or critical violation that
 * `allow` does not accept.
 */
export async function checkLook(app, name, allow = []) {
  await screenshots(app, name);
  const violations = await accessibilityViolations(app, { allow });
  if (violations.length > 0) throw new Error(`accessibility on ${name}:\n${describeViolations(violations)}`);
}
