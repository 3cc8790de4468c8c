// A real notification server, dunst, on an app's private bus. dunst shows a notification's
// actions through a dmenu-like program: the one given here keeps the menu it was offered (read
// with `menu()`) and picks the first line starting with `#<label> `.
import { execFileSync } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, spawnTracked, terminate, withTimeout } from './harness.mjs';

export const hasDunst = (() => {
  try {
    execFileSync('dunst', ['-v'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

/**
 * Starts dunst for `app` (its `dir`, `env` and `invoke`) picking `label` from a notification's
 * menu; resolves once the app finds a notification server. `markup` as dunst's own default
 * configuration has it (bodies read as markup, and said so).
 */
export async function startDunst(app, { label, markup = false }) {
  const menuLog = join(app.dir, 'dunst-menu.txt');
  const pick = join(app.dir, 'dunst-pick.sh');
  writeFileSync(pick, `#!/bin/sh\ncat > '${menuLog}'\ngrep -m1 '^#${label} ' '${menuLog}'\n`);
  chmodSync(pick, 0o755);
  writeFileSync(menuLog, '');
  const config = join(app.dir, 'dunstrc');
  writeFileSync(config, `[global]\n    dmenu = ${pick}\n${markup ? '    markup = full\n' : ''}`);
  const dunst = spawnTracked('dunst', ['-config', config], { env: app.env });
  await withTimeout(
    (async () => {
      while (!(await app.invoke('notification_permission'))) await sleep(100);
    })(),
    10000,
    'dunst on the bus',
  );
  return {
    /** Runs dunstctl on the app's bus; its output, trimmed. */
    ctl: (...args) => execFileSync('dunstctl', args, { env: app.env, encoding: 'utf8' }).trim(),
    /** The menu dunst offered last. */
    menu: () => readFileSync(menuLog, 'utf8'),
    stop: () => terminate(dunst, 2000),
  };
}
