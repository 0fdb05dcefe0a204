// The configuration dump, plain and masked.
#include "tests/config/config_fixture.h"

#include "foundation/decrypt_node.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Gateway::Config;
using Gateway::Test::parsed;
using Gateway::Test::ScopedEnv;

std::string emit(const YAML::Node& node)
{
    YAML::Emitter out;
    out << node;
    return out.c_str();
}

class ConfigDump : public ::testing::Test {
protected:
    ScopedEnv key{"PALINOR_AES_KEY", std::nullopt};
    ScopedEnv iv{"PALINOR_AES_IV", std::nullopt};

    static std::string enc(const std::string& plain)
    {
        Gateway::AesSecret s;
        Gateway::AesSecret::fromEnvironment(s);
        return Gateway::Cfg::encryptValue(plain, s);
    }
};

TEST_F(ConfigDump, DefaultsInKeyOrder)
{
    const Config c = parsed("");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(emit(c.toNode(true)),
              "mgtserver:\n"
              "  listen: ~\n"
              "  ssl:\n"
              "    key: \"\"\n"
              "    cert: \"\"\n"
              "    ca: \"\"\n"
              "    passphrase: \"\"\n"
              "    dhparams: \"\"\n"
              "    ciphers: \"\"\n"
              "  path: /api/health\n"
              "  token: \"\"\n"
              "  metrics:\n"
              "    path: /api/health/metrics\n"
              "    token: \"\"\n"
              "rabbitmq:\n"
              "  url: ~\n"
              "  user: \"\"\n"
              "  pass: \"\"\n"
              "  timeout: 10\n"
              "  refreshtime: 60\n"
              "  single: false\n"
              "  exchange: \"\"\n"
              "  routingkey: palinor_appnode\n"
              "loglevel:\n"
              "  info: true\n"
              "  debug: false");
}

TEST_F(ConfigDump, GatewayServerEntry)
{
    const Config c = parsed("gwservers:\n  - listen: '[::1]:9000'\n    tcp_downstream: {reconnect: 3}\n  - ~\n");
    ASSERT_EQ(c.error, "");
    const YAML::Node node = c.toNode(true);
    ASSERT_TRUE(node["gwservers"].IsSequence());
    ASSERT_EQ(node["gwservers"].size(), 2u);
    const YAML::Node first = node["gwservers"][0];
    EXPECT_EQ(first["listen"].as<std::string>(), "[::1]:9000");
    EXPECT_EQ(first["websocket"]["pingtimeout"].as<std::string>(), "30");
    EXPECT_EQ(first["checktoken"]["url"].as<std::string>(), "http://127.0.0.1:8080/api/wsproxy/v1/verify");
    EXPECT_EQ(first["tcp_downstream"]["reconnect"].as<std::string>(), "3");
    EXPECT_TRUE(node["gwservers"][1]["listen"].IsNull());
    EXPECT_EQ(emit(node).rfind("gwservers:\n  - listen: \"[::1]:9000\"\n    ssl:", 0), 0u) << emit(node);
}

