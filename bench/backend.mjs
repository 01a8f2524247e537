// The benchmarks' backend: put in place of app/backend.mjs in a temporary copy of the release
// program's folder. It serves nothing itself: it prints the ready line with the harness's page
// address at once (or after QEL_BENCH_READY_DELAY_MS), writes the moment it did so (the
// monotonic clock, nanoseconds) to QEL_BENCH_READY_FILE when set, and on "quit" either ends at
// once or, with QEL_BENCH_QUIT=ignore, carries on until the shell kills it. It ends by itself
// when its standard input closes (unless it ignores "quit") or after 120 s.
import fs from 'node:fs';
import process from 'node:process';

const url = process.env.QEL_BENCH_URL;
const delay = Number(process.env.QEL_BENCH_READY_DELAY_MS ?? 0);
const readyFile = process.env.QEL_BENCH_READY_FILE;
const ignoreQuit = process.env.QEL_BENCH_QUIT === 'ignore';

function ready() {
  const at = process.hrtime.bigint();
  fs.writeSync(1, `QEL_READY ${url}\n`);
  if (readyFile) fs.writeFileSync(readyFile, String(at));
}

if (delay > 0) setTimeout(ready, delay);
else ready();

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  if (!ignoreQuit && input.split('\n').some((line) => line.trim() === 'quit')) process.exit(0);
});
process.stdin.on('end', () => {
  if (!ignoreQuit) process.exit(0);
});
setTimeout(() => process.exit(0), 120_000);
