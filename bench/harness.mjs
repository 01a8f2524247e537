#!/usr/bin/env node
// The benchmarks' harness, run by bench/run on a virtual desktop (Xvfb + openbox + a private
// session bus). It serves the page on 127.0.0.1, starts the release shell, the floor program and
// Debian's Chromium in turn, times them with the monotonic clock, samples their memory and
// writes one table as Markdown and JSON. With --only it runs some benchmarks and replaces their
// rows in the table already in --out, keeping the others; every row names the batch (run of the
// harness) it came from. Every run ends by itself: each wait has a timeout and every process it
// started is ended by its PID.
//
// Usage: node bench/harness.mjs --bin DIR --floor PATH --output-bench PATH --url-bench PATH
//        --out DIR [--runs N] [--mib N] [--only startup,ready,splash,slow,exit,output,url,size]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import { fileURLToPath } from 'node:url';
import { parseOptions } from '../scripts/lib/options.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = parseOptions();
const runs = Number(args.runs ?? 7);
const mib = Number(args.mib ?? 1024);
const readyDelay = Number(args['ready-delay'] ?? 4000);  // ms after start: the window is idle by then
const groups = ['startup', 'ready', 'splash', 'slow', 'exit', 'flood', 'output', 'url', 'size'];
const only = new Set((args.only ?? groups.join(',')).split(','));
const title = 'QEL AI';
const chromiumFlags = ['--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-default-apps',
  '--no-default-browser-check', '--disable-features=MediaRouter,OptimizationHints',
  '--password-store=basic', '--window-size=1360,880'];
// Chromium's own sandbox cannot start as root; WebKit's stays on.
if (process.getuid() === 0) chromiumFlags.push('--no-sandbox');

const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms, CLOCK_MONOTONIC
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const log = (...parts) => console.error('[bench]', ...parts);

function checkFlatpakInfo() {
  if (fs.existsSync('/.flatpak-info')) {
    log('WARNING: /.flatpak-info appeared; deleting it (WebKit was started without a session bus)');
    fs.rmSync('/.flatpak-info', { force: true });
  }
}

