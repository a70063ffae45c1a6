// The setup window's page, driven through the bridge stub in Chromium: provisioning progress,
// the practice form and its save flow, the recovery screens and the hand-overs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  answer, bridgeLog, emit, fillDetails, invocations, isShown, openSetupPage, reachForm, settle,
  setupPageSuite, shownPanels, startSetupServer, text, waitForPanel, FAST_HOOKS,
} from './harness.mjs';

const RETRY_HINT = 'If this keeps happening, quit Tessaline from the menu-bar icon (right-click the 🌿, then Quit), wait ten seconds, and open it again.';
const RED = 'rgb(139, 58, 58)';

const suite = setupPageSuite();

const { open } = suite;

async function finish(page) {
  assert.deepEqual(page.pageErrors.map(String), [], 'the page threw');
  await page.close();
}

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const waitForFocus = (page, id) => page.waitForFunction((i) => document.activeElement && document.activeElement.id === i, id);
const waitForInvoke = (page, cmd, count = 1) => page.waitForFunction(([c, n]) =>
  window.__bridgeStub.log.filter((e) => e.kind === 'invoke' && e.cmd === c).length >= n, [cmd, count]);

describe('loading and provisioning', () => {
  test('listeners are registered before ui_ready, and wizard.js runs after it', async () => {
    const probe = await startSetupServer({ '/wizard.js': 'window.__bridgeStub.log.push({ kind: "wizard.js" });' });
    try {
      const page = await openSetupPage(suite.browser.context, probe);
      await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.kind === 'wizard.js'));
      const log = await bridgeLog(page);
      const kinds = log.map((e) => (e.kind === 'invoke' ? 'invoke ' + e.cmd : e.kind));
      assert.deepEqual(kinds, ['listen', 'listen', 'listen', 'listen', 'listen', 'listen', 'listen', 'invoke ui_ready', 'wizard.js']);
      assert.deepEqual(log.filter((e) => e.kind === 'listen').map((e) => e.event).sort(),
        ['deep-link-token', 'server-error', 'setup-error', 'setup-progress', 'show-api-key-form', 'wizard_env', 'wizard_needed']);
      assert.equal(await page.title(), 'Setting up Tessaline');
      assert.deepEqual(await shownPanels(page), ['progress-screen']);
      assert.equal(await text(page, '#status'), 'Starting…');
      await finish(page);
    } finally {
      await probe.close();
    }
  });

  test('a rejected ui_ready changes nothing', async () => {
    const page = await open({ answers: { ui_ready: { error: 'state not managed' } } });
    await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
    assert.equal(await text(page, '#status'), 'Installing Python…');
    await finish(page);
  });

  test('progress moves the bar; 100 % or more brings up the form with the name focused', async () => {
    const page = await open({ answers: { transcription_available: { value: { supported: false, ready: false } } } });
    await emit(page, 'setup-progress', { step: 'Creating virtual environment…', percent: 30 });
    assert.equal(await text(page, '#status'), 'Creating virtual environment…');
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '30%');
    assert.deepEqual(await shownPanels(page), ['progress-screen']);

    await emit(page, 'setup-progress', { step: 'Tell us about your practice.', percent: 150 });
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '100%');
    await waitForPanel(page, 'config-screen');
    await waitForFocus(page, 'name');
    await waitForInvoke(page, 'ai_already_configured');
    await waitForInvoke(page, 'transcription_available');
    // Not configured: the need-code block and the access-code field show; the option stays hidden.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('ai-need-token')).display !== 'none');
    assert.equal(await isShown(page, '#ai-ready'), false);
    assert.equal(await isShown(page, '#token-field'), true);
    assert.equal(await isShown(page, '#transcription-field'), false);
    // A repeated 100 % does not run the hand-over twice.
    await emit(page, 'setup-progress', { step: 'Tell us about your practice.', percent: 100 });
    await page.waitForTimeout(100);
    assert.equal((await invocations(page, 'ai_already_configured')).length, 1);
    await finish(page);
  });

  test('setup-error keeps the progress screen and shows the message as text', async () => {
    const page = await open();
    await emit(page, 'setup-progress', { step: 'Installing packages (this takes a minute)…', percent: 50 });
    assert.equal(await isShown(page, '#error'), false);
    await emit(page, 'setup-error', 'Failed to run uv: <b>exit</b> code 2');
    assert.equal(await text(page, '#status'), 'Setup failed.');
    assert.equal(await text(page, '#error'), 'Error: Failed to run uv: <b>exit</b> code 2');
    assert.equal(await page.$$eval('#error *', (els) => els.length), 0);
    assert.equal(await isShown(page, '#error'), true);
    assert.equal(await page.$eval('#error', (el) => getComputedStyle(el).color), RED);
    assert.deepEqual(await shownPanels(page), ['progress-screen']);
    await finish(page);
  });
});

