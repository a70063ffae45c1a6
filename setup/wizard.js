// The Claude Code wizard: seven steps in the setup window that find Claude Code, check its
// sign-in, register the practice database server and the skills, run a test prompt and launch
// the dashboards. One function scope, so that nothing here meets the page's own globals; the
// page reaches it through window.__wizard and hands it the paths in __DATA_DIR__,
// __RESOURCES_DIR__ and __PYTHON_PATH__.
(function () {
  'use strict';

  const STEPS = ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate', 'done'];

  // Values of our own. The validation prompt asks for the phrase, and the test looks for it.
  const SETTINGS = Object.freeze({
    validationPhrase: 'tessaline wiring works',
    installScriptUrl: 'https://claude.ai/install.sh',
    excerptLength: 600,
  });
  const VALIDATION_PROMPT = 'Reply with exactly these three words and nothing else: ' + SETTINGS.validationPhrase;

  const state = {
    current: 'welcome',
    data: { claudePath: null, claudeVersion: null, loggedIn: false, workingDir: null },
  };

  const panel = document.getElementById('wizard');
  const $ = (id) => document.getElementById(id);

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function bridge() {
    const b = window.tessaline;
    if (!b || typeof b.invoke !== 'function') throw new Error('The host bridge is not available.');
    return b;
  }

  // A bridge call as a promise that also rejects (rather than throws) without a bridge.
  function call(fn) {
    try {
      return Promise.resolve(fn(bridge()));
    } catch (err) {
      return Promise.reject(errorText(err));
    }
  }

  const invoke = (cmd, args) => call((b) => b.invoke(cmd, args));

  function stepSection(step) {
    for (const section of panel.querySelectorAll('.wizard-step')) {
      if (section.dataset.step === step) return section;
    }
    return null;
  }

  // --- Status areas: host texts only ever go in as text ------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setStatus(id, ...nodes) {
    $(id).replaceChildren(...nodes);
  }

  const ok = (text) => el('span', 'wizard-ok', text);
  const fail = (text) => el('span', 'wizard-fail', text);
  const code = (text) => el('pre', 'wizard-code', text);

  function button(id, text, onClick) {
    const b = el('button', 'wizard-btn', text);
    b.type = 'button';
    b.id = id;
    b.addEventListener('click', onClick);
    return b;
  }

  // --- Navigation ----------------------------------------------------------------------------

  function drawStepper() {
    const index = STEPS.indexOf(state.current);
    for (const dot of document.querySelectorAll('#wizard-stepper .wizard-dot')) {
      const at = STEPS.indexOf(dot.dataset.step);
      dot.classList.toggle('done', at < index);
      dot.classList.toggle('current', at === index);
      if (at === index) dot.setAttribute('aria-current', 'step'); else dot.removeAttribute('aria-current');
    }
  }

  function persistState() {
    const dataDir = window.__DATA_DIR__;
    if (typeof dataDir !== 'string' || dataDir === '') return;
    invoke('wizard_save_state', {
      dataDir: dataDir,
      currentStep: state.current,
      dataJson: JSON.stringify(state.data),
    }).catch((err) => console.error('persist failed', err));
  }

  // The focus goes to the heading of the step on display. A button of a step that was just hidden
  // (Back, Next) cannot keep it, and the browser would start the next Tab from where that button
  // was, past every button of the shown step; at boot the focus is still on another panel.
  function focusStep(section) {
    const heading = section && section.querySelector('h1');
    if (!heading) return;
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
  }

  function show(step) {
    state.current = step;
    let shown = null;
    for (const section of panel.querySelectorAll('.wizard-step')) {
      const active = section.dataset.step === step;
      section.classList.toggle('active', active);
      if (active) shown = section;
    }
    focusStep(shown);
    drawStepper();
    persistState();
    if (step === 'claude-install') checkInstall();
    if (step === 'claude-auth') checkAuth();
  }

  function next() {
    const index = STEPS.indexOf(state.current);
    if (index >= 0 && index < STEPS.length - 1) show(STEPS[index + 1]);
  }

  function prev() {
    const index = STEPS.indexOf(state.current);
    if (index > 0) show(STEPS[index - 1]);
  }

  function enableNext(step, enabled) {
    const section = stepSection(step);
    const nextButton = section && section.querySelector('[data-nav="next"]');
    if (nextButton) nextButton.disabled = !enabled;
  }

  function wireNavButtons() {
    for (const b of panel.querySelectorAll('[data-nav="next"]')) b.addEventListener('click', next);
    for (const b of panel.querySelectorAll('[data-nav="prev"]')) b.addEventListener('click', prev);
  }

  // --- Steps ---------------------------------------------------------------------------------

  // Each check numbers its runs, so that a slow answer never overwrites a newer one.
  let installRun = 0;
  let authRun = 0;

  function checkInstall() {
    const run = ++installRun;
    setStatus('claude-install-status', document.createTextNode('Checking…'));
    return invoke('check_claude_installed').then((status) => {
      if (run !== installRun) return undefined;
      const found = status || {};
      state.data.claudePath = typeof found.path === 'string' ? found.path : null;
      state.data.claudeVersion = typeof found.version === 'string' ? found.version : null;
      if (found.installed === true) {
        const nodes = [ok('✓ Claude Code installed'), el('br')];
        if (state.data.claudeVersion !== null) nodes.push(el('span', 'wizard-small', state.data.claudeVersion));
        setStatus('claude-install-status', ...nodes);
        enableNext('claude-install', true);
        return undefined;
      }
      enableNext('claude-install', false);
      return invoke('get_install_url').then((url) => url, () => null).then((url) => {
        if (run !== installRun) return;
        const guide = button('btn-open-install-guide', 'Open install guide', () => {
          if (typeof url === 'string' && url !== '') {
            call((b) => b.openUrl(url)).catch((err) => console.error('could not open the guide', err));
          }
        });
        setStatus('claude-install-status', fail('Not found on PATH.'), el('br'), guide,
          code('macOS: curl -fsSL ' + SETTINGS.installScriptUrl + ' | sh\nWindows: see the guide linked above' +
            '\nLinux: curl -fsSL ' + SETTINGS.installScriptUrl + ' | bash'));
      });
    }, (err) => {
      if (run === installRun) setStatus('claude-install-status', fail('Error: ' + errorText(err)));
    });
  }

  function checkAuth() {
    const run = ++authRun;
    setStatus('claude-auth-status', document.createTextNode('Checking…'));
    return invoke('check_claude_auth').then((status) => {
      if (run !== authRun) return;
      state.data.loggedIn = !!status && status.logged_in === true;
      if (state.data.loggedIn) {
        setStatus('claude-auth-status', ok('✓ Logged in'));
      } else {
        setStatus('claude-auth-status', fail('Not logged in yet.'), code('Run in your terminal:  claude auth login'));
      }
      enableNext('claude-auth', state.data.loggedIn);
    }, (err) => {
      if (run === authRun) setStatus('claude-auth-status', fail('Error: ' + errorText(err)));
    });
  }

  function pickFolder() {
    return call((b) => b.pickFolder({ directory: true, multiple: false, title: 'Choose working directory' }))
      .then((chosen) => {
        if (typeof chosen !== 'string' || chosen === '') return;  // cancelled: nothing changes
        state.data.workingDir = chosen;
        $('working-dir-value').textContent = chosen;
        enableNext('working-dir', true);
        // Saved at once: reopening the wizard reloads the file, and the panel keeps showing the
        // folder with "Next" enabled, so the file must hold it too.
        persistState();
      }, (err) => console.error('folder picker failed', err));
  }

  function register() {
    const registerButton = $('btn-register');
    registerButton.disabled = true;
    setStatus('register-status', document.createTextNode('Registering…'));
    const pythonPath = window.__PYTHON_PATH__ || 'python3';
    const resourcesDir = window.__RESOURCES_DIR__ || '.';
    return invoke('register_practice_db_mcp', { workingDir: state.data.workingDir, pythonPath: pythonPath })
      .then(() => invoke('install_bundled_skills', { resourcesDir: resourcesDir }))
      .then((count) => {
        setStatus('register-status', ok('✓ Registered MCP + installed ' + count + ' skills'));
        enableNext('register', true);
      }, (err) => {
        setStatus('register-status', fail('Failed: ' + errorText(err)), el('br'),
          button('btn-register-retry', 'Try again', register));
      })
      .finally(() => { registerButton.disabled = false; });
  }

  const normalise = (text) => text.toLowerCase().replace(/\s+/g, ' ');

  function passes(reply) {
    return normalise(reply).includes(normalise(SETTINGS.validationPhrase));
  }

  // The first `count` characters (code points, so no emoji is cut in half).
  const excerpt = (text, count) => Array.from(text).slice(0, count).join('');

  function validate() {
    const validateButton = $('btn-validate');
    validateButton.disabled = true;
    setStatus('validate-status', document.createTextNode('Running (may take 10–30 seconds)…'));
    return invoke('run_validation_query', { prompt: VALIDATION_PROMPT }).then((result) => {
      const outcome = result || {};
      const reply = typeof outcome.stdout === 'string' ? outcome.stdout : '';
      const errors = typeof outcome.stderr === 'string' ? outcome.stderr : '';
      if (outcome.success === true && passes(reply)) {
        setStatus('validate-status', ok('✓ ' + reply.trim()), document.createTextNode(' '),
          el('span', 'wizard-small', '(' + outcome.duration_ms + ' ms)'));
        enableNext('validate', true);
      } else {
        setStatus('validate-status', fail('Validation failed.'),
          code(excerpt(errors !== '' ? errors : reply, SETTINGS.excerptLength)));
      }
    }, (err) => {
      setStatus('validate-status', fail('Error: ' + errorText(err)));
    }).finally(() => { validateButton.disabled = false; });
  }

  function launch() {
    return invoke('launch_dashboards').catch((err) => console.error('launch failed', err));
  }

  // --- Boot ----------------------------------------------------------------------------------

  // Copies the saved members we know over the current data; anything else in the file is left
  // out, so a saved "__proto__" or a wrongly typed value cannot reach the state.
  function restore(saved) {
    if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return;
    const has = (key) => Object.prototype.hasOwnProperty.call(saved, key);
    for (const key of ['claudePath', 'claudeVersion', 'workingDir']) {
      if (has(key) && (saved[key] === null || typeof saved[key] === 'string')) state.data[key] = saved[key];
    }
    if (has('loggedIn') && typeof saved.loggedIn === 'boolean') state.data.loggedIn = saved.loggedIn;
  }

  let booted = false;

  function boot() {
    booted = true;
    const dataDir = window.__DATA_DIR__;
    if (typeof dataDir !== 'string' || dataDir === '') {
      show('welcome');
      return Promise.resolve();
    }
    return invoke('wizard_load_state', { dataDir: dataDir }).then((saved) => {
      if (!Array.isArray(saved) || saved.length !== 2 || typeof saved[0] !== 'string' || typeof saved[1] !== 'string') {
        show('welcome');
        return;
      }
      restore(JSON.parse(saved[1]));
      // A step name of another version (or a damaged file) starts the wizard from the top.
      show(STEPS.includes(saved[0]) ? saved[0] : 'welcome');
    }).catch(() => show('welcome'));
  }

  wireNavButtons();
  $('btn-recheck-claude').addEventListener('click', checkInstall);
  $('btn-recheck-auth').addEventListener('click', checkAuth);
  $('btn-pick-dir').addEventListener('click', pickFolder);
  $('btn-register').addEventListener('click', register);
  $('btn-validate').addEventListener('click', validate);
  $('btn-launch').addEventListener('click', launch);

  window.__wizard = Object.freeze({
    show: show,
    next: next,
    prev: prev,
    state: state,
    enableNext: enableNext,
    wireNavButtons: wireNavButtons,
    boot: boot,
  });

  // The page may have shown the panel before this script arrived; then it found no boot to call.
  if (!booted && panel.style.display !== 'none') boot();
})();