// ---- the page server ----------------------------------------------------------------------
const seen = new Map();  // "request:token" / "loaded:token" -> time
let pageRequests = 0;
const waiters = new Map();
function record(key) {
  if (seen.has(key)) return;
  seen.set(key, now());
  const waiter = waiters.get(key);
  if (waiter) waiter(seen.get(key));
}
function waitFor(key, timeoutMs) {
  if (seen.has(key)) return Promise.resolve(seen.get(key));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      waiters.delete(key);
      reject(new Error(`timed out waiting for ${key}`));
    }, timeoutMs);
    waiters.set(key, (t) => {
      clearTimeout(timer);
      waiters.delete(key);
      resolve(t);
    });
  });
}
const page = (token) => `<!doctype html><html><head><meta charset="utf-8"><title>bench page</title>
</head><body><h1>Benchmark page</h1><script>
addEventListener('load', () => { fetch('/loaded/${token}'); });
</script></body></html>`;
const splashPage = fs.readFileSync(path.join(root, 'shell', 'index.html'));
const server = http.createServer((req, res) => {
  const [, kind, token] = req.url.split('/');
  if (kind === 'p') {
    pageRequests += 1;
    record(`request:${token}`);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(page(token));
  } else if (kind === 'splash') {
    // The shell's splash page, for the floor and Chromium to show as the shell does.
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(splashPage);
  } else if (kind === 'loaded') {
    record(`loaded:${token}`);
    res.writeHead(204);
    res.end();
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
const base = `http://127.0.0.1:${server.address().port}`;
server.unref();

// ---- processes ----------------------------------------------------------------------------
function processTable() {
  const table = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      table.set(Number(entry), { pid: Number(entry), ppid, comm });
    } catch {
      // the process ended meanwhile
    }
  }
  return table;
}
function tree(rootPid) {
  const table = processTable();
  const result = [];
  const walk = (pid) => {
    const entry = table.get(pid);
    if (!entry) return;
    result.push(entry);
    for (const other of table.values()) if (other.ppid === pid) walk(other.pid);
  };
  walk(rootPid);
  return result;
}
function rollup(pid) {
  const values = { rss: 0, pss: 0 };
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
      const m = /^(Rss|Pss):\s+(\d+) kB/.exec(line);
      if (m) values[m[1].toLowerCase()] = Number(m[2]);
    }
  } catch {
    // gone, or a kernel thread
  }
  return values;
}
function memory(rootPid) {
  const processes = tree(rootPid).map((p) => ({ ...p, ...rollup(p.pid) }));
  const sum = (list) => list.reduce((acc, p) => ({ rss: acc.rss + p.rss, pss: acc.pss + p.pss }),
    { rss: 0, pss: 0 });
  const isNode = (p) => p.comm === 'node' || p.comm === 'MainThread';
  return {
    self: rollup(rootPid),
    tree: sum(processes),
    tree_without_node: sum(processes.filter((p) => !isNode(p))),
    processes: processes.map(({ pid, comm, rss, pss }) => ({ pid, comm, rss, pss })),
  };
}
// CPU time of a process tree over `ms`, as a percentage of one core: user + system time of every
// process in the tree at the end (those started meanwhile count from their start).
const clockTicks = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return null;  // gone
  }
}
async function treeCpu(rootPid, ms) {
  const before = new Map(tree(rootPid).map((p) => [p.pid, cpuTicks(p.pid)]));
  await sleep(ms);
  let ticks = 0;
  const parts = {};
  for (const p of tree(rootPid)) {
    const now = cpuTicks(p.pid);
    if (now === null) continue;
    const used = now - (before.get(p.pid) ?? 0);
    ticks += used;
    parts[p.comm] = (parts[p.comm] ?? 0) + used;
  }
  const percent = (t) => (100 * t) / clockTicks / (ms / 1000);
  return { percent: percent(ticks),
    parts: Object.fromEntries(Object.entries(parts).map(([k, v]) => [k, +percent(v).toFixed(1)])) };
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitAt);
  return new Promise((resolve) => { child.once('exit', () => resolve(child.exitAt)); });
}
function start(command, commandArgs, env = {}, stdin = 'ignore') {
  const child = spawn(command, commandArgs, {
    env: { ...process.env, ...env }, stdio: [stdin, 'ignore', 'pipe'],
  });
  child.startAt = now();
  child.stderrTail = '';
  child.stderr.on('data', (d) => { child.stderrTail = (child.stderrTail + d).slice(-4000); });
  child.on('exit', () => { child.exitAt = now(); });
  return child;
}
// Ends what `child` started: SIGTERM to it, then SIGKILL to whatever of its tree is left.
async function end(child, gracefully) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const pids = tree(child.pid).map((p) => p.pid);
  if (gracefully) {
    spawnSync('wmctrl', ['-c', title], { timeout: 5000 });
    await Promise.race([exited(child), sleep(5000)]);
  }
  if (child.exitCode === null && child.signalCode === null) {
    try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
    await Promise.race([exited(child), sleep(3000)]);
  }
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await sleep(300);
}

// ---- the programs -------------------------------------------------------------------------
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-bench-'));
const dataHome = path.join(work, 'data');  // the shell's logs and WebKit's data, for all alike
fs.mkdirSync(dataHome);
const shellDir = path.join(work, 'shell');
function prepareShell(bin = args.bin, dir = shellDir) {
  fs.cpSync(bin, dir, { recursive: true, dereference: false });
  fs.rmSync(path.join(dir, 'app'), { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'app'));
  fs.copyFileSync(path.join(root, 'bench', 'backend.mjs'), path.join(dir, 'app', 'backend.mjs'));
}
let token = 0;
// Other builds of the shell to time beside it (for measuring a change): --variants
// NAME=BINDIR[+VAR=VALUE...],... Each is prepared like the shell.
const variants = new Map((args.variants ?? '').split(',').filter(Boolean).map((entry) => {
  const [name, rest] = entry.split('=', 2).length === 2 ? [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)] : [entry, ''];
  const [bin, ...vars] = rest.split('+');
  return [name, { bin, env: Object.fromEntries(vars.map((v) => v.split('='))) }];
}));
function launch(program, url, extra = {}) {
  const env = { XDG_DATA_HOME: dataHome, QEL_BENCH_URL: url, ...extra.env };
  if (program === 'shell') return start(path.join(shellDir, 'qel-ai'), [], env);
  if (variants.has(program)) {
    const v = variants.get(program);
    return start(path.join(work, `variant-${program}`, 'qel-ai'), [], { ...env, ...v.env });
  }
  if (program === 'floor') {
    return start(args.floor, [extra.stdin ? '--stdin' : url], env, extra.stdin ? 'pipe' : 'ignore');
  }
  const profile = fs.mkdtempSync(path.join(work, 'chromium-profile-'));
  const child = start('chromium', [...chromiumFlags, `--user-data-dir=${profile}`, `--app=${url}`],
    env);
  child.profile = profile;
  return child;
}

