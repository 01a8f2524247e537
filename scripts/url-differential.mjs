#!/usr/bin/env node
// Differential check of our URL parser (the url-parse tool) against Node.js's URL class.
//
// Generates random URL strings (schemes, credentials, domains, IDNs, IPv4/IPv6 forms, ports,
// dot segments, percent escapes, Windows drive letters, stray whitespace) from a fixed seed,
// parses each with both, and compares href or failure. Differences that follow changes of the
// WHATWG URL Standard made after the parser in Node.js 20 are recognised and counted apart;
// each such pattern names the web-platform-tests case that decides it.
//
// Usage: node scripts/url-differential.mjs --tool PATH/TO/url-parse [--count N] [--seed S]
//                                         [--show N]
// Exit status: 0 when every difference is explained, 1 otherwise.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { parseOptions } from './lib/options.mjs';

const args = parseOptions();
const toolPath = args.tool;
const count = Number(args.count ?? 3000);
const seed = Number(args.seed ?? 1);
const show = Number(args.show ?? 20);
if (!toolPath) {
  console.error('usage: url-differential.mjs --tool PATH/TO/url-parse [--count N] [--seed S]');
  process.exit(2);
}

// mulberry32: a small deterministic generator, so a seed always gives the same sample.
function makeRandom(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = makeRandom(seed);
const pick = (list) => list[Math.floor(random() * list.length)];
const chance = (p) => random() < p;
const repeat = (max, make) => Array.from({ length: Math.floor(random() * (max + 1)) }, make).join('');

const schemes = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'HTTP', 'hTtPs', 'FILE', 'sc',
  'foo+bar', 'a.b-c', 'blob', 'data', 'about', 'mailto', 'javascript', 'non-spec', '1x', 'h t'];
const afterScheme = [':', '://', ':/', ':///', ':\\\\', ':/\\', ':////', ':\\'];
const userinfos = ['user@', 'user:pass@', ':@', '@', 'a:b:c@', 'u%40x:p@', 'ü:ß@', 'a b@', '@@',
  'x:@', ':y@', 'a@b@'];
const labels = ['example', 'EXAMPLE', 'a', 'xn--nxasmq6b', 'xn--a', 'xn--zca', 'ab--c', '-x', 'x-',
  'bücher', 'ÖBB', 'faß', '日本', '中国', 'ｆｕｌｌ', '例え', 'ﬀ', 'Ⅻ', '🙂', 'ǅ', 'localhost',
  '%41', '%7F', '%zz', 'a%2eb', 'xn--ls8h', 'münchen', 'ß', 'ς', 'σ', '\u200d', '\u00ad', 'ab٣',
  'א', 'אב1', 'a\u0301', 'ＸＮ--zca', 'ⓐ', 'com', 'org', '0', '1', '09', '0x', '0xff', '255',
  '256', '4294967295', '4294967296', '00', '010', 'ẞ', 'Ӏ', 'look\u180Eout', 'Ↄ'];
const ipv6s = ['[::1]', '[::]', '[1:2::3]', '[1:0:0:2::3:0]', '[::ffff:1.2.3.4]',
  '[0:0:0:0:0:0:13.1.68.3]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]', '[::1.2.3]',
  '[::1.2.3.04]', '[FFFF::AbCd]', '[::1]x', '[0::0:1]', '[1:2:3:4:5:6::]', '[::%31]', '[:1]',
  '[1:]', '[2001:db8::1:0:0:1]', '[v1.x]'];
const ipv4s = ['127.0.0.1', '0x7f.1', '0177.0.0.1', '127.1', '4294967295', '4294967296',
  '0xffffffff', '1.2.3.256', '1.2.3.4.', '1.2.3.4.5', '08.1', '0x.0X', '1.2.3.09', '256.1',
  '1.16777216', '999999999999', '.1.2', '1..2', '0x100000000'];
const ports = ['', '', '', ':80', ':443', ':21', ':0', ':8080', ':65535', ':65536', ':00080', ':',
  ':x', ':1 ', ':99999999999999999999'];
const segments = ['a', 'b', 'dir', '.', '..', '%2e', '%2E', '.%2e', '%2e.', '%2E%2e', '...', 'a b',
  'C:', 'c|', 'z:', '%41', '%zz', '%', 'ü', '^', '{', '}', '`', "'", '"', '<', '>', '|', '',
  'x=y', '@', ':', ';', '%00', '\u0000', '\u001f', '\u007f', '~', 'ǅ', '🙂', '\uFFFD', '\u00a0'];
const queryParts = ['a=b', "'", '"', '<', '>', ' ', '#', '?', '%', '%41', 'ü', '`', '{', '\\',
  '&', '=', '\u0001', '+'];
