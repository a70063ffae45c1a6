// Takes screenshots of the setup page's screens at the setup window's size, for a person to look
// at: node tests/page/screenshots.mjs [output folder, default /tmp/tessaline-screens]
import fs from 'node:fs';
import path from 'node:path';
import { emit, fillDetails, launchBrowser, openNoticePage, openSetupPage, reachForm, startSetupServer, waitForPanel } from './harness.mjs';

const out = path.resolve(process.argv[2] || '/tmp/tessaline-screens');
fs.mkdirSync(out, { recursive: true });
const browser = await launchBrowser();
const server = await startSetupServer();
try {
  const page = await openSetupPage(browser.context, server, { transitions: true });
  const shoot = async (name, fullPage = false) => {
    const file = path.join(out, name + '.png');
    await page.screenshot({ path: file, fullPage });
    console.log(file);
  };
  await emit(page, 'setup-progress', { step: 'Installing packages (this takes a minute)…', percent: 50 });
  await page.waitForTimeout(500);
  await shoot('progress');
  await emit(page, 'setup-error', 'uv python install 3.12 failed (exit code 1)');
  await shoot('progress-error');
  await reachForm(page);
  await page.waitForTimeout(500);
  await shoot('form');
  await page.click('#ai-guide-toggle');
  await page.click('[aria-controls="gcal-more"]');
  await shoot('form-open-full', true);
  await fillDetails(page);
  await page.click('#save-btn');
  await waitForPanel(page, 'nokey-screen');
  await shoot('nokey');
  await emit(page, 'server-error', 'exit code: 1');
  await shoot('server-error');
  await emit(page, 'show-api-key-form', { setup_complete: true });
  await shoot('access-code');

  // The Claude Code wizard at its window size, one picture per step.
  await page.setViewportSize({ width: 560, height: 640 });
  const answer = (name, value) => page.evaluate(([n, a]) => window.__bridgeStub.answer(n, a), [name, value]);
  await answer('check_claude_installed', { value: { installed: false, path: null, version: null } });
  await answer('get_install_url', { value: 'https://docs.anthropic.com/en/docs/claude-code/setup' });
  await answer('check_claude_auth', { value: { logged_in: false, user_id: null } });
  await answer('install_bundled_skills', { error: 'skills source missing: /opt/tessaline/resources/skills' });
  await answer('run_validation_query', { value: { success: false, stdout: '', stderr: 'Invalid API key · Please run /login', duration_ms: 2140 } });
  await emit(page, 'wizard_env', { data_dir: '/data', resources_dir: '/opt/tessaline/resources', python_path: '/data/venv/bin/python' });
  await emit(page, 'wizard_needed', true);
  await page.waitForTimeout(300);
  for (const step of ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate', 'done']) {
    await page.evaluate((s) => window.__wizard.show(s), step);
    if (step === 'register') await page.click('#btn-register');
    if (step === 'validate') await page.click('#btn-validate');
    await page.waitForTimeout(200);
    await shoot('wizard-' + step);
  }

  // The page the dashboard windows show while the dashboard is not there, one per reason, at the
  // dashboard window's size, with its details open.
  const log = ['=== 2026-12-18 08:00:00Z dashboard server start (attempt 1/3) ===', 'Serving on 127.0.0.1:9222',
    'Traceback (most recent call last):', '  File "combined_dashboard.py", line 1', 'MemoryError'];
  for (const [reason, detail] of [['restarting', ''], ['gave-up', 'the server stopped 3 times within 5 minutes (signal: 9)'],
    ['port-taken', 'Another program is using port 9222 (nc, process 4242).'], ['page-ended', '']]) {
    const notice = await openNoticePage(browser.context, server, { reason, detail, log, again: 'http://127.0.0.1:9222/workshop' });
    await notice.setViewportSize({ width: 1280, height: 860 });
    await notice.click('#stopped-details-toggle');
    const file = path.join(out, 'notice-' + reason + '.png');
    await notice.screenshot({ path: file });
    console.log(file);
    await notice.close();
  }
} finally {
  await browser.close();
  await server.close();
}
