// The two preferences the setup page hands to the practice dashboard after a save: sent to the
// stand-in dashboard over a real CORS request, retried until it answers, and not sent at all when
// there is nothing to send.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  fillDetails, freePort, reachForm, setupPageSuite, startDashboard, FAST_HOOKS,
} from './harness.mjs';

const suite = setupPageSuite();

// Records the page's requests to `url`: each PUT with its outcome.
function watchRequests(page, url) {
  const puts = [];
  page.on('request', (request) => {
    if (request.url() === url && request.method() === 'PUT') {
      puts.push({ request, at: Date.now(), outcome: null });
    }
  });
  const settle = (request, outcome) => {
    const entry = puts.find((p) => p.request === request);
    if (entry) entry.outcome = outcome;
  };
  page.on('requestfailed', (request) => settle(request, 'failed'));
  page.on('response', (response) => settle(response.request(), response.status()));
  return puts;
}

async function until(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

async function saveWith(page, boxes) {
  await reachForm(page);
  await fillDetails(page, { apiKey: 'sk-ant-abc' });
  for (const id of boxes) await page.check('#' + id);
  await page.click('#save-btn');
  await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Opening Tessaline…');
}

test('the ticked preferences reach the dashboard, retried until it answers', async () => {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/api/settings`;
  const page = await suite.open({ hooks: { ...FAST_HOOKS, dashboardSettingsUrl: url, settingsRetryMs: 100 } });
  const puts = watchRequests(page, url);
  await saveWith(page, ['gcal-invitations']);

  // The dashboard is not up yet: attempts fail and go on.
  await until(() => puts.filter((p) => p.outcome === 'failed').length >= 2, 'two failed attempts');
  const dashboard = await startDashboard(port, suite.server.origin);
  try {
    await until(() => puts.some((p) => typeof p.outcome === 'number'), 'an answered attempt');
    const answered = puts.find((p) => typeof p.outcome === 'number');
    assert.equal(answered.outcome, 204);
    assert.equal(answered.request.postData(), JSON.stringify({ gcal_client_invitations: true }));
    assert.equal(answered.request.headers()['content-type'], 'application/json');

    // The first success ends the loop.
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.equal(puts.at(-1), answered);
    assert.ok(puts.slice(0, -1).every((p) => p.outcome === 'failed'));
    const stored = await (await fetch(url)).json();
    assert.deepEqual(stored, { gcal_client_invitations: true });
    const requests = fs.readFileSync(path.join(dashboard.dataDir, 'dashboard-requests.log'), 'utf8');
    assert.deepEqual(requests.split('\n').filter((line) => line.startsWith('PUT')), ['PUT /api/settings 204']);
  } finally {
    await dashboard.close();
  }
  assert.deepEqual(page.pageErrors.map(String), []);
  await page.close();
});

test('both preferences travel in one request; none is sent when neither box is ticked', async () => {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/api/settings`;
  const dashboard = await startDashboard(port, suite.server.origin);
  try {
    const both = await suite.open({ hooks: { ...FAST_HOOKS, dashboardSettingsUrl: url } });
    const bothPuts = watchRequests(both, url);
    await saveWith(both, ['gcal-invitations', 'telemetry-heartbeat']);
    await until(() => bothPuts.some((p) => p.outcome === 204), 'the preferences');
    assert.deepEqual(JSON.parse(bothPuts.at(-1).request.postData()), { gcal_client_invitations: true, telemetry_heartbeat: true });
    await both.close();

    const none = await suite.open({ hooks: { ...FAST_HOOKS, dashboardSettingsUrl: url } });
    const nonePuts = watchRequests(none, url);
    await saveWith(none, []);
    await new Promise((resolve) => setTimeout(resolve, 10 * FAST_HOOKS.settingsRetryMs));
    assert.deepEqual(nonePuts, []);
    await none.close();
  } finally {
    await dashboard.close();
  }
});

test('the attempts stop after the 150th', async () => {
  const url = `http://127.0.0.1:${await freePort()}/api/settings`;
  const page = await suite.open({ hooks: { ...FAST_HOOKS, dashboardSettingsUrl: url, settingsRetryMs: 1 } });
  const puts = watchRequests(page, url);
  await saveWith(page, ['telemetry-heartbeat']);
  await until(() => puts.length >= 150 && puts.every((p) => p.outcome === 'failed'), '150 failed attempts', 30000);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(puts.length, 150);
  await page.close();
});

test('without test hooks the page waits 2 s and then uses the dashboard on 127.0.0.1:9222', async () => {
  const page = await suite.open({ hooks: null });
  // Nothing leaves the browser: the request is answered here.
  const seen = [];
  await page.route('http://127.0.0.1:9222/**', (route) => {
    seen.push({ at: Date.now(), method: route.request().method(), url: route.request().url() });
    route.fulfill({ status: 204, headers: { 'Access-Control-Allow-Origin': suite.server.origin, 'Access-Control-Allow-Methods': 'PUT', 'Access-Control-Allow-Headers': 'Content-Type' } });
  });
  await page.evaluate(() => window.__bridgeStub.emit('setup-progress', { step: 'Tell us about your practice.', percent: 100 }));
  await page.waitForFunction(() => document.getElementById('config-screen').classList.contains('visible'));
  await fillDetails(page, { apiKey: 'sk-ant-abc' });
  await page.check('#gcal-invitations');
  const savedAt = Date.now();
  await page.click('#save-btn');
  await until(() => seen.some((r) => r.method === 'PUT'), 'the PUT', 6000);
  const put = seen.find((r) => r.method === 'PUT');
  assert.equal(put.url, 'http://127.0.0.1:9222/api/settings');
  assert.ok(put.at - savedAt >= 1900, `sent after ${put.at - savedAt} ms`);
  await page.close();
});