TEST_F(ConfigDump, EncryptedValuesAndSecretsAreMasked)
{
    const std::string yaml = "gwservers:\n"
                             "  - listen: " + enc("127.0.0.1:7000") + "\n"
                             "    ssl:\n"
                             "      key: " + enc("/k.pem") + "\n"
                             "      cert: /c.pem\n"
                             "      passphrase: plainpass\n"
                             "    websocket: {pingtimeout: " + enc("12") + "}\n"
                             "    checktoken: {url: " + enc("http://v/x") + "}\n"
                             "    tcp_downstream: {reconnect: " + enc("2") + "}\n"
                             "mgtserver:\n"
                             "  ssl: {passphrase: " + enc("encpass") + "}\n"
                             "  token: abc\n"
                             "  metrics: {token: " + enc("def") + "}\n"
                             "rabbitmq:\n"
                             "  url: amqp://guest:guest@127.0.0.1:5672/\n"
                             "  user: " + enc("bob") + "\n"
                             "  exchange: ex\n"
                             "loglevel: {debug: " + enc("on") + "}\n";
    const Config c = parsed(yaml);
    ASSERT_EQ(c.error, "");
    const YAML::Node m = c.toNode(true);
    const YAML::Node gw = m["gwservers"][0];
    EXPECT_EQ(gw["listen"].as<std::string>(), "****");
    EXPECT_EQ(gw["ssl"]["key"].as<std::string>(), "****");
    EXPECT_EQ(gw["ssl"]["cert"].as<std::string>(), "/c.pem");
    EXPECT_EQ(gw["ssl"]["passphrase"].as<std::string>(), "****") << "a plain passphrase is still a secret";
    EXPECT_EQ(gw["ssl"]["ca"].as<std::string>(), "");
    EXPECT_EQ(gw["websocket"]["pingtimeout"].as<std::string>(), "****");
    EXPECT_EQ(gw["checktoken"]["url"].as<std::string>(), "****");
    EXPECT_EQ(gw["tcp_downstream"]["reconnect"].as<std::string>(), "****");
    EXPECT_EQ(m["mgtserver"]["ssl"]["passphrase"].as<std::string>(), "****");
    EXPECT_EQ(m["mgtserver"]["ssl"]["ca"].as<std::string>(), "");
    EXPECT_EQ(m["mgtserver"]["token"].as<std::string>(), "****");
    EXPECT_EQ(m["mgtserver"]["metrics"]["token"].as<std::string>(), "****");
    EXPECT_EQ(m["rabbitmq"]["url"].as<std::string>(), "amqp://****:****@127.0.0.1:5672/");
    EXPECT_EQ(m["rabbitmq"]["user"].as<std::string>(), "****");
    EXPECT_EQ(m["rabbitmq"]["pass"].as<std::string>(), "");
    EXPECT_EQ(m["rabbitmq"]["exchange"].as<std::string>(), "ex");
    EXPECT_EQ(m["loglevel"]["debug"].as<std::string>(), "****");
    EXPECT_EQ(m["loglevel"]["info"].as<std::string>(), "true");
    const std::string text = emit(m);
    for (const char* secret : {"plainpass", "encpass", "abc", "def", "guest", "bob", "7000"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;

    // Unmasked, every value is dumped as decrypted.
    const YAML::Node p = c.toNode(false);
    EXPECT_EQ(p["gwservers"][0]["listen"].as<std::string>(), "127.0.0.1:7000");
    EXPECT_EQ(p["gwservers"][0]["ssl"]["passphrase"].as<std::string>(), "plainpass");
    EXPECT_EQ(p["gwservers"][0]["websocket"]["pingtimeout"].as<std::string>(), "12");
    EXPECT_EQ(p["mgtserver"]["ssl"]["passphrase"].as<std::string>(), "encpass");
    EXPECT_EQ(p["mgtserver"]["metrics"]["token"].as<std::string>(), "def");
    EXPECT_EQ(p["rabbitmq"]["url"].as<std::string>(), "amqp://bob:guest@127.0.0.1:5672/");
    EXPECT_EQ(p["loglevel"]["debug"].as<std::string>(), "true");
}

// Passwords inside URLs are masked like the broker's: plain or encrypted, only the password.
// A user name that stands without a password carries a token ("http://TOKEN@host/", or with an
// empty password "http://TOKEN:@host/" as curl -u TOKEN: writes it): it is masked the same way.
// So are the values of the query ("?auth=TOKEN"), whose names stay.
TEST_F(ConfigDump, UrlSecretsAreMasked)
{
    const auto rabbit = [](const YAML::Node& m) { return m["rabbitmq"]["url"]; };
    const auto verifier = [](const YAML::Node& m) { return m["gwservers"][0]["checktoken"]["url"]; };
    const std::string checktoken = "gwservers:\n  - checktoken:\n      url: ";
    const struct {
        std::string yaml;
        std::function<YAML::Node(const YAML::Node&)> pick;
        std::string url;  // masked dump of the url; "~" for null
    } cases[] = {
        {"rabbitmq:\n  url: amqp://127.0.0.1/\n", rabbit, "amqp://127.0.0.1/"},
        {"rabbitmq:\n  url: amqp://TOKEN@127.0.0.1/\n", rabbit, "amqp://****@127.0.0.1/"},
        {"rabbitmq:\n  url: amqp://u:pw@127.0.0.1/\n", rabbit, "amqp://u:****@127.0.0.1/"},
        {"rabbitmq:\n  url: amqp://127.0.0.1/\n  pass: " + enc("p@ss") + "\n", rabbit, "amqp://:****@127.0.0.1/"},
        {"rabbitmq:\n  url: amqp://127.0.0.1/\n  pass: plain\n", rabbit, "amqp://:****@127.0.0.1/"},
        {"rabbitmq:\n  url: amqp://127.0.0.1/\n  user: " + enc("u:x") + "\n", rabbit, "amqp://****@127.0.0.1/"},
        {"rabbitmq:\n  url: " + enc("amqp://u:p@127.0.0.1/") + "\n", rabbit, "****"},
        {"rabbitmq:\n  user: " + enc("u") + "\n  pass: " + enc("p") + "\n", rabbit, "~"},
        {"rabbitmq: ~\n", rabbit, "~"},
        {checktoken + "http://127.0.0.1:9/v\n", verifier, "http://127.0.0.1:9/v"},
        {checktoken + "http://TOKEN@127.0.0.1:9/verify\n", verifier, "http://****@127.0.0.1:9/verify"},
        {checktoken + "http://user:hush@127.0.0.1:9/v?q=1\n", verifier, "http://user:****@127.0.0.1:9/v?q=****"},
        {"rabbitmq:\n  url: amqp://TOKEN:@127.0.0.1/\n", rabbit, "amqp://****:@127.0.0.1/"},
        {checktoken + "http://TOKEN:@127.0.0.1:9/verify\n", verifier, "http://****:@127.0.0.1:9/verify"},
        {checktoken + "http://:@127.0.0.1:9/verify\n", verifier, "http://:****@127.0.0.1:9/verify"},
        {checktoken + "'http://127.0.0.1:9/v?token=abc&flag&empty=&a%3Db=c%26d&token=2'\n", verifier,
         "http://127.0.0.1:9/v?token=****&flag&empty=****&a%3Db=****&token=****"},
        {checktoken + "'http://TOKEN:@127.0.0.1:9/v?auth=abc'\n", verifier, "http://****:@127.0.0.1:9/v?auth=****"},
        {checktoken + "http://127.0.0.1:9/v?\n", verifier, "http://127.0.0.1:9/v?"},
        {"rabbitmq:\n  url: 'amqp://u:pw@127.0.0.1/vh?auth=abc&heartbeat=5'\n", rabbit,
         "amqp://u:****@127.0.0.1/vh?auth=****&heartbeat=****"},
        {checktoken + "'https://:hush@verify.example/v'\n", verifier, "https://:****@verify.example/v"},
        {checktoken + enc("http://user:hush@127.0.0.1:9/v") + "\n", verifier, "****"},
        // Hosts that start with a dotted quad are names; the form stays the same.
        {checktoken + "http://user:hush@127.0.0.1.localtest.me:9/v\n", verifier,
         "http://user:****@127.0.0.1.localtest.me:9/v"},
        {"rabbitmq:\n  url: amqp://gw:Xy7%40k9@10.1.2.3.nip.io:5672/\n", rabbit, "amqp://gw:****@10.1.2.3.nip.io:5672/"},
        {"rabbitmq:\n  url: amqp://10.1.2.3.nip.io/\n  pass: plain\n", rabbit, "amqp://:****@10.1.2.3.nip.io/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Config config = parsed(c.yaml);
        ASSERT_EQ(config.error, "");
        const YAML::Node url = c.pick(config.toNode(true));
        if (c.url == "~")
            EXPECT_TRUE(url.IsNull());
        else
            EXPECT_EQ(url.as<std::string>(), c.url);
    }
}

// A password holding an unencoded "@" would split the URL's authority at the wrong place and
// leave a part of it outside the user information, where no masking can find it: such a URL
// is refused, so no dump, masked or not, ever holds a part of that password.
TEST_F(ConfigDump, UrlWithAnUnencodedAtInThePasswordIsNeverDumped)
{
    const struct {
        std::string yaml;
        std::string secret;
    } cases[] = {
        {"rabbitmq:\n  url: 'amqp://gw:Xy7@k9Lm2Qz@127.0.0.1:5999/'\n", "k9Lm2Qz"},
        {"rabbitmq:\n  url: 'amqp://gw:Xy7@k9Lm2Qz@10.1.2.3.nip.io/'\n  user: other\n", "k9Lm2Qz"},
        {"gwservers:\n  - checktoken:\n      url: 'http://u:p@secret-part@127.0.0.1:9/verify'\n", "secret-part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Config config = parsed(c.yaml);
        EXPECT_NE(config.error.find("Must be null or url"), std::string::npos) << config.error;
        for (const bool mask : {true, false}) {
            const std::string text = emit(config.toNode(mask));
            EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        }
    }
}

// Secrets written in plain text are masked all the same: only an empty one is shown.
TEST_F(ConfigDump, PlainSecretsAreMasked)
{
    const struct {
        std::string yaml;
        std::function<YAML::Node(const YAML::Node&)> pick;
    } cases[] = {
        {"rabbitmq:\n  pass: hush\n", [](const YAML::Node& m) { return m["rabbitmq"]["pass"]; }},
        {"rabbitmq:\n  url: amqp://u:old@127.0.0.1/\n  pass: hush\n",
         [](const YAML::Node& m) { return m["rabbitmq"]["pass"]; }},
        {"gwservers:\n  - ssl: {passphrase: hush}\n",
         [](const YAML::Node& m) { return m["gwservers"][0]["ssl"]["passphrase"]; }},
        {"mgtserver:\n  ssl: {passphrase: hush}\n", [](const YAML::Node& m) { return m["mgtserver"]["ssl"]["passphrase"]; }},
        {"mgtserver:\n  token: beef\n", [](const YAML::Node& m) { return m["mgtserver"]["token"]; }},
        {"mgtserver:\n  metrics: {token: beef}\n", [](const YAML::Node& m) { return m["mgtserver"]["metrics"]["token"]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Config config = parsed(c.yaml);
        ASSERT_EQ(config.error, "");
        const YAML::Node masked = config.toNode(true);
        EXPECT_EQ(c.pick(masked).as<std::string>(), "****");
        const std::string text = emit(masked);
        EXPECT_EQ(text.find("hush"), std::string::npos) << text;
        EXPECT_EQ(text.find("beef"), std::string::npos) << text;
        EXPECT_NE(c.pick(config.toNode(false)).as<std::string>(), "****");
    }
}

// Values may hold control characters (YAML escapes, decrypted values); the logged dump shows
// them escaped, so every value stays on its own line. The unmasked dump keeps them as they are.
TEST_F(ConfigDump, ControlCharactersInValuesAreEscaped)
{
    const Config c = parsed("gwservers:\n"
                            "  - ssl:\n"
                            "      cert: \"c\\x7f.pem\"\n"
                            "      ciphers: \"HIGH\\t!aNULL\"\n"
                            "mgtserver:\n"
                            "  path: \"/p\\nq\"\n"
                            "rabbitmq:\n"
                            "  exchange: \"a\\rb\"\n"
                            "  routingkey: \"\\e[2Kkey\\0\"\n");
    ASSERT_EQ(c.error, "");
    const YAML::Node m = c.toNode(true);
    EXPECT_EQ(m["gwservers"][0]["ssl"]["cert"].as<std::string>(), "c\\x7f.pem");
    EXPECT_EQ(m["gwservers"][0]["ssl"]["ciphers"].as<std::string>(), "HIGH\\t!aNULL");
    EXPECT_EQ(m["mgtserver"]["path"].as<std::string>(), "/p\\nq");
    EXPECT_EQ(m["rabbitmq"]["exchange"].as<std::string>(), "a\\rb");
    EXPECT_EQ(m["rabbitmq"]["routingkey"].as<std::string>(), "\\x1b[2Kkey\\x00");
    const std::string text = emit(m);
    for (const char ch : text)
        EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
            << "byte " << static_cast<int>(ch) << " in\n" << text;
    EXPECT_NE(text.find("\n  exchange: a\\rb\n"), std::string::npos) << text;

    const YAML::Node p = c.toNode(false);
    EXPECT_EQ(p["rabbitmq"]["exchange"].as<std::string>(), "a\rb");
    EXPECT_EQ(p["rabbitmq"]["routingkey"].as<std::string>(), std::string("\x1b[2Kkey\0", 8));
}

} // namespace
