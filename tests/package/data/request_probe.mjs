// Preloaded into the installed program's Node.js by the package test (NODE_OPTIONS=--import):
// notes which runtime runs the backend and every request its HTTP server receives, so that the
// installed demonstration backend is tested as it was installed.
import diagnostics from 'node:diagnostics_channel';
import fs from 'node:fs';
import process from 'node:process';

const log = process.env.QEL_TEST_REQUEST_LOG;
if (log) {
  fs.appendFileSync(log, `runtime ${process.execPath} ${process.version}\n`);
  diagnostics.subscribe('http.server.request.start', ({ request }) => {
    fs.appendFileSync(log, `${request.method} ${request.url}\n`);
  });
}
