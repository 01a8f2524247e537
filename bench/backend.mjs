// The benchmarks' backend: put in place of app/backend.mjs in a temporary copy of the release
// program's folder. It serves nothing itself: it prints the ready line with the harness's page
// address at once (or after QEL_BENCH_READY_DELAY_MS, or after spending QEL_BENCH_BUSY_MS of CPU
// time first, as a real backend loading its modules and opening its database does), writes the moment it did so (the
// monotonic clock, nanoseconds) to QEL_BENCH_READY_FILE when set, and on "quit" either ends at
// once or, with QEL_BENCH_QUIT=ignore, carries on until the shell kills it. With
// QEL_BENCH_FLOOD_FILE it floods once that file appears: ready lines as fast as the shell reads
// them for QEL_BENCH_FLOOD_MS, each with an address of its own (QEL_BENCH_FLOOD=distinct) or all
// with the page's (same), then writes the file's name with ".done" appended. It ends by itself
// when its standard input closes (unless it ignores "quit") or after 120 s (the flood's length
// more with a flood).
import fs from 'node:fs';
import process from 'node:process';

const url = process.env.QEL_BENCH_URL;
const delay = Number(process.env.QEL_BENCH_READY_DELAY_MS ?? 0);
const busy = Number(process.env.QEL_BENCH_BUSY_MS ?? 0);
const readyFile = process.env.QEL_BENCH_READY_FILE;
const ignoreQuit = process.env.QEL_BENCH_QUIT === 'ignore';

function ready() {
  const at = process.hrtime.bigint();
  fs.writeSync(1, `QEL_READY ${url}\n`);
  if (readyFile) fs.writeFileSync(readyFile, String(at));
}

// CPU time, not wall time: on a busy machine the work takes longer, as a real start does.
function work(cpuMs) {
  const start = process.cpuUsage();
  let x = 0;
  for (;;) {
    for (let i = 0; i < 10000; i += 1) x = (x * 31 + i) % 1000003;
    const used = process.cpuUsage(start);
    if ((used.user + used.system) / 1000 >= cpuMs) return x;
  }
}

const floodFile = process.env.QEL_BENCH_FLOOD_FILE;
const floodMs = Number(process.env.QEL_BENCH_FLOOD_MS ?? 60_000);
const distinct = process.env.QEL_BENCH_FLOOD !== 'same';
function flood() {
  const until = Date.now() + floodMs;
  let i = 0;
  // Writes `bytes` whole, waiting while the pipe is full (the shell reads no faster), then `then`.
  const writeAll = (bytes, then) => {
    let written = 0;
    const more = () => {
      try {
        while (written < bytes.length) written += fs.writeSync(1, bytes, written);
      } catch (error) {
        if (error.code !== 'EAGAIN') process.exit(0);
        setTimeout(more, 1);
        return;
      }
      then();
    };
    more();
  };
  const chunk = () => {
    let text = '';
    for (let k = 0; k < 1000; k += 1) {
      i += 1;
      text += `QEL_READY ${distinct ? `${url}/${i}` : url}\n`;
    }
    writeAll(Buffer.from(text), () => {
      if (Date.now() < until) setImmediate(chunk);
      else fs.writeFileSync(`${floodFile}.done`, String(i));
    });
  };
  chunk();
}
if (floodFile) {
  const timer = setInterval(() => {
    if (!fs.existsSync(floodFile)) return;
    clearInterval(timer);
    flood();
  }, 20);
}

if (busy > 0) work(busy);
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
setTimeout(() => process.exit(0), 120_000 + (floodFile ? floodMs : 0));
