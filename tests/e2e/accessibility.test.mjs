// What a screen reader is given, read through AT-SPI with the accessibility bus on (every other
// journey turns it off): the names of the controls on the first-run screen, in the workspace, in
// a session waiting for approval and in Settings. One app start.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './lib/harness.mjs';
import { ACCESSIBILITY_ON, nodes, startAccessibilityReader } from './lib/atspi.mjs';
import { enrollWithToken, openThread, shown, type } from './lib/page.mjs';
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
    sim = await startSim({ scenario: 'basic' });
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