describe('a failed setup', () => {
  test('"Try again" asks for provisioning again; a refusal re-arms it, a new run clears the failure', async () => {
    const page = await open({ answers: { retry_provisioning: [{ error: 'Setup is still installing…' }, { hold: true }] } });
    await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
    assert.equal(await isShown(page, '#setup-retry-btn'), false);
    await emit(page, 'setup-error', 'uv python install 3.12 failed (exit code 1)');
    assert.deepEqual(await page.$eval('#setup-retry-btn', (el) => [el.textContent, el.disabled]), ['Try again', false]);
    assert.equal(await isShown(page, '#setup-retry-btn'), true);

    await page.click('#setup-retry-btn');
    await page.waitForFunction(() => !document.getElementById('setup-retry-btn').disabled);
    assert.equal(await text(page, '#error'), 'Error: Setup is still installing…');
    assert.equal(await text(page, '#setup-retry-btn'), 'Try again');

    await page.click('#setup-retry-btn');
    assert.deepEqual(await page.$eval('#setup-retry-btn', (el) => [el.textContent, el.disabled]), ['Starting…', true]);
    assert.equal((await invocations(page, 'retry_provisioning')).length, 2);
    await settle(page, 'retry_provisioning', { value: null });
    await page.waitForFunction(() => getComputedStyle(document.getElementById('error')).display === 'none');
    assert.equal(await isShown(page, '#setup-retry-btn'), false);
    assert.equal(await text(page, '#status'), 'Starting…');
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '0%');

    // The new run reports as the first did, and a second failure offers the button again.
    await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '10%');
    await emit(page, 'setup-error', 'DB init failed (exit signal: 9)');
    assert.equal(await text(page, '#error'), 'Error: DB init failed (exit signal: 9)');
    assert.deepEqual(await page.$eval('#setup-retry-btn', (el) => [el.textContent, el.disabled]), ['Try again', false]);
    assert.deepEqual(await shownPanels(page), ['progress-screen']);
    await finish(page);
  });

  test('"Add access token…" after a failed setup leaves the failure and "Try again" on screen', async () => {
    const page = await open();
    await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
    await emit(page, 'setup-error', 'uv python install 3.12 failed (exit code 1)');
    await emit(page, 'show-api-key-form', null);
    await page.waitForTimeout(50);
    assert.deepEqual(await shownPanels(page), ['progress-screen']);
    assert.equal(await text(page, '#status'), 'Setup failed.');
    assert.equal(await isShown(page, '#setup-retry-btn'), true);
    await finish(page);
  });

  test('progress that arrives before the answer to "Try again" is not reset', async () => {
    const page = await open({ answers: { retry_provisioning: { hold: true } } });
    await emit(page, 'setup-error', 'Failed to run uv: No such file or directory');
    await page.click('#setup-retry-btn');
    await emit(page, 'setup-progress', { step: 'Installing Python…', percent: 10 });
    await settle(page, 'retry_provisioning', { value: null });
    await page.waitForTimeout(30);
    assert.equal(await text(page, '#status'), 'Installing Python…');
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '10%');
    assert.equal(await isShown(page, '#error'), false);
    await finish(page);
  });
});

