// What a process tree costs, read from /proc: memory (PSS) and CPU time by part of the app
// (its UI process, WebKit's web and network processes, the runner), threads and descriptors.
// Linux only; processes that end while they are read are skipped.
import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

export const PARTS = ['ui', 'web', 'network', 'runner', 'other'];

/** Clock ticks per second of the CPU times in /proc/<pid>/stat. */
export const TICKS_PER_SECOND = (() => {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
  } catch {
    return 100;
  }
})();

/** The fields of /proc/<pid>/stat after the command name (field 3, the state, is index 0). */
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

/** `root` and every process below it, each once: [{pid, name}], the root first. */
export function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(statFields(entry)[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const members = [root];
  for (let i = 0; i < members.length; i++) members.push(...(children.get(members[i]) ?? []));
  return members.flatMap((pid) => {
    try {
      return [{ pid, name: readFileSync(`/proc/${pid}/comm`, 'utf8').trim() }];
    } catch {
      return [];
    }
  });
}

/** Which part of the app a member of the tree under `root` is. */
export function partOf(member, root) {
  if (member.pid === root) return 'ui';
  if (/WebKitWeb/.test(member.name)) return 'web';
  if (/WebKitNet/.test(member.name)) return 'network';
  if (/node|bun|keeper|cli\.js/.test(member.name)) return 'runner';
  return 'other';
}

const zeroParts = () => Object.fromEntries(PARTS.map((p) => [p, 0]));

/** Every member of the tree with its part, PSS and USS (KiB), CPU ticks (own and reaped children's), threads and descriptors. */
export function treeSnapshot(root) {
  return processTree(root).flatMap((member) => {
    try {
      const f = statFields(member.pid);
      // utime, stime, cutime, cstime are fields 14 to 17 of stat: indexes 11 to 14 here.
      const ticks = Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
      const rollup = readFileSync(`/proc/${member.pid}/smaps_rollup`, 'utf8');
      const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      const pss = kib('Pss');
      const uss = kib('Private_Clean') + kib('Private_Dirty');
      const threads = Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${member.pid}/status`, 'utf8'))?.[1] ?? 0);
      const fds = readdirSync(`/proc/${member.pid}/fd`).length;
      return [{ ...member, part: partOf(member, root), start: f[19], pss, uss, ticks, threads, fds }];
    } catch {
      return [];
    }
  });
}

/**
 * Memory of the tree by part, in MiB: PSS (shared pages split among the processes that map them,
 * so it moves with what else runs on the machine) or, with `field` "uss", private pages only.
 */
export function memoryByPart(root, snapshot = treeSnapshot(root), field = 'pss') {
  const parts = zeroParts();
  for (const m of snapshot) parts[m.part] += m[field] / 1024;
  return round(parts);
}

/** Threads and open descriptors of the tree by part. */
export function handlesByPart(root, snapshot = treeSnapshot(root)) {
  const threads = zeroParts();
  const fds = zeroParts();
  for (const m of snapshot) {
    threads[m.part] += m.threads;
    fds[m.part] += m.fds;
  }
  return { threads, fds };
}

/**
 * CPU used by each part between two snapshots, in % of one core over `seconds`. A process that
 * is new in `later` counts from zero; one that ended in between is lost unless a member reaped it.
 */
export function cpuByPart(earlier, later, seconds) {
  const before = new Map(earlier.map((m) => [`${m.pid}/${m.start}`, m.ticks]));
  const parts = zeroParts();
  for (const m of later) parts[m.part] += m.ticks - (before.get(`${m.pid}/${m.start}`) ?? 0);
  return round(Object.fromEntries(PARTS.map((p) => [p, (100 * parts[p]) / TICKS_PER_SECOND / seconds])), 100);
}

/** The app's own share: everything but the runner. */
export const appTotal = (parts) => Math.round((parts.ui + parts.web + parts.network + parts.other) * 100) / 100;

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length === 0 ? NaN : s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** The median of each part over several readings. */
export const medianByPart = (readings) => Object.fromEntries(PARTS.map((p) => [p, median(readings.map((r) => r[p]))]));

function round(parts, scale = 10) {
  return Object.fromEntries(Object.entries(parts).map(([k, v]) => [k, Math.round(v * scale) / scale]));
}

/** CPU ticks and wakeups of every thread of the tree: Map of "pid/tid" → {part, name, ticks, switches}. */
export function threadTicks(root) {
  const out = new Map();
  for (const member of processTree(root)) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${member.pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const f = statFields(`${member.pid}/task/${tid}`);
        const name = readFileSync(`/proc/${member.pid}/task/${tid}/comm`, 'utf8').trim();
        // A voluntary context switch is the thread going to sleep: one per wakeup.
        const status = readFileSync(`/proc/${member.pid}/task/${tid}/status`, 'utf8');
        const switches = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
        out.set(`${member.pid}/${tid}`, { part: partOf(member, root), name, ticks: Number(f[11]) + Number(f[12]), switches });
      } catch {
        // ended meanwhile
      }
    }
  }
  return out;
}

/** The `n` threads that used the most CPU between two `threadTicks` readings, in % of one core. */
export function busiestThreads(earlier, later, seconds, n = 6) {
  return [...later]
    .map(([key, t]) => ({ part: t.part, name: t.name, cpu: ((t.ticks - (earlier.get(key)?.ticks ?? 0)) * 100) / TICKS_PER_SECOND / seconds }))
    .filter((t) => t.cpu > 0)
    .sort((a, b) => b.cpu - a.cpu)
    .slice(0, n)
    .map((t) => `${t.part}:${t.name} ${Math.round(t.cpu * 100) / 100}`);
}

/**
 * Wakeups per second of every thread between two `threadTicks` readings, the most first: the
 * threads of the app's own processes (not the runner), and their sum per process part.
 */
export function wakeups(earlier, later, seconds) {
  const threads = [...later]
    .filter(([, t]) => t.part !== 'runner')
    .map(([key, t]) => ({ part: t.part, name: t.name, rate: (t.switches - (earlier.get(key)?.switches ?? 0)) / seconds }))
    .filter((t) => t.rate > 0)
    .sort((a, b) => b.rate - a.rate);
  const parts = zeroParts();
  for (const t of threads) parts[t.part] += t.rate;
  return { parts: round(parts, 100), threads: threads.map((t) => `${t.part}:${t.name} ${Math.round(t.rate * 100) / 100}`) };
}
