// A workspace at fleet size for the simulator: N machines (a few of them teammates', some offline,
// some on an old runner version) carrying M sessions with tasks, repositories and ages spread over
// two weeks: most ended, some running, a few waiting on the user, a few blocked on a teammate.
// Seeded, so every run of the benchmark sees the same workspace.

const TEAMMATES = [
  { id: 'u_dana', name: 'Dana Ruiz', email: 'dana@example.com', machine: 'dana-laptop', platform: 'darwin-aarch64' },
  { id: 'u_lee', name: 'Lee Park', email: 'lee@example.com', machine: 'lee-mbp', platform: 'darwin-aarch64' },
  { id: 'u_priya', name: 'Priya Nair', email: 'priya@example.com', machine: 'priya-thinkpad', platform: 'linux-x86_64' },
  { id: 'u_tom', name: 'Tom Becker', email: 'tom@example.com', machine: 'tom-workstation', platform: 'linux-x86_64' },
];

const KINDS = [
  ['build-box', 'linux-x86_64', ['claude-code', 'git', 'node', 'docker']],
  ['ci-linux', 'linux-x86_64', ['claude-code', 'git', 'node', 'python3']],
  ['ci-arm', 'linux-aarch64', ['claude-code', 'git', 'go']],
  ['mac-mini', 'darwin-aarch64', ['claude-code', 'codex', 'git', 'node']],
  ['gpu-node', 'linux-x86_64', ['claude-code', 'git', 'python3', 'docker']],
  ['staging', 'linux-x86_64', ['claude-code', 'git', 'node']],
  ['perf-lab', 'linux-x86_64', ['claude-code', 'git', 'rustc']],
  ['win-build', 'windows-x86_64', ['claude-code', 'git', 'node']],
];

const REPOS = ['brindlex/api', 'brindlex/web', 'brindlex/billing', 'brindlex/infra', 'brindlex/mobile', 'brindlex/docs', 'brindlex/data-pipeline', 'brindlex/auth'];

const TASKS = [
  'Fix the flaky upload test', 'Bump the Stripe SDK', 'Add retries to the webhook sender', 'Summarise yesterday\'s failures',
  'Migrate the invoices table to bigint ids', 'Speed up the search index rebuild', 'Remove the legacy v1 endpoints',
  'Add dark mode to the settings page', 'Investigate the memory leak in the worker', 'Write tests for the rate limiter',
  'Upgrade Node to 22 in CI', 'Tidy the upload module', 'Port the cron jobs to the scheduler', 'Add an audit log for admin actions',
  'Make the CSV export stream', 'Fix the timezone bug in reports', 'Split the billing service config', 'Document the deploy runbook',
  'Reduce the Docker image size', 'Add pagination to the activity feed', 'Translate the onboarding emails', 'Profile the checkout page',
  'Retire the old feature flags', 'Add a health check to the queue consumer', 'Harden the password reset flow', 'Cache the pricing table',
  'Rename the tenant field to workspace', 'Fix the broken links in the docs', 'Add OpenTelemetry spans to the API', 'Run the release checks',
];

const AGENT_LINES = ['Looking at the failing suite first.', 'The change touches three modules; starting with the model.', 'Tests pass locally; preparing the diff.', 'Found the cause: a race in the retry loop.'];

/** A small fast generator (mulberry32), so the fleet is the same for the same seed. */
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function machinesOf(count, rand) {
  const list = [];
  const numbers = new Map(); // kind → how many of it so far
  for (let i = 0; i < count; i++) {
    const teammate = i < Math.min(TEAMMATES.length, Math.floor(count / 8)) ? TEAMMATES[i] : null;
    const [kind, platform, tools] = KINDS[i % KINDS.length];
    const number = (numbers.get(kind) ?? 0) + (teammate ? 0 : 1);
    numbers.set(kind, number);
    const old = i % 11 === 5;
    list.push({
      id: `r_${String(i + 1).padStart(3, '0')}`,
      name: teammate ? teammate.machine : `${kind}-${String(number).padStart(2, '0')}`,
      owner: teammate ? teammate.id : 'u_me',
      status: i % 7 === 3 ? 'offline' : 'online',
      platform: teammate ? teammate.platform : platform,
      version: old ? '1.30.0' : rand() < 0.3 ? '1.41.2' : '1.42.0',
      tools,
      agents: tools.includes('codex') ? ['claude', 'codex'] : ['claude'],
      ...(old ? { updateTo: '1.42.0' } : {}),
    });
  }
  return list;
}