const fragmentParts = ['x', ' ', '"', '<', '>', '`', '#', '?', 'ü', '%', '{', '\u0000', "'"];
const noise = ['\t', '\n', '\r', ' ', '\u0000', '\u001f'];
const bases = ['http://example.org/foo/bar', 'https://h/a/b/c?q#f', 'file:///C:/dir/file',
  'file://host/share/x', 'file:///', 'sc://host/p/q?r', 'sc:opaque', 'about:blank',
  'data:text/plain,x', 'http://[::1]:8080/a/b/c?d#e', 'ws://w/', 'non-spec:/a/b', 'foo://',
  'http://user:pw@h:99/p', 'blob:https://a.example/id', 'not a url'];

function host() {
  const r = random();
  if (r < 0.15) return pick(ipv6s);
  if (r < 0.3) return pick(ipv4s);
  if (r < 0.35) return '';
  const n = 1 + Math.floor(random() * 3);
  let h = Array.from({ length: n }, () => pick(labels)).join(pick(['.', '.', '.', '。', '．']));
  if (chance(0.1)) h += '.';
  return h;
}

function path() {
  return repeat(4, () => pick(['/', '/', '/', '\\']) + pick(segments));
}

function generate() {
  let url = '';
  const shape = random();
  if (shape < 0.75) {
    url = pick(schemes) + pick(afterScheme);
    if (chance(0.15)) url += pick(userinfos);
    url += host() + pick(ports) + path();
  } else if (shape < 0.85) {
    url = pick(['', '/', '//', '\\\\', '?', '#', '.', '..', '../', 'C|/', '/C:', '///']) + path();
  } else {
    url = pick(schemes) + ':' + repeat(3, () => pick(segments) + pick(['', '/', ' ']));
  }
  if (chance(0.3)) url += '?' + repeat(4, () => pick(queryParts));
  if (chance(0.25)) url += '#' + repeat(4, () => pick(fragmentParts));
  if (chance(0.1)) url = pick(noise) + url;
  if (chance(0.1)) url += pick(noise);
  if (chance(0.05)) {
    const at = Math.floor(random() * url.length);
    url = url.slice(0, at) + pick(noise) + url.slice(at);
  }
  const base = chance(0.4) ? pick(bases) : null;
  return { input: url, base };
}

const escape = (s) => s.replace(/\\/g, '\\\\').replace(/\t/g, '\\t').replace(/\n/g, '\\n')
  .replace(/\r/g, '\\r');

function nodeHref(input, base) {
  try {
    return base === null ? new URL(input).href : new URL(input, base).href;
  } catch {
    return null;
  }
}