// Starts `program` on `url`, hands it to `body` and ends it (with Chromium's profile) whatever
// happens; a failure is logged and gives null.
async function withProgram(program, url, extra, body) {
  const child = launch(program, url, extra);
  try {
    return await body(child);
  } catch (e) {
    log(program, e.message, child.stderrTail);
    return null;
  } finally {
    await end(child, program !== 'chromium');
    if (child.profile) fs.rmSync(child.profile, { recursive: true, force: true });
  }
}

// Time to the user interface and memory at rest, in one run of each program.
async function startupRun(program) {
  const id = `${program}${token += 1}`;
  return withProgram(program, `${base}/p/${id}`, {}, async (child) => {
    const requested = await waitFor(`request:${id}`, 30000);
    await waitFor(`loaded:${id}`, 30000);
    await sleep(3000);
    return { startup_ms: requested - child.startAt, memory: memory(child.pid) };
  });
}

// From the backend's ready line (shell) or the line on standard input (floor) to the request.
async function readyRun(program) {
  const id = `${program}${token += 1}`;
  const url = `${base}/p/${id}`;
  const readyFile = path.join(work, `${id}.ready`);
  const child = program !== 'floor'
    ? launch(program, url, { env: { QEL_BENCH_READY_DELAY_MS: String(readyDelay), QEL_BENCH_READY_FILE: readyFile } })
    : launch('floor', url, { stdin: true });
  try {
    let told;
    if (program === 'floor') {
      await sleep(readyDelay);
      told = now();
      child.stdin.write(`${url}\n`);
    }
    const requested = await waitFor(`request:${id}`, 30000);
    if (program !== 'floor') told = Number(BigInt(fs.readFileSync(readyFile, 'utf8'))) / 1e6;
    return requested - told;
  } catch (e) {
    log(program, e.message, child.stderrTail);
    return null;
  } finally {
    await end(child, true);
  }
}

// From the window's close request to the end of the process.
async function exitRun(program, quitMode) {
  const id = `${program}${token += 1}`;
  const child = launch(program, `${base}/p/${id}`, { env: { QEL_BENCH_QUIT: quitMode } });
  try {
    await waitFor(`loaded:${id}`, 30000);
    await sleep(1000);
    const tree0 = tree(child.pid);
    spawnSync('wmctrl', ['-c', title], { timeout: 5000 });
    const asked = now();
    const done = await Promise.race([exited(child), sleep(5000).then(() => null)]);
    if (done === null) throw new Error('did not exit within 5 s of the close request');
    const left = tree0.filter((p) => fs.existsSync(`/proc/${p.pid}`) && p.pid !== child.pid);
    return { ms: done - asked, left: left.map((p) => p.comm) };
  } catch (e) {
    log(program, quitMode, e.message, child.stderrTail);
    return null;
  } finally {
    await end(child, false);
  }
}

// CPU while the splash page shows (the backend has not reported ready; the floor and Chromium
// show the same page from the harness), then at rest on a loaded static page.
const cpuWarmup = 4000;
const cpuWindow = 5000;
async function splashCpuRun(program) {
  const id = `${program}${token += 1}`;
  const [url, extra] = program === 'shell'
    ? [`${base}/p/${id}`, { env: { QEL_BENCH_READY_DELAY_MS: '60000' } }]
    : [`${base}/splash/${id}`, {}];
  return withProgram(program, url, extra, async (child) => {
    await sleep(cpuWarmup);
    return treeCpu(child.pid, cpuWindow);
  });
}
async function restCpuRun(program) {
  const id = `${program}${token += 1}`;
  return withProgram(program, `${base}/p/${id}`, {}, async (child) => {
    await waitFor(`loaded:${id}`, 30000);
    await sleep(cpuWarmup);
    return treeCpu(child.pid, cpuWindow);
  });
}

