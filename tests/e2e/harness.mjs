// Starts the real server (with a generated embedding model) and, when present, the fake LLM
// provider, in a temporary folder; launches Debian's Chromium through playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const requireWeb = createRequire(path.join(REPO, 'web', 'package.json'));
export const { chromium } = requireWeb('playwright-core');

export const ADMIN_PASSWORD = 'Adm1n-E2e-Pass';
export const BIN = process.env.TIDEWELL_BIN || path.join(REPO, 'build', 'test', 'tidewell');
export const SHOTS = process.env.TIDEWELL_E2E_SHOTS || path.join(path.dirname(BIN), 'e2e-screens');
export const CHROMIUM = process.env.TIDEWELL_CHROMIUM || '/usr/bin/chromium';
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      /* not yet */
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The fake provider of tests/fixtures, as its own process; null when the fixture is absent.
export async function startFakeProvider() {
  const script = path.join(REPO, 'tests', 'fixtures', 'fake_provider.py');
  if (!fs.existsSync(script)) return null;
  const proc = spawn(PYTHON, [script, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      const line = buf.split('\n')[0];
      if (buf.includes('\n')) resolve(line.trim());
    });
    proc.on('exit', (code) => reject(new Error(`fake provider exited with ${code}`)));
  });
  return {
    url,
    async behave(b) {
      const r = await fetch(url + '/_fake/behaviour', { method: 'POST', body: JSON.stringify(b) });
      if (!r.ok) throw new Error('fake provider refused the behaviour');
    },
    stop() {
      proc.kill('SIGTERM');
    },
  };
}

export async function startServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-e2e-'));
  const model = path.join(dir, 'models', 'BAAI', 'bge-small-zh-v1.5');
  const gen = spawnSync(PYTHON, [path.join(REPO, 'tests', 'fixtures', 'make_test_model.py'), '--out', model, '--layers', '1', '--seed', '7'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  if (gen.status !== 0) throw new Error('could not generate the test model');
  const port = await freePort();
  fs.writeFileSync(
    path.join(dir, 'config.yaml'),
    [
      'name: "tidewell-e2e"',
      'mode: "test"',
      'start_time: "2025-01-01"',
      'machine_id: 7',
      `port: ${port}`,
      'chunk_size: 200',
      'chunk_overlap: 40',
      'deepseek_timeout: 30',
      'tls: false',
      'log:',
      '  level: "info"',
      '  filename: "log/tidewell.log"',
      '  max_size: 10',
      '  max_age: 0',
      '  max_backups: 0',
      'token_signing_key: "e2e-signing-key-0123456789abcdef0123"',
      `initial_admin_password: "${ADMIN_PASSWORD}"`,
      '',
    ].join('\n'),
  );
  const out = fs.openSync(path.join(dir, 'stdout.txt'), 'a');
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(BIN, [], { cwd: dir, stdio: ['ignore', out, out], env });
  const base = `http://127.0.0.1:${port}`;
  let exited = null;
  proc.on('exit', (code) => (exited = code));
  await waitFor(async () => {
    if (exited !== null) throw new Error(`server exited with ${exited}: ${fs.readFileSync(path.join(dir, 'stdout.txt'), 'utf8')}`);
    const r = await fetch(base + '/ping', { method: 'POST' });
    return r.ok;
  }, 'the server to answer /ping').catch((e) => {
    if (exited !== null) throw new Error(`server exited with ${exited}: ${fs.readFileSync(path.join(dir, 'stdout.txt'), 'utf8')}`);
    throw e;
  });
  return {
    base,
    dir,
    async stop() {
      if (exited === null) {
        proc.kill('SIGINT');
        await waitFor(() => exited !== null, 'the server to stop', 15000).catch(() => proc.kill('SIGKILL'));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Whether the server has an API route (unknown paths get the front end's page, not JSON).
export async function hasRoute(base, route) {
  const r = await fetch(base + '/api/v1' + route, { method: 'POST', headers: { XClientType: 'lumaweb' }, body: '{}' });
  await r.arrayBuffer();
  return !(r.headers.get('content-type') || '').includes('text/html');
}

export async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
}

export const VIEWPORTS = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
};

export function shotPath(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, name + '.png');
}

// Console errors and warnings, uncaught errors and every breach of the page's
// Content-Security-Policy (reported by the browser as an event, whatever it logs) go into
// `problems`, each labelled.
export async function watch(p, label, problems) {
  p.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${label} ${m.type()}: ${m.text()}`);
  });
  p.on('pageerror', (e) => problems.push(`${label} page error: ${e.message}`));
  await p.exposeBinding('reportPolicyViolation', (_source, text) => problems.push(`${label} CSP violation: ${text}`));
  await p.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportPolicyViolation(`${e.violatedDirective} blocked ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`);
    });
  });
}
