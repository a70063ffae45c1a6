/*
 * Turns provisioning progress and errors into shell events with JSON payloads; the text is copied
 * into the payload, and the result of emit() is deliberately dropped.
 */
#include "provisioning/progress.h"

#include <string>

#include "shell/shell.h"

namespace tessaline {

void report_progress(Shell& shell, std::string_view step, int percent) {
  (void)shell.emit("setup-progress", Json{{"step", std::string(step)}, {"percent", percent}});
}

void report_progress(Shell& shell, const ProgressStep& step) {
  report_progress(shell, step.text, step.percent);
}

void report_setup_error(Shell& shell, std::string_view message) {
  (void)shell.emit("setup-error", Json(std::string(message)));
}

}  // namespace tessaline
