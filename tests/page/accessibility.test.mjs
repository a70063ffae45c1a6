// Accessibility of the setup page: an axe-core audit of every screen, and the first-run form
// filled in and saved with the keyboard alone.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import {
  emit, fillDetails, invocations, reachForm, setupPageSuite, waitForPanel,
} from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = require.resolve('axe-core/axe.min.js');

// Text colours the design fixes that fall short of 4.5:1 on their background: the amber tags of
// the opt-in options and the green ticks of the no-key list.
const DESIGN_FIXED_COLOURS = new Set(['#b8860b', '#7a9a5a']);

const suite = setupPageSuite();

// Runs axe on the page as it stands; fails on every violation except the contrast of the
// design's fixed colours, which it returns.
async function audit(page, screen) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  const residual = [];
  const problems = [];
  for (const v of violations) {
    for (const node of v.nodes) {
      const fg = v.id === 'color-contrast' ? node.any.concat(node.all)[0]?.data?.fgColor : undefined;
      if (fg && DESIGN_FIXED_COLOURS.has(fg.toLowerCase())) residual.push(`${fg} ${node.target.join(' ')}`);
      else problems.push(`${v.id}: ${node.target.join(' ')} ${node.failureSummary}`);
    }
  }
  assert.deepEqual(problems, [], `axe on the ${screen}`);
  return residual;
}

test('every screen passes an axe audit', async (t) => {
  const page = await suite.open({
    answers: { ai_already_configured: [{ value: false }], transcription_available: { value: { supported: true, ready: false } } },
  });
  const residual = [];
  await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
  await audit(page, 'progress screen');
  await emit(page, 'setup-error', 'uv python install 3.12 failed (exit code 1)');
  await audit(page, 'progress screen with an error and "Try again"');

  await reachForm(page);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('transcription-field')).display !== 'none');
  await page.click('#ai-guide-toggle');
  for (const toggle of await page.$$('.more-toggle')) await toggle.click();
  await page.uncheck('#profile-learning');
  residual.push(...await audit(page, 'practice form, AI not configured, everything open'));

  await page.evaluate(() => window.__bridgeStub.answer('ai_already_configured', { value: true }));
  await emit(page, 'show-api-key-form', null);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('ai-ready')).display !== 'none');
  residual.push(...await audit(page, 'practice form, AI configured, own key open'));

  await page.fill('#api-key', '');
  await page.evaluate(() => window.__bridgeStub.answer('ai_already_configured', { value: false }));
  await emit(page, 'show-api-key-form', null);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('ai-need-token')).display !== 'none');
  await fillDetails(page);
  await page.click('#save-btn');
  await waitForPanel(page, 'nokey-screen');
  residual.push(...await audit(page, 'no-key screen'));

  await emit(page, 'server-error', 'exit code: 1');
  await audit(page, 'server-error screen');

  await emit(page, 'show-api-key-form', { setup_complete: true });
  await audit(page, 'access-code form');
  assert.deepEqual(page.pageErrors.map(String), []);
  // The exceptions are only ever the fixed colours, and they are there (so the filter is live).
  assert.ok(residual.length > 0);
  t.diagnostic('contrast of design-fixed colours: ' + [...new Set(residual)].join('; '));
  await page.close();
});

test('the first-run form can be filled in and saved with the keyboard alone', async () => {
  const page = await suite.open();
  await reachForm(page);
  const keyboard = page.keyboard;
  await keyboard.type('Ada Byron');
  await keyboard.press('Tab');
  await keyboard.type('Byron Therapy');
  await keyboard.press('Tab');
  await keyboard.type('ada@example.org');

  // Tab on to the save button, opening the code guide and unticking the profile option on the way.
  const visited = [];
  for (let i = 0; i < 40; i++) {
    await keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return { id: el.id, text: el.textContent.trim(), shown: el.getClientRects().length > 0 };
    });
    assert.ok(focused.shown, `focus went to a hidden element: ${JSON.stringify(focused)}`);
    visited.push(focused.id || focused.text);
    if (focused.id === 'ai-guide-toggle') await keyboard.press('Enter');
    if (focused.id === 'profile-learning') await keyboard.press('Space');
    if (focused.id === 'save-btn') break;
  }
  assert.equal(visited.at(-1), 'save-btn', visited.join(', '));
  for (const id of ['ai-guide-toggle', 'api-key', 'profile-learning']) assert.ok(visited.includes(id), `${id} not reached`);
  assert.equal(await page.evaluate(() => document.getElementById('ai-guide').classList.contains('open')), true);

  await keyboard.press('Enter');
  await waitForPanel(page, 'nokey-screen');
  await page.waitForFunction(() => document.activeElement.id === 'open-btn');
  await keyboard.press('Enter');
  await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.cmd === 'save_config'));
  assert.deepEqual(await invocations(page, 'save_config'), [{
    name: 'Ada Byron', business: 'Byron Therapy', email: 'ada@example.org', apiKey: '',
    installTranscription: false, enableProfileLearning: false,
  }]);
  assert.deepEqual(page.pageErrors.map(String), []);
  await page.close();
});
