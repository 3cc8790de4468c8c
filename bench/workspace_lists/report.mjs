// The benchmark's printed table: percentiles of each measured time, against one frame.

export const FRAME_MS = 1000 / 60;
// A gap this much longer than one refresh interval means a frame was not produced in time.
export const LATE_FRAME_MS = FRAME_MS * 1.5;

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

export function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p95: percentile(sorted, 95), max: sorted.at(-1) ?? NaN };
}

const ms = (n) => (n === Infinity ? 'never'.padStart(7) : Number.isFinite(n) ? n.toFixed(1).padStart(7) : '      –');
// Frames that did not come on time again while the probe waited count as slowest of all.
const settled = (x) => x.settled ?? Infinity;
const row = (label, values) => {
  const s = summary(values);
  return `${label.padEnd(46)} ${ms(s.p50)} ${ms(s.p95)} ${ms(s.max)}   n=${s.n}`;
};
const lateCount = (gaps) => gaps.filter((g) => g > LATE_FRAME_MS).length;

/** Samples of timeUpdates (probes.mjs) under a title. */
function updates(title, samples) {
  return [
    title,
    row('  synchronous work of the event', samples.map((x) => x.script)),
    row('  style and layout (forced right after)', samples.map((x) => x.layout)),
    row('  rest of the frame that shows it', samples.map((x) => x.render)),
    row('  update → that frame painted', samples.map((x) => x.painted)),
    row('  frame before → frame after', samples.map((x) => x.gap)),
    row('  update → frames on time again', samples.map(settled)),
    `  next frame late (over ${LATE_FRAME_MS.toFixed(1)} ms after the one before): ${lateCount(samples.map((x) => x.gap))} of ${samples.length}`,
  ];
}

/** The whole table, as lines. */
export function reportLines({ heading, typing, change }) {
  const rows = typing.keys.map((x) => x.rows);
  const longest = [...change.quiet].sort((x, y) => y - x).slice(0, 5).map((g) => g.toFixed(0));
  return [
    heading,
    '',
    `${''.padEnd(46)} ${'p50'.padStart(7)} ${'p95'.padStart(7)} ${'max'.padStart(7)}   (ms)`,
    ...updates('Floor: one small element changes, palette closed', typing.idleFloor),
    ...updates(`Floor: one small element changes, palette open (${typing.openFloor[0]?.rows} rows)`, typing.openFloor),
    ...updates(`Floor: one small element changes, palette open (${typing.fewRowsFloor[0]?.rows} rows)`, typing.fewRowsFloor),
    ...updates('Palette: opening with Ctrl+K', typing.opens),
    ...updates(`Palette: typing in the filter (${Math.min(...rows)} to ${Math.max(...rows)} rows shown)`, typing.keys),
    'Sidebar: a session starts waiting and rises to the top',
    row('  style and layout (forced right after)', change.landings.map((l) => l.layout)),
    row('  rest of the frame that shows it', change.landings.map((l) => l.render)),
    row('  change on the page → that frame painted', change.landings.map((l) => l.painted)),
    row('  frame gap in which the change was applied', change.landings.map((l) => l.applyGap)),
    row('  the next frame gap (its rendering)', change.landings.map((l) => l.renderGap)),
    row('  longest frame gap within 250 ms of it', change.landings.map((l) => l.worstNear)),
    row('  change → frames on time again', change.landings.map(settled)),
    `Sidebar: every frame gap over ${change.quietSeconds} s without changes (the polls every 5 s bring nothing new)`,
    row('  frame gap', change.quiet),
    `  longer than ${LATE_FRAME_MS.toFixed(1)} ms: ${lateCount(change.quiet)}; longer than 50 ms: ${change.quiet.filter((g) => g > 50).length}; the longest: ${longest.join(', ')} ms`,
    '',
    `Target: each update on screen within one frame (${FRAME_MS.toFixed(1)} ms).`,
  ];
}
