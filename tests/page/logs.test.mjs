// The error screens' details: the last log lines behind "Show details", shown as text, and
// "Open logs folder", through the bridge stub in Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  emit, invocations, isShown, reachForm, setupPageSuite, text,
} from './harness.mjs';

const suite = setupPageSuite();

async function finish(page) {
  assert.deepEqual(page.pageErrors.map(String), [], 'the page threw');
  await page.close();
}

const HOSTILE = [
  '=== 2026-01-05 10:00:00Z dashboard server start (attempt 3/3) ===',
  '<script>window.__pwned = true</script>',
  'Tom & Jerry <b>bold</b> &amp; <img src=x onerror="window.__pwned = true">',
  'DASHBOARD_PORT must be a port number',
];

// Each screen: how it is reached, its ids, and the log it asks for.
const SCREENS = [
  {
    name: 'setup-error line', log: 'setup', prefix: 'setup',
    async reach(page) {
      await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
      assert.equal(await isShown(page, '#setup-details'), false, 'no details before a failure');
      await emit(page, 'setup-error', 'uv python install 3.12 failed (exit Some(2)) — after 3 attempts. Python could not be installed. Show details has the installer\'s own message.');
    },
  },
  {
    name: 'server-error screen', log: 'server', prefix: 'server',
    async reach(page) {
      await reachForm(page);
      await emit(page, 'server-error', 'the server process exited during startup (exit code: 2)');
    },
  },
];

describe('log details', () => {
  for (const s of SCREENS) {
    test(`the ${s.name}: "Show details" shows the log's last lines as text; "Open logs folder" asks the host`, async () => {
      const page = await suite.open({
        answers: { read_log_tail: [{ value: HOSTILE }, { error: 'not allowed' }] },
      });
      await s.reach(page);
      const toggle = `#${s.prefix}-details-toggle`;
      const box = `#${s.prefix}-log`;
      assert.equal(await isShown(page, toggle), true);
      assert.equal(await text(page, toggle), 'Show details');
      assert.equal(await isShown(page, box), false);

      await page.click(toggle);
      await page.waitForFunction((b) => document.querySelector(b).textContent.includes('DASHBOARD_PORT'), box);
      assert.equal(await text(page, box), HOSTILE.join('\n'));
      assert.equal(await page.$$eval(`${box} *`, (els) => els.length), 0, 'nothing became markup');
      assert.equal(await page.evaluate(() => window.__pwned === undefined), true);
      assert.equal(await text(page, toggle), 'Hide details');
      assert.equal(await page.$eval(toggle, (el) => el.getAttribute('aria-expanded')), 'true');
      assert.deepEqual(await invocations(page, 'read_log_tail'), [{ log: s.log }]);

      // Closed and opened again: read afresh; a refusal is said in words.
      await page.click(toggle);
      assert.equal(await isShown(page, box), false);
      assert.equal(await text(page, toggle), 'Show details');
      await page.click(toggle);
      await page.waitForFunction((b) => document.querySelector(b).textContent.startsWith('The log could not be read'), box);
      assert.equal(await text(page, box), 'The log could not be read: not allowed');

      await page.click(`#${s.prefix}-logs-folder`);
      await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.cmd === 'open_logs_folder'));
      const opened = await invocations(page, 'open_logs_folder');
      assert.equal(opened.length, 1);
      assert.ok(opened[0] == null || Object.keys(opened[0]).length === 0, 'the page names no folder');
      await finish(page);
    });
  }

  test('a renewed failure closes the details, and an empty log says so', async () => {
    const page = await suite.open({
      answers: { read_log_tail: { value: [] }, open_logs_folder: { error: 'not allowed' } },
    });
    await reachForm(page);
    await emit(page, 'server-error', 'exit code: 1');
    await page.click('#server-details-toggle');
    await page.waitForFunction(() => document.getElementById('server-log').textContent === 'The log is empty.');
    await emit(page, 'server-error', 'exit code: 3');
    assert.equal(await isShown(page, '#server-log'), false);
    assert.equal(await text(page, '#server-details-toggle'), 'Show details');
    // A refused folder request leaves the screen as it is.
    await page.click('#server-logs-folder');
    await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.cmd === 'open_logs_folder'));
    assert.equal(await text(page, '#server-error-detail'), 'exit code: 3');
    await finish(page);
  });
});
