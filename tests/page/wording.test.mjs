// The setup page's fixed wording, as the practitioner reads it: every visible text of the four
// screens, word for word, so that a changed word shows up here. Texts that change with the
// page's state (progress, errors, toggles) are checked where that state is, in flows.test.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  emit,
  openNoticePage,
  setupPageSuite,
} from './harness.mjs';

// [selector, text] compares the element's text with its white space collapsed; [selector,
// {attribute: text}] compares an attribute.
const WORDING = [
  // The progress screen
  ['#progress-screen .leaf', '🌿'],
  ['#progress-heading', 'Setting up Tessaline'],
  ['#status', 'Starting…'],
  ['#progress-screen .note', 'This only happens once. Takes about a minute.'],

  // The practice form
  ['#config-heading', '🌿 Your practice'],
  ['label[for="name"]', 'Your full name'],
  ['#name', { placeholder: 'Jane Smith', autocomplete: 'name' }],
  ['label[for="business"]', 'Practice name'],
  ['#business', { placeholder: 'Jane Smith Psychotherapy' }],
  ['label[for="email"]', 'Practice email'],
  ['#email', { autocomplete: 'email' }],
  ['#ai-ready p', 'AI features are ready. Already set up in your copy — nothing to enter.'],
  ['#byo-toggle', 'Prefer to use your own Anthropic key? ▾'],
  ['#byo-guide', 'Paste an Anthropic (sk-ant-) or OpenAI (sk-) key below to bill your own account instead — otherwise leave it blank.'],
  ['#ai-need-token > p', 'One step to switch on AI. Everything else works without it; note transformation and the Lorekeeper need an access code.'],
  ['#ai-guide-toggle', 'Where do I get the code? ▾'],
  ['#ai-guide li:nth-child(1)', 'Enter your name and email at tessaline.app/access — your code appears straight away.'],
  ['#ai-guide li:nth-child(2)', 'Click Open in Tessaline and the code fills itself in — or paste it below.'],
  ['#ai-guide p', 'Your own Anthropic (sk-ant-) or OpenAI (sk-) key works too. Or skip — add one any time from the menu-bar 🌿.'],
  ['label[for="api-key"]', 'Access code (optional)'],
  ['#api-key', { placeholder: 'Paste your access code, or leave blank', autocomplete: 'off', spellcheck: 'false' }],
  ['#api-key-hint', 'Tessaline access code, Anthropic API key, or OpenAI API key — all work.'],
  ['.model-note', 'Models. The access code (or a pasted key) already uses a flagship model — nothing extra needed. Fully local? Ollama works (config.yaml → ai); clinical reasoning needs a 70B-class model.'],
  ['label[for="install-transcription"] .title', 'Speaker-labelled transcription'],
  ['label[for="install-transcription"] .tag', '· ~3 GB download'],
  ['label[for="install-transcription"] .sub', 'Therapist/Client labels on recordings, entirely on this Mac — audio never leaves it. Skip it and recordings transcribe unlabelled; add it later from the menu-bar 🌿.'],
  ['#transcription-more', "Session recordings transcribe with Therapist/Client labels instead of one unbroken wall of text. The download (engine + speech model, ~3 GB) runs in the background after setup — Tessaline opens meanwhile, and a notification arrives when it's ready. Everything runs on this Mac; audio never leaves it. Skip it and recordings still transcribe, just without speaker labels — add it any time from the menu-bar icon (right-click the 🌿)."],
  ['label[for="gcal-invitations"] .title', 'Send calendar invitations to clients'],
  ['label[for="gcal-invitations"] .tag', '· advanced, optional'],
  ['label[for="gcal-invitations"] .sub', 'Saves the preference only — takes effect once Google Calendar is connected under Settings → Calendar.'],
  ['#gcal-more', 'Ticking this only saves the preference. It takes effect once Google Calendar is connected under Settings → Calendar — a separate, optional step that needs a Google account. Until then, no invitations are sent and nothing else changes.'],
  ['label[for="profile-learning"]', 'Keep your profile current from your own work Factual sections of your practitioner profile can fill in from your own de-identified activity, dated. Sensitive sections are never touched. Change any time from the Workshop.'],
  ['#profile-learning-more', 'Your practitioner profile can fill in from your own de-identified Workshop activity — the framings you reach for, the reading you mention. Only the factual sections are drafted (active modalities, practice context, recent reading, learning preferences), each line tagged with the date. Your identity, personal-therapy, and wounded-healer sections are never touched. Change it any time from the Workshop.'],
  ['#profile-learning-off-note', 'Left off, your profile stays hand-maintained. Turn drafting on any time from the Workshop.'],
  ['label[for="telemetry-heartbeat"] .title', 'Send an anonymous daily heartbeat'],
  ['label[for="telemetry-heartbeat"] .tag', '· optional'],
  ['label[for="telemetry-heartbeat"] .sub', 'One signal a day — a random ID, the date, the app version, nothing else. Shows the alpha the install is alive.'],
  ['#heartbeat-more', "Once a day, Tessaline sends one anonymous signal — a random install ID, today's date, and the app version. Nothing else: no client data, no notes, nothing about your practice. It lets the alpha see that installs are still active. Off unless you switch it on; change it any time under Settings."],
  ['[aria-controls="transcription-more"]', 'More ▾'],
  ['[aria-controls="gcal-more"]', 'More ▾'],
  ['[aria-controls="profile-learning-more"]', 'More ▾'],
  ['[aria-controls="heartbeat-more"]', 'More ▾'],
  ['#save-btn', 'Save & Open Tessaline'],
  ['#save-note', 'You can change any of these in Settings later.'],

  // The no-key screen
  ['#nokey-heading', '🌿 Ready — almost'],
  ['#nokey-screen > p:nth-of-type(1)', "You didn't add an access token, which is fine. Here's what you get right now:"],
  ['.nokey-list li:nth-child(1)', '✓ All clients, sessions, and invoices'],
  ['.nokey-list li:nth-child(2)', '✓ Voice dictation (Whisper, runs locally)'],
  ['.nokey-list li:nth-child(3)', '✓ Process notes and note history'],
  ['.nokey-list li:nth-child(4)', '✓ Reminders, scheduling, expenses'],
  ['.nokey-list li:nth-child(5)', '✓ Invoice PDF generation'],
  ['.nokey-list li:nth-child(6)', '— AI note transformation (needs access token)'],
  ['.nokey-list li:nth-child(7)', '— Lorekeeper (needs access token)'],
  ['#nokey-screen > p:nth-of-type(2)', 'You can add an access token any time — right-click the 🌿 icon in your menu bar and choose Add access token.'],
  ['#open-btn', 'Open Tessaline'],
  ['#back-btn', '← Add a token first'],

  // The server-error screen
  ['#server-error-screen .leaf', '🌿'],
  ['#server-error-heading', "Tessaline couldn't start"],
  ['#server-error-screen > p:nth-of-type(1)', "Setup is already complete and your records are untouched — the dashboard didn't open this time. A retry usually clears it; this can happen when a previous copy of Tessaline hadn't finished closing."],
  ['#retry-btn', 'Try again'],
];