// Time to the UI with a backend that works before its ready line as a real one does (loading
// its modules: QEL_BENCH_BUSY_MS of CPU), against that backend's own exec -> ready line alone.
const busyMs = Number(args['busy-ms'] ?? 600);
async function slowBackendRun() {
  const id = `shell${token += 1}`;
  const child = launch('shell', `${base}/p/${id}`, { env: { QEL_BENCH_BUSY_MS: String(busyMs) } });
  try {
    return (await waitFor(`request:${id}`, 30000)) - child.startAt;
  } catch (e) {
    log('shell (slow backend)', e.message, child.stderrTail);
    return null;
  } finally {
    await end(child, true);
  }
}
async function backendAloneRun() {
  const readyFile = path.join(work, `alone${token += 1}.ready`);
  const child = start(process.execPath, [path.join(shellDir, 'app', 'backend.mjs')], {
    QEL_BENCH_URL: `${base}/p/alone`, QEL_BENCH_BUSY_MS: String(busyMs),
    QEL_BENCH_READY_FILE: readyFile,
  }, 'pipe');
  try {
    for (const deadline = now() + 30000; !fs.existsSync(readyFile) && now() < deadline;) {
      await sleep(5);
    }
    await sleep(20);  // the file is written right after the line
    return Number(BigInt(fs.readFileSync(readyFile, 'utf8'))) / 1e6 - child.startAt;
  } catch (e) {
    log('backend alone', e.message, child.stderrTail);
    return null;
  } finally {
    child.stdin.end();
    await Promise.race([exited(child), sleep(3000)]);
    await end(child, false);
  }
}

// A backend that floods its ready lines for --flood-ms (distinct addresses or the same one): the
// window process's resident set before (its page shown and settled), its peak during the flood
// and the 2 s after, and how many page requests the flood made.
const floodMs = Number(args['flood-ms'] ?? 60000);
async function floodRun(kind) {
  const id = `shell${token += 1}`;
  const floodFile = path.join(work, `${id}.flood`);
  return withProgram('shell', `${base}/p/${id}`, {
    env: { QEL_BENCH_FLOOD_FILE: floodFile, QEL_BENCH_FLOOD: kind, QEL_BENCH_FLOOD_MS: String(floodMs) },
  }, async (child) => {
    await waitFor(`loaded:${id}`, 30000);
    await sleep(3000);
    const before = rollup(child.pid).rss;
    let peak = before;
    const requestsBefore = pageRequests;
    fs.writeFileSync(floodFile, '');
    for (const deadline = now() + floodMs + 30000; !fs.existsSync(`${floodFile}.done`) && now() < deadline;) {
      peak = Math.max(peak, rollup(child.pid).rss);
      await sleep(250);
    }
    for (const settle = now() + 2000; now() < settle;) {
      peak = Math.max(peak, rollup(child.pid).rss);
      await sleep(250);
    }
    const lines = Number(fs.readFileSync(`${floodFile}.done`, 'utf8'));
    return { before_kib: before, peak_kib: peak, growth_kib: peak - before, lines, requests: pageRequests - requestsBefore };
  });
}

// ---- statistics and the table -------------------------------------------------------------
function stats(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const mid = Math.floor(v.length / 2);
  const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return { median, min: v[0], max: v[v.length - 1], n: v.length };
}
const began = new Date();
const rows = [];
const raw = {};  // keyed by group
let group = '';
// Whether the benchmarks of group `name` run this time; the rows made next belong to it.
function section(name) {
  group = name;
  return only.has(name);
}
function row(name, unit, cells, comparison = '', goal = '', met = null) {
  rows.push({ group, batch: began.toISOString(), name, unit, cells, comparison, goal, met });
}

function machine() {
  const cpu = fs.readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/)?.[1];
  const memKb = Number(fs.readFileSync('/proc/meminfo', 'utf8').match(/MemTotal:\s*(\d+)/)[1]);
  const version = (pkg) => spawnSync('dpkg-query', ['-W', '-f=${Version}', pkg],
    { encoding: 'utf8' }).stdout || 'not installed';
  const os_release = fs.readFileSync('/etc/os-release', 'utf8').match(/PRETTY_NAME="(.*)"/)?.[1];
  return {
    cpu, cores: os.cpus().length, memory_gib: +(memKb / 1048576).toFixed(1),
    kernel: os.release(), os: os_release,
    packages: {
      'libwebkitgtk-6.0-4': version('libwebkitgtk-6.0-4'), 'libgtk-4-1': version('libgtk-4-1'),
      chromium: version('chromium'), nodejs: version('nodejs'), 'g++-12': version('g++-12'),
      xvfb: version('xvfb'), openbox: version('openbox'),
    },
    node: process.version,
  };
}
const loadavg = () => os.loadavg().map((x) => +x.toFixed(2));

// ---- the runs -----------------------------------------------------------------------------
checkFlatpakInfo();
const load = { start: loadavg() };
const programs = ['shell', 'floor', ...(spawnSync('which', ['chromium']).status === 0 ? ['chromium'] : [])];
if (['startup', 'ready', 'splash', 'slow', 'exit', 'flood'].some((g) => only.has(g))) {
  prepareShell();
  for (const [name, v] of variants) prepareShell(v.bin, path.join(work, `variant-${name}`));
}
const startupPrograms = [...programs, ...variants.keys()];

