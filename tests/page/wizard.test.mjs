// The Claude Code wizard in the setup page, driven through the bridge stub in Chromium.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';
import {
  answer, bridgeLog, emit, invocations, settle, setupPageSuite,
} from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = require.resolve('axe-core/axe.min.js');

const GREEN = 'rgb(45, 90, 61)';
const RED = 'rgb(139, 58, 58)';
const ENV = { data_dir: '/data/tessaline', resources_dir: '/opt/tessaline/resources', python_path: '/data/tessaline/venv/bin/python' };
const FOUND = { value: { installed: true, path: '/usr/bin/claude', version: '2.1.347 (Claude Code)' } };
const SIGNED_IN = { value: { logged_in: true, user_id: 'u-1' } };

const suite = setupPageSuite();

// Opens the page and starts the wizard as the tray's entry does.
async function openWizard(answers = {}, env = ENV) {
  const page = await suite.open({ answers });
  await page.waitForFunction(() => !!window.__wizard);
  await emit(page, 'wizard_env', env);
  await emit(page, 'wizard_needed', true);
  return page;
}

async function finish(page) {
  assert.deepEqual(page.pageErrors.map(String), [], 'the page threw');
  await page.close();
}

const activeStep = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#wizard .wizard-step')).filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.dataset.step));
const waitForStep = (page, step) => page.waitForFunction((s) => {
  const shown = Array.from(document.querySelectorAll('#wizard .wizard-step')).filter((el) => getComputedStyle(el).display !== 'none');
  return shown.length === 1 && shown[0].dataset.step === s;
}, step);
const statusText = (page, id) => page.$eval('#' + id, (el) => el.innerText);
const waitForStatus = (page, id, prefix) =>
  page.waitForFunction(([i, p]) => document.getElementById(i).textContent.startsWith(p), [id, prefix]);
const nextEnabled = (page, step) => page.$eval(`#wizard .wizard-step[data-step="${step}"] [data-nav="next"]`, (b) => !b.disabled);
const clickNext = (page, step) => page.click(`#wizard .wizard-step[data-step="${step}"] [data-nav="next"]`);
const clickBack = (page, step) => page.click(`#wizard .wizard-step[data-step="${step}"] [data-nav="prev"]`);
const count = async (page, cmd) => (await invocations(page, cmd)).length;
const dots = (page) => page.$$eval('#wizard-stepper .wizard-dot', (all) => all.map((d) =>
  (d.classList.contains('current') ? 'current' : d.classList.contains('done') ? 'done' : 'plain')));

// Walks a fresh wizard to `step` with every check succeeding.
async function walkTo(page, step) {
  const order = ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate'];
  await waitForStep(page, 'welcome');
  for (const current of order) {
    if (current === step) return;
    if (current === 'working-dir') {
      await page.click('#btn-pick-dir');
      await page.waitForFunction(() => document.getElementById('working-dir-value').textContent !== '—');
    }
    if (current === 'register') {
      await page.click('#btn-register');
      await waitForStatus(page, 'register-status', '✓');
    }
    await page.waitForFunction((s) => !document.querySelector(`#wizard .wizard-step[data-step="${s}"] [data-nav="next"]`).disabled, current);
    await clickNext(page, current);
  }
}

