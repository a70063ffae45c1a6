// The page the dashboard windows show while the dashboard is not there. It has no script bridge:
// the host names the reason, a detail line, the address to load again and the last lines of
// server.log in the address's fragment, as JSON; texts go into the page as text only.
'use strict';

// The host answers this address (asked for as a new window, which it always refuses) by opening
// its logs folder, and only from this page.
const OPEN_LOGS_FOLDER = 'tessaline-app://setup/open-logs-folder';
const REASONS = ['restarting', 'gave-up', 'port-taken', 'page-ended'];

function readState() {
  try {
    const state = JSON.parse(decodeURIComponent(location.hash.slice(1)));
    return state && typeof state === 'object' ? state : {};
  } catch (error) {
    return {};
  }
}

function show(state) {
  const reason = REASONS.includes(state.reason) ? state.reason : 'restarting';
  for (const section of document.querySelectorAll('[data-reason]')) {
    section.hidden = section.dataset.reason !== reason;
  }
  const chosen = document.querySelector('[data-reason="' + reason + '"]');
  document.getElementById('stopped-heading').textContent =
    chosen.querySelector('.heading-text').textContent;
  document.getElementById('stopped-detail').textContent =
    typeof state.detail === 'string' ? state.detail : '';
  // Only the dashboard's own pages may be loaded again from here.
  if (typeof state.again === 'string' && state.again.indexOf('http://127.0.0.1:9222/') === 0) {
    document.getElementById('page-again').href = state.again;
  }
  const lines = Array.isArray(state.log) ? state.log.filter((l) => typeof l === 'string') : [];
  const log = document.getElementById('stopped-log');
  log.textContent = lines.length ? lines.join('\n') : 'The log is empty.';
}

function toggleDetails() {
  const toggle = document.getElementById('stopped-details-toggle');
  const log = document.getElementById('stopped-log');
  log.hidden = !log.hidden;
  toggle.setAttribute('aria-expanded', String(!log.hidden));
  toggle.textContent = log.hidden ? 'Show details' : 'Hide details';
}

document.getElementById('stopped-details-toggle').addEventListener('click', toggleDetails);
document.getElementById('stopped-logs-folder').addEventListener('click', () => {
  window.open(OPEN_LOGS_FOLDER);
});
window.addEventListener('hashchange', () => show(readState()));
show(readState());
