// The end-to-end harness: the public entry for test files.
import { after, afterEach, before, beforeEach } from 'node:test';
import { startApp } from './app.mjs';

export { startApp, AppHandle, artifactsDir, defaultAppPath, makeSandbox, removeSandbox, repoRoot, sealedEnv } from './app.mjs';
export { ensureDisplay, startDisplay } from './display.mjs';
export { startSessionBus } from './dbus.mjs';
export { freePort, sleep, spawnTracked, terminate, withTimeout } from './procs.mjs';
export { WebDriver, WebDriverError } from './webdriver.mjs';

/**
 * One app for the enclosing describe(): started before its first test, stopped after its last.
 * When a test fails, the app's stderr written during that test is printed. Returns a getter.
 */
export function useApp(opts = {}) {
  let app = null;
  let mark = 0;
  before(async () => {
    app = await startApp(opts);
  }, { timeout: (opts.startTimeoutMs ?? 45000) + 15000 });
  beforeEach(() => {
    mark = app ? app.logMark() : 0;
  });
  afterEach((t) => {
    if (app && t.passed === false) app.dumpLogs(`during failed test "${t.name}"`, mark);
  });
  after(async () => {
    if (app) await app.stop();
  }, { timeout: 30000 });
  return () => {
    if (!app) throw new Error('the app did not start (see the before hook\'s error)');
    return app;
  };
}
