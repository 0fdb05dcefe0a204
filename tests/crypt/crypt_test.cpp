// palinor-crypt as a real process, and its output read back by the gateway's configuration.
#include "foundation/config.h"
#include "foundation/decrypt_node.h"
#include "tests/support/captured_run.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using Gateway::Test::CapturedRun;
using Gateway::Test::runCaptured;

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the tool with the built-in key pair unless the case names its own.
CapturedRun crypt(const std::vector<std::string>& args, const std::string& input = {}, Env env = {})
{
    // emplace leaves any entry the case already gave untouched, so a case's own key or vector
    // wins; otherwise the nullopt entry keeps a value inherited from this process away from the
    // child, and the built-in pair applies.
    env.emplace("PALINOR_AES_KEY", std::nullopt);
    env.emplace("PALINOR_AES_IV", std::nullopt);
    return runCaptured(PALINOR_CRYPT_BIN, args, input, env);
}

// The plain value the gateway's reader gets from the tool's line (decrypted with the built-in pair).
std::string readBack(const CapturedRun& run)
{
    // The tool ends its one line with a newline, which is stripped before the text is decrypted.
    EXPECT_EQ(run.out.back(), '\n');
    Gateway::AesSecret secret;
    // These act on this test process, not the child; with both unset, fromEnvironment takes the
    // built-in pair, and its empty result means it reported no error.
    unsetenv("PALINOR_AES_KEY");
    unsetenv("PALINOR_AES_IV");
    EXPECT_EQ(Gateway::AesSecret::fromEnvironment(secret), "");
    // KeyPairFromTheEnvironment relies on this returning "" when the line was made with a
    // different pair.
    return Gateway::Cfg::decryptValue(run.out.substr(0, run.out.size() - 1), secret);
}

// The argv holds only the program name and its null terminator; callers check config.error after
// parse.
Gateway::Config configFrom(const std::string& yaml)
{
    char arg0[] = "palinor-gateway";
    char* argv[] = {arg0, nullptr};
    Gateway::Config config(1, argv);
    config.parse(yaml);
    return config;
}

// The exact help text, printed by -h and also on every option error in
// PrintingOptionsAndOptionErrors.
const std::string kHelp =
    "Help usage OPTIONS:\n"
    "  -e, --encrypt   - String encryption\n"
    "  -v, --version   - Software Version\n"
    "  -h, --help      - Help\n"
    "\n";

TEST(PalinorCrypt, EncryptsOneValue)
{
    const std::regex line("AES256:([0-9A-F]{32})+\n");
    // The cipher text grows to the next multiple of 16 bytes strictly above the plain length: 15
    // bytes give 32 digits, 16 give 64, 40 give 96. A repeated -e keeps the last value. An extra
    // operand is ignored. "--enc" is accepted as a prefix of --encrypt. "-" reads up to the first
    // "\n", keeps a "\r", and accepts input with no line end. "--" after -e is the value itself.
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string plain;
        std::size_t digits;
    } cases[] = {
        {{"-e", "hello"}, "", "hello", 32},
        {{"--encrypt", "hello"}, "", "hello", 32},
        {{"--encrypt=hello"}, "", "hello", 32},
        {{"--enc", "hello"}, "", "hello", 32},
        {{"-ehello"}, "", "hello", 32},
        {{"-e", std::string(15, 'q')}, "", std::string(15, 'q'), 32},
        {{"-e", std::string(16, 'q')}, "", std::string(16, 'q'), 64},
        {{"-e", "first", "-e", "second"}, "", "second", 32},
        {{"-e", "p@ss word:\xc3\xa9"}, "", "p@ss word:\xc3\xa9", 32},
        {{"-e", "v", "ignored"}, "", "v", 32},
        {{"-e", "-"}, "from stdin\n", "from stdin", 32},
        {{"-e", "-"}, "crlf\r\n", "crlf\r", 32},
        {{"-e", "-"}, "one\ntwo\n", "one", 32},
        {{"-e", "-"}, "no line end", "no line end", 32},
        {{"-e", "-"}, std::string(40, 's') + "\n", std::string(40, 's'), 96},
        {{"-e", "--"}, "", "--", 32},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        // All cases share one loop, so the trace labels each failure with its arguments.
        SCOPED_TRACE(trace);
        const auto run = crypt(c.args, c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        ASSERT_TRUE(std::regex_match(run.out, line)) << run.out;
        // For "hello": 5 bytes become one 16-byte block, 32 digits, and a line of 7 + 32 + 1 = 40
        // characters.
        EXPECT_EQ(run.out.size(), 7 + c.digits + 1);
        EXPECT_EQ(readBack(run), c.plain);
    }
}

