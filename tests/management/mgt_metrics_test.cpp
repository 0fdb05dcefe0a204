// The metrics route of the real gateway: empty before the first result, then a text that a
// real OpenMetrics parser accepts, or the interpreter's error report when the script fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "tests/management/mgt_gateway.h"
#include "tests/management/raw_http.h"
#include "tests/support/captured_run.h"
#include "tests/support/script_servers.h"

namespace Gateway::Test {
namespace {

std::string const kMetricsRequest = get("/api/health/metrics");

// Every family of the metrics text, in its order.
std::vector<std::string> const kFamilyNames = {
    "version_info", "system_info", "cpu_total_percent", "virtual_memory_total_bytes",
    "virtual_memory_available_bytes", "virtual_memory_used_bytes", "virtual_memory_free_bytes",
    "uptime_seconds", "disk_total_bytes", "disk_used_bytes", "disk_free_bytes", "disk_read_count",
    "disk_write_count", "disk_read_bytes", "disk_write_bytes", "gateway_info",
    "gateway_current_total_sessions", "throughput_if_rx", "throughput_if_tx", "bytes_if_rx", "bytes_if_tx"};

// The value of the client-count sample in a metrics text ("" when it has none).
std::string sessions(std::string const& text) {
    std::string const key = "\ngateway_current_total_sessions ";
    auto const at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at + key.size(), text.find('\n', at + key.size()) - at - key.size());
}

// Asks until the client-count sample reads `value` (at most 30 s); returns the last text.
std::string waitForSessions(uint16_t port, std::string const& value) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        answer = rawExchange(port, kMetricsRequest);
        if (sessions(answer) == value) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return answer;
}

// Asks until the metrics text is no longer empty (at most 30 s) and returns its body.
std::string firstMetricsText(uint16_t port) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string const answer = rawExchange(port, kMetricsRequest);
        EXPECT_EQ(answer.rfind(kMetricsHead, 0), 0u) << answer;
        auto const bodyStart = answer.find("\r\n\r\n");
        if (bodyStart != std::string::npos && bodyStart + 4 < answer.size()) {
            std::string const body = answer.substr(bodyStart + 4);
            std::string const length = answer.substr(kMetricsHead.size(), answer.find("\r\n", kMetricsHead.size()) -
                                                                               kMetricsHead.size());
            EXPECT_EQ(length, std::to_string(body.size()));
            return body;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "no metrics text within 30 s";
    return {};
}

TEST(MgtMetrics, EmptyBeforeTheFirstResult) {
    MgtGateway gw("");
    ASSERT_TRUE(gw.listening);
    // The first text needs at least two 1 s traffic samples, so this request comes first.
    EXPECT_EQ(rawExchange(gw.port, kMetricsRequest), kMetricsHead + "0\r\n\r\n");
}

TEST(MgtMetrics, TextIsValidOpenMetrics) {
    MgtGateway gw("");
    ASSERT_TRUE(gw.listening);
    std::string const text = firstMetricsText(gw.port);
    ASSERT_FALSE(text.empty());

    auto const parsed = runCaptured(systemPython, {CHECK_OPENMETRICS_PY, gw.dir.write("metrics.txt", text)});
    ASSERT_EQ(parsed.status, 0) << parsed.err << "\n" << text;
    rapidjson::Document families;
    families.Parse(parsed.out.c_str());
    ASSERT_TRUE(families.IsArray()) << parsed.out;

    std::vector<std::string> const& names = kFamilyNames;
    ASSERT_EQ(families.Size(), names.size()) << parsed.out;
    for (rapidjson::SizeType i = 0; i < families.Size(); ++i) {
        EXPECT_EQ(families[i]["name"].GetString(), names[i]);
        EXPECT_STREQ(families[i]["type"].GetString(), "gauge") << names[i];
        EXPECT_GE(families[i]["samples"].Size(), 1u) << names[i];
    }

    auto const sample = [&](int family) -> rapidjson::Value const& { return families[family]["samples"][0]; };
    EXPECT_STREQ(families[0]["help"].GetString(), "Palinor Gateway version");
    EXPECT_STREQ(sample(0)["labels"]["version"].GetString(), "0.7.0.24320");
    for (char const* label : {"comp_name", "machine", "os_name", "version"}) {
        EXPECT_TRUE(sample(1)["labels"].HasMember(label)) << label;
    }
    EXPECT_STREQ(sample(15)["labels"]["version"].GetString(), "0.7.0.24320");
    EXPECT_STREQ(sample(15)["labels"]["status"].GetString(), "A");
    EXPECT_EQ(sample(16)["value"].GetDouble(), 0.0);  // no tunnel is open

    // The four interface families list the same interfaces in the same order, loopback included.
    std::vector<std::string> interfaces;
    for (auto const& s : families[17]["samples"].GetArray()) interfaces.push_back(s["labels"]["type"].GetString());
    EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), "lo"), interfaces.end());
    for (int family = 18; family <= 20; ++family) {
        std::vector<std::string> others;
        for (auto const& s : families[family]["samples"].GetArray()) others.push_back(s["labels"]["type"].GetString());
        EXPECT_EQ(others, interfaces) << names[family];
    }

    // What the script prints on standard output (its main block, with the placeholder
    // values) never reaches the log.
    EXPECT_EQ(gw.process->output().find("APPLICATION_VERSION"), std::string::npos);
}

