// Prints LINES (default 1,000,000) small JSON event lines as fast as it can, in large writes
// that respect the pipe's back-pressure, then waits for its standard input to close.
const total = Number(process.env.LINES || 1000000);
const chunkLines = 4096;
let seq = 0;

function chunk() {
  const parts = [];
  const end = Math.min(seq + chunkLines, total);
  for (; seq < end; seq++) {
    parts.push(`{"type":"job:output","jobId":"job-1","seq":${seq},"stream":"stdout","text":"line ${seq} of the build"}\n`);
  }
  return parts.join('');
}

function pump() {
  while (seq < total) {
    if (!process.stdout.write(chunk())) {
      process.stdout.once('drain', pump);
      return;
    }
  }
  if (process.argv.includes('--exit')) process.stdout.end();
}

pump();
if (!process.argv.includes('--exit')) {
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}