describe('navigation and saving', () => {
  test('Continue lands on the install step and checks at once; each step change is saved', async () => {
    const page = await openWizard({ check_claude_installed: FOUND });
    await waitForStep(page, 'welcome');
    assert.deepEqual(await dots(page), ['current', 'plain', 'plain', 'plain', 'plain', 'plain', 'plain']);
    assert.equal(await count(page, 'check_claude_installed'), 0);
    await clickNext(page, 'welcome');
    await waitForStep(page, 'claude-install');
    await waitForStatus(page, 'claude-install-status', '✓');
    assert.equal(await count(page, 'check_claude_installed'), 1);
    assert.equal(await statusText(page, 'claude-install-status'), '✓ Claude Code installed\n2.1.347 (Claude Code)');
    assert.equal(await page.$eval('#claude-install-status .wizard-ok', (el) => getComputedStyle(el).color), GREEN);
    assert.equal(await nextEnabled(page, 'claude-install'), true);
    assert.deepEqual(await dots(page), ['done', 'current', 'plain', 'plain', 'plain', 'plain', 'plain']);

    await clickNext(page, 'claude-install');
    await waitForStep(page, 'claude-auth');
    const saves = await invocations(page, 'wizard_save_state');
    assert.deepEqual(saves.map((s) => s.currentStep), ['welcome', 'claude-install', 'claude-auth']);
    assert.ok(saves.every((s) => s.dataDir === ENV.data_dir));
    // What the install check found reaches the file with the next step change.
    assert.deepEqual(JSON.parse(saves[1].dataJson), { claudePath: null, claudeVersion: null, loggedIn: false, workingDir: null });
    assert.deepEqual(JSON.parse(saves[2].dataJson), { claudePath: '/usr/bin/claude', claudeVersion: '2.1.347 (Claude Code)', loggedIn: false, workingDir: null });
    await finish(page);
  });

  test('Back from the sign-in step checks the install again; a negative re-check disables Next', async () => {
    const page = await openWizard({
      check_claude_installed: [FOUND, FOUND, { value: { installed: false, path: null, version: null } }],
      check_claude_auth: SIGNED_IN,
    });
    await walkTo(page, 'claude-auth');
    await waitForStatus(page, 'claude-auth-status', '✓ Logged in');
    assert.equal(await count(page, 'check_claude_installed'), 1);
    await clickBack(page, 'claude-auth');
    await waitForStep(page, 'claude-install');
    await page.waitForFunction(() => window.__bridgeStub.log.filter((e) => e.cmd === 'check_claude_installed').length === 2);
    await waitForStatus(page, 'claude-install-status', '✓');
    await page.click('#btn-recheck-claude');
    await waitForStatus(page, 'claude-install-status', 'Not found on PATH.');
    assert.equal(await nextEnabled(page, 'claude-install'), false);
    await finish(page);
  });

  test('after Back and after reopening at an earlier step, Tab reaches the buttons of the shown step', async () => {
    // The focus is in the shown step (WebKit leaves it on a button that was hidden, and Tab then
    // starts from there), and Tab goes on to a button of the step, past nothing hidden.
    async function tabToButtonOf(page, step) {
      assert.equal(await page.evaluate(() => document.activeElement.closest('#wizard .wizard-step')?.dataset.step), step,
        'the focus is not in the step on display');
      const visited = [];
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press('Tab');
        const focused = await page.evaluate((s) => {
          const el = document.activeElement;
          return {
            name: el.id || el.textContent.trim() || el.tagName,
            shown: el.getClientRects().length > 0,
            inStep: el.tagName === 'BUTTON' && !!el.closest(`#wizard .wizard-step[data-step="${s}"]`),
          };
        }, step);
        visited.push(focused.name);
        assert.ok(focused.shown, `focus went to a hidden element: ${visited.join(', ')}`);
        if (focused.inStep) return;
      }
      assert.fail(`Tab never reached a button of ${step}: ${visited.join(', ')}`);
    }

    const page = await openWizard({
      check_claude_installed: FOUND,
      check_claude_auth: SIGNED_IN,
      wizard_load_state: [{ value: ['register', '{}'] }, { value: ['claude-auth', '{}'] }],
    });
    await waitForStep(page, 'register');
    await tabToButtonOf(page, 'register');
    await page.focus('#btn-register');
    // Reopened from the tray, the wizard resumes at an earlier step than the one with the focus.
    await emit(page, 'wizard_needed', true);
    await waitForStep(page, 'claude-auth');
    await tabToButtonOf(page, 'claude-auth');
    await page.focus('#wizard .wizard-step[data-step="claude-auth"] [data-nav="prev"]');
    await page.keyboard.press('Enter');
    await waitForStep(page, 'claude-install');
    await tabToButtonOf(page, 'claude-install');
    await finish(page);
  });

  test('without a data folder nothing is saved and the wizard starts at the top', async () => {
    const page = await openWizard({}, { data_dir: '', resources_dir: '', python_path: '' });
    await waitForStep(page, 'welcome');
    await clickNext(page, 'welcome');
    await waitForStep(page, 'claude-install');
    assert.equal(await count(page, 'wizard_load_state'), 0);
    assert.equal(await count(page, 'wizard_save_state'), 0);
    await finish(page);
  });

  test('a rejected save is logged and the wizard goes on', async () => {
    const page = await openWizard({ wizard_save_state: { error: 'Permission denied' } });
    const logged = [];
    page.on('console', (m) => logged.push(m.text()));
    await waitForStep(page, 'welcome');
    await clickNext(page, 'welcome');
    await waitForStep(page, 'claude-install');
    await page.waitForTimeout(50);
    assert.ok(logged.some((t) => t.startsWith('persist failed') && t.includes('Permission denied')), logged.join('\n'));
    await finish(page);
  });
});

