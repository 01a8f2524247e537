#!/usr/bin/env node
// Compares the throughput of our URL parser (bench/url, Google Benchmark) with Node.js's URL
// class on the same inputs, parsed as `new URL(input, base)` with the href read: every case of
// tests/data/url/urltestdata.json (BM_ParseWpt), then only those that parse (BM_ParseWptValid,
// since a failure costs Node.js an exception).
//
// Usage: node scripts/url-bench.mjs [--bench PATH/TO/kit_url_bench] [--seconds S] [--json 1]
// Without --bench it configures and builds an optimised tree in build/bench (2 jobs).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { parseOptions } from './lib/options.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = parseOptions();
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

const report = JSON.parse(run(bench, ['--benchmark_filter=^BM_ParseWpt',
  '--benchmark_format=json', `--benchmark_min_time=${seconds}`, '--benchmark_repetitions=3',
  '--benchmark_report_aggregates_only=true']));
const perSecond = { ns: 1e9, us: 1e6, ms: 1e3, s: 1 }[report.benchmarks[0].time_unit];
const allCases = JSON.parse(readFileSync(path.join(root, 'tests/data/url/urltestdata.json'),
  'utf8')).filter((c) => typeof c === 'object');

// Node.js timed as the benchmark times us: whole passes over the cases for `seconds`, three
// times, the median kept; wall time on both sides, so that a busy machine weighs on both alike.
function nodeRate(cases) {
  const pass = () => {
    let total = 0;
    for (const c of cases) {
      try {
        total += (c.base === null ? new URL(c.input) : new URL(c.input, c.base)).href.length;
      } catch {
        // a failure case
      }
    }
    return total;
  };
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
  return rates.sort((a, b) => a - b)[1];
}

const fmt = (n) => `${(n / 1e6).toFixed(2)} M URLs/s`;
const results = [];
for (const [name, cases] of [['BM_ParseWpt', allCases],
  ['BM_ParseWptValid', allCases.filter((c) => !c.failure)]]) {
  const median = report.benchmarks.find((b) => b.run_name === name && b.aggregate_name === 'median');
  const ours = cases.length / (median.real_time / perSecond);
  const node = nodeRate(cases);
  results.push({ cases: name === 'BM_ParseWpt' ? 'all' : 'parsing', count: cases.length,
    ours_per_s: ours, node_per_s: node, allocs_per_case: median.allocs_per_case });
  if (args.json) continue;
  console.log(`${name === 'BM_ParseWpt' ? 'all' : 'parsing'} cases of urltestdata.json ` +
    `(${cases.length} per pass):`);
  console.log(`  kit::core::parse_url:  ${fmt(ours)}  ` +
    `(${median.allocs_per_case.toFixed(2)} heap allocations per case)`);
  console.log(`  Node.js ${process.version} URL: ${fmt(node)}`);
  console.log(`  ratio ours / Node.js:  ${(ours / node).toFixed(2)}`);
}
if (args.json) console.log(JSON.stringify({ node: process.version, results }));
