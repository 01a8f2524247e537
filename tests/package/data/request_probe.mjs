// Preloaded into the installed program's Node.js by the package test (NODE_OPTIONS=--import):
// notes which runtime runs the backend, as which user and under which parent, every request its HTTP server receives and each line the
// shell writes to it ("stdin quit" at exit), so that the installed demonstration backend is tested
// as it was installed.
import diagnostics from 'node:diagnostics_channel';
import fs from 'node:fs';
import process from 'node:process';

const log = process.env.QEL_TEST_REQUEST_LOG;
if (log) {
  fs.appendFileSync(log, `runtime ${process.execPath} ${process.version}\n`);
  fs.appendFileSync(log, `user ${process.getuid()} parent ${process.ppid}\n`);
  diagnostics.subscribe('http.server.request.start', ({ request }) => {
    fs.appendFileSync(log, `${request.method} ${request.url}\n`);
  });
  process.stdin.on('data', (chunk) => {
    for (const line of String(chunk).split('\n')) {
      if (line) fs.appendFileSync(log, `stdin ${line}\n`);
    }
  });
}