describe('resuming', () => {
  test('a saved state at "done" shows the last step with six dots done', async () => {
    const page = await openWizard({ wizard_load_state: { value: ['done', '{"workingDir":"/w","loggedIn":true}'] } });
    await waitForStep(page, 'done');
    assert.deepEqual(await invocations(page, 'wizard_load_state'), [{ dataDir: ENV.data_dir }]);
    assert.deepEqual(await dots(page), ['done', 'done', 'done', 'done', 'done', 'done', 'current']);
    assert.deepEqual(await page.evaluate(() => window.__wizard.state.data),
      { claudePath: null, claudeVersion: null, loggedIn: true, workingDir: '/w' });
    await page.click('#btn-launch');
    await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.cmd === 'launch_dashboards'));
    await finish(page);
  });

  test('a resumed step shows its first status and a disabled Next; install and sign-in check at once', async () => {
    for (const [step, id, first] of [['working-dir', 'working-dir-value', '—'], ['register', 'register-status', 'Ready to register.'], ['validate', 'validate-status', 'Ready to run.']]) {
      const page = await openWizard({ wizard_load_state: { value: [step, '{"workingDir":"/w"}'] } });
      await waitForStep(page, step);
      assert.equal(await statusText(page, id), first);
      assert.equal(await nextEnabled(page, step), false, step);
      assert.equal(await page.evaluate(() => window.__wizard.state.data.workingDir), '/w');
      await finish(page);
    }
    const page = await openWizard({ wizard_load_state: { value: ['claude-auth', '{}'] }, check_claude_auth: SIGNED_IN });
    await waitForStep(page, 'claude-auth');
    await waitForStatus(page, 'claude-auth-status', '✓ Logged in');
    assert.equal(await nextEnabled(page, 'claude-auth'), true);
    await finish(page);
  });

  test('an unusable saved state starts at the welcome step', async () => {
    for (const saved of [{ value: null }, { error: 'boom' }, { value: ['register', '{oops'] }, { value: ['no-such-step', '{}'] },
      { value: ['validate', '{"__proto__":{"polluted":true},"loggedIn":"yes"}'] }]) {
      const page = await openWizard({ wizard_load_state: saved });
      const expected = saved.value && saved.value[0] === 'validate' ? 'validate' : 'welcome';
      await waitForStep(page, expected);
      assert.equal(await page.evaluate(() => ({}).polluted), undefined);
      assert.equal(await page.evaluate(() => window.__wizard.state.data.loggedIn), false);
      await finish(page);
    }
  });
});

