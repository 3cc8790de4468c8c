// What a screen reader is given, read through AT-SPI with the accessibility bus on (every other
// journey turns it off): the names of the controls on the first-run screen, in the workspace, in
// a session waiting for approval and in Settings; and the one polite announcement of a request
// that arrives while its session is open, not repeated by the polls that follow. One app start.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './lib/harness.mjs';
import { ACCESSIBILITY_ON, nodes, startAccessibilityReader } from './lib/atspi.mjs';
import { enrollWithToken, hidden, openThread, shown, type } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
/** Two jobs of this machine in the same repository, told apart by their tasks. */
const CODE_JOBS = ['Bump the Stripe SDK', 'Tidy the upload module'];

/** The node of `tree` with this role and name, or undefined. */
const named = (tree, role, name) => nodes(tree).find((node) => node.role === role && node.name === name);

/** The names of the nodes with this role. */
const namesWith = (tree, role) => nodes(tree).filter((node) => node.role === role).map((node) => node.name);

/** Fails naming what is there when the tree lacks a node of this role and name. */
function assertNamed(tree, role, name) {
  assert.ok(named(tree, role, name), `no ${role} named ${JSON.stringify(name)}; the ${role}s are ${JSON.stringify(namesWith(tree, role))}`);
}

describe('what assistive technology is given', { timeout: 300000 }, () => {
  let sim;
  let app;
  let reader;
  let localRunner;

  before(async () => {
    sim = await startSim({ scenario: 'basic', quiet: false });
    app = await startApp({
      log: LOG,
      name: 'tarvel-accessibility',
      env: { ...ACCESSIBILITY_ON, TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude,codex' },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    reader = await startAccessibilityReader(app);
  });

  after(async () => {
    await reader?.stop();
    await app?.stop();
    await sim?.stop();
  });

  it('the first-run screen names its fields by their labels, not by what is typed in them', async () => {
    await app.waitFor(shown('firstrun'), 20000);
    await app.waitFor(`return document.querySelector("[data-testid=firstrun-server]").value === ${JSON.stringify(sim.url)}`, 5000);
    await type(app, 'firstrun-token', TOKEN);
    const tree = await reader.tree();
    for (const [role, name] of [
      ['entry', 'Tarvel server'],
      ['entry', 'Enroll token'],
      ['push button', 'Sign in & enroll with your Tarvel account'],
      ['push button', 'Enroll this machine'],
    ]) assertNamed(tree, role, name);
  });

  it('the workspace names the scope picker by its label and says what the machine strip counts', async () => {
    await enrollWithToken(app, sim.url, TOKEN);
    const config = await app.invoke('runner_config');
    localRunner = config.runnerId;
    for (const task of CODE_JOBS) {
      await sim.control('jobs', { runnerId: localRunner, kind: 'code', payload: { task, repo: 'brindlex/api' }, script: [{ after: 100_000_000, line: { type: 'job:output', chunk: 'late\n' } }] });
    }
    await app.waitFor('return document.querySelector("[data-testid=machine-strip] .badge")?.textContent.trim() === "2"', 20000);
    const tree = await reader.tree();
    // The label is drawn in capitals, and WebKit names the picker as drawn.
    const pickers = nodes(tree).filter((node) => node.role === 'combo box' && node.within.includes('Sidebar'));
    assert.deepEqual(pickers.map((node) => node.name.toLowerCase()), ['working on']);
    const strip = nodes(tree).find((node) => node.role === 'push button' && node.name.startsWith(config.name));
    assert.ok(strip, `no button for the machine strip; the buttons are ${JSON.stringify(namesWith(tree, 'push button'))}`);
    assert.match(strip.name, new RegExp(`^${config.name} online · 2 running( · needs attention)?$`));
  });

  it("a session waiting for approval names its header chips, its gate and its prompt's buttons", async () => {
    const { job } = await sim.control('jobs', {
      runnerId: localRunner, kind: 'session', payload: { task: 'Check the names' }, started: true,
      script: [{ after: 100, event: { type: 'permission:request', payload: { requestId: 'names-perm', tool: 'Bash', detail: 'npm test' } } }],
    });
    await openThread(app, job.id);
    await app.waitFor(shown('approval-prompt'), 20000);
    const tree = await reader.tree();
    // Each chip is a term and its value.
    const view = nodes(tree).filter((node) => node.within.includes('Check the names'));
    const chips = view.flatMap((node, i) => (node.role === 'description term' && view[i + 1]?.role === 'description value' ? [[node.text, view[i + 1].text]] : []));
    assert.deepEqual(chips, [['model', 'claude-sonnet-4'], ['gate', 'default'], ['tools', '8'], ['mcp', '1']],
      `the view reads ${JSON.stringify(view.map((node) => node.text).filter(Boolean))}`);
    assertNamed(tree, 'combo box', 'gate');
    assertNamed(tree, 'panel', 'Approve tool Bash');
    for (const name of ['Approve', 'Deny', 'Send', 'Interrupt', 'Compact', 'End session']) assertNamed(tree, 'push button', name);
    assertNamed(tree, 'entry', 'Reply');
  });

  describe('a request that arrives in the open session is announced once, politely, with the tool and what it wants', () => {
    /** The announcements that mention `text`, after `polls` more polls of the session list. */
    async function announcementsOf(text, polls) {
      const from = sim.mark();
      const polled = () => sim.requests(from).filter((r) => r === 'GET /api/sessions').length >= polls;
      for (const end = Date.now() + 30000; !polled(); await new Promise((r) => setTimeout(r, 200))) {
        if (Date.now() > end) throw new Error(`fewer than ${polls} polls of the session list in 30 s`);
      }
      return (await reader.events()).filter((event) => event.text.includes(text));
    }

    // [case, inspector shown, event, text the announcement carries]
    const cases = [
      ['with the live activity shown', true, { type: 'permission:request', payload: { requestId: 'a11y-edit', tool: 'Edit', detail: 'src/upload/retry.ts' } }, ['Edit', 'src/upload/retry.ts']],
      ['with the live activity hidden', false, { type: 'permission:request', payload: { requestId: 'a11y-bash', tool: 'Bash', detail: 'npm run test:upload' } }, ['Bash', 'npm run test:upload']],
    ];
    for (const [name, inspector, event, words] of cases) {
      it(name, async () => {
        await openThread(app, 's_live');
        const isShown = await app.execute('return document.querySelector("[data-testid=activity-toggle]").getAttribute("aria-expanded") === "true"');
        if (isShown !== inspector) await app.click('[data-testid="activity-toggle"]');
        await app.waitFor(inspector ? shown('inspector') : hidden('inspector'), 3000);
        // The tree read once, as a screen reader does, and what it was told so far set aside.
        await reader.tree();
        await reader.events();
        await sim.control('inject', { sessionId: 's_live', events: [event] });
        await app.waitFor(`return document.querySelector('[data-testid="approval-prompt"]')?.textContent.includes(${JSON.stringify(event.payload.detail)})`, 15000);
        const told = await announcementsOf(event.payload.detail, 3);
        assert.equal(told.length, 1, `announced ${told.length} times: ${JSON.stringify(told)}`);
        assert.equal(told[0].live, 'polite');
        for (const word of words) assert.ok(told[0].text.includes(word), `${JSON.stringify(told[0].text)} names ${word}`);
        assert.deepEqual(await announcementsOf(event.payload.detail, 3), [], 'the polls that follow announce it again');
        // Answered here, so the next case starts from a session without a pending request.
        await app.click('[data-testid="approval-prompt"] .btn--primary');
        await app.waitFor(hidden('approval-prompt'), 10000);
      });
    }
  });

  it('Settings names the work folder, its Browse button, each agent\'s Sign in and each job\'s Log and Kill', async () => {
    await app.click('[data-testid="machine-strip"]');
    await app.waitFor(shown('settings-page'), 5000);
    await app.waitFor(`const cards = [...document.querySelectorAll("[data-testid=job-card]")].map((card) => card.textContent);
      return document.querySelectorAll("[data-testid=agent-row]").length === 2 && ${JSON.stringify(CODE_JOBS)}.every((task) => cards.some((card) => card.includes(task)));`, 15000);
    const tree = await reader.tree();
    for (const [role, name] of [
      ['entry', 'Work directory path'],
      ['push button', 'Browse for the work directory'],
      ['push button', 'Sign in to Claude Code'],
      ['push button', 'Sign in to Codex'],
      ['push button', 'Log of code job — Bump the Stripe SDK'],
      ['push button', 'Kill code job — Bump the Stripe SDK'],
      ['push button', 'Log of code job — Tidy the upload module'],
      ['push button', 'Kill code job — Tidy the upload module'],
    ]) assertNamed(tree, role, name);
    const buttons = namesWith(tree, 'push button');
    for (const bare of ['Sign in', 'Log ›', 'Kill', 'Work directory path']) assert.ok(!buttons.includes(bare), `a button is named only ${JSON.stringify(bare)}`);
  });
});
