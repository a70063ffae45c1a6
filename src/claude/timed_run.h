#pragma once

// Running Claude Code with a time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/env.h"
#include "support/result.h"

namespace tessaline {

// What a timed run that completed collected: how the child ended and its two output streams as
// OutputCapture keeps them (the first and the last 64 KiB of each, the bytes as they came).
struct CompletedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts `program` with `args` (each handed over as one whole argument) and waits for it to end,
// at most `timeout`. Standard input is the null device; standard output and error are collected
// through pipes. The host's environment and working folder are the child's. A batch file
// (.cmd/.bat, Windows) runs through the command interpreter with its arguments quoted for it; an
// argument the interpreter cannot pass on unchanged is refused before anything starts.
//
// The child is polled every 100 ms; while it runs, whatever it writes is read, so that a child
// that writes more than a pipe holds is never stuck, and what is not kept is dropped. The child runs with ChildLifetime::
// kEndsWithHost: it does not outlive the host, and ending it ends what it started.
//
// Fails with "spawn failed: " and the system's text when the child cannot be started; with
// "timed out after <N>s" (N the timeout in whole seconds) when it still ran at the limit, after
// it was terminated and waited for; with the system's text when polling it fails. Callable from
// any thread; blocks the caller for up to `timeout`, measured on env's clock (its pauses too).
Result<CompletedRun> timed_run(Env& env, const std::filesystem::path& program,
                               const std::vector<std::string>& args, std::chrono::seconds timeout);

}  // namespace tessaline