describe('the checks', () => {
  test('not installed: the guide opens in the browser and the install line shows the script address', async () => {
    const page = await openWizard({
      wizard_load_state: { value: ['claude-install', '{}'] },
      check_claude_installed: { value: { installed: false, path: null, version: null } },
      get_install_url: { value: 'https://docs.anthropic.com/en/docs/claude-code/setup' },
    });
    await waitForStatus(page, 'claude-install-status', 'Not found on PATH.');
    assert.equal(await page.$eval('#claude-install-status .wizard-fail', (el) => getComputedStyle(el).color), RED);
    assert.equal(await page.$eval('#claude-install-status .wizard-code', (el) => el.textContent),
      'macOS: curl -fsSL https://claude.ai/install.sh | sh\nWindows: see the guide linked above\n' +
      'Linux: curl -fsSL https://claude.ai/install.sh | bash');
    assert.equal(await nextEnabled(page, 'claude-install'), false);
    await page.click('#btn-open-install-guide');
    await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.kind === 'openUrl'));
    assert.deepEqual((await bridgeLog(page)).filter((e) => e.kind === 'openUrl').map((e) => e.url),
      ['https://docs.anthropic.com/en/docs/claude-code/setup']);
    await finish(page);
  });

  test('not signed in: the step says so and waits; a rejected check shows its error', async () => {
    const page = await openWizard({
      wizard_load_state: { value: ['claude-auth', '{}'] },
      check_claude_auth: [{ value: { logged_in: false, user_id: null } }, { error: 'state not managed' }],
    });
    await waitForStatus(page, 'claude-auth-status', 'Not logged in yet.');
    assert.equal(await page.$eval('#claude-auth-status .wizard-code', (el) => el.textContent), 'Run in your terminal:  claude auth login');
    assert.equal(await nextEnabled(page, 'claude-auth'), false);
    await page.click('#btn-recheck-auth');
    await waitForStatus(page, 'claude-auth-status', 'Error: state not managed');
    await finish(page);
  });

  test('host texts with angle brackets appear literally', async () => {
    const page = await openWizard({
      wizard_load_state: { value: ['claude-install', '{}'] },
      check_claude_installed: { value: { installed: true, path: '/x', version: '<b>2.1</b><img src=x onerror="window.hit=1">' } },
    });
    await waitForStatus(page, 'claude-install-status', '✓');
    assert.equal(await statusText(page, 'claude-install-status'), '✓ Claude Code installed\n<b>2.1</b><img src=x onerror="window.hit=1">');
    assert.equal(await page.$$eval('#claude-install-status b, #claude-install-status img', (els) => els.length), 0);
    await answer(page, 'check_claude_installed', { error: '<i>denied</i>' });
    await page.click('#btn-recheck-claude');
    await waitForStatus(page, 'claude-install-status', 'Error: <i>denied</i>');
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await finish(page);
  });
});

describe('working directory and registration', () => {
  test('cancelling the picker changes nothing', async () => {
    const page = await openWizard({ wizard_load_state: { value: ['working-dir', '{}'] }, pickFolder: [{ value: null }, { value: '/home/ada/Practice' }, { value: null }] });
    await waitForStep(page, 'working-dir');
    await page.click('#btn-pick-dir');
    await page.waitForFunction(() => window.__bridgeStub.log.filter((e) => e.kind === 'pickFolder').length === 1);
    await page.waitForTimeout(30);
    assert.equal(await statusText(page, 'working-dir-value'), '—');
    assert.equal(await nextEnabled(page, 'working-dir'), false);
    await page.click('#btn-pick-dir');
    await page.waitForFunction(() => document.getElementById('working-dir-value').textContent === '/home/ada/Practice');
    assert.equal(await nextEnabled(page, 'working-dir'), true);
    await page.click('#btn-pick-dir');
    await page.waitForFunction(() => window.__bridgeStub.log.filter((e) => e.kind === 'pickFolder').length === 3);
    await page.waitForTimeout(30);
    assert.equal(await statusText(page, 'working-dir-value'), '/home/ada/Practice');
    assert.equal(await nextEnabled(page, 'working-dir'), true);
    assert.equal(await page.evaluate(() => window.__wizard.state.data.workingDir), '/home/ada/Practice');
    await finish(page);
  });

  test('registration sends the paths and counts the skills; a skills failure shows and Try again repeats both', async () => {
    const page = await openWizard({
      wizard_load_state: { value: ['register', '{"workingDir":"/home/ada/Practice"}'] },
      install_bundled_skills: [{ error: 'Permission denied' }, { value: 4 }],
    });
    await waitForStep(page, 'register');
    await page.click('#btn-register');
    await waitForStatus(page, 'register-status', 'Failed: ');
    assert.equal(await statusText(page, 'register-status'), 'Failed: Permission denied\nTry again');
    assert.equal(await page.$eval('#register-status .wizard-fail', (el) => getComputedStyle(el).color), RED);
    assert.equal(await nextEnabled(page, 'register'), false);
    await page.click('#btn-register-retry');
    await waitForStatus(page, 'register-status', '✓');
    assert.equal(await statusText(page, 'register-status'), '✓ Registered MCP + installed 4 skills');
    assert.equal(await nextEnabled(page, 'register'), true);
    assert.deepEqual(await invocations(page, 'register_practice_db_mcp'), [
      { workingDir: '/home/ada/Practice', pythonPath: ENV.python_path },
      { workingDir: '/home/ada/Practice', pythonPath: ENV.python_path }]);
    assert.deepEqual(await invocations(page, 'install_bundled_skills'), [{ resourcesDir: ENV.resources_dir }, { resourcesDir: ENV.resources_dir }]);
    await finish(page);
  });

  test('a failed registration skips the skills; missing paths fall back to python3 and "."', async () => {
    const page = await openWizard({ wizard_load_state: { value: ['register', '{}'] }, register_practice_db_mcp: { error: 'merge failed: config JSON must be a JSON object' } },
      { data_dir: '/d', resources_dir: '', python_path: '' });
    await waitForStep(page, 'register');
    await page.click('#btn-register');
    await waitForStatus(page, 'register-status', 'Failed: merge failed');
    assert.equal(await count(page, 'install_bundled_skills'), 0);
    assert.deepEqual(await invocations(page, 'register_practice_db_mcp'), [{ workingDir: null, pythonPath: 'python3' }]);
    await answer(page, 'register_practice_db_mcp', { value: null });
    await page.click('#btn-register-retry');
    await waitForStatus(page, 'register-status', '✓');
    assert.deepEqual(await invocations(page, 'install_bundled_skills'), [{ resourcesDir: '.' }]);
    await finish(page);
  });
});