// The client count follows the tunnels that are open, through the statistics.
TEST(MgtMetrics, ClientCountFollowsOpenTunnels) {
    TempDir dir;
    StubVerifier verifier(dir);
    EchoTarget echo(dir);
    uint16_t const gwPort = freePort();
    MgtGateway gw("", {},
                  "gwservers:\n  - listen: \"127.0.0.1:" + std::to_string(gwPort) + "\"\n    checktoken:\n      url: \"" +
                      verifier.url("/verify") + "\"\n");
    ASSERT_TRUE(gw.listening);
    EXPECT_EQ(sessions(waitForSessions(gw.port, "0")), "0");

    std::string const url = "ws://127.0.0.1:" + std::to_string(gwPort) + "/t?port=" + std::to_string(echo.port());
    {
        ChildProcess tunnel(systemPython, {HOLD_TUNNEL_PY, url, "60"}, dir.file("tunnel.log"));
        ASSERT_TRUE(tunnel.waitForLine("OPEN", std::chrono::seconds(20))) << tunnel.output() << gw.process->output();
        std::string const text = waitForSessions(gw.port, "1");
        EXPECT_EQ(sessions(text), "1") << text;
    }  // the client is killed: its tunnel closes
    EXPECT_EQ(sessions(waitForSessions(gw.port, "0")), "0");
}

TEST(MgtMetrics, ScriptFailureServesTheErrorReport) {
    TempDir fakeModules;
    fakeModules.write("psutil.py", "raise ImportError('psutil is switched off for this test')\n");
    MgtGateway gw("", {{"PYTHONPATH", fakeModules.path()}});
    ASSERT_TRUE(gw.listening);
    std::string const text = firstMetricsText(gw.port);
    EXPECT_NE(text.find("Traceback (most recent call last):"), std::string::npos) << text;
    EXPECT_NE(text.find("psutil is switched off for this test"), std::string::npos) << text;
    // Every piece of the report is a comment line.
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        EXPECT_EQ(text.compare(lineStart, 2, "# "), 0) << text;
        size_t const end = text.find('\n', lineStart);
        lineStart = end == std::string::npos ? text.size() : end + 1;
    }
    // The service goes on serving.
    EXPECT_EQ(rawExchange(gw.port, get("/api/health")), kHealthAnswer);
    EXPECT_TRUE(gw.process->running());
}

