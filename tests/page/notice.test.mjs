// The page the dashboard windows show while the dashboard is not there: it takes the reason,
// a detail line and the log lines from its address as text only, shows the log on request and
// asks the host for the logs folder through the one address the host answers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openNoticePage, setupPageSuite } from './harness.mjs';

const suite = setupPageSuite();
const open = (state) => openNoticePage(suite.browser.context, suite.server, state);
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const shown = (page, selector) => page.$eval(selector, (el) => el.offsetParent !== null);

test('details show the log lines as text; the logs folder is asked for through the host', async () => {
  const hostile = '<img src=x onerror="window.__ran = true">';
  const page = await open({ reason: 'port-taken', detail: 'Another program is using port 9222 (nc, process 4242).',
    log: ['=== 2026-12-18 08:00:00Z dashboard server start (attempt 1/3) ===', hostile] });
  assert.equal(await text(page, '#stopped-heading'), 'Another program is using port 9222');
  assert.equal(await text(page, '#stopped-detail'), 'Another program is using port 9222 (nc, process 4242).');
  assert.equal(await shown(page, '#stopped-log'), false);
  await page.click('#stopped-details-toggle');
  assert.equal(await shown(page, '#stopped-log'), true);
  assert.equal(await text(page, '#stopped-log'),
    '=== 2026-12-18 08:00:00Z dashboard server start (attempt 1/3) ===\n' + hostile);
  assert.equal(await text(page, '#stopped-details-toggle'), 'Hide details');
  assert.equal(await page.getAttribute('#stopped-details-toggle', 'aria-expanded'), 'true');
  await page.click('#stopped-details-toggle');
  assert.equal(await shown(page, '#stopped-log'), false);
  await page.click('#stopped-logs-folder');
  assert.deepEqual(await page.evaluate(() => window.__opened), ['tessaline-app://setup/open-logs-folder']);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(page.pageErrors.map(String), []);
  await page.close();
});

test('an address without a state, or with a broken one, still shows the restart notice', async () => {
  for (const state of [undefined, '%E0%A4%A', { reason: 'unknown', log: 'not a list', detail: 7 }]) {
    const page = await suite.browser.context.newPage();
    const fragment = state === undefined ? '' : typeof state === 'string' ? state : encodeURIComponent(JSON.stringify(state));
    await page.goto(suite.server.origin + '/dashboard-stopped.html#' + fragment);
    assert.equal(await text(page, '#stopped-heading'), 'The dashboard stopped. Tessaline is starting it again…');
    assert.equal(await text(page, '#stopped-detail'), '');
    await page.click('#stopped-details-toggle');
    assert.equal(await text(page, '#stopped-log'), 'The log is empty.');
    await page.close();
  }
});

test('"Load the page again" leads back to the dashboard only', async () => {
  const again = async (address) => {
    const page = await open({ reason: 'page-ended', again: address, log: [] });
    const href = await page.getAttribute('#page-again', 'href');
    await page.close();
    return href;
  };
  assert.equal(await again('http://127.0.0.1:9222/clients/3'), 'http://127.0.0.1:9222/clients/3');
  assert.equal(await again('javascript:alert(1)'), 'http://127.0.0.1:9222/workshop');
  assert.equal(await again('https://elsewhere.example/'), 'http://127.0.0.1:9222/workshop');
});
