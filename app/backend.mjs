// Demonstration backend: a stand-in for the product's backend, for the run command and manual
// tests. It serves one page on 127.0.0.1 (an ephemeral port), tells the shell where with the
// ready line, asks for the window's focus when the page's button is pressed, and ends when the
// shell writes "quit" on its standard input.
import http from 'node:http';
import process from 'node:process';

const READY = 'QEL_READY ';
const FOCUS = 'QEL_FOCUS';
const QUIT = 'quit';
const HOST = '127.0.0.1';

const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>QEL AI</title>
<style>
:root { color-scheme: dark; }
html, body { margin: 0; height: 100%; background: #050505; color: #f4f4f5; }
body {
  font: 15px/1.55 system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif;
  background: radial-gradient(ellipse 60% 50% at 50% 0%, rgba(226, 194, 122, 0.06), transparent 70%), #050505;
}
main { min-height: 100%; display: grid; place-items: center; text-align: center; }
main > div { display: flex; flex-direction: column; align-items: center; gap: 18px; }

.brand { display: flex; align-items: center; justify-content: center; gap: 12px; }
.mark { width: 40px; height: 40px; flex: none; }
.logo { font-size: 1.5rem; font-weight: 700; letter-spacing: -0.04em; }
p { color: #a1a1aa; margin: 0; }
a, button { color: #e2c27a; }
ul { list-style: none; margin: 0; padding: 0; display: grid; gap: 8px; }
button {
  font: inherit; background: transparent; border: 1px solid rgba(226, 194, 122, 0.4);
  border-radius: 8px; padding: 6px 14px; cursor: pointer;
}
</style>
</head>
<body>
<main>
<div>
<div class="brand">
<svg class="mark" aria-hidden="true" viewBox="0 0 256 256" xmlns="http://www.w3.org/2000/svg">
<defs>
<mask id="knob-gaps" maskUnits="userSpaceOnUse" x="0" y="0" width="256" height="256">
<rect width="256" height="256" fill="#fff"/>
<circle cx="190" cy="66" r="48" fill="#000"/>
<circle cx="66" cy="190" r="48" fill="#000"/>
</mask>
</defs>
<g mask="url(#knob-gaps)">
<polygon points="48,172 172,48 208,84 84,208" fill="#f4a011"/>
<polygon points="48,172 172,48 190,66 66,190" fill="#fbd14b"/>
</g>
<circle cx="190" cy="66" r="36" fill="#fafafa"/>
<circle cx="66" cy="190" r="36" fill="#fafafa"/>
</svg>
<span class="logo">qel.ai</span>
</div>
<p>Demonstration backend: the shell is showing a page served on the loopback interface.</p>
<ul>
<li><a id="local" href="/second">A second local page</a></li>
<li><a id="outside" href="https://qel.ai/">The public web site (opens in the browser)</a></li>
<li><a id="mail" href="mailto:support@qel.ai">Write to support</a></li>
<li><a id="blank" href="/second" target="_blank">A new window (opens nothing)</a></li>
<li><a id="download" href="/download/notes.txt">Download a text file</a></li>
</ul>
<button id="focus" type="button">Bring the window to the front in 3 s</button>
</div>
</main>
<script>
document.getElementById('focus').addEventListener('click', () => {
  setTimeout(() => fetch('/focus', { method: 'POST' }), 3000);
});
</script>
</body>
</html>
`;

const server = http.createServer((request, response) => {
  const url = new URL(request.url, `http://${HOST}`);
  if (url.pathname === '/focus' && request.method === 'POST') {
    process.stdout.write(`${FOCUS}\n`);
    response.writeHead(204).end();
  } else if (url.pathname === '/download/notes.txt') {
    response.writeHead(200, {
      'Content-Type': 'text/plain; charset=utf-8',
      'Content-Disposition': 'attachment; filename="notes.txt"',
    });
    response.end('Notes from the QEL AI demonstration backend.\n');
  } else if (url.pathname === '/' || url.pathname === '/second') {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(url.pathname === '/' ? page : page.replace('Demonstration backend:', 'Second page:'));
  } else {
    response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
  }
});

server.listen(0, HOST, () => {
  const { port } = server.address();
  process.stdout.write(`${READY}http://${HOST}:${port}/\n`);
});

// The shell writes "quit" and a line feed at exit.
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  if (input.split('\n').some((line) => line === QUIT)) process.exit(0);
});
process.stdin.on('end', () => process.exit(0));
