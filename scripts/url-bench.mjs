#!/usr/bin/env node
// Compares the throughput of our URL parser (bench/url, Google Benchmark, BM_ParseWpt) with
// Node.js's URL class on the same inputs: every case of tests/data/url/urltestdata.json,
// parsed as `new URL(input, base)` with the href read.
//
// Usage: node scripts/url-bench.mjs [--bench PATH/TO/kit_url_bench] [--seconds S]
// Without --bench it configures and builds an optimised tree in build/bench (2 jobs).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => {
    if (arg.startsWith('--')) pairs.push([arg.slice(2), all[i + 1]]);
    return pairs;
  }, []),
);
const seconds = Number(args.seconds ?? 2);

function run(command, commandArgs) {
  const r = spawnSync(command, commandArgs, { cwd: root, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0) {
    console.error(`${command} ${commandArgs.join(' ')} failed:\n${r.stdout}${r.stderr}`);
    process.exit(2);
  }
  return r.stdout;
}

let bench = args.bench;
if (!bench) {
  const dir = path.join(root, 'build', 'bench');
  run('cmake', ['-S', root, '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
    '-DQEL_BUILD_TESTS=ON']);
  run('cmake', ['--build', dir, '-j', '2', '--target', 'kit_url_bench']);
  bench = path.join(dir, 'bin', 'kit_url_bench');
}

const report = JSON.parse(run(bench, ['--benchmark_filter=^BM_ParseWpt$',
  '--benchmark_format=json', `--benchmark_min_time=${seconds}`, '--benchmark_repetitions=3',
  '--benchmark_report_aggregates_only=true']));
const median = report.benchmarks.find((b) => b.aggregate_name === 'median');
const perSecond = { ns: 1e9, us: 1e6, ms: 1e3, s: 1 }[median.time_unit];
const casesPerPass = JSON.parse(readFileSync(path.join(root, 'tests/data/url/urltestdata.json'),
  'utf8')).filter((c) => typeof c === 'object').length;
// Wall time for both sides, so that a busy machine weighs on both alike.
const ours = casesPerPass / (median.real_time / perSecond);

// The same cases in Node.js, timed the same way: whole passes over the data for `seconds`,
// three times, the median pass rate kept.
const cases = JSON.parse(readFileSync(path.join(root, 'tests/data/url/urltestdata.json'), 'utf8'))
  .filter((c) => typeof c === 'object');
function pass() {
  let total = 0;
  for (const c of cases) {
    try {
      total += (c.base === null ? new URL(c.input) : new URL(c.input, c.base)).href.length;
    } catch {
      // a failure case
    }
  }
  return total;
}
for (let i = 0; i < 200; i += 1) pass();  // warm up the JIT
const rates = [];
for (let r = 0; r < 3; r += 1) {
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds) {
    pass();
    passes += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  rates.push((passes * cases.length) / elapsed);
}
rates.sort((a, b) => a - b);
const node = rates[1];

const fmt = (n) => `${(n / 1e6).toFixed(2)} M URLs/s`;
console.log(`cases per pass:        ${cases.length} (urltestdata.json)`);
console.log(`kit::core::parse_url:  ${fmt(ours)}  (wall time, median of 3; ` +
  `${median.allocs_per_case.toFixed(2)} heap allocations per case)`);
console.log(`Node.js ${process.version} URL: ${fmt(node)}  (wall time, median of 3)`);
console.log(`ratio ours / Node.js:  ${(ours / node).toFixed(2)}`);