describe('the practice form', () => {
  test('blank or white-space details block the save without invoking anything', async () => {
    const cases = [
      { name: '', business: 'Byron Therapy', email: 'ada@example.org' },
      { name: 'Ada', business: '   ', email: 'ada@example.org' },
      { name: 'Ada', business: 'Byron Therapy', email: ' \t ' },
    ];
    const page = await open();
    await reachForm(page);
    for (const details of cases) {
      await fillDetails(page, { ...details, apiKey: 'sk-ant-abc' });
      await page.click('#save-btn');
      assert.equal(await text(page, '#save-note'), 'Please fill in your name, practice name, and email.', JSON.stringify(details));
      assert.equal(await page.$eval('#save-note', (el) => getComputedStyle(el).color), RED);
    }
    await page.waitForTimeout(60);
    assert.deepEqual(await invocations(page, 'save_config'), []);
    assert.deepEqual(await shownPanels(page), ['config-screen']);
    await finish(page);
  });

  test('save arguments: trimmed texts, the two preferences left out, the hidden option false', async () => {
    const base = { name: 'Ada Byron', business: 'Byron Therapy', email: 'not-checked' };
    const cases = [
      {
        title: 'a code, boxes ticked and the profile option unticked',
        configured: false, transcription: { supported: false, ready: false },
        fill: { name: '  Ada Byron ', business: 'Byron Therapy  ', email: ' not-checked ', apiKey: '  sk-ant-abc  ' },
        tick: ['gcal-invitations', 'telemetry-heartbeat'], untick: ['profile-learning'],
        expect: { ...base, apiKey: 'sk-ant-abc', installTranscription: false, enableProfileLearning: false },
      },
      {
        title: 'configured elsewhere and a code of spaces: commits at once with an empty code',
        configured: true, transcription: { supported: false, ready: false },
        byo: true, fill: { ...base, apiKey: '   ' }, tick: [], untick: [],
        expect: { ...base, apiKey: '', installTranscription: false, enableProfileLearning: true },
      },
      {
        title: 'the transcription option on offer and ticked',
        configured: false, transcription: { supported: true, ready: false },
        fill: { ...base, apiKey: 'tok' }, tick: [], untick: [],
        expect: { ...base, apiKey: 'tok', installTranscription: true, enableProfileLearning: true },
      },
      {
        title: 'the transcription check failing',
        configured: false, transcription: { error: 'no' },
        fill: { ...base, apiKey: 'tok' }, tick: [], untick: [],
        expect: { ...base, apiKey: 'tok', installTranscription: false, enableProfileLearning: true },
      },
    ];
    for (const c of cases) {
      const transcription = c.transcription.error ? c.transcription : { value: c.transcription };
      const page = await open({ answers: { ai_already_configured: { value: c.configured }, transcription_available: transcription } });
      await reachForm(page);
      await waitForInvoke(page, 'transcription_available');
      await page.waitForTimeout(20);
      if (c.byo) await page.click('#byo-toggle');
      await fillDetails(page, c.fill);
      for (const id of c.tick) await page.check('#' + id);
      for (const id of c.untick) await page.uncheck('#' + id);
      await page.click('#save-btn');
      await waitForInvoke(page, 'save_config');
      assert.deepEqual(await invocations(page, 'save_config'), [c.expect], c.title);
      assert.equal(await page.$eval('#nokey-screen', (el) => el.style.display), 'none', c.title);
      await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Opening Tessaline…');
      assert.equal(await page.$eval('#save-btn', (el) => el.disabled), true);
      await finish(page);
    }
  });

  test('no code and AI not configured: the no-key screen, back to the form, then commit', async () => {
    const page = await open({ answers: { ai_already_configured: { value: false }, save_config: { hold: true } } });
    await reachForm(page);
    await fillDetails(page);
    await page.click('#save-btn');
    await waitForPanel(page, 'nokey-screen');
    assert.equal(await focusedId(page), 'open-btn');
    assert.deepEqual(await invocations(page, 'save_config'), []);

    await page.click('text=← Add a token first');
    await waitForPanel(page, 'config-screen');
    await waitForFocus(page, 'api-key');
    assert.equal(await page.inputValue('#name'), 'Ada Byron');

    await page.click('#save-btn');
    await waitForPanel(page, 'nokey-screen');
    await page.click('#open-btn');
    await waitForInvoke(page, 'save_config');
    assert.deepEqual(await invocations(page, 'save_config'), [{
      name: 'Ada Byron', business: 'Byron Therapy', email: 'ada@example.org', apiKey: '',
      installTranscription: false, enableProfileLearning: true,
    }]);
    // While the host works, both buttons are disabled.
    assert.deepEqual(await page.$$eval('#save-btn, #open-btn', (els) => els.map((el) => [el.textContent, el.disabled])),
      [['Starting…', true], ['Starting…', true]]);
    assert.equal(await text(page, '#save-note'), 'Starting your dashboards…');
    await settle(page, 'save_config', { value: null });
    await page.waitForFunction(() => document.getElementById('open-btn').textContent === 'Opening Tessaline…');
    assert.deepEqual(await page.$$eval('#save-btn, #open-btn', (els) => els.map((el) => [el.textContent, el.disabled])),
      [['Opening Tessaline…', true], ['Opening Tessaline…', true]]);
    assert.deepEqual(await shownPanels(page), ['nokey-screen']);
    await finish(page);
  });

  test('a failed save re-enables both buttons and shows the error on the form', async () => {
    const failure = 'Could not write .env: Permission denied <os error 13>';
    const page = await open({ answers: { save_config: { error: failure } } });
    await reachForm(page);
    await fillDetails(page, { apiKey: 'sk-ant-abc' });
    await page.click('#save-btn');
    await page.waitForFunction(() => !document.getElementById('save-btn').disabled);
    assert.deepEqual(await page.$$eval('#save-btn, #open-btn', (els) => els.map((el) => [el.textContent, el.disabled])),
      [['Save & Open Tessaline', false], ['Open Tessaline', false]]);
    assert.equal(await text(page, '#save-note'), 'Error: ' + failure);
    assert.equal(await page.$eval('#save-note', (el) => getComputedStyle(el).color), RED);
    assert.equal(await page.inputValue('#api-key'), 'sk-ant-abc');

    // From the no-key screen the failure shows as the re-armed button there.
    await page.fill('#api-key', '');
    await page.click('#save-btn');
    await waitForPanel(page, 'nokey-screen');
    await page.click('#open-btn');
    await page.waitForFunction(() => (window.__bridgeStub.log.filter((e) => e.cmd === 'save_config').length === 2
      && !document.getElementById('open-btn').disabled));
    assert.equal(await text(page, '#open-btn'), 'Open Tessaline');
    assert.deepEqual(await shownPanels(page), ['nokey-screen']);
    await finish(page);
  });

  test('the toggles, the off-note and the sign-up link', async () => {
    const page = await open({ answers: { open_url: [{ value: null }, { error: 'not allowed' }] } });
    await reachForm(page);

    const more = page.locator('#gcal-invitations ~ .option-body .more-toggle, .option-body:has(#gcal-more) .more-toggle');
    assert.equal(await isShown(page, '#gcal-more'), false);
    await more.click();
    assert.equal(await more.textContent(), 'Less ▴');
    assert.equal(await isShown(page, '#gcal-more'), true);
    await more.click();
    assert.equal(await more.textContent(), 'More ▾');
    assert.equal(await isShown(page, '#gcal-more'), false);

    await page.uncheck('#profile-learning');
    assert.equal(await isShown(page, '#profile-learning-off-note'), true);
    await page.check('#profile-learning');
    assert.equal(await isShown(page, '#profile-learning-off-note'), false);

    await page.click('#ai-guide-toggle');
    assert.equal(await text(page, '#ai-guide-toggle'), 'Where do I get the code? ▴');
    const link = page.locator('#ai-guide a');
    const linkText = await link.textContent();
    assert.match(linkText, /^[^:]+\/[^:]*$/, 'the link shows the address without its scheme');
    await link.click();
    await waitForInvoke(page, 'open_url');
    const [{ url }] = await invocations(page, 'open_url');
    assert.equal(url, 'https://' + linkText);
    assert.equal(new URL(page.url()).pathname, '/index.html');

    // A refused open_url falls back to an alert that shows the address.
    // The handler dismisses the alert at once, since an open alert holds the click up.
    const alerted = new Promise((resolve) => page.once('dialog', async (dialog) => {
      await dialog.dismiss();
      resolve(dialog.message());
    }));
    await link.click();
    assert.equal(await alerted, 'Open this URL in your browser:\n' + url);
    await finish(page);
  });

  test('AI already configured: the ready block, and the own-key toggle reveals the field', async () => {
    const page = await open({ answers: { ai_already_configured: { value: true } } });
    await reachForm(page);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('ai-ready')).display !== 'none');
    assert.equal(await isShown(page, '#ai-need-token'), false);
    assert.equal(await isShown(page, '#token-field'), false);
    await page.click('#byo-toggle');
    assert.equal(await text(page, '#byo-toggle'), 'Prefer to use your own Anthropic key? ▴');
    assert.equal(await isShown(page, '#token-field'), true);
    assert.equal(await focusedId(page), 'api-key');
    await page.click('#byo-toggle');
    assert.equal(await text(page, '#byo-toggle'), 'Prefer to use your own Anthropic key? ▾');
    assert.equal(await isShown(page, '#token-field'), false);
    await finish(page);
  });
});