describe('validation', () => {
  // The phrase the prompt asks for: its last three words.
  const phraseOf = (prompt) => prompt.split(': ').pop();

  async function runTest(page, result) {
    await answer(page, 'run_validation_query', result.hold ? result : { value: result });
    await page.click('#btn-validate');
    await page.waitForFunction(() => !document.getElementById('validate-status').textContent.startsWith('Running'));
  }

  test('the reply passes whatever its letter case and final full stop, and fails without the middle word', async () => {
    const page = await openWizard({ wizard_load_state: { value: ['validate', '{}'] }, run_validation_query: { hold: true } });
    await waitForStep(page, 'validate');
    await page.click('#btn-validate');
    await waitForStatus(page, 'validate-status', 'Running (may take 10–30 seconds)…');
    const [{ prompt }] = await invocations(page, 'run_validation_query');
    const words = phraseOf(prompt).split(' ');
    assert.equal(words.length, 3, prompt);
    assert.match(prompt, /^[^.]*three words[^.]*: [a-z]+ [a-z]+ [a-z]+$/);
    await settle(page, 'run_validation_query', { value: { success: true, stdout: 'no', stderr: '', duration_ms: 1 } });
    await waitForStatus(page, 'validate-status', 'Validation failed.');

    const capitalised = words.join(' ');
    await runTest(page, { success: true, stdout: 'Without ' + words[0] + ' ' + words[2] + '.', stderr: '', duration_ms: 900 });
    assert.equal(await statusText(page, 'validate-status'), 'Validation failed.\nWithout ' + words[0] + ' ' + words[2] + '.');
    assert.equal(await nextEnabled(page, 'validate'), false);

    const reply = capitalised[0].toUpperCase() + capitalised.slice(1) + '.';
    await runTest(page, { success: true, stdout: '\n  ' + reply + '\n', stderr: '', duration_ms: 12345 });
    assert.equal(await statusText(page, 'validate-status'), '✓ ' + reply + ' (12345 ms)');
    assert.equal(await page.$eval('#validate-status .wizard-ok', (el) => getComputedStyle(el).color), GREEN);
    assert.equal(await nextEnabled(page, 'validate'), true);

    // A later failure leaves Next as it was; the right words with a failed run do not pass.
    await runTest(page, { success: false, stdout: capitalised, stderr: '', duration_ms: 5 });
    assert.equal(await statusText(page, 'validate-status'), 'Validation failed.\n' + capitalised);
    assert.equal(await nextEnabled(page, 'validate'), true);
    await finish(page);
  });

  test('the error excerpt is cut at 600 characters; empty streams give an empty block; a rejection shows its text', async () => {
    const page = await openWizard({ wizard_load_state: { value: ['validate', '{}'] } });
    await waitForStep(page, 'validate');
    const long = 'é'.repeat(599) + '🌿<tail>';
    await runTest(page, { success: false, stdout: 'reply', stderr: long, duration_ms: 60000 });
    assert.equal(await page.$eval('#validate-status .wizard-code', (el) => el.textContent), 'é'.repeat(599) + '🌿');
    await runTest(page, { success: false, stdout: '', stderr: '', duration_ms: 0 });
    assert.equal(await page.$eval('#validate-status .wizard-code', (el) => el.textContent), '');
    assert.equal(await page.$eval('#validate-status .wizard-fail', (el) => el.textContent), 'Validation failed.');
    await answer(page, 'run_validation_query', { error: 'invalid argument prompt' });
    await page.click('#btn-validate');
    await waitForStatus(page, 'validate-status', 'Error: invalid argument prompt');
    await finish(page);
  });
});

