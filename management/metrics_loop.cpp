#include "management/metrics_loop.h"

// Python.h must come before any standard header that it may reconfigure.
#include <Python.h>
#include <boost/python.hpp>

#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>

#include "foundation/version.h"
#include "management/metrics_script.h"
#include "management/output_capture.h"

namespace Gateway {

namespace {

namespace bp = boost::python;

constexpr char const* kApplicationName = "Palinor Gateway";

std::once_flag interpreterOnce;

// Set once by the first metrics thread: empty when the interpreter started, otherwise the
// reason it could not, which then stands in for every metrics text.
std::string interpreterError;

// A 3 s pause that a signal does not shorten.
void sleepThreeSeconds() {
    timespec request{3, 0};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
        request = remaining;
    }
}

// The pause between two runs. The interpreter lock is let go meanwhile, so that another
// server's metrics thread (tests run several in one process) is not held up.
void pause() {
    Py_BEGIN_ALLOW_THREADS
    sleepThreeSeconds();
    Py_END_ALLOW_THREADS
}

// Starts the interpreter as Py_Initialize would (environment variables such as PYTHONPATH
// honoured; no C locale coercion, which would change the process environment while other
// threads run; the C standard streams left alone), but reports a failure instead of aborting
// the process. On success the calling thread lets go of the interpreter again.
void startInterpreter() {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.coerce_c_locale = 0;
    preconfig.coerce_c_locale_warn = 0;
    preconfig.utf8_mode = 0;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (!PyStatus_Exception(status)) {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.parse_argv = 0;
        config.configure_c_stdio = 0;
        status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
    }
    if (PyStatus_Exception(status)) {
        interpreterError = std::string("# Python could not be started: ") +
                           (status.func != nullptr ? std::string(status.func) + ": " : std::string()) +
                           (status.err_msg != nullptr ? status.err_msg : "unknown error") + "\n";
        return;
    }
    PyEval_SaveThread();
}

// Turns the pending Python error into its printed report, captured from sys.stderr.
std::string errorReport() {
    stderrCapture.enabled = true;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        // PyErr_Print would end the whole process for SystemExit; print it like any other
        // error instead.
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyErr_Display(type, value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    } else {
        PyErr_Print();
    }
    PyErr_Clear();
    stderrCapture.enabled = false;
    std::string report = std::move(stderrCapture.text);
    stderrCapture.text.clear();
    return report;
}

// One run of the script: redirect the output streams, execute the script, then call
// getMetrics every cycle while the server runs. Python errors leave as error_already_set.
void runScript(std::function<bool()> const& isRunning,
               std::function<void(std::string const&)> const& setMetricsText,
               StatisticAll& stats) {
    bp::object sys = bp::import("sys");
    bp::setattr(sys.attr("stdout"), "write", bp::make_function(&writeStdout));
    bp::setattr(sys.attr("stderr"), "write", bp::make_function(&writeStderr));

    bp::object ns = bp::import("__main__").attr("__dict__");
    bp::exec(kMetricsScript, ns, ns);
    bp::object getMetrics = ns["getMetrics"];
    while (isRunning()) {
        ns["APPLICATION_NAME"] = kApplicationName;
        ns["APPLICATION_VERSION"] = kVersion;
        std::size_t clients = 0;
        {
            std::lock_guard<StatisticAll::Lock> guard(stats.lock);
            clients = stats.clients.size();
        }
        ns["CURRENT_TOTAL_SESSIONS"] = bp::object(bp::handle<>(PyLong_FromUnsignedLong(clients)));
        bp::object result(bp::handle<>(PyObject_CallFunction(getMetrics.ptr(), nullptr)));
        setMetricsText(bp::extract<std::string>(result)());
        pause();
    }
}

}  // namespace

void runMetricsLoop(std::function<bool()> const& isRunning,
                    std::function<void(std::string const&)> const& setMetricsText,
                    StatisticAll& stats) {
    // The interpreter belongs to no thread between uses: every metrics thread takes it with
    // PyGILState_Ensure and gives it back before it ends.
    std::call_once(interpreterOnce, startInterpreter);
    if (!interpreterError.empty()) {
        while (isRunning()) {
            setMetricsText(interpreterError);
            sleepThreeSeconds();
        }
        return;
    }
    PyGILState_STATE const gil = PyGILState_Ensure();
    while (isRunning()) {
        try {
            runScript(isRunning, setMetricsText, stats);
        } catch (bp::error_already_set const&) {
            setMetricsText(errorReport());
        } catch (std::exception const& e) {
            // Not a Python error (e.g. out of memory): report it the same way rather than
            // ending the process from this thread.
            PyErr_Clear();
            setMetricsText(std::string("# ") + e.what() + "\n");
        }
        if (!isRunning()) {
            break;
        }
        pause();
    }
    PyGILState_Release(gil);
}

}  // namespace Gateway