describe('the server-error screen', () => {
  test('shows the detail literally and re-arms "Try again" after a failed retry', async () => {
    const page = await open({ answers: { retry_server_launch: [{ error: 'state not managed' }, { hold: true }] } });
    await reachForm(page);
    await emit(page, 'server-error', 'exit code: 1 <script>alert(1)</script>');
    assert.deepEqual(await shownPanels(page), ['server-error-screen']);
    assert.equal(await text(page, '#server-error-detail'), 'exit code: 1 <script>alert(1)</script>');
    assert.equal(await page.$$eval('#server-error-detail *', (els) => els.length), 0);
    assert.equal(await text(page, '#retry-note'), RETRY_HINT);

    await page.click('#retry-btn');
    await page.waitForFunction(() => !document.getElementById('retry-btn').disabled);
    assert.equal(await text(page, '#retry-btn'), 'Try again');
    assert.equal(await text(page, '#retry-note'), RETRY_HINT);

    await page.click('#retry-btn');
    assert.deepEqual(await page.$eval('#retry-btn', (el) => [el.textContent, el.disabled]), ['Starting…', true]);
    assert.equal(await text(page, '#retry-note'), 'This can take up to a minute. This window closes on its own once Tessaline is open.');
    assert.equal((await invocations(page, 'retry_server_launch')).length, 2);
    // A renewed failure re-arms the button.
    await emit(page, 'server-error', 'exit code: 3');
    assert.deepEqual(await page.$eval('#retry-btn', (el) => [el.textContent, el.disabled]), ['Try again', false]);
    assert.equal(await text(page, '#server-error-detail'), 'exit code: 3');
    await finish(page);
  });

  test('a server-error overtakes a screen change that is still under way', async () => {
    const page = await open({ hooks: { ...FAST_HOOKS, fadeMs: 200 } });
    await reachForm(page);
    await fillDetails(page);
    await page.click('#save-btn');
    await emit(page, 'server-error', 'exit code: 1');
    await page.waitForTimeout(350);
    assert.deepEqual(await shownPanels(page), ['server-error-screen']);
    await finish(page);
  });
});