TEST(PalinorCrypt, EmptyValueGivesOneBlockThatTheGatewayKeepsAsWritten)
{
    // The four ways to give the empty value: no arguments at all, an empty -e value, empty
    // standard input, and standard input holding only a newline.
    for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, ""}, {{"-e", ""}, ""}, {{"-e", "-"}, ""}, {{"-e", "-"}, "\n"}}) {
        const auto run = crypt(args, input);
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.out.size(), 7 + 32 + 1) << run.out;
        // All four give the same line as running with no arguments.
        EXPECT_EQ(run.out, crypt({}).out) << "the same line for every way of giving the empty value";
        const std::string value = run.out.substr(0, run.out.size() - 1);
        // The reader keeps this one-block line exactly as written: the field holds the AES256 text
        // itself and is not flagged as encrypted.
        const auto config = configFrom("rabbitmq:\n  exchange: " + value + "\n");
        ASSERT_EQ(config.error, "");
        EXPECT_EQ(config.rabbitmq.exchange.value, value);
        EXPECT_FALSE(config.rabbitmq.exchange.encrypted);
    }
}

TEST(PalinorCrypt, SameValueSameLine)
{
    // Output is deterministic for a fixed pair, and a one-letter change gives a different line.
    EXPECT_EQ(crypt({"-e", "repeat"}).out, crypt({"-e", "repeat"}).out);
    EXPECT_NE(crypt({"-e", "repeat"}).out, crypt({"-e", "repeaT"}).out);
}