// Hosts without some statistics (containers without disk counters, a /proc that hides files):
// psutil returns None or raises there. The families it cannot fill read 0 (the per-interface
// families have no interface to list), and the rest of the text is kept. sitecustomize.py on
// PYTHONPATH breaks the psutil calls inside the gateway's interpreter before the script runs.
TEST(MgtMetrics, PsutilCallsThatFailReadZero) {
    struct Case {
        char const* name;
        char const* sitecustomize;
        std::vector<int> zero;  // indices of the families whose one sample reads 0
        bool interfaces;        // the four per-interface families still list interfaces
    };
    std::vector<Case> const cases = {
        {"disk counters None",
         "import psutil\n"
         "psutil.disk_io_counters = lambda *args, **kwargs: None\n",
         {11, 12, 13, 14},
         true},
        {"every call raises",
         "import psutil\n"
         "def refuse(kind, *args):\n"
         "    def call(*a, **k):\n"
         "        raise kind(*args)\n"
         "    return call\n"
         "psutil.cpu_percent = refuse(FileNotFoundError, 2, 'No such file', '/proc/stat')\n"
         "psutil.virtual_memory = refuse(PermissionError, 13, 'Permission denied', '/proc/meminfo')\n"
         "psutil.disk_partitions = refuse(OSError, 5, 'Input/output error')\n"
         "psutil.disk_io_counters = refuse(NotImplementedError, 'no /proc/diskstats nor /sys/block')\n"
         "psutil.net_io_counters = refuse(FileNotFoundError, 2, 'No such file', '/proc/net/dev')\n",
         {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14},
         false},
    };
    // Both gateways run side by side; each waits for its own first text.
    std::vector<std::unique_ptr<TempDir>> shims;
    std::vector<std::unique_ptr<MgtGateway>> gateways;
    for (auto const& c : cases) {
        shims.push_back(std::make_unique<TempDir>());
        shims.back()->write("sitecustomize.py", c.sitecustomize);
        gateways.push_back(std::make_unique<MgtGateway>("", std::map<std::string, std::string>{
                                                                {"PYTHONPATH", shims.back()->path()}}));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        auto& gw = *gateways[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gw.listening);
        std::string const text = firstMetricsText(gw.port);
        auto const parsed = runCaptured(systemPython, {CHECK_OPENMETRICS_PY, gw.dir.write("metrics.txt", text)});
        ASSERT_EQ(parsed.status, 0) << parsed.err << "\n" << text;
        rapidjson::Document families;
        families.Parse(parsed.out.c_str());
        ASSERT_TRUE(families.IsArray()) << parsed.out;
        ASSERT_EQ(families.Size(), kFamilyNames.size()) << text;
        for (rapidjson::SizeType f = 0; f < families.Size(); ++f) {
            std::string const& name = kFamilyNames[f];
            EXPECT_EQ(families[f]["name"].GetString(), name);
            auto const& samples = families[f]["samples"];
            bool const zero = std::find(c.zero.begin(), c.zero.end(), int(f)) != c.zero.end();
            if (f >= 17) {
                EXPECT_EQ(samples.Size() > 0, c.interfaces) << name << "\n" << text;
            } else {
                ASSERT_EQ(samples.Size(), 1u) << name << "\n" << text;
                if (zero) {
                    EXPECT_EQ(samples[0]["value"].GetDouble(), 0.0) << name << "\n" << text;
                } else if (f >= 3 && f <= 7) {
                    EXPECT_GT(samples[0]["value"].GetDouble(), 0.0) << name << "\n" << text;  // memory, uptime
                }
            }
        }
        EXPECT_STREQ(families[15]["samples"][0]["labels"]["status"].GetString(), "A");
        // Integers stay integers and the processor load a float, zero or not.
        EXPECT_NE(text.find("\ndisk_read_count 0\n"), std::string::npos) << text;
        if (!c.interfaces) {
            EXPECT_NE(text.find("\ncpu_total_percent 0.0\n"), std::string::npos) << text;
        }
    }
}

// An interpreter that cannot start (no standard library under PYTHONHOME) is reported in
// the metrics text; the process does not abort.
TEST(MgtMetrics, InterpreterThatCannotStartIsReported) {
    TempDir emptyHome;
    MgtGateway gw("", {{"PYTHONHOME", emptyHome.path()}});
    ASSERT_TRUE(gw.listening);
    std::string const text = firstMetricsText(gw.port);
    EXPECT_EQ(text.rfind("# Python could not be started: ", 0), 0u) << text;
    EXPECT_EQ(rawExchange(gw.port, get("/api/health")), kHealthAnswer);
    EXPECT_TRUE(gw.process->running());
}

}  // namespace
}  // namespace Gateway::Test