describe('add-access-code requests and deep links', () => {
  // Each case brings the page to a screen, then the tray's "Add access token…" arrives.
  const cases = [
    { from: 'server-error screen', configured: true, setup: (page) => emit(page, 'server-error', 'exit code: 1') },
    { from: 'progress screen, nothing running', configured: false, setup: async () => {} },
    { from: 'no-key screen', configured: false, setup: async (page) => {
      await reachForm(page);
      await fillDetails(page);
      await page.click('#save-btn');
      await waitForPanel(page, 'nokey-screen');
    } },
    { from: 'practice form', configured: true, setup: reachForm },
  ];
  for (const c of cases) {
    test(`from the ${c.from} the form comes up with the access-code field focused`, async () => {
      const page = await open({ answers: { ai_already_configured: { value: c.configured } } });
      await c.setup(page);
      await emit(page, 'show-api-key-form', null);
      await waitForPanel(page, 'config-screen');
      await waitForFocus(page, 'api-key');
      assert.equal(await isShown(page, '#token-field'), true);
      assert.equal(await text(page, '#byo-toggle'), 'Prefer to use your own Anthropic key? ▴');
      await finish(page);
    });
  }

  test('during provisioning the request waits for the form', async () => {
    const page = await open({ answers: { ai_already_configured: { value: true } } });
    await emit(page, 'setup-progress', { step: 'Installing packages (this takes a minute)…', percent: 50 });
    await emit(page, 'show-api-key-form', null);
    await page.waitForTimeout(80);
    assert.deepEqual(await shownPanels(page), ['progress-screen']);
    await emit(page, 'setup-progress', { step: 'Tell us about your practice.', percent: 100 });
    await waitForPanel(page, 'config-screen');
    await waitForFocus(page, 'api-key');
    assert.equal(await isShown(page, '#token-field'), true);
    await finish(page);
  });

  test('a deep-link code during provisioning waits in the field and shows at 100 %', async () => {
    const page = await open({ answers: { ai_already_configured: { value: true } } });
    await emit(page, 'setup-progress', { step: 'Setting up databases…', percent: 85 });
    await emit(page, 'deep-link-token', '  tsl_live_123  ');
    await page.waitForTimeout(80);
    assert.deepEqual(await shownPanels(page), ['progress-screen']);
    assert.equal(await page.inputValue('#api-key'), 'tsl_live_123');
    await emit(page, 'setup-progress', { step: 'Tell us about your practice.', percent: 100 });
    await waitForPanel(page, 'config-screen');
    // Configured elsewhere, yet the field shows because it holds the code.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('token-field')).display !== 'none');
    assert.equal(await page.inputValue('#api-key'), 'tsl_live_123');
    assert.equal(await text(page, '#save-note'), 'You can change any of these in Settings later.');
    await finish(page);
  });

  test('a deep-link code on a later screen brings up the form; an empty one changes nothing', async () => {
    const page = await open();
    await reachForm(page);
    await fillDetails(page);
    await page.click('#save-btn');
    await waitForPanel(page, 'nokey-screen');
    for (const empty of ['', '   ', null]) await emit(page, 'deep-link-token', empty);
    await page.waitForTimeout(60);
    assert.deepEqual(await shownPanels(page), ['nokey-screen']);
    assert.equal(await page.inputValue('#api-key'), '');

    await emit(page, 'deep-link-token', 'sk-ant-<from-browser>');
    await waitForPanel(page, 'config-screen');
    await waitForFocus(page, 'api-key');
    assert.equal(await page.inputValue('#api-key'), 'sk-ant-<from-browser>');
    assert.equal(await text(page, '#save-note'), 'Access code added from your browser. Fill in your details, then Save.');
    await finish(page);
  });
});

