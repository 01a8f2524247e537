// A backend for the page behaviour tests: its page reports to the backend what it sees (keys,
// mouse buttons, its history, its width in CSS pixels, its own context menu), and the backend
// notes every request in QEL_DATA_DIR/events, one a line.
import fs from 'node:fs';
import http from 'node:http';

const events = process.env.QEL_DATA_DIR + '/events';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
const note = (text) => fs.appendFileSync(events, text + '\n');

const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>page</title>
<style>
  body { margin: 0; background: #2e7d32; font: 24px sans-serif; color: #fff; }
  #field { position: absolute; left: 40px; top: 40px; width: 320px; height: 36px; font: 20px sans-serif; }
  #link { position: absolute; left: 40px; top: 120px; color: #fff; }
  #words { position: absolute; left: 40px; top: 200px; margin: 0; }
  #own { position: absolute; left: 40px; top: 300px; width: 240px; height: 120px; background: #1565c0; }
</style></head>
<body>
<input id="field" value="spelt wrongg">
<a id="link" href="/elsewhere">a link of the page</a>
<p id="words">words to select</p>
<div id="own"></div>
<script>
  const report = (what) => fetch('/report?' + new URLSearchParams(what), { method: 'POST' });
  addEventListener('pageshow', (e) => report({ pageshow: location.pathname, persisted: e.persisted, width: innerWidth }));
  addEventListener('resize', () => report({ width: innerWidth }));
  addEventListener('pagehide', () => navigator.sendBeacon('/report?pagehide=' + location.pathname));
  addEventListener('popstate', () => report({ popstate: location.pathname }));
  addEventListener('keydown', (e) => {
    const mods = (e.ctrlKey ? 'ctrl+' : '') + (e.altKey ? 'alt+' : '') + (e.shiftKey ? 'shift+' : '');
    report({ key: mods + e.key });
    // The page's own history: a route pushed and stepped back from.
    if (e.key === 'F9') { history.pushState({}, '', '/route'); history.back(); }
    // A route pushed, for the user to step back from.
    if (e.key === 'F8') history.pushState({}, '', '/route');
    // A step back from the page's first entry.
    if (e.key === 'F10') history.back();
  });
  addEventListener('mouseup', (e) => report({ button: e.button }));
  document.getElementById('field').addEventListener('input', (e) => report({ value: e.target.value }));
  addEventListener('focusin', (e) => report({ focus: e.target.id || e.target.localName }));
  addEventListener('contextmenu', (e) => report({ contextmenu: e.target.id || e.target.localName }));
  document.getElementById('own').addEventListener('contextmenu', (e) => {
    e.preventDefault();  // and shows a menu of its own
  });
</script>
</body></html>`;

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (url.pathname === '/report') {
    note('report ' + [...url.searchParams].map(([name, value]) => `${name}=${value}`).join(' '));
    response.writeHead(204);
    response.end();
    return;
  }
  note(`${request.method} ${url.pathname}`);
  response.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
  response.end(page);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`QEL_READY http://127.0.0.1:${server.address().port}/\n`);
});
// Ends with the shell, however the shell ends.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
