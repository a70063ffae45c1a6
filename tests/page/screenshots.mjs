// Takes screenshots of the setup page's screens at the setup window's size, for a person to look
// at: node tests/page/screenshots.mjs [output folder, default /tmp/tessaline-screens]
import fs from 'node:fs';
import path from 'node:path';
import { emit, fillDetails, launchBrowser, openSetupPage, reachForm, startSetupServer, waitForPanel } from './harness.mjs';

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
} finally {
  await browser.close();
  await server.close();
}
