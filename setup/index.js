'use strict';

// The later screens start with the hidden attribute, since the page's security policy allows no
// style attributes; from here on the script shows and hides them through their style.
for (const el of document.querySelectorAll('[hidden]')) {
  el.style.display = 'none';
  el.hidden = false;
}

// Values of our own that the page shows or uses. Tests may replace the dashboard address and
// the timings through window.__tessalineTestHooks (set before the page loads); nothing in the
// shipped host sets it.
const SETTINGS = (function () {
  const settings = {
    accessSignupUrl: 'https://tessaline.app/access',
    samplePracticeEmail: 'you@example.com',
    anthropicKeyPrefix: 'sk-ant-',
    openaiKeyPrefix: 'sk-',
    dashboardSettingsUrl: 'http://127.0.0.1:9222/api/settings',
    settingsAttempts: 150,
    settingsRetryMs: 2000,
    progressHoldMs: 600,
    fadeMs: 300,
    swapMs: 50,
  };
  const hooks = window.__tessalineTestHooks;
  if (hooks && typeof hooks === 'object') {
    if (typeof hooks.dashboardSettingsUrl === 'string') settings.dashboardSettingsUrl = hooks.dashboardSettingsUrl;
    for (const key of ['settingsRetryMs', 'progressHoldMs', 'fadeMs', 'swapMs']) {
      if (Number.isFinite(hooks[key]) && hooks[key] >= 0) settings[key] = hooks[key];
    }
  }
  return Object.freeze(settings);
})();

const RETRY_HINT = 'If this keeps happening, quit Tessaline from the menu-bar icon (right-click the 🌿, then Quit), wait ten seconds, and open it again.';
const ERROR_COLOUR = '#8b3a3a';
const SETUP_WINDOW_SIZE = [480, 720];
const WIZARD_WINDOW_SIZE = [560, 640];

let _pendingSaveArgs = null;
let __aiConfigured = false;

// Provisioning is known to run once a progress report below 100 % has arrived and neither 100 %
// nor a failure has followed.
let provisioningRunning = false;
// Set by setup-error until a new run reports: the failure and its "Try again" stay on screen.
let setupFailed = false;
// An "Add access token…" request that arrived while provisioning ran; served when the form comes up.
let accessCodeRequestPending = false;
let progressLeaving = false;
let transcriptionChecked = false;
// Setup is complete once the host says so (the "Add access token…" request carries it) or once
// this page saved the practice form; from then on that request brings up the access-code form.
let setupComplete = false;
// Every showing of the access-code form takes a new number, so that the answer to a save made
// on an earlier showing leaves the new one alone.
let accessCodeSeq = 0;
// The screen the access-code form came up over, to go back to on Cancel.
let beforeAccessCode = null;

// Read by the Claude Code wizard; filled in by wizard_env.
window.__DATA_DIR__ = '';
window.__RESOURCES_DIR__ = '';
window.__PYTHON_PATH__ = '';

// Every panel change takes a new number; delayed steps of an earlier change see that they were
// overtaken and do nothing, so a late timer never covers a screen that came up after it.
let panelSeq = 0;

const $ = (id) => document.getElementById(id);
const progressScreen = $('progress-screen');
const configScreen = $('config-screen');
const nokeyScreen = $('nokey-screen');
const serverErrorScreen = $('server-error-screen');
const wizardPanel = $('wizard');
const saveBtn = $('save-btn');
const openBtn = $('open-btn');
const saveNote = $('save-note');
const retryBtn = $('retry-btn');
const retryNote = $('retry-note');
const apiKeyInput = $('api-key');
const byoToggle = $('byo-toggle');
const byoGuide = $('byo-guide');
const aiGuideToggle = $('ai-guide-toggle');
const aiGuide = $('ai-guide');
const setupRetryBtn = $('setup-retry-btn');
const accessCodeScreen = $('access-code-screen');
const accessCodeInput = $('access-code');
const accessCodeSave = $('access-code-save');
const accessCodeCancel = $('access-code-cancel');
const accessCodeNote = $('access-code-note');
const ACCESS_CODE_NOTE = 'Tessaline restarts its dashboard with the new code.';

function display(el, on) { el.style.display = on ? '' : 'none'; }
function isDisplayed(el) { return el.style.display !== 'none'; }