test('a whole walk from welcome to launch', async () => {
  const page = await openWizard({
    check_claude_installed: FOUND, check_claude_auth: SIGNED_IN, pickFolder: { value: '/w' }, install_bundled_skills: { value: 3 },
  });
  await walkTo(page, 'validate');
  const [prompt] = await page.evaluate(() => [document.getElementById('btn-validate').textContent]);
  assert.equal(prompt, 'Run test');
  await page.click('#btn-validate');
  await page.waitForFunction(() => window.__bridgeStub.log.some((e) => e.cmd === 'run_validation_query'));
  const [{ prompt: sent }] = await invocations(page, 'run_validation_query');
  await answer(page, 'run_validation_query', { value: { success: true, stdout: sent.split(': ').pop(), stderr: '', duration_ms: 3 } });
  await page.click('#btn-validate');
  await waitForStatus(page, 'validate-status', '✓');
  await clickNext(page, 'validate');
  await waitForStep(page, 'done');
  assert.deepEqual(await activeStep(page), ['done']);
  const saves = await invocations(page, 'wizard_save_state');
  // The chosen folder is saved as soon as it is chosen, besides every step change.
  assert.deepEqual(saves.map((s) => s.currentStep), ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'working-dir', 'register', 'validate', 'done']);
  assert.equal(JSON.parse(saves[4].dataJson).workingDir, '/w');
  assert.deepEqual(JSON.parse(saves.at(-1).dataJson), { claudePath: '/usr/bin/claude', claudeVersion: '2.1.347 (Claude Code)', loggedIn: true, workingDir: '/w' });
  await finish(page);
});

// The stepper's dots use the design's fixed colours, which fall short of 4.5:1: white on the
// green of a done step, and the muted number on a step still to come.
const DESIGN_FIXED_PAIRS = new Set(['#ffffff on #7a8f5a', '#8b7a5e on #e2dbd0']);

test('every wizard step passes an axe audit', async () => {
  const page = await openWizard({
    check_claude_installed: { value: { installed: false, path: null, version: null } },
    get_install_url: { value: 'https://docs.anthropic.com/en/docs/claude-code/setup' },
    check_claude_auth: { value: { logged_in: false, user_id: null } },
  });
  await page.addScriptTag({ path: AXE });
  const problems = [];
  for (const step of ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate', 'done']) {
    await page.evaluate((s) => window.__wizard.show(s), step);
    await waitForStep(page, step);
    if (step === 'claude-install') await waitForStatus(page, 'claude-install-status', 'Not found');
    if (step === 'claude-auth') await waitForStatus(page, 'claude-auth-status', 'Not logged in');
    const violations = await page.evaluate(async () => (await window.axe.run(document.getElementById('wizard'), { resultTypes: ['violations'] })).violations);
    for (const v of violations) {
      for (const node of v.nodes) {
        const data = v.id === 'color-contrast' ? node.any.concat(node.all)[0]?.data : undefined;
        const pair = data ? `${data.fgColor} on ${data.bgColor}`.toLowerCase() : '';
        if (!DESIGN_FIXED_PAIRS.has(pair)) problems.push(`${step}: ${v.id} ${node.target.join(' ')} ${pair} ${node.failureSummary}`);
      }
    }
  }
  assert.deepEqual(problems, []);
  await finish(page);
});
