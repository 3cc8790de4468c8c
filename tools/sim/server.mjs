#!/usr/bin/env node
// The simulated Tarvel server. Listens on 127.0.0.1 only.
//
//   node tools/sim/server.mjs [--port 3030] [--scenario demo | --scenario-file PATH] [--time-scale 1]
//                             [--state FILE] [--keepalive-ms 15000] [--command-ttl-ms 30000] [--quiet]
//                             [--windows-installer FILE]   (tests only: the Windows update entry offers FILE)
//
// The first line on standard output is "sim: listening on http://127.0.0.1:<port>" (port 0 picks
// a free one). Then one line per request. Enrollments and chat tokens survive a reset of the
// scenario; with --state they are kept in that file too, so the app stays enrolled across
// restarts of the simulator.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname } from 'node:path';
import { parseArgs } from 'node:util';
import { makeHandler } from './lib/http.mjs';
import { loadKey } from './lib/minisign.mjs';
import { buildRoutes } from './lib/routes.mjs';
import { loadScenario, loadScenarioFile } from './lib/scenario.mjs';
import { World } from './lib/world.mjs';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.TARVEL_SIM_PORT ?? '3030' },
    scenario: { type: 'string' },
    'scenario-file': { type: 'string' },
    'time-scale': { type: 'string', default: '1' },
    state: { type: 'string' },
    'keepalive-ms': { type: 'string', default: '15000' },
    'command-ttl-ms': { type: 'string', default: '30000' },
    quiet: { type: 'boolean', default: false },
    'windows-installer': { type: 'string' },
  },
});

if (args.scenario !== undefined && args['scenario-file'] !== undefined) {
  process.stderr.write('sim: give --scenario or --scenario-file, not both\n');
  process.exit(2);
}

const number = (name, min = 0) => {
  const n = Number(args[name]);
  if (!Number.isFinite(n) || n < min) {
    process.stderr.write(`sim: --${name} must be a number of at least ${min} (got ${args[name]})\n`);
    process.exit(2);
  }
  return n;
};

const clock = () => new Date().toTimeString().slice(0, 8);
const log = (line) => {
  if (!args.quiet) process.stdout.write(`${clock()} ${line}\n`);
};

const sim = {
  key: loadKey(),
  // Test-only: a real installer the Windows update entry offers, signed with the test key.
  windowsInstaller: args['windows-installer'],
  world: null,
  serverUrl: null,
  settings: {
    scenario: args.scenario ?? 'demo',
    // A file outside scenarios/ (a generated fleet, say); a reset to a named scenario drops it.
    scenarioFile: args['scenario-file'],
    timeScale: number('time-scale'),
    keepAliveMs: number('keepalive-ms', 1),
    commandTtlMs: number('command-ttl-ms', 1),
    update: undefined,
  },

  reset(changes = {}, { announce = true } = {}) {
    const settings = { ...this.settings, ...Object.fromEntries(Object.entries(changes).filter(([, v]) => v !== undefined)) };
    if (changes.scenario !== undefined) settings.scenarioFile = undefined;
    const scenario = settings.scenarioFile !== undefined ? loadScenarioFile(settings.scenarioFile) : loadScenario(settings.scenario);
    const world = new World({
      scenario,
      serverUrl: this.serverUrl,
      scale: settings.timeScale,
      keepAliveMs: settings.keepAliveMs,
      commandTtlMs: settings.commandTtlMs,
      onIdentityChange: () => this.saveIdentities(),
    });
    world.update = settings.update !== undefined ? settings.update : scenario.update;
    // Enrolled machines and issued tokens outlive a reset (and, with --state, a restart), so an
    // app that enrolled stays enrolled while a test or a developer switches scenarios.
    world.restoreIdentities(this.world ? this.world.identities() : args.state ? this.readIdentities() : {});
    this.world?.dispose();
    this.world = world;
    this.settings = settings;
    if (announce) log(`scenario "${scenario.name}" loaded (time scale ${settings.timeScale})`);
  },

  readIdentities() {
    try {
      return JSON.parse(readFileSync(args.state, 'utf8'));
    } catch (err) {
      if (err.code !== 'ENOENT') log(`cannot read ${args.state}: ${err.message} — starting without saved enrollments`);
      return {};
    }
  },

  saveIdentities() {
    if (!args.state) return;
    mkdirSync(dirname(args.state), { recursive: true });
    const tmp = `${args.state}.tmp`;
    writeFileSync(tmp, `${JSON.stringify(this.world.identities(), null, 2)}\n`, { mode: 0o600 });
    renameSync(tmp, args.state);
  },

  /** Destroys every open connection of the app (a simulated outage); the control ones stay. */
  dropConnections() {
    for (const socket of sockets) if (!controlSockets.has(socket)) socket.destroy();
  },

  summary() {
    const w = this.world;
    const tokens = {};
    for (const u of w.users.values()) tokens[u.id] = w.issueChatToken(u.id);
    return {
      scenario: w.scenario.name,
      serverUrl: w.serverUrl,
      enrollToken: w.scenario.enrollToken,
      primaryUser: w.primary.id,
      chatTokens: tokens,
      runners: [...w.runners.values()].map((r) => ({ id: r.id, name: r.name, played: r.played })),
    };
  },
};

const sockets = new Set();
const controlSockets = new WeakSet(); // connections that carried a control request
const handler = makeHandler({
  routes: buildRoutes(sim),
  log,
  network: () => sim.world.faults.network,
  faulted: (method, path, network) => sim.world.noteFaulted(method, path, network),
  resolveAuth: (kind, token) => (kind === 'runner' ? sim.world.runnerForKey(token) : sim.world.userForToken(token)),
});
const server = createServer((req, res) => {
  if (req.url.startsWith('/__sim/')) controlSockets.add(req.socket);
  return handler(req, res);
});
server.keepAliveTimeout = 65_000;
server.on('connection', (socket) => {
  sockets.add(socket);
  socket.once('close', () => sockets.delete(socket));
});

server.on('error', (err) => {
  process.stderr.write(
    err.code === 'EADDRINUSE'
      ? `sim: port ${args.port} on 127.0.0.1 is taken — is another simulator running? (choose another with --port)\n`
      : `sim: ${err.message}\n`,
  );
  process.exit(1);
});

server.listen(number('port'), '127.0.0.1', () => {
  const { port } = server.address();
  sim.serverUrl = `http://127.0.0.1:${port}`;
  try {
    sim.reset({}, { announce: false });
  } catch (err) {
    process.stderr.write(`sim: ${err.message}\n`);
    process.exit(2);
  }
  process.stdout.write(`sim: listening on ${sim.serverUrl}\n`);
  if (!args.quiet) {
    const w = sim.world;
    process.stdout.write(
      `sim: scenario "${w.scenario.name}" — ${w.scenario.description}\n` +
        `sim: enroll token: ${w.scenario.enrollToken}\n` +
        `sim:   (paste it into "Enroll token", or run: node tools/sim/runner/client/cli.js enroll --server ${sim.serverUrl} --token ${w.scenario.enrollToken})\n` +
        `sim: browser sign-in page: ${sim.serverUrl}/auth/native/login (opened by the app)\n`,
    );
  }
});

const stop = () => {
  sim.world?.dispose();
  server.close();
  server.closeAllConnections();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