function hidePanel(el) {
  el.classList.remove('visible');
  display(el, false);
}

function later(ms, seq, fn) {
  setTimeout(() => { if (seq === panelSeq) fn(); }, ms);
}

function afterTwoFrames(seq, fn) {
  requestAnimationFrame(() => requestAnimationFrame(() => { if (seq === panelSeq) fn(); }));
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The shell's bridge; a page opened without it fails each call instead of throwing at load.
function bridge() {
  const b = window.tessaline;
  if (!b || typeof b.invoke !== 'function') throw new Error('The host bridge is not available.');
  return b;
}

function invoke(cmd, args) {
  try {
    return Promise.resolve(bridge().invoke(cmd, args));
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

function resizeWindow(size) {
  try {
    Promise.resolve(bridge().resizeWindow(size[0], size[1])).catch(() => {});
  } catch (err) {
    // A window that keeps its size is still usable.
  }
}

// --- The practice form's parts -------------------------------------------------------------

function setTokenFieldVisible(visible) {
  display($('token-field'), visible);
}

function setByoGuideOpen(open) {
  byoGuide.classList.toggle('open', open);
  byoToggle.setAttribute('aria-expanded', String(open));
  byoToggle.textContent = open ? 'Prefer to use your own Anthropic key? ▴' : 'Prefer to use your own Anthropic key? ▾';
}

function revealTokenField() {
  setByoGuideOpen(true);
  setTokenFieldVisible(true);
}

function toggleByoKey() {
  const open = !byoGuide.classList.contains('open');
  setByoGuideOpen(open);
  setTokenFieldVisible(open);
  if (open) apiKeyInput.focus();
}

function toggleAiGuide() {
  const open = aiGuide.classList.toggle('open');
  aiGuideToggle.setAttribute('aria-expanded', String(open));
  aiGuideToggle.textContent = open ? 'Where do I get the code? ▴' : 'Where do I get the code? ▾';
}

function toggleMore(panelId, button) {
  const open = $(panelId).classList.toggle('open');
  button.setAttribute('aria-expanded', String(open));
  button.textContent = open ? 'Less ▴' : 'More ▾';
}

function refreshAiState() {
  return invoke('ai_already_configured')
    .then((answer) => answer === true, () => false)
    .then((configured) => {
      __aiConfigured = configured;
      display($('ai-ready'), configured);
      display($('ai-need-token'), !configured);
      setTokenFieldVisible(!configured);
      // A code that is already in the field (from a deep link, say) is shown so that the
      // practitioner sees what will be saved.
      if (apiKeyInput.value.trim() !== '') revealTokenField();
      return configured;
    });
}

function refreshTranscriptionState() {
  transcriptionChecked = true;
  return invoke('transcription_available').then((answer) => {
    const offer = !!answer && answer.supported === true && answer.ready === false;
    display($('transcription-field'), offer);
  }, () => {});
}

function openExternal(url) {
  invoke('open_url', { url: url }).catch(() => {
    window.alert('Open this URL in your browser:\n' + url);
  });
}

function setSaveNote(text, colour) {
  saveNote.textContent = text;
  saveNote.style.color = colour || '';
}

// --- Panels ----------------------------------------------------------------------------------

function leaveWizard() {
  if (!isDisplayed(wizardPanel)) return;
  display(wizardPanel, false);
  resizeWindow(SETUP_WINDOW_SIZE);
}

function showOnlyForm() {
  hidePanel(progressScreen);
  hidePanel(nokeyScreen);
  hidePanel(serverErrorScreen);
  hidePanel(accessCodeScreen);
  display(wizardPanel, false);
  display(configScreen, true);
  if (!transcriptionChecked) refreshTranscriptionState();
}

// Brings up the practice form with the access-code field revealed and focused, after
// `delayMs` (none: at once).
function bringUpFormForAccessCode(delayMs) {
  const seq = ++panelSeq;
  nokeyScreen.classList.remove('visible');
  const swap = () => {
    showOnlyForm();
    afterTwoFrames(seq, () => {
      configScreen.classList.add('visible');
      refreshAiState().then(() => {
        revealTokenField();
        apiKeyInput.focus();
      });
    });
  };
  if (delayMs > 0) later(delayMs, seq, swap); else swap();
}

function startFormReveal() {
  progressLeaving = true;
  const seq = ++panelSeq;
  later(SETTINGS.progressHoldMs, seq, () => {
    progressScreen.style.opacity = '0';
    progressScreen.style.pointerEvents = 'none';
    later(SETTINGS.fadeMs, seq, () => {
      showOnlyForm();
      afterTwoFrames(seq, () => {
        configScreen.classList.add('visible');
        $('name').focus();
        const aiState = refreshAiState();
        if (accessCodeRequestPending) {
          accessCodeRequestPending = false;
          aiState.then(() => {
            revealTokenField();
            apiKeyInput.focus();
          });
        }
      });
    });
  });
}

// --- Host events -----------------------------------------------------------------------------

function onSetupProgress(payload) {
  const step = payload && payload.step;
  const percent = Number(payload && payload.percent);
  $('status').textContent = step == null ? '' : String(step);
  if (!Number.isFinite(percent)) return;
  const shown = Math.max(0, Math.min(100, percent));
  $('bar').style.width = shown + '%';
  progressScreen.querySelector('[role="progressbar"]').setAttribute('aria-valuenow', String(Math.round(shown)));
  if (percent >= 100) {
    provisioningRunning = false;
    if (!progressLeaving && isDisplayed(progressScreen)) startFormReveal();
  } else {
    provisioningRunning = true;
    setupFailed = false;
    // A run under way again (after "Try again") leaves the last failure behind.
    display($('error'), false);
    display(setupRetryBtn, false);
    display($('setup-details'), false);
  }
}

function onSetupError(payload) {
  provisioningRunning = false;
  setupFailed = true;
  $('status').textContent = 'Setup failed.';
  const line = $('error');
  line.textContent = 'Error: ' + (payload == null ? '' : String(payload));
  display(line, true);
  closeLogDetails('setup');
  display($('setup-details'), true);
  setupRetryBtn.disabled = false;
  setupRetryBtn.textContent = 'Try again';
  display(setupRetryBtn, true);
}

// Runs provisioning again from its first step; its progress reports follow as on a first run.
function retryProvisioning() {
  setupRetryBtn.disabled = true;
  setupRetryBtn.textContent = 'Starting…';
  invoke('retry_provisioning').then(() => {
    display($('error'), false);
    display(setupRetryBtn, false);
    display($('setup-details'), false);
    if (!provisioningRunning) {
      $('status').textContent = 'Starting…';
      $('bar').style.width = '0%';
      progressScreen.querySelector('[role="progressbar"]').setAttribute('aria-valuenow', '0');
    }
  }, (err) => {
    setupRetryBtn.disabled = false;
    setupRetryBtn.textContent = 'Try again';
    $('error').textContent = 'Error: ' + errorText(err);
  });
}

// --- Log details under the error screens -----------------------------------------------------

// The last lines of the log go in as text: whatever the server or uv printed, nothing of it is
// read as markup.
function loadLogTail(log, box) {
  box.textContent = 'Loading…';
  return invoke('read_log_tail', { log }).then((lines) => {
    const list = Array.isArray(lines) ? lines.map((line) => String(line)) : [];
    box.textContent = list.length ? list.join('\n') : 'The log is empty.';
    box.scrollTop = box.scrollHeight;
  }, (err) => {
    box.textContent = 'The log could not be read: ' + errorText(err);
  });
}

function closeLogDetails(prefix) {
  const toggle = $(prefix + '-details-toggle');
  display($(prefix + '-log'), false);
  toggle.setAttribute('aria-expanded', 'false');
  toggle.textContent = 'Show details';
}

function toggleLogDetails(prefix, log) {
  const toggle = $(prefix + '-details-toggle');
  const box = $(prefix + '-log');
  if (isDisplayed(box)) {
    closeLogDetails(prefix);
    return;
  }
  display(box, true);
  toggle.setAttribute('aria-expanded', 'true');
  toggle.textContent = 'Hide details';
  loadLogTail(log, box);
}

function openLogsFolder() {
  // The host opens its own data folder and nothing else; a refusal changes nothing here.
  invoke('open_logs_folder').catch(() => {});
}

function onServerError(payload) {
  ++panelSeq;
  hidePanel(progressScreen);
  hidePanel(configScreen);
  hidePanel(nokeyScreen);
  hidePanel(accessCodeScreen);
  display(wizardPanel, false);
  $('server-error-detail').textContent = payload == null ? '' : String(payload);
  closeLogDetails('server');
  retryNote.textContent = RETRY_HINT;
  retryBtn.disabled = false;
  retryBtn.textContent = 'Try again';
  display(serverErrorScreen, true);
}

// --- The access-code form (an install whose setup is complete) --------------------------------

// Comes up at once, over whatever is on display, and armed afresh: empty field, both buttons
// enabled, the note as it first reads. Nothing of the first-run screens shows on the way.
function showAccessCodeForm() {
  ++panelSeq;
  const seq = ++accessCodeSeq;
  if (!isDisplayed(accessCodeScreen)) beforeAccessCode = isDisplayed(serverErrorScreen) ? serverErrorScreen : null;
  leaveWizard();
  hidePanel(progressScreen);
  hidePanel(configScreen);
  hidePanel(nokeyScreen);
  hidePanel(serverErrorScreen);
  accessCodeInput.value = '';
  accessCodeSave.disabled = false;
  accessCodeSave.textContent = 'Save';
  accessCodeCancel.disabled = false;
  accessCodeNote.textContent = ACCESS_CODE_NOTE;
  accessCodeNote.style.color = '';
  display(accessCodeScreen, true);
  accessCodeInput.focus();
  return seq;
}

function saveAccessCode() {
  const code = accessCodeInput.value.trim();
  if (code === '') {
    accessCodeNote.textContent = 'Paste your access code first.';
    accessCodeNote.style.color = ERROR_COLOUR;
    accessCodeInput.focus();
    return;
  }
  const seq = accessCodeSeq;
  accessCodeSave.disabled = true;
  accessCodeSave.textContent = 'Saving…';
  accessCodeCancel.disabled = true;
  accessCodeNote.textContent = 'Saving your access code…';
  accessCodeNote.style.color = '';
  invoke('save_api_key', { apiKey: code }).then(() => {
    if (seq !== accessCodeSeq) return;
    // The code is stored; it does not stay on screen.
    accessCodeInput.value = '';
    accessCodeSave.textContent = 'Saved';
    accessCodeNote.textContent = 'Saved. Tessaline restarts with the new code; this window closes on its own.';
  }, (err) => {
    if (seq !== accessCodeSeq) return;
    accessCodeSave.disabled = false;
    accessCodeSave.textContent = 'Save';
    accessCodeCancel.disabled = false;
    accessCodeNote.textContent = 'Error: ' + errorText(err);
    accessCodeNote.style.color = ERROR_COLOUR;
  });
}

function cancelAccessCode() {
  ++panelSeq;
  ++accessCodeSeq;
  accessCodeInput.value = '';
  display(accessCodeScreen, false);
  if (beforeAccessCode) display(beforeAccessCode, true);
  beforeAccessCode = null;
  // The host hides the window, as closing it would.
  invoke('hide_setup_window').catch(() => {});
}

// --- Host events, continued --------------------------------------------------------------------

function onShowApiKeyForm(payload) {
  if (payload && typeof payload === 'object' && payload.setup_complete === true) setupComplete = true;
  if (setupComplete) {
    showAccessCodeForm();
    return;
  }
  display(serverErrorScreen, false);
  leaveWizard();
  if (isDisplayed(progressScreen)) {
    // After a failed setup the form could not be saved: the failure and its "Try again" stay.
    if (setupFailed) return;
    // Nothing but the first screen has been on display. While provisioning runs the form
    // cannot be saved yet, so the request waits for it; otherwise the form comes up now.
    if (provisioningRunning) {
      accessCodeRequestPending = true;
      return;
    }
    bringUpFormForAccessCode(0);
    return;
  }
  if (isDisplayed(configScreen)) {
    // Overtakes a fade towards the no-key screen that may still be under way.
    ++panelSeq;
    hidePanel(nokeyScreen);
    configScreen.classList.add('visible');
    refreshAiState().then(() => {
      revealTokenField();
      apiKeyInput.focus();
    });
    return;
  }
  bringUpFormForAccessCode(SETTINGS.swapMs);
}

function applyDeepLinkToken(code) {
  if (code === '') return;
  apiKeyInput.value = code;
  // During provisioning the code waits in the field; the form shows it when it comes up.
  if (isDisplayed(progressScreen)) return;
  leaveWizard();
  bringUpFormForAccessCode(0);
  setSaveNote('Access code added from your browser. Fill in your details, then Save.');
}

function onDeepLinkToken(payload) {
  const text = payload == null ? '' : String(payload);
  applyDeepLinkToken(text.trim());
}

function onWizardEnv(payload) {
  const env = payload && typeof payload === 'object' ? payload : {};
  const text = (value) => (typeof value === 'string' ? value : '');
  window.__DATA_DIR__ = text(env.data_dir);
  window.__RESOURCES_DIR__ = text(env.resources_dir);
  window.__PYTHON_PATH__ = text(env.python_path);
}

function onWizardNeeded() {
  ++panelSeq;
  hidePanel(progressScreen);
  hidePanel(configScreen);
  hidePanel(nokeyScreen);
  hidePanel(accessCodeScreen);
  display(serverErrorScreen, false);
  display(wizardPanel, true);
  resizeWindow(WIZARD_WINDOW_SIZE);
  const wizard = window.__wizard;
  if (wizard && typeof wizard.boot === 'function') {
    try {
      wizard.boot();
    } catch (err) {
      console.error('wizard boot failed', err);
    }
  }
}

// --- Saving ----------------------------------------------------------------------------------

function handleSave() {
  const name = $('name').value.trim();
  const business = $('business').value.trim();
  const email = $('email').value.trim();
  const apiKey = apiKeyInput.value.trim();
  if (name === '' || business === '' || email === '') {
    setSaveNote('Please fill in your name, practice name, and email.', ERROR_COLOUR);
    return;
  }
  saveNote.style.color = '';

  _pendingSaveArgs = {
    name: name,
    business: business,
    email: email,
    apiKey: apiKey,
    gcalInvitations: $('gcal-invitations').checked,
    telemetryHeartbeat: $('telemetry-heartbeat').checked,
    installTranscription: isDisplayed($('transcription-field')) && $('install-transcription').checked,
    enableProfileLearning: $('profile-learning').checked,
  };

  if (apiKey === '' && !__aiConfigured) {
    const seq = ++panelSeq;
    configScreen.classList.remove('visible');
    later(SETTINGS.fadeMs, seq, () => {
      display(configScreen, false);
      display(nokeyScreen, true);
      afterTwoFrames(seq, () => {
        nokeyScreen.classList.add('visible');
        openBtn.focus();
      });
    });
    return;
  }
  commitSave(_pendingSaveArgs);
}

function openWithoutKey() {
  if (_pendingSaveArgs) commitSave(_pendingSaveArgs);
}

function goBack() {
  const seq = ++panelSeq;
  nokeyScreen.classList.remove('visible');
  later(SETTINGS.fadeMs, seq, () => {
    display(nokeyScreen, false);
    display(configScreen, true);
    afterTwoFrames(seq, () => {
      configScreen.classList.add('visible');
      apiKeyInput.focus();
    });
  });
}

function wizardSettingsFrom(record) {
  const settings = {};
  if (record.gcalInvitations) settings.gcal_client_invitations = true;
  if (record.telemetryHeartbeat) settings.telemetry_heartbeat = true;
  return settings;
}

function commitSave(record) {
  saveBtn.disabled = true;
  saveBtn.textContent = 'Starting…';
  openBtn.disabled = true;
  openBtn.textContent = 'Starting…';
  saveNote.textContent = 'Starting your dashboards…';

  const args = {
    name: record.name,
    business: record.business,
    email: record.email,
    apiKey: record.apiKey,
    installTranscription: record.installTranscription,
    enableProfileLearning: record.enableProfileLearning,
  };
  return invoke('save_config', args).then(() => {
    setupComplete = true;
    saveBtn.textContent = 'Opening Tessaline…';
    openBtn.textContent = 'Opening Tessaline…';
    const settings = wizardSettingsFrom(record);
    if (Object.keys(settings).length > 0) applyWizardSettings(settings);
  }, (err) => {
    saveBtn.disabled = false;
    saveBtn.textContent = 'Save & Open Tessaline';
    openBtn.disabled = false;
    openBtn.textContent = 'Open Tessaline';
    setSaveNote('Error: ' + errorText(err), ERROR_COLOUR);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The dashboard comes up some time after save_config returns, so the two preferences are offered
// to it until it takes them; after the last attempt they are dropped.
async function applyWizardSettings(settings) {
  const body = JSON.stringify(settings);
  for (let attempt = 0; attempt < SETTINGS.settingsAttempts; attempt++) {
    await sleep(SETTINGS.settingsRetryMs);
    try {
      const response = await fetch(SETTINGS.dashboardSettingsUrl, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: body,
      });
      if (response.ok) return true;
    } catch (err) {
      // Not up yet; try again after the pause.
    }
  }
  return false;
}

function retryServer() {
  retryBtn.disabled = true;
  retryBtn.textContent = 'Starting…';
  retryNote.textContent = 'This can take up to a minute. This window closes on its own once Tessaline is open.';
  invoke('retry_server_launch').catch(() => {
    retryBtn.disabled = false;
    retryBtn.textContent = 'Try again';
    retryNote.textContent = RETRY_HINT;
  });
}

// --- Wiring ----------------------------------------------------------------------------------

function wirePage() {
  const signup = $('signup-link');
  signup.href = SETTINGS.accessSignupUrl;
  signup.textContent = SETTINGS.accessSignupUrl.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  signup.addEventListener('click', (event) => {
    event.preventDefault();
    openExternal(SETTINGS.accessSignupUrl);
  });
  $('email').placeholder = SETTINGS.samplePracticeEmail;
  for (const el of document.querySelectorAll('.anthropic-prefix')) el.textContent = SETTINGS.anthropicKeyPrefix;
  for (const el of document.querySelectorAll('.openai-prefix')) el.textContent = SETTINGS.openaiKeyPrefix;

  byoToggle.addEventListener('click', toggleByoKey);
  $('setup-details-toggle').addEventListener('click', () => toggleLogDetails('setup', 'setup'));
  $('server-details-toggle').addEventListener('click', () => toggleLogDetails('server', 'server'));
  for (const id of ['setup-logs-folder', 'server-logs-folder']) $(id).addEventListener('click', openLogsFolder);
  aiGuideToggle.addEventListener('click', toggleAiGuide);
  for (const button of document.querySelectorAll('.more-toggle')) {
    button.addEventListener('click', () => toggleMore(button.getAttribute('aria-controls'), button));
  }
  const profile = $('profile-learning');
  profile.addEventListener('change', () => display($('profile-learning-off-note'), !profile.checked));

  $('config-form').addEventListener('submit', (event) => {
    event.preventDefault();
    handleSave();
  });
  openBtn.addEventListener('click', openWithoutKey);
  $('back-btn').addEventListener('click', goBack);
  retryBtn.addEventListener('click', retryServer);
  setupRetryBtn.addEventListener('click', retryProvisioning);
  $('access-code-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveAccessCode();
  });
  accessCodeCancel.addEventListener('click', cancelAccessCode);
}

function listenAll() {
  const handlers = {
    'setup-progress': onSetupProgress,
    'setup-error': onSetupError,
    'server-error': onServerError,
    'show-api-key-form': onShowApiKeyForm,
    'deep-link-token': onDeepLinkToken,
    'wizard_env': onWizardEnv,
    'wizard_needed': onWizardNeeded,
  };
  let b;
  try {
    b = bridge();
  } catch (err) {
    console.error(errorText(err));
    return Promise.resolve();
  }
  return Promise.all(Object.keys(handlers).map((event) =>
    Promise.resolve()
      .then(() => b.listen(event, handlers[event]))
      .catch((err) => console.error('could not listen to ' + event, err))));
}

function loadWizard() {
  const script = document.createElement('script');
  script.src = 'wizard.js';
  document.body.appendChild(script);
}

wirePage();
// The host starts provisioning only after ui_ready, so every listener must be in place first.
listenAll().then(() => {
  invoke('ui_ready').catch(() => {});
  loadWizard();
});
