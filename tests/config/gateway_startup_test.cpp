// The configuration seen through the real palinor-gateway process.
#include "foundation/aes_secret.h"
#include "foundation/decrypt_node.h"
#include "tests/support/captured_run.h"
#include "tests/support/child_process.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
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
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    } cases[] = {
        {{"-c", good}, {{"PALINOR_AES_KEY", "abc"}}, "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits"},
        {{"-c", good}, {{"PALINOR_AES_IV", std::string(31, 'f') + "g"}}, "Invalid PALINOR_AES_IV: must be 32 hexadecimal digits"},
        {{"-c", bad}, {}, "Error parsing config file line 2, column 11, mes: Must be null or string format 'IP_ADDR:PORT' and PORT != 0"},
        {{"-c", dir.file("none.yaml")}, {}, "Not open config file"},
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
        "mgtserver:\n"
        "  token: abcdef0123\n"
        "  metrics: {token: " + encrypted("fedcba") + "}\n"
        "rabbitmq:\n"
        "  url: amqp://someone:url-password@127.0.0.1:1/\n"
        "  pass: " + encrypted("broker-pass") + "\n"
        "  exchange: visible-exchange\n"
        "loglevel: {info: true}\n");
    ChildProcess gw(Gateway::Test::gatewayBin, {"-c", cfg}, dir.file("gw.log"),
                    {{"PALINOR_AES_KEY", "0dabe40a1b8a4645eb93a4028a5ec7fa96443e3d36938dac8b0d7d13c07147fe"}});
    ASSERT_TRUE(gw.waitForLine("loglevel:", 20s)) << gw.output();
    const std::string out = gw.output();
    const std::size_t begin = out.find("Configure:");
    ASSERT_NE(begin, std::string::npos) << out;
    const std::string dump = out.substr(begin, out.find("loglevel:", begin) - begin);
    EXPECT_NE(dump.find("visible-exchange"), std::string::npos) << dump;
    EXPECT_NE(dump.find("amqp://someone:****@127.0.0.1:1/"), std::string::npos) << dump;
    for (const char* secret : {"plain-passphrase", "hidden-ca", "abcdef0123", "fedcba", "url-password", "broker-pass"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
    gw.sendSignal(SIGINT);
    EXPECT_EQ(gw.waitExit(10s), 2);
}

} // namespace