// The page the dashboard windows show while the dashboard is not there: the texts of each
// reason, and those every reason shares.
const NOTICE_WORDING = {
  restarting: ['The dashboard stopped. Tessaline is starting it again…', 'This window comes back by itself in a moment.'],
  'gave-up': ['The dashboard keeps stopping', 'It stopped three times in five minutes, so Tessaline is not starting it again by itself. Choose “Try again” in the Tessaline setup window.'],
  'port-taken': ['Another program is using port 9222', "Tessaline's dashboard needs that port. Close the other program, then choose “Try again” in the Tessaline setup window."],
  'page-ended': ['This page stopped working', 'The page ended twice within a minute, so Tessaline stopped loading it again.', 'Load the page again'],
};
const NOTICE_SHARED = [
  ['#stopped-screen .leaf', '🌿'],
  ['#stopped-details-toggle', 'Show details'],
  ['#stopped-logs-folder', 'Open logs folder'],
];

const suite = setupPageSuite();

test('every fixed text of the four screens reads as written', async () => {
  const page = await suite.open();
  assert.equal(await page.title(), 'Setting up Tessaline');
  const actual = await page.evaluate((rows) => rows.map(([selector, want]) => {
    const el = document.querySelector(selector);
    if (!el) return [selector, 'no such element'];
    if (typeof want === 'string') return [selector, el.textContent.replace(/\s+/g, ' ').trim()];
    const attributes = {};
    for (const name of Object.keys(want)) attributes[name] = el.getAttribute(name);
    return [selector, attributes];
  }), WORDING);
  assert.deepEqual(actual, WORDING);
  // Field labels show in capitals; the "(optional)" tag beside one does not.
  assert.equal(await page.$eval('label[for="name"]', (el) => getComputedStyle(el).textTransform), 'uppercase');
  assert.equal(await page.$eval('label[for="api-key"] .optional', (el) => getComputedStyle(el).textTransform), 'none');
  assert.deepEqual(page.pageErrors.map(String), []);
  await page.close();
});

// The wizard's install step when Claude Code is missing: how to install it on each system, the
// Linux line beside the macOS and Windows ones.
test('the install step names how to install Claude Code on macOS, Windows and Linux', async () => {
  const page = await suite.open({ answers: {
    wizard_load_state: { value: ['claude-install', '{}'] },
    check_claude_installed: { value: { installed: false, path: null, version: null } },
    get_install_url: { value: 'https://docs.anthropic.com/en/docs/claude-code/setup' },
  } });
  await page.waitForFunction(() => !!window.__wizard);
  await emit(page, 'wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p' });
  await emit(page, 'wizard_needed', true);
  await page.waitForSelector('#claude-install-status .wizard-code');
  assert.equal(await page.$eval('#claude-install-status', (el) => el.innerText),
    'Not found on PATH.\nOpen install guide\n' +
    'macOS: curl -fsSL https://claude.ai/install.sh | sh\n' +
    'Windows: see the guide linked above\n' +
    'Linux: curl -fsSL https://claude.ai/install.sh | bash');
  assert.deepEqual(page.pageErrors.map(String), []);
  await page.close();
});

test('the dashboard-stopped page reads as written for each reason', async () => {
  for (const [reason, [heading, ...rest]] of Object.entries(NOTICE_WORDING)) {
    const page = await openNoticePage(suite.browser.context, suite.server, { reason, detail: '', log: [] });
    assert.equal(await page.title(), 'Tessaline');
    const shown = await page.evaluate(() => {
      const visible = (el) => el.offsetParent !== null;
      const texts = [...document.querySelectorAll('#stopped-screen h1, #stopped-screen p, #stopped-screen a')]
        .filter(visible).map((el) => el.textContent.replace(/\s+/g, ' ').trim()).filter(Boolean);
      return texts;
    });
    assert.deepEqual(shown, [heading, ...rest], reason);
    const shared = await page.evaluate((rows) => rows.map(([selector]) =>
      document.querySelector(selector).textContent.trim()), NOTICE_SHARED);
    assert.deepEqual(shared, NOTICE_SHARED.map(([, text]) => text), reason);
    assert.deepEqual(page.pageErrors.map(String), []);
    await page.close();
  }
});
