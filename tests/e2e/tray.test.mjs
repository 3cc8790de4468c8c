// Journeys through the tray icon and the desktop notifications of the app's test build. A stand-in
// tray host and notification server (tests/fixtures/dbus, built here on demand) join the app's
// private bus and act as a panel and a notification daemon would: the page's commands change the
// tooltip, clicks on the icon and its menu move the window, "Quit Tarvel" ends the app with its
// runner, and the user's answers to notifications reach the page as events. The last journey
// uses a real notification server, dunst, when it is installed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, useApp, withTimeout } from './lib/harness.mjs';
import { bundleWithRunner, leftovers, startTree } from './lib/runner.mjs';
import { buildStandin, Standin } from './lib/standin.mjs';
import { hasDunst, startDunst } from './lib/dunst.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const waiting = (sessionId, requestId, actionable, title = 'Claude wants to run Bash') => ({
  title,
  body: 'npm test',
  sessionId,
  requestId,
  actionable,
});

describe('tray and notifications with stand-in desktop services', { timeout: 240000 }, () => {
  const app = useApp({ log: LOG, name: 'tarvel-tray' });
  let host;

  before(async () => {
    buildStandin();
    host = await Standin.start(app(), ['--tray', '--notifications']);
    await app().record('notification://action', '__actions');
    await app().record('notification://open', '__opens');
  }, { timeout: 120000 });

  after(async () => {
    if (host) await host.stop();
  });

  it('registers with a tray host that starts after the app and shows "Tarvel"', async () => {
    const registrations = await host.waitFor(async () => {
      const r = await host.request('registrations');
      return r.length ? r : null;
    }, 'the item to register');
    assert.equal(registrations.length, 1);
    assert.match(registrations[0].service, new RegExp(`^org\\.kde\\.StatusNotifierItem-${app().pid}-\\d+$`));
    await host.waitTooltip('Tarvel');
    assert.equal(await host.request('property', { name: 'ItemIsMenu' }), false);
    assert.ok(app().logs().some((l) => l.includes('tray: no StatusNotifierWatcher on the session bus')));
  });

  // The test build runs from its build tree, which does not install updates itself: the update
  // line says the package manager brings them (tests/e2e/update.test.mjs has the installation
  // that installs them).
  it('shows the waiting count and the update state the page sends', async () => {
    const steps = [
      ['set_tray_update_state', { available: true, version: '1.2.3' }, 'Tarvel — update to v1.2.3 available through your package manager'],
      ['set_tray_attention', { waiting: 3 }, 'Tarvel — 3 sessions waiting on you · update to v1.2.3 available through your package manager'],
      ['set_tray_update_state', { available: true, version: null }, 'Tarvel — 3 sessions waiting on you · update available through your package manager'],
      ['set_tray_attention', { waiting: 1 }, 'Tarvel — 1 session waiting on you · update available through your package manager'],
      ['set_tray_update_state', { available: false, version: '1.2.3' }, 'Tarvel — 1 session waiting on you'],
      ['set_tray_attention', { waiting: 0 }, 'Tarvel'],
    ];
    for (const [cmd, args, tooltip] of steps) {
      assert.equal(await app().invoke(cmd, args), null, cmd);
      await host.waitTooltip(tooltip);
    }
    const refused = await app().invokeResult('set_tray_attention', { waiting: -1 });
    assert.equal(refused.ok, false);
    assert.ok(refused.message.startsWith('invalid args `waiting` for command `set_tray_attention`'), refused.message);
    await sleep(300);
    assert.equal(await host.tooltip(), 'Tarvel');
  });

  it('takes only a version for the tooltip: markup is refused and the tooltip stays', async () => {
    assert.equal(await app().invoke('set_tray_update_state', { available: true, version: 'v2.0.0' }), null);
    const shownTip = 'Tarvel — update to v2.0.0 available through your package manager';
    await host.waitTooltip(shownTip);
    const changes = await host.request('signals', { name: 'NewToolTip' });
    for (const version of ['9.9.9<b>x</b><a href="https://example.invalid">here</a>', '2.0.0 & more', '<b>3.0.0</b>']) {
      const refused = await app().invokeResult('set_tray_update_state', { available: true, version });
      assert.equal(refused.ok, false, version);
      assert.equal(refused.message, 'invalid args `version` for command `set_tray_update_state`: expected a version such as 1.2.3');
    }
    assert.equal(await host.tooltip(), shownTip);
    // A refused call changes nothing: the next accepted one is the only change the host is told of.
    assert.equal(await app().invoke('set_tray_update_state', { available: false, version: null }), null);
    await host.waitTooltip('Tarvel');
    await host.waitFor(async () => (await host.request('signals', { name: 'NewToolTip' })) > changes, 'the NewToolTip signal');
    assert.equal(await host.request('signals', { name: 'NewToolTip' }), changes + 1);
  });

  it('a left click on the icon hides the window and the next shows it; other clicks do not', async () => {
    await app().waitVisible(true);
    await host.request('activate');
    await app().waitVisible(false);
    await host.request('activate');
    await app().waitVisible(true);
    await host.request('secondary-activate');
    await host.request('context-menu');
    await sleep(500);
    assert.equal(await app().isVisible(), true);
  });

  it('the menu lists Show Tarvel, Hide, a separator and Quit Tarvel; Hide and Show move the window', async () => {
    const menu = await host.request('menu');
    const items = menu.children.map((c) => (c.props.type === 'separator' ? '---' : c.props.label));
    assert.deepEqual(items, ['Show Tarvel', 'Hide', '---', 'Quit Tarvel']);
    await host.request('click', { label: 'Hide' });
    await app().waitVisible(false);
    await host.request('click', { label: 'Show Tarvel' });
    await app().waitVisible(true);
  });

  it('Approve on a notification reaches the page as notification://action and leaves the window hidden', async () => {
    await app().invoke('hide_window');
    await app().waitVisible(false);
    assert.equal(await app().invoke('notify_waiting', waiting('s-1', 'r-1', true)), null);
    const shown = await host.waitFor(async () => (await host.request('notifications')).at(-1), 'the notification');
    assert.deepEqual(shown.actions, ['default', 'Open', 'approve', 'Approve', 'deny', 'Deny']);
    assert.equal(shown.summary, 'Claude wants to run Bash');
    assert.equal(shown.hints['desktop-entry'], 'com.brindlex.tarvel');
    await host.request('invoke', { id: shown.id, key: 'approve' });
    const actions = await app().waitFor('return window.__actions.length ? window.__actions : null', 5000);
    assert.deepEqual(actions, [{ action: 'approve', sessionId: 's-1', requestId: 'r-1' }]);
    await sleep(500);
    assert.equal(await app().isVisible(), false, 'a button does not show the window');
    assert.deepEqual(await app().execute('return window.__opens'), []);
  });

  it('a notification without a request id has no buttons; clicking it opens its session and shows the window', async () => {
    await app().waitVisible(false);
    const before = (await host.request('notifications')).length;
    assert.equal(await app().invoke('notify_waiting', waiting('s-2', null, true, 'Claude asks a question')), null);
    const shown = await host.waitFor(async () => {
      const all = await host.request('notifications');
      return all.length > before ? all.at(-1) : null;
    }, 'the second notification');
    assert.deepEqual(shown.actions, ['default', 'Open']);
    await host.request('invoke', { id: shown.id, key: 'default' });
    assert.deepEqual(await app().waitFor('return window.__opens.length ? window.__opens : null', 5000), ['s-2']);
    await app().waitVisible(true);
  });

  it('dismissing a notification emits nothing', async () => {
    const before = (await host.request('notifications')).length;
    await app().invoke('notify_waiting', waiting('s-3', 'r-3', true));
    const shown = await host.waitFor(async () => {
      const all = await host.request('notifications');
      return all.length > before ? all.at(-1) : null;
    }, 'the third notification');
    const counts = 'return [window.__actions.length, window.__opens.length]';
    const was = await app().execute(counts);
    await host.request('close', { id: shown.id, reason: 2 });
    await sleep(700);
    assert.deepEqual(await app().execute(counts), was);
  });

  it('notification_permission is true while a server answers', async () => {
    assert.equal(await app().invoke('notification_permission'), true);
  });
});

