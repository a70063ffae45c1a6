#pragma once

// Whether there is a graphical display to start on.

namespace tessaline {

// True when the display the toolkit would open answers: the Wayland compositor that
// WAYLAND_DISPLAY names (a socket in XDG_RUNTIME_DIR, or an absolute path), or the X server of
// DISPLAY (":N" and "unix:N" through its local socket, "host:N" through TCP port 6000 + N).
// False when neither is set or neither accepts a connection. Blocks for at most about a second
// (an X server on another machine). Windows: always true (the interactive desktop is there).
// Any thread.
bool display_reachable();

}  // namespace tessaline
