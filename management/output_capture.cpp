/*
 * Defines the two capture buffers and the write hooks that append to them only while capture is
 * enabled.
 */
#include "management/output_capture.h"

namespace Gateway {

OutputCapture stdoutCapture;
OutputCapture stderrCapture;

void writeStdout(char const* text) {
    if (stdoutCapture.enabled && text != nullptr) {
        stdoutCapture.text += text;
    }
}

void writeStderr(char const* text) {
    if (stderrCapture.enabled && text != nullptr) {
        stderrCapture.text += "# ";
        stderrCapture.text += text;
    }
}

}  // namespace Gateway