const started = (id, repo) => ({ type: 'session:started', payload: { harness: 'claude', sessionId: `native-${id}`, model: 'claude-sonnet-4', permissionMode: 'default', cwd: `/home/sam/src/${repo.split('/')[1]}` } });

/**
 * The scenario, and `targets`: running sessions on the user's online machines, the newest last,
 * each newer than every session already waiting, so one that starts waiting rises to the top.
 */
export function fleetScenario({ sessions: count = 500, machines: machineCount = 50, seed = 1 } = {}) {
  const rand = random(seed);
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const machines = machinesOf(machineCount, rand);
  const online = machines.filter((m) => m.status === 'online');
  const mineOnline = online.filter((m) => m.owner === 'u_me');
  const teammatesOnline = online.filter((m) => m.owner !== 'u_me');

  const sessions = [];
  const targets = [];
  for (let i = 0; i < count; i++) {
    const id = `s_${String(i + 1).padStart(4, '0')}`;
    const repo = pick(REPOS);
    const task = i < TASKS.length ? TASKS[i] : `${pick(TASKS)} (#${1000 + i})`;
    const roll = rand();
    let machine;
    let status;
    let minutesAgo;
    let quiet = false; // running, waiting on nobody
    const history = [started(id, repo), { type: 'user:message', payload: { text: task } }];
    if (i < 6 && mineOnline.length > 0) {
      // Waiting on the user: a tool to approve or a question to answer, a few hours old.
      machine = mineOnline[i % mineOnline.length];
      status = 'running';
      minutesAgo = 120 + i * 90;
      history.push(
        i % 3 === 2
          ? { type: 'question:request', payload: { requestId: `q-${id}`, questions: [{ question: 'Ship it behind a flag?', options: [{ label: 'Yes' }, { label: 'No' }], multiSelect: false }] } }
          : { type: 'permission:request', payload: { requestId: `perm-${id}`, tool: 'Bash', detail: 'npm run migrate' } },
      );
    } else if (i < 9 && teammatesOnline.length > 0) {
      // A teammate's session waiting on them: blocked for this user, not waiting.
      machine = teammatesOnline[i % teammatesOnline.length];
      status = 'running';
      minutesAgo = 200 + i * 30;
      history.push({ type: 'permission:request', payload: { requestId: `perm-${id}`, tool: 'Edit', detail: 'src/app.ts' } });
    } else if (roll < 0.25) {
      machine = pick(online);
      status = 'running';
      quiet = true;
      minutesAgo = 1 + Math.floor(rand() * 110);
      history.push({ type: 'agent:text', payload: { text: pick(AGENT_LINES) } });
    } else {
      machine = pick(machines);
      status = roll < 0.33 ? 'failed' : roll < 0.38 ? 'cancelled' : 'succeeded';
      minutesAgo = 60 + Math.floor(rand() * 14 * 24 * 60);
      history.push({ type: 'agent:text', payload: { text: pick(AGENT_LINES) } });
      if (status === 'succeeded') history.push({ type: 'turn:result', payload: { isError: false, costUsd: 0.02, durationMs: 90_000 } });
      history.push({ type: 'session:closed', payload: { reason: status === 'cancelled' ? 'cancelled' : 'closed' } });
    }
    const session = {
      id,
      runnerId: machine.id,
      createdBy: machine.owner,
      task,
      repo,
      status,
      createdAt: `-${minutesAgo}m`,
      history,
      ...(status === 'failed' ? { error: 'the agent exited with status 1' } : {}),
    };
    sessions.push(session);
    if (quiet && machine.owner === 'u_me') targets.push({ id, minutesAgo });
  }

  targets.sort((a, b) => b.minutesAgo - a.minutesAgo);
  return {
    scenario: {
      description: `A fleet: ${count} sessions on ${machineCount} machines.`,
      enrollToken: 'enr_fleet_token',
      users: [{ id: 'u_me', name: 'Sam Okafor', email: 'sam@example.com', admin: true, primary: true }, ...TEAMMATES.map(({ id, name, email }) => ({ id, name, email, admin: false }))],
      runners: machines,
      sessions,
      jobs: [],
      local: { jobs: [] },
      inbox: [],
    },
    targets: targets.map((t) => t.id),
  };
}