describe('the access-code form of a completed install', () => {
  const armed = (page) => page.evaluate(() => [
    document.getElementById('access-code').value,
    document.getElementById('access-code-save').textContent,
    document.getElementById('access-code-save').disabled,
    document.getElementById('access-code-cancel').disabled,
    document.getElementById('access-code-note').textContent,
  ]);
  const ARMED = ['', 'Save', false, false, 'Tessaline restarts its dashboard with the new code.'];

  test('comes up at once over the first screen, saves the code alone and is armed afresh each time', async () => {
    const page = await open({ answers: { save_api_key: [{ hold: true }] } });
    // Straight from the page's first screen: the switch happens in the event itself.
    assert.deepEqual(await page.evaluate(() => {
      window.__bridgeStub.emit('show-api-key-form', { setup_complete: true });
      return ['progress-screen', 'config-screen', 'access-code-screen']
        .filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none');
    }), ['access-code-screen']);
    await waitForFocus(page, 'access-code');
    assert.deepEqual(await armed(page), ARMED);

    await page.fill('#access-code', '  sk-ant-api03-new  ');
    await page.click('#access-code-save');
    await waitForInvoke(page, 'save_api_key');
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('access-code-save').textContent,
      document.getElementById('access-code-save').disabled,
      document.getElementById('access-code-cancel').disabled,
    ]), ['Saving…', true, true]);
    await settle(page, 'save_api_key', { value: null });
    await page.waitForFunction(() => document.getElementById('access-code-save').textContent === 'Saved');
    assert.equal(await page.inputValue('#access-code'), '', 'the saved code does not stay on screen');
    assert.deepEqual(await invocations(page, 'save_api_key'), [{ apiKey: 'sk-ant-api03-new' }]);
    assert.deepEqual(await invocations(page, 'save_config'), []);

    // "Add access token…" again: a fresh form, not the finished one.
    await emit(page, 'show-api-key-form', { setup_complete: true });
    assert.deepEqual(await armed(page), ARMED);
    assert.deepEqual(await shownPanels(page), ['access-code-screen']);
    await finish(page);
  });

  test('a blank code is not sent; a refusal re-arms the form and shows the text', async () => {
    const page = await open({ answers: { save_api_key: { error: 'Could not read .env: Permission denied' } } });
    await emit(page, 'show-api-key-form', { setup_complete: true });
    await page.fill('#access-code', '   ');
    await page.click('#access-code-save');
    assert.equal(await text(page, '#access-code-note'), 'Paste your access code first.');
    assert.equal(await page.$eval('#access-code-note', (el) => getComputedStyle(el).color), RED);
    await page.waitForTimeout(30);
    assert.deepEqual(await invocations(page, 'save_api_key'), []);

    await page.fill('#access-code', 'tok-1');
    await page.click('#access-code-save');
    await page.waitForFunction(() => document.getElementById('access-code-note').textContent.startsWith('Error: '));
    assert.equal(await text(page, '#access-code-note'), 'Error: Could not read .env: Permission denied');
    assert.deepEqual(await page.$$eval('#access-code-save, #access-code-cancel', (els) => els.map((el) => el.disabled)), [false, false]);
    assert.equal(await page.inputValue('#access-code'), 'tok-1');
    await finish(page);
  });

  test('the answer to a save from an earlier showing leaves a new showing alone', async () => {
    const page = await open({ answers: { save_api_key: { hold: true } } });
    await emit(page, 'show-api-key-form', { setup_complete: true });
    await page.fill('#access-code', 'tok-1');
    await page.click('#access-code-save');
    await waitForInvoke(page, 'save_api_key');
    await emit(page, 'show-api-key-form', { setup_complete: true });
    await settle(page, 'save_api_key', { error: 'Could not write .env: No space left on device' });
    await page.waitForTimeout(30);
    assert.deepEqual(await armed(page), ARMED);
    await finish(page);
  });

  test('Cancel asks the host to hide the window and goes back to the server-error screen', async () => {
    const page = await open();
    await emit(page, 'server-error', 'exit code: 1');
    await emit(page, 'show-api-key-form', { setup_complete: true });
    assert.deepEqual(await shownPanels(page), ['access-code-screen']);
    await page.fill('#access-code', 'tok-typed-then-dropped');
    await page.click('#access-code-cancel');
    await waitForInvoke(page, 'hide_setup_window');
    assert.deepEqual(await shownPanels(page), ['server-error-screen']);
    assert.equal(await page.inputValue('#access-code'), '');
    assert.deepEqual(await invocations(page, 'save_api_key'), []);
    await finish(page);
  });

  test('after the practice form was saved in this run, the request brings up the access-code form', async () => {
    const page = await open();
    await reachForm(page);
    await fillDetails(page, { apiKey: 'sk-ant-first' });
    await page.click('#save-btn');
    await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Opening Tessaline…');
    // The request carries nothing: the page knows from its own save.
    await emit(page, 'show-api-key-form', null);
    assert.deepEqual(await shownPanels(page), ['access-code-screen']);
    assert.deepEqual(await armed(page), ARMED);
    await finish(page);
  });
});

