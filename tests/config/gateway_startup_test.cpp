// The configuration seen through the real palinor-gateway process.
#include "foundation/aes_secret.h"
#include "foundation/decrypt_node.h"
#include "tests/support/captured_run.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/http_probe.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Gateway::Test::ChildProcess;
using Gateway::Test::TempDir;

std::string encrypted(const std::string& plain)
{
    unsetenv("PALINOR_AES_KEY");
    unsetenv("PALINOR_AES_IV");
    Gateway::AesSecret secret;
    EXPECT_EQ(Gateway::AesSecret::fromEnvironment(secret), "");
    return Gateway::Cfg::encryptValue(plain, secret);
}

TEST(GatewayStartup, ConfigurationErrorsEndTheProcessWithOneCriticalLine)
{
    TempDir dir;
    const std::string good = dir.write("good.yaml", "loglevel: ~\n");
    const std::string bad = dir.write("bad.yaml", "mgtserver:\n  listen: 127.0.0.1:0\n");
    const std::string utf16 = dir.write("utf16.yaml", "\xff\xfel\0o\0g\0l\0e\0v\0e\0l\0:\0 \0~\0\n\0"s);
    const std::string zero = dir.write("zero.yaml", "gwservers:\n  - listen: \"127.0.0.1\0junk:8080\"\n"s);
    const std::string key = dir.write("key.yaml", "loglevel:\n  \"x\\ny\": 1\n");
    // URLs whose authority does not parse whole: a port with more after it, a second "@".
    const std::string port = dir.write("port.yaml", "gwservers:\n  - checktoken:\n      url: 'http://127.0.0.1:9x/verify'\n");
    const std::string at = dir.write("at.yaml", "rabbitmq:\n  url: 'amqp://gw:Xy7@k9Lm2Qz@127.0.0.1:5999/'\n");
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    } cases[] = {
        {{"-c", good}, {{"PALINOR_AES_KEY", "abc"}}, "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits"},
        {{"-c", good}, {{"PALINOR_AES_IV", std::string(31, 'f') + "g"}}, "Invalid PALINOR_AES_IV: must be 32 hexadecimal digits"},
        {{"-c", bad}, {}, "Error parsing config file line 2, column 11, mes: Must be null or string format 'IP_ADDR:PORT' and PORT != 0"},
        {{"-c", dir.file("none.yaml")}, {}, "Not open config file"},
        {{"-c", utf16}, {}, "Error parsing config file line 1, column 4, mes: Must not contain a zero byte"},
        {{"-c", zero}, {}, "Error parsing config file line 2, column 23, mes: Must not contain a zero byte"},
        {{"-c", key}, {}, "Error parsing config file line 2, column 3, mes: Unknown key: x\\ny"},
        {{"-c", port}, {}, "Error parsing config file line 3, column 12, mes: Must be null or url"},
        {{"-c", at}, {}, "Error parsing config file line 2, column 8, mes: Must be null or url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = Gateway::Test::runCaptured(Gateway::Test::gatewayBin, c.args, "", c.env);
        EXPECT_EQ(run.status, 255);
        const std::string all = run.out + run.err;
        EXPECT_NE(all.find("[CRITICAL] " + c.message + "\n"), std::string::npos) << all;
        EXPECT_EQ(all.find("Starting:"), std::string::npos) << all;
    }
}