if (section('startup')) {
  // One discarded run each warms the caches (page cache, shader cache, font cache); the others
  // go round-robin so that the machine's drift weighs on all alike.
  log('start-up and memory: warm-up');
  for (const p of startupPrograms) await startupRun(p);
  const results = Object.fromEntries(startupPrograms.map((p) => [p, []]));
  for (let i = 0; i < runs; i += 1) {
    for (const p of startupPrograms) {
      const r = await startupRun(p);
      if (r) results[p].push(r);
      log(`start-up ${p} run ${i + 1}: ${r ? r.startup_ms.toFixed(0) : 'failed'} ms`);
    }
  }
  raw.startup = results;
  for (const p of variants.keys()) {
    const t = stats(results[p].map((r) => r.startup_ms));
    const m = stats(results[p].map((r) => r.memory.tree_without_node.pss / 1024));
    const shellT = stats(results.shell.map((r) => r.startup_ms));
    row(`Variant ${p}: time to UI (shell column), tree PSS without node (floor column)`, 'ms / MiB',
      { shell: t, floor: m }, t && shellT ? `variant - shell ${(t.median - shellT.median).toFixed(0)} ms` : '');
  }
  const cell = (p, f) => stats((results[p] ?? []).map(f));
  const time = Object.fromEntries(programs.map((p) => [p, cell(p, (r) => r.startup_ms)]));
  const sF = time.shell?.median / time.floor?.median;
  const sC = time.chromium ? time.shell?.median / time.chromium.median : null;
  row('Time to UI (exec to page request)', 'ms', time,
    `shell/floor ${sF.toFixed(2)}` + (sC ? `, shell/Chromium ${sC.toFixed(2)}` : ''),
    '<= 0.95 x floor and <= 0.85 x Chromium', sF <= 0.95 && (sC === null || sC <= 0.85));
  const mib = (kb) => kb / 1024;
  for (const [key, label, f] of [
    ['self', 'process alone', (r) => r.memory.self],
    ['tree', 'whole tree', (r) => r.memory.tree],
    ['tree_without_node', 'tree without node', (r) => r.memory.tree_without_node]]) {
    for (const kind of ['pss', 'rss']) {
      const cells = Object.fromEntries(programs.map((p) => [p, cell(p, (r) => mib(f(r)[kind]))]));
      let comparison = '';
      let goal = '';
      let met = null;
      if (kind === 'pss' && key !== 'self') {
        const d = cells.shell.median - cells.floor.median;
        comparison = `shell - floor ${d >= 0 ? '+' : ''}${d.toFixed(1)} MiB` +
          (cells.chromium ? `, shell/Chromium ${(cells.shell.median / cells.chromium.median).toFixed(2)}` : '');
        goal = key === 'tree_without_node' ? 'within 10 MiB of floor, below Chromium' : 'below Chromium';
        met = key === 'tree_without_node' ? d <= 10 && (!cells.chromium || cells.shell.median < cells.chromium.median)
          : (!cells.chromium || cells.shell.median < cells.chromium.median);
      }
      row(`Memory at rest, ${label}, ${kind.toUpperCase()}`, 'MiB', cells, comparison, goal, met);
    }
  }
}

if (section('ready')) {
  const results = Object.fromEntries(['shell', 'floor', ...variants.keys()].map((p) => [p, []]));
  for (let i = 0; i < Math.max(3, Math.ceil(runs / 2)); i += 1) {
    for (const p of ['shell', 'floor', ...variants.keys()]) {
      const r = await readyRun(p);
      if (r !== null) results[p].push(r);
      log(`ready ${p} run ${i + 1}: ${r === null ? 'failed' : r.toFixed(1)} ms`);
    }
  }
  raw.ready = results;
  for (const p of variants.keys()) {
    row(`Variant ${p}: ready line to page request`, 'ms', { shell: stats(results[p]) });
  }
  const cells = { shell: stats(results.shell), floor: stats(results.floor) };
  row('Ready line to page request (floor: line on stdin)', 'ms', cells,
    `shell - floor ${(cells.shell.median - cells.floor.median).toFixed(1)} ms, shell/floor ${(cells.shell.median / cells.floor.median).toFixed(2)}`,
    '<= 2 x floor', cells.shell.median <= 2 * cells.floor.median);
}

