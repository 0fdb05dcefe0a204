#pragma once
// A pseudo-terminal for a child that must believe it runs at a terminal.
//
//   Gateway::Test::PseudoTerminal tty;
//   Gateway::Test::ChildProcess child(program, args, log, {}, tty.slavePath());
//   ... tty.read() returns what the child wrote to its terminal (a prompt, say) ...
//
// Nobody types at it: a child that reads the terminal waits for as long as the object lives.
#include <string>

namespace Gateway::Test {

class PseudoTerminal {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be made.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(PseudoTerminal const&) = delete;
  PseudoTerminal& operator=(PseudoTerminal const&) = delete;

  std::string const& slavePath() const { return slave; }
  // What the other side wrote so far and was not read yet (never waits).
  std::string read();

 private:
  int master = -1;
  std::string slave;
};

}  // namespace Gateway::Test