TEST(GatewayStartup, LoggedConfigurationHidesSecrets)
{
    TempDir dir;
    const std::string cfg = dir.write(
        "gw.yaml",
        "gwservers:\n"
        "  - ssl:\n"
        "      passphrase: plain-passphrase\n"
        "      ca: " + encrypted("/etc/hidden-ca.pem") + "\n"
        "    checktoken: {url: 'http://verifier:verify-password@127.0.0.1:1/v'}\n"
        "  - checktoken: {url: 'http://lone-token@127.0.0.1:1/v'}\n"
        "  - checktoken: {url: 'http://empty-pass-token:@127.0.0.1:1/v?token=query-token&mode=query-mode'}\n"
        "mgtserver:\n"
        "  token: abcdef0123\n"
        "  metrics: {token: " + encrypted("fedcba") + "}\n"
        "rabbitmq:\n"
        "  url: 'amqp://someone:url-password@127.0.0.1:1/?auth=broker-query-token'\n"
        "  pass: " + encrypted("broker-pass") + "\n"
        "  exchange: \"visible-exchange\\n[1999-12-31 23:59:59.999 +0000] [CRITICAL] forged\"\n"
        "  routingkey: \"route\\r\\e[2Kkey\"\n"
        "loglevel: {info: true}\n");
    ChildProcess gw(Gateway::Test::gatewayBin, {"-c", cfg}, dir.file("gw.log"),
                    {{"PALINOR_AES_KEY", "0dabe40a1b8a4645eb93a4028a5ec7fa96443e3d36938dac8b0d7d13c07147fe"}});
    ASSERT_TRUE(gw.waitForLine("loglevel:", 20s)) << gw.output();
    ASSERT_TRUE(gw.waitForLine("[Rabbit] ERROR[", 20s)) << gw.output();
    const std::string out = gw.output();
    const std::size_t begin = out.find("Configure:");
    ASSERT_NE(begin, std::string::npos) << out;
    const std::string dump = out.substr(begin, out.find("loglevel:", begin) - begin);
    EXPECT_NE(dump.find("visible-exchange"), std::string::npos) << dump;
    EXPECT_NE(dump.find("amqp://someone:****@127.0.0.1:1/?auth=****\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("http://verifier:****@127.0.0.1:1/v"), std::string::npos) << dump;
    EXPECT_NE(dump.find("http://****@127.0.0.1:1/v"), std::string::npos) << dump;
    EXPECT_NE(dump.find("http://****:@127.0.0.1:1/v?token=****&mode=****\n"), std::string::npos) << dump;
    // The publisher's line masks the query of the broker URL like its credentials.
    EXPECT_NE(out.find("[INFO] [Rabbit] Start URL[amqp://****:****@127.0.0.1:1/?auth=****]\n"), std::string::npos)
        << out;
    for (const char* token : {"lone-token", "empty-pass-token", "query-token", "query-mode", "broker-query-token"})
        EXPECT_EQ(out.find(token), std::string::npos) << token << " in\n" << out;
    EXPECT_NE(dump.find("\n  routingkey: route\\r\\x1b[2Kkey\n"), std::string::npos) << dump;
    // The publisher's line shows exchange and routing key escaped the same way, in one line.
    EXPECT_NE(out.find("] [INFO] [Rabbit] publish exc[visible-exchange\\n[1999-12-31 23:59:59.999 +0000] "
                       "[CRITICAL] forged], key[route\\r\\x1b[2Kkey], msg: {"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n[1999-12-31"), std::string::npos) << out;
    for (const char* secret : {"plain-passphrase", "hidden-ca", "abcdef0123", "fedcba", "url-password", "broker-pass",
                               "verify-password"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
    gw.sendSignal(SIGINT);
    EXPECT_EQ(gw.waitExit(10s), 2);
}

// Management tokens have no length limit, also when they come from environment variables or
// encrypted. The health token is far beyond the 8192-byte request header limit of the
// management port, so no client can present it; it still has to be in force (401). The
// metrics token fits into a request header and opens its route.
TEST(GatewayStartup, LongManagementTokensStartTheManagementPort)
{
    const std::string healthToken = std::string(100000, 'a') + std::string(100000, '0');
    const std::string metricsToken = std::string(7000, 'b') + "42";
    const std::string metricsWrong = std::string(7000, 'b') + "43";
    // One environment string may hold at most 128 KiB, so the health token comes in two halves.
    const std::map<std::string, std::string> env = {{"PGW_T_HEALTH_1", healthToken.substr(0, 100000)},
                                                    {"PGW_T_HEALTH_2", healthToken.substr(100000)},
                                                    {"PGW_T_METRICS", metricsToken}};
    const struct {
        const char* what;
        std::string health;
        std::string metrics;
    } cases[] = {
        {"plain", healthToken, metricsToken},
        {"environment", "${PGW_T_HEALTH_1}${PGW_T_HEALTH_2}", "${PGW_T_METRICS}"},
        {"encrypted", encrypted(healthToken), encrypted(metricsToken)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const uint16_t port = Gateway::Test::freePort();
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        const std::string cfg = dir.write("gw.yaml", "mgtserver:\n  listen: " + listen + "\n  token: " + c.health
                                                         + "\n  metrics:\n    token: " + c.metrics + "\n");
        ChildProcess gw(Gateway::Test::gatewayBin, {"-c", cfg}, dir.file("gw.log"), env);
        ASSERT_TRUE(gw.waitForLine("Listening on " + listen, 30s)) << gw.output().substr(0, 4000);

        const Gateway::Test::HttpProbe probe(port);
        const auto request = [](const std::string& target, const std::string& token) {
            return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   + (token.empty() ? "" : "Authorization: Token " + token + "\r\n") + "\r\n";
        };
        EXPECT_EQ(probe.sendRaw(request("/api/health", "")).response.result_int(), 401);
        EXPECT_EQ(probe.sendRaw(request("/api/health", healthToken.substr(0, 1000))).response.result_int(), 401);
        EXPECT_EQ(probe.sendRaw(request("/api/health/metrics", "")).response.result_int(), 401);
        EXPECT_EQ(probe.sendRaw(request("/api/health/metrics", metricsWrong)).response.result_int(), 401);
        EXPECT_EQ(probe.sendRaw(request("/api/health/metrics", metricsToken)).response.result_int(), 200);

        gw.sendSignal(SIGINT);
        EXPECT_EQ(gw.waitExit(10s), 2);
    }
}

} // namespace