if (section('splash')) {
  const cpuPrograms = programs;
  const results = Object.fromEntries(cpuPrograms.map((p) => [p, { splash: [], rest: [] }]));
  for (let i = 0; i < 3; i += 1) {
    for (const p of cpuPrograms) {
      const splash = await splashCpuRun(p);
      const rest = await restCpuRun(p);
      if (splash) results[p].splash.push(splash);
      if (rest) results[p].rest.push(rest);
      log(`splash cpu ${p} run ${i + 1}: ${splash?.percent.toFixed(1)} % ${JSON.stringify(splash?.parts)}; at rest ${rest?.percent.toFixed(1)} %`);
    }
  }
  raw.splash = results;
  const cells = (kind) => Object.fromEntries(cpuPrograms.map((p) => [p, stats(results[p][kind].map((r) => r.percent))]));
  const splash = cells('splash');
  const parts = results.shell.splash[0]?.parts ?? {};
  row('CPU while the splash page shows, whole tree', '% of a core', splash,
    `shell/floor ${(splash.shell.median / splash.floor.median).toFixed(2)}; one shell run: ` +
    Object.entries(parts).filter(([, v]) => v >= 0.5).map(([k, v]) => `${k} ${v}`).join(', '),
    '<= 10 % of a core', splash.shell.median <= 10);
  const rest = cells('rest');
  row('CPU at rest on a loaded static page, whole tree', '% of a core', rest, '', 'about 0', rest.shell.median <= 1);
}

if (section('slow')) {
  const results = { shell: [], alone: [], floor: [] };
  for (let i = 0; i < Math.max(3, Math.ceil(runs / 2)); i += 1) {
    const alone = await backendAloneRun();
    const shell = await slowBackendRun();
    const floor = await readyRun('floor');
    if (alone !== null) results.alone.push(alone);
    if (shell !== null) results.shell.push(shell);
    if (floor !== null) results.floor.push(floor);
    log(`slow backend run ${i + 1}: shell ${shell?.toFixed(0)} ms, backend alone ${alone?.toFixed(0)} ms, floor ready -> request ${floor?.toFixed(1)} ms`);
  }
  raw.slow = results;
  const shell = stats(results.shell);
  const alone = stats(results.alone);
  const floor = stats(results.floor);
  const bound = alone.median + floor.median;
  row(`Time to UI with a backend that works ${busyMs} ms first (exec to page request; floor column: backend alone, exec to ready line)`,
    'ms', { shell, floor: alone },
    `shell / (backend alone + floor's ready to request ${floor.median.toFixed(0)} ms) ${(shell.median / bound).toFixed(2)}`,
    '<= 1.05', shell.median / bound <= 1.05);
}

if (section('exit')) {
  const results = { quit: [], ignore: [], floor: [] };
  for (let i = 0; i < Math.max(3, Math.ceil(runs / 2)); i += 1) {
    for (const mode of ['quit', 'ignore']) {
      const r = await exitRun('shell', mode);
      if (r) results[mode].push(r);
      log(`exit shell (${mode}) run ${i + 1}: ${r ? `${r.ms.toFixed(0)} ms, left: ${r.left.join(',') || 'none'}` : 'failed'}`);
    }
    const r = await exitRun('floor', 'quit');
    if (r) results.floor.push(r);
  }
  raw.exit = results;
  for (const mode of ['quit', 'ignore']) {
    const cells = { shell: stats(results[mode].map((r) => r.ms)), floor: stats(results.floor.map((r) => r.ms)) };
    const d = cells.shell.median - 400;
    row(`Exit, close request to process end, backend ${mode === 'quit' ? 'quits at once' : 'ignores "quit"'}`,
      'ms', cells, `shell - 400 ms grace ${d >= 0 ? '+' : ''}${d.toFixed(0)} ms (floor column: bare window's own exit)`,
      'within 50 ms of 400 ms', Math.abs(d) <= 50);
  }
}

if (section('flood')) {
  const results = { distinct: [], same: [] };
  for (let i = 0; i < Math.min(runs, 3); i += 1) {
    for (const kind of Object.keys(results)) {
      const r = await floodRun(kind);
      if (r) results[kind].push(r);
      log(`flood ${kind} run ${i + 1}: ${r ? `${(r.growth_kib / 1024).toFixed(1)} MiB growth, ${r.lines} lines, ${r.requests} page requests` : 'failed'}`);
    }
  }
  raw.flood = results;
  for (const [kind, list] of Object.entries(results)) {
    const growth = stats(list.map((r) => r.growth_kib / 1024));
    const requests = stats(list.map((r) => r.requests));
    const lines = stats(list.map((r) => r.lines));
    if (!growth) continue;
    row(`Ready-line flood, ${floodMs / 1000} s of ${kind === 'same' ? 'one address' : 'distinct addresses'}: window process RSS peak - before`,
      'MiB', { shell: growth },
      `${lines.median.toFixed(0)} lines, ${requests.median.toFixed(0)} page requests (median)`,
      '<= 64 MiB', growth.max <= 64);
  }
}