// Splits an href into [before the path, path, rest] for the patterns below.
function split(href) {
  const m = /^([a-z][a-z0-9+.-]*:(?:\/\/[^/?#]*)?)([^?#]*)(.*)$/s.exec(href);
  return m ? [m[1], m[2], m[3]] : [href, '', ''];
}
function hostOf(href) {
  const m = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]]*\]|[^/:?#]*)/.exec(href);
  return m ? m[1] : null;
}
const rtl = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/u;

// UTS #46 changes since Unicode 15.0 (code point -> mapping, '' when now ignored).
const idnaChanges = new Map(
  readFileSync(new URL('../tests/data/url/idna-changes-since-unicode15.tsv', import.meta.url), 'utf8')
    .split('\n').filter((line) => line.startsWith('U+')).map((line) => {
      const [from, , to] = line.split('\t');
      const cp = (u) => String.fromCodePoint(parseInt(u.slice(2), 16));
      return [cp(from), to ? cp(to) : ''];
    }),
);
const applyIdnaChanges = (s) => [...s].map((ch) => idnaChanges.get(ch) ?? ch).join('');

// Changes of the URL Standard (and of UTS #46, which it follows) made after the parser in
// Node.js 20. Each `test` returns true when the difference between `ours` and `node` (hrefs,
// null for failure) is the change; `wpt` names the web-platform-tests case that decides it
// (tests/data/url), all of which Node.js 20 fails and we pass.
const standardChanges = [
  {
    name: 'an all-ASCII domain is lowercased and accepted even where ToASCII fails',
    wpt: 'urltestdata.json "http://a.b.c.xn--pokxncvks", "https://xn--/"; toascii.json "xn--a"',
    test: (c, ours, node) => ours !== null && node === null &&
      /^[\x20-\x7e]*$/.test(hostOf(ours) ?? '\u0080') && /(^|\.)xn--/.test(hostOf(ours)),
  },
  {
    name: 'an opaque path ends in "%20" rather than a space before "?" or "#"',
    wpt: 'urltestdata.json "non-special:opaque  ?hi" -> "non-special:opaque %20?hi"',
    test: (c, ours, node) => ours !== null && node !== null &&
      ours.replace(/%20(?=[?#])/, ' ') === node,
  },
];

// Places where Node.js 20 departs from the Standard's unchanged text; each names the step that
// decides it. No WPT case covers them (Node.js passes the others).
const node20Deviations = [
  {
    name: 'CheckBidi: in a domain with right-to-left labels every label must meet RFC 5893',
    rule: 'UTS #46 section 4.1 criterion 8 (e.g. "http://0xff.\u05D0\u05D11/": "0xff" starts with EN)',
    test: (c, ours, node) => ours === null && node !== null && rtl.test(c.input),
  },
  {
    name: 'a relative reference other than "#..." against a base with an opaque path fails',
    rule: 'URL Standard 4.4 no scheme state (Node.js 20 accepts "x#y" against "sc:opaque")',
    test: (c, ours, node) => ours === null && node !== null && c.base !== null &&
      /^[a-z][a-z0-9+.-]*:[^/]/.test(c.base) && c.input.includes('#'),
  },
  {
    name: 'only a normalized drive letter ("C:") survives ".." as a file URL\'s first segment',
    rule: 'URL Standard 4.1 shorten a path (Node.js 20 keeps "x:y" in "file:x:y/..")',
    test: (c, ours, node) => {
      if (ours === null || node === null || !ours.startsWith('file:')) return false;
      const [a, p, r] = split(node);
      return a + p.replace(/^\/[A-Za-z][:|][^/]+/, '') + r === ours;
    },
  },
  {
    name: 'a ".." segment before "?", "#" or the end leaves the path "/" in a non-special URL',
    rule: 'URL Standard 4.4 path state (Node.js 20 gives "non-spec://h?x" for "non-spec://h/..?x")',
    test: (c, ours, node) => {
      if (ours === null || node === null) return false;
      const [a, p, r] = split(ours);
      return p === '/' && a + r === node;
    },
  },
];
const knownChanges = [...standardChanges, ...node20Deviations];

// Two changes can meet in one URL, so these are applied as rewrites before the patterns above.
const caretChange = {
  name: '"^" in a path is percent-encoded',
  wpt: 'urltestdata.json "foo://host/ !\"$%&\'()*+,-./:;<=>@[\\]^_`{|}~" (path has "%5E")',
};
const idnaChange = {
  name: 'UTS #46 status changes after Unicode 15.0 (U+1E9E maps to U+00DF, U+180E ignored, ...)',
  wpt: 'toascii.json "\u1E9E.com" -> "xn--zca.com", "look\u180Eout.net" -> "lookout.net"',
};
standardChanges.push(caretChange, idnaChange);

const caretInPath = (href) => {
  if (href === null) return null;
  const [a, p, r] = split(href);
  return a + p.replaceAll('%5E', '^') + r;
};

// The changes that explain why `ours` differs from Node's href, or null when none does.
function explain(c, ours, node) {
  const reasons = [];
  const mapped = applyIdnaChanges(c.input);
  if (mapped !== c.input) {
    const remapped = nodeHref(mapped, c.base);
    if (remapped !== node && caretInPath(remapped) === caretInPath(ours)) {
      reasons.push(idnaChange);
      node = remapped;
    }
  }
  if (ours !== null && node !== null && ours !== node && split(ours)[1].includes('%5E') &&
      split(node)[1].includes('^')) {
    reasons.push(caretChange);
  }
  ours = caretInPath(ours);
  node = caretInPath(node);
  if (ours === node) return reasons.length > 0 ? reasons : null;
  const change = knownChanges.find((k) => k.test && k.test(c, ours, node));
  return change ? [...reasons, change] : null;
}

const cases = Array.from({ length: count }, generate);
const toolInput = cases.map((c) => escape(c.input) + (c.base === null ? '' : '\t' + escape(c.base)))
  .join('\n') + '\n';
const run = spawnSync(toolPath, [], { input: toolInput, maxBuffer: 1 << 30 });
if (run.status !== 0) {
  console.error(`url-parse failed: ${run.stderr}`);
  process.exit(2);
}
const lines = run.stdout.toString('utf8').split('\n');

let same = 0;
let standardCount = 0;
const explained = new Map();
const unexplained = [];
cases.forEach((c, i) => {
  const result = JSON.parse(lines[i]);
  const ours = result.failure ? null : result.href;
  const node = nodeHref(c.input, c.base);
  if (ours === node) {
    same += 1;
    return;
  }
  const reasons = explain(c, ours, node);
  if (reasons) {
    for (const change of reasons) explained.set(change.name, (explained.get(change.name) ?? 0) + 1);
    if (reasons.every((change) => standardChanges.includes(change))) standardCount += 1;
  } else {
    unexplained.push({ ...c, ours, node });
  }
});

console.log(`seed ${seed}: ${count} URLs, ${same} identical, ` +
  `${standardCount} explained by later changes of the Standard, ` +
  `${count - same - unexplained.length - standardCount} also by known deviations of Node.js 20, ` +
  `${unexplained.length} unexplained`);
for (const [name, n] of explained) {
  const change = [...standardChanges, ...node20Deviations].find((k) => k.name === name);
  console.log(`  ${n} x ${name}\n      (${change.wpt ? 'WPT: ' + change.wpt : 'Node.js 20 deviates; ' + change.rule})`);
}
for (const u of unexplained.slice(0, show)) {
  console.log(`  DIFF input=${JSON.stringify(u.input)} base=${JSON.stringify(u.base)}\n` +
    `       ours=${JSON.stringify(u.ours)}\n       node=${JSON.stringify(u.node)}`);
}
process.exit(unexplained.length === 0 ? 0 : 1);
