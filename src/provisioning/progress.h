#pragma once

// What first-run provisioning tells the setup window: the setup-progress records and the one
// setup-error message.

#include <array>
#include <string_view>

namespace tessaline {

class Shell;

struct ProgressStep {
  int percent;
  std::string_view text;
};

// The progress records in the order they are sent, each when its step begins.
inline constexpr std::array<ProgressStep, 7> kProgressSteps{{
    {10, "Installing Python…"},
    {30, "Creating virtual environment…"},
    {50, "Installing packages (this takes a minute)…"},
    {70, "Preparing configuration…"},
    {85, "Setting up databases…"},
    {95, "Almost ready…"},
    {100, "Tell us about your practice."},
}};

// Emits setup-progress with {"step": text, "percent": percent} to all windows. A failure to emit
// is ignored. Safe from any thread.
void report_progress(Shell& shell, std::string_view step, int percent);
void report_progress(Shell& shell, const ProgressStep& step);

// Emits setup-error with the message as a JSON string. A failure to emit is ignored. Safe from
// any thread.
void report_setup_error(Shell& shell, std::string_view message);

}  // namespace tessaline
