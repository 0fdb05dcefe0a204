/*
 * Opens a non-blocking pseudo-terminal master and keeps the slave's path for a child to open; read
 * drains the master.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace Gateway::Test {

PseudoTerminal::PseudoTerminal() {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) ::close(master);
    throw std::runtime_error("PseudoTerminal: cannot make one");
  }
  slave = name;
}

PseudoTerminal::~PseudoTerminal() { ::close(master); }

std::string PseudoTerminal::read() {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(master, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace Gateway::Test
