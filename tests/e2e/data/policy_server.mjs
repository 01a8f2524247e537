// Test server for the navigation, download and command-channel tests, on 127.0.0.1 only.
//
// Two listeners: the local site the window shows (pages with links at fixed places, redirects,
// attachments, a download held until its pair arrives, a broken download, pages with frames, an
// event stream and an upload held in flight until released),
// and a recording HTTP proxy that stands in for the outside world: it writes every request or
// CONNECT it receives to the proxy log and answers 403, except for the outside host
// "framed.test", for which it serves the local site's pages (to be shown in frames). Prints
// {"site": port, "proxy": port} on one line once both listen.
// Usage: node policy_server.mjs SITE_LOG PROXY_LOG
import http from 'node:http';
import fs from 'node:fs';

const [siteLog, proxyLog] = process.argv.slice(2);
const note = (file, line) => fs.appendFileSync(file, line + '\n');

// Links are blocks of a fixed size stacked from the top-left corner, so the test can click the
// n-th one at a known place inside the window.
const LINK_HEIGHT = 40;
const LINK_GAP = 10;
const page = (title, body, script = '') => `<!doctype html><html><head><meta charset="utf-8">
<title>${title}</title><style>
  html, body { margin: 0; padding: 0; font: 14px sans-serif; }
  .row { position: absolute; left: 0; width: 600px; height: ${LINK_HEIGHT}px; display: block;
         background: #cde; line-height: ${LINK_HEIGHT}px; padding: 0; border: 0; margin: 0; }
</style></head><body>${body}<script>
  // Every click reaches the site first, so the test knows the window has seen it.
  const beacon = (what) => navigator.sendBeacon('/seen?' + encodeURIComponent(what));
  addEventListener('click', (e) => { const r = e.target.closest('[id]'); if (r) beacon(r.id); }, true);
  addEventListener('auxclick', (e) => { const r = e.target.closest('[id]'); if (r) beacon(r.id); }, true);
  // The top-level page tells the site once it listens, so the test clicks no sooner.
  if (window === top) beacon('ready');
  ${script}
</script></body></html>`;

const rows = (items) => items.map((item, i) =>
  item.replace('<a ', `<a class="row" style="top:${i * (LINK_HEIGHT + LINK_GAP)}px" `)
      .replace('<button ', `<button class="row" style="top:${i * (LINK_HEIGHT + LINK_GAP)}px" `)
      .replace('<form ', `<form style="position:absolute;margin:0;top:${i * (LINK_HEIGHT + LINK_GAP)}px" `)
).join('\n');

const held = new Map();  // group -> responses waiting for their pair
const uploads = [];  // uploads whose bodies are not read until /release

function attachment(res, name, body) {
  const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(body) };
  headers['Content-Disposition'] = `attachment; filename="${name}"`;
  res.writeHead(200, headers);
  res.end(body);
}

// The outside host whose pages the proxy serves.
const FRAMED_HOST = 'framed.test';
const FRAME_WIDTH = 600;
const FRAME_HEIGHT = 300;
const FRAME_GAP = 20;

const serveSite = (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const q = url.searchParams;
  note(siteLog, `${req.method} ${url.pathname}${url.search}`);
  switch (url.pathname) {
    case '/links.html': {
      const local = `http://127.0.0.1:${site.address().port}`;
      const items = JSON.parse(q.get('items'));
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page('links', rows(items.map((it, i) => it.replaceAll('{site}', local).replace(/<(a|button|form) /, `<$1 id="r${i}" `))), q.get('run') ?? ''));
      return;
    }
    case '/other.html':
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page('other', '<p>other</p>'));
      return;
    case '/redirect':
      // Any redirect status (302 unless `code` says otherwise), after reading any request body.
      req.resume();
      req.on('end', () => {
        res.writeHead(Number(q.get('code') ?? 302), { Location: q.get('to') });
        res.end();
      });
      return;
    case '/seen':
      res.writeHead(204);
      res.end();
      return;
    case '/file':
      attachment(res, q.get('name'), q.get('body'));
      return;
    case '/held': {
      // Answered only when `count` requests of the group have arrived: the downloads overlap.
      const group = q.get('group');
      const waiting = held.get(group) ?? [];
      waiting.push(() => attachment(res, q.get('name'), q.get('body')));
      held.set(group, waiting);
      if (waiting.length >= Number(q.get('count'))) { waiting.forEach((send) => send()); held.delete(group); }
      return;
    }
    case '/broken':
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 100000,
                           'Content-Disposition': `attachment; filename="${q.get('name')}"` });
      res.write('partial');
      setTimeout(() => res.socket.destroy(), 200);
      return;
    case '/events': {
      // An event stream that ticks every 100 ms for as long as the page keeps it.
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      const tick = setInterval(() => res.write('data: tick\n\n'), 100);
      res.on('close', () => clearInterval(tick));
      return;
    }
    case '/upload': {
      // The body is read once /release is asked for: until then the upload stays in flight.
      req.pause();
      let size = 0;
      req.on('data', (chunk) => { size += chunk.length; });
      req.on('end', () => { res.writeHead(200, { 'Content-Type': 'text/plain' }); res.end(String(size)); });
      uploads.push(req);
      return;
    }
    case '/release':
      uploads.splice(0).forEach((upload) => upload.resume());
      res.writeHead(204);
      res.end();
      return;
    case '/framed.html': {
      // One frame for each `src`, stacked from the top-left corner like the rows.
      const frames = q.getAll('src').map((src, i) => `<iframe src="${src.replaceAll('"', '&quot;')}" ` +
        `style="position:absolute;left:0;top:${i * (FRAME_HEIGHT + FRAME_GAP)}px;` +
        `width:${FRAME_WIDTH}px;height:${FRAME_HEIGHT}px;border:0"></iframe>`);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page('framed', frames.join('\n')));
      return;
    }
    case '/script.html': {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page('script', '<p>script</p>', q.get('run')));
      return;
    }
    default:
      res.writeHead(404);
      res.end();
  }
};
const site = http.createServer(serveSite);

const proxy = http.createServer((req, res) => {
  note(proxyLog, `${req.method} ${req.url}`);
  const target = URL.canParse(req.url) ? new URL(req.url) : null;
  if (target?.host === FRAMED_HOST) {
    req.url = target.pathname + target.search;
    serveSite(req, res);
    return;
  }
  res.writeHead(403);
  res.end();
});
proxy.on('connect', (req, socket) => {
  note(proxyLog, `CONNECT ${req.url}`);
  socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
});

let listening = 0;
const ready = () => {
  if (++listening < 2) return;
  process.stdout.write(JSON.stringify({ site: site.address().port, proxy: proxy.address().port }) + '\n');
};
site.listen(0, '127.0.0.1', ready);
proxy.listen(0, '127.0.0.1', ready);