describe('quitting from the tray', { timeout: 120000 }, () => {
  const bundle = bundleWithRunner();
  const app = useApp({ log: LOG, name: 'tarvel-quit', app: bundle.app, env: bundle.env });
  let host;

  before(async () => {
    buildStandin();
    host = await Standin.start(app(), ['--tray']);
  }, { timeout: 120000 });

  after(async () => {
    if (host) await host.stop();
  });

  it('"Quit Tarvel" ends the app with status 0 and no process of its runner\'s tree remains', async () => {
    await host.waitFor(async () => (await host.request('registrations')).length > 0, 'the item to register');
    const tree = await startTree(app(), bundle);
    await host.request('click', { label: 'Quit Tarvel' });
    assert.equal(await app().exitCode(15000), 0);
    assert.deepEqual(leftovers(tree), [], 'left of the runner\'s tree, zombies included');
  });
});

describe('a real notification server (dunst)', { timeout: 120000, skip: hasDunst ? false : 'dunst is not installed' }, () => {
  const app = useApp({ log: LOG, name: 'tarvel-dunst' });
  let dunst;

  before(async () => {
    dunst = await startDunst(app(), { label: 'Approve', markup: true });
  }, { timeout: 60000 });

  after(async () => {
    await dunst?.stop();
  });

  it('shows a notification with Approve and Deny, and Approve reaches the page', async () => {
    await app().record('notification://action', '__actions');
    assert.equal(await app().invoke('notify_waiting', waiting('s-real', 'r-real', true)), null);
    const dunstctl = dunst.ctl;
    await withTimeout(
      (async () => {
        while (dunstctl('count', 'displayed') !== '1') await sleep(100);
      })(),
      10000,
      'dunst to display the notification',
    );
    dunstctl('context');
    const actions = await app().waitFor('return window.__actions.length ? window.__actions : null', 10000);
    assert.deepEqual(actions, [{ action: 'approve', sessionId: 's-real', requestId: 'r-real' }]);
    const menu = dunst.menu();
    assert.match(menu, /^#Approve \(Claude wants to run Bash\) \[\d+,approve\]$/m, menu);
    assert.match(menu, /^#Deny \(Claude wants to run Bash\) \[\d+,deny\]$/m, menu);
    assert.ok(!app().logs().some((l) => l.includes('notify: send failed')));
  });

  it('gets a body with markup characters escaped, since it reads markup', async () => {
    const dunstctl = dunst.ctl;
    dunstctl('close-all');
    const body = '<b>rm -rf</b> & "co"\nline two';
    await app().invoke('notify_waiting', { ...waiting('s-markup', 'r-markup', true), body });
    await withTimeout(
      (async () => {
        while (dunstctl('count', 'displayed') !== '1') await sleep(100);
      })(),
      10000,
      'dunst to display the notification',
    );
    dunstctl('close');
    const history = JSON.parse(dunstctl('history')).data.flat();
    const shown = history.find((n) => n.body?.data?.includes('rm -rf'));
    assert.ok(shown, JSON.stringify(history));
    assert.equal(shown.body.data, '&lt;b&gt;rm -rf&lt;/b&gt; &amp; "co"\nline two');
  });
});