if (section('output') && args['output-bench']) {
  const results = {};
  for (let i = 0; i < 3; i += 1) {
    const r = spawnSync(args['output-bench'], [String(mib)], { encoding: 'utf8', timeout: 600000 });
    if (r.status !== 0) { log('bench_backend_output failed', r.stderr); break; }
    for (const line of r.stdout.split('\n').slice(1)) {
      const [shape, , shellRate, catRate, growth] = line.trim().split(/\s+/);
      if (!shellRate) continue;
      (results[shape] ??= []).push({ shell: +shellRate, cat: +catRate, growth_kib: +growth });
    }
    log(`supervision throughput run ${i + 1} done`);
  }
  raw.output = results;
  for (const [shape, list] of Object.entries(results)) {
    const ratio = stats(list.map((r) => r.shell / r.cat));
    const growth = stats(list.map((r) => r.growth_kib));
    row(`Supervision, ${mib} MiB ${shape}: shell MiB/s (floor column: cat MiB/s)`, 'MiB/s',
      { shell: stats(list.map((r) => r.shell)), floor: stats(list.map((r) => r.cat)) },
      `shell/cat ${ratio.median.toFixed(2)} (min ${ratio.min.toFixed(2)}); peak RSS growth ${growth.median.toFixed(0)} KiB (max ${growth.max})`,
      '>= 0.5 x cat, growth < 1 MiB', ratio.median >= 0.5 && growth.max < 1024);
  }
}

if (section('url') && args['url-bench']) {
  const r = spawnSync('node', [path.join(root, 'scripts', 'url-bench.mjs'), '--bench', args['url-bench'],
    '--seconds', '1', '--json', '1'], { encoding: 'utf8', timeout: 600000 });
  if (r.status === 0) {
    const report = JSON.parse(r.stdout.trim().split('\n').pop());
    raw.url = report;
    for (const c of report.results) {
      row(`URL parsing, ${c.cases === 'all' ? 'all' : 'parsing'} WPT cases (${c.count}): ours (floor column: Node.js URL)`,
        'M URLs/s', { shell: { median: c.ours_per_s / 1e6 }, floor: { median: c.node_per_s / 1e6 } },
        `ours/Node.js ${(c.ours_per_s / c.node_per_s).toFixed(2)}, ${c.allocs_per_case.toFixed(2)} allocations per case`);
    }
  } else {
    log('url-bench failed', r.stderr);
  }
}

if (section('size')) {
  const exe = path.join(args.bin, 'qel-ai');
  const stripped = path.join(work, 'qel-ai.stripped');
  spawnSync('strip', ['-o', stripped, exe]);
  const ldd = spawnSync('ldd', [exe], { encoding: 'utf8' }).stdout;
  const libs = [...ldd.matchAll(/=> (\/\S+)/g)].map((m) => fs.realpathSync(m[1]));
  const libBytes = libs.reduce((acc, lib) => acc + fs.statSync(lib).size, 0);
  raw.size = { stripped_bytes: fs.statSync(stripped).size, libraries: libs.length, library_bytes: libBytes };
  row('Stripped release executable', 'KiB', { shell: { median: raw.size.stripped_bytes / 1024 } });
  row(`Shared libraries it loads (ldd: ${libs.length})`, 'MiB', { shell: { median: libBytes / 1048576 } });
}

// ---- reporting ----------------------------------------------------------------------------
checkFlatpakInfo();
load.end = loadavg();
// The groups that made rows this time replace theirs in the results already there; the other
// groups keep their rows and raw figures, and the batches those came from.
const jsonPath = path.join(args.out, 'benchmarks.json');
const before = fs.existsSync(jsonPath)
  ? JSON.parse(fs.readFileSync(jsonPath, 'utf8'))
  : { batches: [], rows: [], raw: {} };
const ran = new Set(rows.map((r) => r.group));
const allRows = groups.flatMap((g) => (ran.has(g) ? rows : before.rows).filter((r) => r.group === g));
const allRaw = Object.fromEntries(groups.map((g) => [g, ran.has(g) ? raw[g] : before.raw[g]])
  .filter(([, v]) => v !== undefined));
