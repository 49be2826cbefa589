/*
 * Opens a new message with a file attached by running xdg-email, found on PATH, and turns its wait
 * status into an error.
 */
#include "platform/mail.h"

#include <sys/wait.h>

#include "platform/process.h"

namespace morwend::platform {

core::Error mailAttachment(const std::string& subject, const std::string& path) {
  std::string prog = findOnPath("xdg-email");
  if (prog.empty()) return core::newError("no mail program is set up on this system");
  auto p = Process::start({prog, "--subject", subject, "--attach", path});
  if (!p) return p.error();
  int st = p->wait();
  // Success needs a normal exit with status 0; other codes are quoted, a signal is not.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st)) return core::newError("the mail program ended with status " + std::to_string(WEXITSTATUS(st)));
  return core::newError("the mail program ended abnormally");
}

}  // namespace morwend::platform