describe('the wizard hand-over', () => {
  test('wizard_env and wizard_needed show the wizard at its size; the form takes the window back', async () => {
    const probe = await startSetupServer({
      '/wizard.js': 'window.__wizard = { boot() { window.__bridgeStub.log.push({ kind: "boot", dataDir: window.__DATA_DIR__ }); } };',
    });
    try {
      const page = await openSetupPage(suite.browser.context, probe, { answers: { resizeWindow: [{ error: 'not allowed' }, { value: null }] } });
      await page.waitForFunction(() => !!window.__wizard);
      await emit(page, 'server-error', 'exit code: 1');
      await emit(page, 'wizard_env', { data_dir: '/data/<dir>', resources_dir: '/res', python_path: '/venv/bin/python' });
      await emit(page, 'wizard_needed', true);
      assert.deepEqual(await shownPanels(page), ['wizard']);
      assert.deepEqual(await page.evaluate(() => [window.__DATA_DIR__, window.__RESOURCES_DIR__, window.__PYTHON_PATH__]),
        ['/data/<dir>', '/res', '/venv/bin/python']);
      let log = await bridgeLog(page);
      assert.deepEqual(log.filter((e) => e.kind === 'resizeWindow' || e.kind === 'boot'), [
        { kind: 'resizeWindow', width: 560, height: 640 },
        { kind: 'boot', dataDir: '/data/<dir>' },
      ]);

      await emit(page, 'show-api-key-form', null);
      await waitForPanel(page, 'config-screen');
      await waitForFocus(page, 'api-key');
      log = await bridgeLog(page);
      assert.deepEqual(log.filter((e) => e.kind === 'resizeWindow').map((e) => [e.width, e.height]), [[560, 640], [480, 720]]);

      await emit(page, 'wizard_needed', true);
      await emit(page, 'deep-link-token', 'tsl_code');
      await waitForPanel(page, 'config-screen');
      log = await bridgeLog(page);
      assert.deepEqual(log.filter((e) => e.kind === 'resizeWindow').map((e) => [e.width, e.height]),
        [[560, 640], [480, 720], [560, 640], [480, 720]]);
      await finish(page);
    } finally {
      await probe.close();
    }
  });
});