const thisBatch = { date: began.toISOString(), groups: [...ran], runs, machine: machine(), load };
const batches = [...before.batches.filter((b) => b.date !== thisBatch.date), thisBatch]
  .filter((b) => allRows.some((r) => r.batch === b.date));

const fmt = (c, unit) => {
  if (!c) return '—';
  const digits = unit === 'M URLs/s' ? 2 : unit === 'MiB' || unit === 'KiB' ? 1 : 0;
  const f = (x) => x.toFixed(digits);
  return c.n > 1 ? `${f(c.median)} (${f(c.min)}–${f(c.max)})` : f(c.median);
};
const when = (iso) => `${iso.slice(0, 16).replace('T', ' ')} UTC`;
const columns = allRows.some((r) => r.cells.chromium) ? ['shell', 'floor', 'chromium'] : ['shell', 'floor'];
const md = [];
md.push('# Benchmarks', '');
md.push('Made with `bench/run` in batches: `--only` re-runs some benchmarks and replaces their rows, ' +
  'and every row names its batch. Start-up figures come after one discarded warm-up run each, so ' +
  'caches are warm for all: page cache, Mesa shader cache and fonts; Chromium gets a fresh profile ' +
  'every run. Cells: median (min–max).', '');
for (const b of batches) {
  const info = b.machine;
  md.push(`Batch ${when(b.date)} (${b.groups.join(', ')})` +
    (b.groups.includes('startup') ? `, ${b.runs} runs per start-up figure` : '') + ': ' +
    `${info.cpu}, ${info.cores} cores, ${info.memory_gib} GiB, Linux ${info.kernel}, ${info.os}; ` +
    Object.entries(info.packages).map(([k, v]) => `${k} ${v}`).join(', ') + `; Node.js ${info.node}. ` +
    `Load average (1/5/15 min) ${b.load.start.join('/')} at the start, ${b.load.end.join('/')} at ` +
    'the end (other builds and tests share the machine).', '');
}
md.push('Desktop: Xvfb 1600x1000x24, openbox, a private session bus (dbus-run-session); software ' +
  'rendering (Mesa llvmpipe). Everything talks to 127.0.0.1 only. Chromium: ' +
  `\`${chromiumFlags.join(' ')} --user-data-dir=<fresh> --app=URL\`` +
  (process.getuid() === 0 ? ' (--no-sandbox because the harness runs as root; WebKit\'s sandbox stays on)' : '') + '.', '');
md.push(`| Benchmark | unit | ${columns.map((c) => (c === 'chromium' ? 'Chromium' : c)).join(' | ')} | comparison | goal | met | batch |`);
md.push(`|---|---|${columns.map(() => '---').join('|')}|---|---|---|---|`);
for (const r of allRows) {
  md.push(`| ${r.name} | ${r.unit} | ${columns.map((c) => fmt(r.cells[c], r.unit)).join(' | ')} | ` +
    `${r.comparison} | ${r.goal} | ${r.met === null ? '' : r.met ? 'yes' : 'no'} | ${when(r.batch)} |`);
}
md.push('');
md.push('Memory: RSS and PSS from /proc/PID/smaps_rollup 3 s after the page\'s load event; the tree is ' +
  'the program\'s process and all its descendants (shell: bubblewrap, xdg-dbus-proxy, WebKit\'s web and ' +
  'network processes and the node backend; "without node" leaves the backend out, to compare like with ' +
  'like with the floor, which has none). PSS shares pages among the processes that map them, so the tree ' +
  'sums are meaningful; RSS sums count shared libraries once per process.');
if (allRaw.startup?.shell?.[0]) {
  md.push('', 'Processes of one shell tree (PSS KiB): ' +
    allRaw.startup.shell[0].memory.processes.map((p) => `${p.comm} ${p.pss}`).join(', ') + '.');
}
if (allRaw.startup?.chromium?.[0]) {
  md.push('', `Processes of one Chromium tree: ${allRaw.startup.chromium[0].memory.processes.length}.`);
}
const markdown = `${md.join('\n')}\n`;
fs.mkdirSync(args.out, { recursive: true });
fs.writeFileSync(path.join(args.out, 'benchmarks.md'), markdown);
fs.writeFileSync(jsonPath, `${JSON.stringify({ batches, rows: allRows, raw: allRaw }, null, 1)}\n`);
console.log(markdown);
fs.rmSync(work, { recursive: true, force: true });
