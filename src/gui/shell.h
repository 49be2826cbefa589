// The shell verbs: morwend-gui started from the file manager's menu with "--shell", a
// verb and the selected paths. Processes started for one selection are joined over a
// loopback connection so that the verb runs once for all of their paths.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/smart.h"

namespace morwend::gui {

struct ShellResult {
  bool OpenWindow = false;  // open the desktop window with Paths and Action
  std::string Action;
  std::vector<std::string> Paths;
  core::Error Err;
};

ShellResult RunShell(const std::string& verb, const std::vector<std::string>& paths);

// Shows the verb's error in an error box, except a cancellation.
void shellError(const core::Error& err);

// The hand-off. collect gives the paths to work on and true, or false when they went
// to another process.
std::pair<std::vector<std::string>, bool> collect(const std::string& verb, const std::vector<std::string>& paths);
// Sends the paths after the secret to the collector at address ("127.0.0.1:PORT");
// true when it acknowledged taking them all.
bool sendPaths(const std::string& address, const std::string& secret, const std::vector<std::string>& paths);
// The port file of the verb; empty when no private folder of ours can hold it.
std::string lockPath(const std::string& verb);
std::vector<std::string> dedupe(const std::vector<std::string>& paths);

// What a verb has to tell besides its outcome, a line each: what a sweep did with a killed
// run's leftovers, what an extraction left out or renamed. RunShell shows them with the
// verb's outcome: in its error box, in the test verb's box, or in a box of their own.
using Warnings = std::vector<std::string>;

// seams: the extraction's guards and placing, for tests that reach the bomb limit cheaply.
// The extractions' warnings are added to warnings, when given.
core::Error shellExtract(const std::vector<std::string>& paths, bool intoFolder, const core::SmartSeams& seams = {},
                         Warnings* warnings = nullptr);
core::Result<std::string> shellCompress(const std::vector<std::string>& paths, const std::string& extension,
                                        bool forMail);
core::Error shellEmail(const std::vector<std::string>& paths);
// The box that shows the result lists warnings (the run's earlier ones) after it.
core::Error shellTest(const std::vector<std::string>& paths, const Warnings& warnings = {});

}  // namespace morwend::gui
