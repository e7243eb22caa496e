#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "velmora/velmora.h"

namespace velmora::testing {

// Converts `file` (windows-1251 to UTF-8) on the large-file path in a child process
// that is killed at the first percentage message, after the first line was written:
// the file half rewritten, its copy and the journal as a crash leaves them. The
// engine's settings must send the file to the large path. True when it died so.
inline bool kill_midway(const Velmora& engine, const std::string& file, bool save_origin) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ProgressCallback die = [](const std::string& text) {
      if (text.ends_with("%") && !text.ends_with(": 0.0%")) ::raise(SIGKILL);
      return true;
    };
    engine.convert_file("windows-1251", "UTF-8", file, save_origin, "~", die);
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

}  // namespace velmora::testing
