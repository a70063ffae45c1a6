#!/usr/bin/env bash
# End-to-end checks of the host executable in a real X session (run under xvfb-run):
#   1. a first run shows the setup window;
#   2. with setup_complete present the setup window stays hidden;
#   3. a second launch with a tessaline:// link hands it to the running instance and ends;
#   4. "Quit" in the tray menu ends the host and leaves no dashboard server behind;
#   5. Ctrl+N and Ctrl+T reach the application menu while the setup page has the keyboard focus;
#   6. without the tray icon's image the start-up fails as a whole.
# Each check runs with a fresh HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR.
# Usage: app_e2e.sh /path/to/tessaline
set -uo pipefail

exe=$(readlink -f "$1")
build=$(dirname "$exe")
work=$(mktemp -d "$build/e2e-app.XXXXXX")
pids=()
failures=0
passed=0

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passed=$((passed + 1)); }

# wait_for SECONDS COMMAND...: retries the command every 0.2 s until it succeeds.
wait_for() {
  local limit=$(($1 * 5)); shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# A fresh user: prints the folder; HOME and the XDG folders live inside it.
new_user() {
  local dir
  dir=$(mktemp -d "$work/user.XXXXXX")
  mkdir -p "$dir/data" "$dir/config"
  mkdir -m 700 "$dir/run"
  echo "$dir"
}

# as_user DIR COMMAND...: runs the command as that user would, in place of the calling shell
# (so that `(as_user ...) &` gives the command's own process id).
as_user() {
  local dir=$1; shift
  exec env HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" "$@"
}

# An executable of its own beside a uv that fails at once and the build's resources, so a first
# run does not start a real provisioning.
failing_uv_host() {
  local dir="$work/host-failing-uv"
  mkdir -p "$dir"
  ln "$exe" "$dir/tessaline" 2>/dev/null || cp "$exe" "$dir/tessaline"
  ln -s "$build/libtessaline_host.so" "$dir/"
  ln -s "$build/resources" "$dir/resources"
  printf '#!/bin/sh\nexit 3\n' >"$dir/uv"
  chmod +x "$dir/uv"
  echo "$dir/tessaline"
}

# The setup window by its title (set as _NET_WM_NAME only, which xdotool's --name does not read).
visible_setup_window() {
  local w
  for w in $(xdotool search --onlyvisible --classname tessaline 2>/dev/null); do
    xprop -id "$w" _NET_WM_NAME | grep -q '"Tessaline — Setup"' && echo "$w" && return 0
  done
  return 1
}

# How many dashboard windows (titled "Tessaline") are on screen.
dashboard_windows() {
  local w count=0
  for w in $(xdotool search --onlyvisible --classname tessaline 2>/dev/null); do
    xprop -id "$w" _NET_WM_NAME | grep -q '= "Tessaline"$' && count=$((count + 1))
  done
  echo "$count"
}

# The tray icon's window: a viewable window of the host's class inside the tray host's panel.
tray_icon() {
  local w
  for w in $(xdotool search --classname tessaline 2>/dev/null); do
    if xwininfo -id "$w" | grep -q 'IsViewable' && xwininfo -id "$w" | grep -q 'Width: 32'; then
      echo "$w"
      return 0
    fi
  done
  return 1
}

alive() { kill -0 "$1" 2>/dev/null; }
all_gone() { local p; for p in "$@"; do alive "$p" && return 1; done; return 0; }

# The host's dashboard port must be free: a server found there counts as the host's own.
if ! wait_for 30 bash -c '! (exec 3<>/dev/tcp/127.0.0.1/9222) 2>/dev/null'; then
  echo "FAIL: another program listens on 127.0.0.1:9222"
  echo "0 passed, 1 failed"
  exit 1
fi

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  --transparent false >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# ----- 1. first run -----
user=$(new_user)
host=$(failing_uv_host)
(cd "$user" && as_user "$user" "$host" 2>"$user/stderr.log" >/dev/null) &
first=$!
pids+=($first)
if wait_for 20 visible_setup_window; then
  pass "a first run shows the setup window"
  [[ -n "${E2E_SCREENSHOT:-}" ]] && import -window root "$E2E_SCREENSHOT"
else
  fail "no visible setup window on a first run"; cat "$user/stderr.log"
fi

# ----- 5. accelerators while the setup page has the focus -----
# press_in_setup KEY: clicks into the setup page and presses KEY until one more dashboard window
# is on screen (a page that is still loading may miss the first press).
press_in_setup() {
  local before tries
  before=$(dashboard_windows)
  for ((tries = 0; tries < 3; tries++)); do
    xdotool mousemove --window "$setup" 240 400 click 1
    sleep 0.3
    xdotool key --clearmodifiers "$1"
    wait_for 3 test "$(dashboard_windows)" -gt "$before" && return 0
  done
  return 1
}
if setup=$(visible_setup_window); then
  if ! press_in_setup ctrl+n; then
    fail "Ctrl+N opened no dashboard window"; cat "$user/stderr.log"
  elif ! press_in_setup ctrl+t; then
    fail "Ctrl+T opened no dashboard window"; cat "$user/stderr.log"
  else
    pass "Ctrl+N and Ctrl+T each open a dashboard window from the setup page"
  fi
fi
kill "$first" 2>/dev/null; wait "$first" 2>/dev/null

# ----- 2. setup complete -----
user=$(new_user)
data="$user/data/com.tessaline.desktop"
mkdir -p "$data/venv/bin"
echo 1 >"$data/setup_complete"
# The dashboard server stand-in never answers: it records its process id and sleeps.
printf '#!/bin/sh\necho $$ >>"$LUMENFOLD_DATA/server.pids"\nexec sleep 300\n' >"$data/venv/bin/python"
chmod +x "$data/venv/bin/python"
(cd "$user" && as_user "$user" "$exe" 2>"$user/stderr.log" >/dev/null) &
host_pid=$!
pids+=($host_pid)
if wait_for 20 tray_icon && wait_for 10 test -s "$data/server.pids"; then
  sleep 1
  if visible_setup_window; then
    fail "the setup window is visible although setup is complete"; cat "$user/stderr.log"
  else
    pass "with setup_complete the setup window stays hidden"
  fi
else
  fail "the host with a completed setup did not come up"; cat "$user/stderr.log"
fi

# ----- 3. second launch with a deep link -----
start=$SECONDS
(cd "$work" && as_user "$user" timeout 10 "$exe" 'tessaline://token/abc' >"$user/second.log" 2>&1)
second_status=$?
if [[ $second_status -eq 0 && $((SECONDS - start)) -le 5 ]] &&
   wait_for 10 grep -qx 'TESSALINE_TOKEN=abc' "$data/.env"; then
  pass "a second launch hands its link to the running instance and ends"
else
  fail "second launch: exit $second_status after $((SECONDS - start)) s; .env:"
  cat "$data/.env" "$user/second.log" 2>/dev/null
fi
alive "$host_pid" || fail "the running instance ended after the second launch"

# ----- 4. Quit from the tray -----
icon=$(tray_icon)
if [[ -n "$icon" ]]; then
  xdotool mousemove --window "$icon" 16 15 click 3
  # The menu is the host's visible pop-up menu window.
  menu=""
  for ((i = 0; i < 25; i++)); do
    [[ -n "$menu" ]] && break
    sleep 0.2
    for w in $(xdotool search --onlyvisible --classname tessaline 2>/dev/null); do
      xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q POPUP_MENU && menu=$w
    done
  done
  if [[ -n "$menu" ]]; then
    height=$(xwininfo -id "$menu" | awk '/Height:/ {print $2}')
    # "Quit" is the last item of the menu.
    # GTK selects a menu item on pointer motion; the click comes after it.
    xdotool mousemove --window "$menu" 40 $((height - 14))
    sleep 0.3
    xdotool click 1
  fi
  if wait_for 10 bash -c "! kill -0 $host_pid"; then
    wait "$host_pid"; status=$?
    mapfile -t servers <"$data/server.pids"
    if [[ $status -eq 0 ]] && all_gone "${servers[@]}"; then
      pass "Quit in the tray ends the host (exit 0) and no dashboard server is left"
    else
      fail "after Quit: exit status $status, server processes ${servers[*]}"
      ps -o pid,args -p "${servers[@]}" 2>/dev/null
    fi
  else
    fail "the host is still running after Quit in the tray"; cat "$user/stderr.log"
  fi
else
  fail "no tray icon to quit from"
fi

# ----- 6. no tray icon image -----
user=$(new_user)
dir="$work/host-without-icons"
mkdir -p "$dir/resources"
ln "$exe" "$dir/tessaline" 2>/dev/null || cp "$exe" "$dir/tessaline"
ln -s "$build/libtessaline_host.so" "$dir/"
for entry in "$build"/resources/* "$build"/resources/.[!.]*; do
  [[ -e "$entry" && "$(basename "$entry")" != icons ]] && ln -s "$entry" "$dir/resources/"
done
(cd "$user" && as_user "$user" timeout 20 "$dir/tessaline" 2>"$user/stderr.log" >/dev/null)
status=$?
if [[ $status -ne 0 && $status -ne 124 ]] &&
   grep -q '^\[shell\] error while building the application: ' "$user/stderr.log"; then
  pass "a missing tray icon image fails the start-up (exit $status)"
else
  fail "without the tray icon image: exit $status"; cat "$user/stderr.log"
fi

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