TEST(PalinorCrypt, PrintingOptionsAndOptionErrors)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
        // diagnostic means something must appear on standard error; every case, error or not,
        // still exits with status 0.
        bool diagnostic;
    } cases[] = {
        {{"-v"}, "0.7.0.24320\n", false},
        {{"--version"}, "0.7.0.24320\n", false},
        {{"-e", "x", "-v"}, "0.7.0.24320\n", false},
        {{"-h"}, kHelp, false},
        {{"--help"}, kHelp, false},
        {{"-e", "x", "--he"}, kHelp, false},
        {{"-e"}, kHelp, true},
        {{"--encrypt"}, kHelp, true},
        {{"-x"}, kHelp, true},
        {{"--bogus", "-e", "x"}, kHelp, true},
        {{"--help=1"}, kHelp, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const auto run = crypt(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(!run.err.empty(), c.diagnostic) << run.err;
    }
}

TEST(PalinorCrypt, RoundTripThroughTheGatewayConfiguration)
{
    auto value = [](const std::string& plain) {
        const auto run = crypt({"-e", plain});
        EXPECT_EQ(run.status, 0);
        // Strips the newline so the line can go straight into the YAML as a value.
        return run.out.substr(0, run.out.size() - 1);
    };
    // The reader in this process must use the same built-in pair that the child used.
    unsetenv("PALINOR_AES_KEY");
    unsetenv("PALINOR_AES_IV");
    // Fields of several kinds (address, string, URL, number, boolean) in four sections, each
    // written as tool output.
    const auto config = configFrom("gwservers:\n  - listen: " + value("127.0.0.1:8443") + "\n    ssl:\n      passphrase: "
                                   + value("key pass") + "\nmgtserver:\n  token: " + value("c0ffee")
                                   + "\nrabbitmq:\n  url: " + value("amqp://127.0.0.1:5672/") + "\n  pass: " + value("s3cr:t")
                                   + "\n  refreshtime: " + value("120") + "\nloglevel:\n  info: " + value("off") + "\n");
    ASSERT_EQ(config.error, "");
    const auto& gw = config.gwservers.front();
    EXPECT_EQ(gw.listen.value.toString(), "127.0.0.1:8443");
    EXPECT_EQ(gw.ssl.passphrase.value, "key pass");
    EXPECT_EQ(config.mgtserver.token.value, "c0ffee");
    // ":" is literal in the password part, only the user part needs it encoded.
    EXPECT_EQ(std::string(config.rabbitmq.url.value.buffer()), "amqp://:s3cr:t@127.0.0.1:5672/");
    // "120" is decrypted first and then parsed as an unsigned number; "off" likewise becomes
    // false.
    EXPECT_EQ(config.rabbitmq.refreshtime.value, 120u);
    EXPECT_FALSE(config.loglevel.info.value);
    // pass is checked only through the URL above, and here for its encrypted flag.
    for (bool flag : {gw.listen.encrypted, gw.ssl.passphrase.encrypted, config.mgtserver.token.encrypted,
                      config.rabbitmq.url.encrypted, config.rabbitmq.pass.encrypted,
                      config.rabbitmq.refreshtime.encrypted, config.loglevel.info.encrypted})
        EXPECT_TRUE(flag);

    YAML::Emitter out;
    // The dump must not contain any of the decrypted plain values; substrings such as "s3cr" and
    // "8443" also catch partial leaks.
    out << config.toNode(true);
    const std::string dump = out.c_str();
    for (const char* plain : {"8443", "key pass", "c0ffee", "s3cr", "120"})
        EXPECT_EQ(dump.find(plain), std::string::npos) << plain << " in\n" << dump;
}

TEST(PalinorCrypt, KeyPairFromTheEnvironment)
{
    // A 64-digit key and a 32-digit vector, the lengths that MalformedKeySettingFails enforces.
    const std::string key = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    const auto own = crypt({"-e", "shared"}, "", {{"PALINOR_AES_KEY", key}, {"PALINOR_AES_IV", iv}});
    ASSERT_EQ(own.status, 0);
    EXPECT_NE(own.out, crypt({"-e", "shared"}).out);
    const std::string text = own.out.substr(0, own.out.size() - 1);

    // The gateway decrypts it only with the same pair.
    EXPECT_EQ(readBack(own), "");
    // The reader takes the pair from this process's environment, so it is set around configFrom
    // and removed afterwards so later tests see the built-in pair.
    setenv("PALINOR_AES_KEY", key.c_str(), 1);
    setenv("PALINOR_AES_IV", iv.c_str(), 1);
    const auto config = configFrom("rabbitmq:\n  exchange: " + text + "\n");
    unsetenv("PALINOR_AES_KEY");
    unsetenv("PALINOR_AES_IV");
    ASSERT_EQ(config.error, "");
    EXPECT_EQ(config.rabbitmq.exchange.value, "shared");
    EXPECT_TRUE(config.rabbitmq.exchange.encrypted);

    // Only the key set: the built-in vector is used with it.
    const auto keyOnly = crypt({"-e", "shared"}, "", {{"PALINOR_AES_KEY", key}});
    EXPECT_EQ(keyOnly.status, 0);
    // The key alone still gives a different line from own, because the vector differs.
    EXPECT_NE(keyOnly.out, own.out);
}

TEST(PalinorCrypt, MalformedKeySettingFails)
{
    // A valid key, so that the IV case gets past the key check.
    const std::string goodKey(64, 'a');
    const struct {
        Env env;
        std::string message;
    } cases[] = {
        {{{"PALINOR_AES_KEY", std::string(63, 'a')}}, "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits\n"},
        {{{"PALINOR_AES_KEY", std::string(63, 'a') + "x"}}, "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits\n"},
        {{{"PALINOR_AES_KEY", std::string()}}, "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits\n"},
        {{{"PALINOR_AES_KEY", goodKey}, {"PALINOR_AES_IV", std::string(33, '0')}},
         "Invalid PALINOR_AES_IV: must be 32 hexadecimal digits\n"},
        {{{"PALINOR_AES_IV", "0x" + std::string(30, '0')}}, "Invalid PALINOR_AES_IV: must be 32 hexadecimal digits\n"},
    };
    for (const auto& c : cases) {
        const auto run = crypt({"-e", "x"}, "", c.env);
        // A bad pair fails before anything is printed: nonzero status, empty standard output, and
        // only the message on standard error.
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
    }
    // Printing options do not need the key.
    EXPECT_EQ(crypt({"-v"}, "", {{"PALINOR_AES_KEY", "bad"}}).status, 0);
}

} // namespace
