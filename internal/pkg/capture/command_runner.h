// The capture package's way of running platform tools (security, plutil,
// networksetup, certutil, gsettings, lsof ...): a replaceable function, so
// that the macOS and Windows paths run against fakes on any machine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/procx/procx.h"

namespace quillon::capture {

// Runs program name with args under a deadline of timeout. The result holds
// the combined output trimmed of surrounding white space; its error is the
// deadline error once the time-out passed, else "<name>: <failure>: <output>"
// ("<name>: <failure>" without output) wrapping the failure.
using CommandRunner = std::function<procx::RunResult(std::chrono::milliseconds timeout, const std::string& name,
                                                     const std::vector<std::string>& args)>;

// The running system's name as the platform switches spell it: "darwin",
// "windows", "linux" or "other".
std::string RunningOS();

// The product's runner: procx::RunCommand with the engine's environment.
procx::RunResult RunCommand(std::chrono::milliseconds timeout, const std::string& name,
                            const std::vector<std::string>& args);

// A runner whose programs see env added to (or replacing entries of) the
// engine's environment, e.g. {"GSETTINGS_BACKEND=keyfile"}.
CommandRunner RunnerWithEnv(std::vector<std::string> env);

}  // namespace quillon::capture
