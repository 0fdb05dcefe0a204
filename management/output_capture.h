#pragma once

#include <string>

namespace Gateway {

// One Python output stream as the metrics thread sees it. Only the metrics thread touches
// the two instances (the writers below run on it, under the interpreter lock).
struct OutputCapture {
    bool enabled = false;
    std::string text;
};

// Script output on standard output is never wanted: nothing enables this one.
extern OutputCapture stdoutCapture;
// Enabled only while the metrics thread prints a Python error report.
extern OutputCapture stderrCapture;

// Installed as sys.stdout.write: keeps the text only while stdoutCapture is enabled.
void writeStdout(char const* text);
// Installed as sys.stderr.write: while stderrCapture is enabled it keeps "# " + text, so that
// every piece of an error report reads as a comment; otherwise the text is dropped.
// A null text (Python None) adds nothing.
void writeStderr(char const* text);

}  // namespace Gateway
