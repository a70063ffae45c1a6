// Shared pieces of the page tests: a static server for setup/, Debian's Chromium driven by
// Playwright, the bridge stub, and the stand-in dashboard.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const { installBridgeStub } = require('./bridge-stub.js');

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SETUP_DIR = path.join(ROOT, 'setup');
const CHROMIUM = process.env.TESSALINE_CHROMIUM || '/usr/bin/chromium';

// Short timings for the page, so that the flows run in milliseconds rather than seconds.
export const FAST_HOOKS = Object.freeze({ progressHoldMs: 20, fadeMs: 20, swapMs: 10, settingsRetryMs: 50 });

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// Serves the files of setup/ on 127.0.0.1; `overrides` maps a path such as "/wizard.js"
// to other content.
export async function startSetupServer(overrides = {}) {
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = { '/': 'index.html', '/index.html': 'index.html', '/index.js': 'index.js', '/index.css': 'index.css',
      '/wizard.js': 'wizard.js', '/wizard.css': 'wizard.css', '/dashboard-stopped.html': 'dashboard-stopped.html',
      '/dashboard-stopped.js': 'dashboard-stopped.js', '/dashboard-stopped.css': 'dashboard-stopped.css' }[pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const body = overrides['/' + file] ?? fs.readFileSync(path.join(SETUP_DIR, file));
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)], 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    // Chromium keeps idle connections open, which would hold close() up for minutes.
    server.closeAllConnections();
  });
  return { origin, url: origin + '/index.html', close };
}

export async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-page-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 480, height: 720 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Fail fast: every wait in these tests is for something that happens within milliseconds.
  context.setDefaultTimeout(5000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens the setup page with the bridge stub in place and waits for its ui_ready. Unless asked
// otherwise, CSS transitions are switched off so that a faded-in panel is at full opacity at once.
export async function openSetupPage(context, server, { answers = {}, hooks = FAST_HOOKS, transitions = false } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.pageErrors = errors;
  await page.addInitScript(installBridgeStub, { answers, hooks });
  if (!transitions) {
    await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
      const style = document.createElement('style');
      style.textContent = '*, *::before, *::after { transition: none !important; }';
      document.head.appendChild(style);
    }));
  }
  await page.goto(server.url);
  await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.kind === 'invoke' && e.cmd === 'ui_ready'));
  return page;
}

// Opens the page the dashboard windows show while the dashboard is not there, with `state` in
// its fragment as the host puts it there. window.open calls are recorded in window.__opened.
export async function openNoticePage(context, server, state) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.pageErrors = errors;
  await page.addInitScript(() => {
    window.__opened = [];
    window.open = (url) => { window.__opened.push(url); return null; };
  });
  await page.goto(server.origin + '/dashboard-stopped.html#' + encodeURIComponent(JSON.stringify(state)));
  return page;
}

// A test file's browser and setup-page server, started before its first test and closed after
// its last. `open(options)` opens the setup page there (see openSetupPage).
export function setupPageSuite() {
  const suite = {
    browser: null,
    server: null,
    open: (options) => openSetupPage(suite.browser.context, suite.server, options),
  };
  before(async () => {
    suite.browser = await launchBrowser();
    suite.server = await startSetupServer();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__bridgeStub.emit(e, p), [event, payload]);
export const answer = (page, name, value) =>
  page.evaluate(([n, a]) => window.__bridgeStub.answer(n, a), [name, value]);
export const settle = (page, name, value) =>
  page.evaluate(([n, a]) => window.__bridgeStub.settle(n, a), [name, value]);
export const bridgeLog = (page) => page.evaluate(() => window.__bridgeStub.log);
export const invocations = async (page, cmd) =>
  (await bridgeLog(page)).filter((e) => e.kind === 'invoke' && e.cmd === cmd).map((e) => e.args);

const PANELS = ['progress-screen', 'config-screen', 'nokey-screen', 'server-error-screen', 'access-code-screen', 'wizard'];

// Which of the panels and the wizard are on display (by layout, not by style attribute).
export const shownPanels = (page) => page.evaluate((ids) =>
  ids.filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none'), PANELS);

export const isShown = (page, selector) =>
  page.evaluate((s) => { const el = document.querySelector(s); return !!el && el.getClientRects().length > 0; }, selector);

export const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);

// Waits until only `id` is on display and, for fading panels, has fully faded in.
export async function waitForPanel(page, id) {
  await page.waitForFunction(([panel, ids]) => {
    const shown = ids.filter((i) => getComputedStyle(document.getElementById(i)).display !== 'none');
    return shown.length === 1 && shown[0] === panel && getComputedStyle(document.getElementById(panel)).opacity === '1';
  }, [id, PANELS]);
}

// Takes a first-run page through provisioning to the practice form.
export async function reachForm(page) {
  await emit(page, 'setup-progress', { step: 'Almost ready…', percent: 95 });
  await emit(page, 'setup-progress', { step: 'Tell us about your practice.', percent: 100 });
  await waitForPanel(page, 'config-screen');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'name');
}

export async function fillDetails(page, { name = 'Ada Byron', business = 'Byron Therapy', email = 'ada@example.org', apiKey } = {}) {
  await page.fill('#name', name);
  await page.fill('#business', business);
  await page.fill('#email', email);
  if (apiKey !== undefined) await page.fill('#api-key', apiKey);
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts the stand-in practice dashboard on `port`, allowing `allowedOrigin` to call its API,
// and waits until it accepts connections.
export async function startDashboard(port, allowedOrigin) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-dashboard-'));
  const child = spawn('python3', [path.join(ROOT, 'dashboard/src/combined_dashboard.py'), '--no-open'], {
    cwd: path.join(ROOT, 'dashboard'),
    env: {
      ...process.env,
      DASHBOARD_PORT: String(port),
      DASHBOARD_ALLOWED_ORIGINS: allowedOrigin,
      LUMENFOLD_DATA: dataDir,
      LUMENFOLD_CONFIG: path.join(dataDir, 'config.yaml'),
      LUMENFOLD_ENV: path.join(dataDir, '.env'),
      PYTHONDONTWRITEBYTECODE: '1',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`dashboard stand-in exited (${child.exitCode}): ${stderr}`);
    if (await canConnect(port)) break;
    if (Date.now() > deadline) {
      child.kill();
      throw new Error(`dashboard stand-in did not answer on port ${port}: ${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    dataDir,
    async close() {
      if (child.exitCode === null) child.kill();
      await exited;
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}
