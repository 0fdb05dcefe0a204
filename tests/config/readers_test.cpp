// Value readers and section checks, seen through the whole-file loader so that every failure
// is checked with its exact text and position.
#include "tests/config/config_fixture.h"

#include "foundation/cfg/readers.h"
#include "foundation/decrypt_node.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Gateway::Config;
using Gateway::Test::parsed;
using Gateway::Test::ScopedEnv;

std::string at(int line, int column, const std::string& message)
{
    return "Error parsing config file line " + std::to_string(line) + ", column " + std::to_string(column)
           + ", mes: " + message;
}

// ---------------------------------------------------------------- sections and keys

struct SectionCase {
    const char* yaml;
    std::string error;  // empty: accepted
};

TEST(ConfigSections, ShapeAndKeysOfEverySection)
{
    const SectionCase cases[] = {
        {"", ""},
        {"# only a comment\n", ""},
        {"mgtserver:\n", ""},
        {"mgtserver: ~\n", ""},
        {"mgtserver: \"\"\n", at(1, 12, "Must be null or map")},
        {"mgtserver: [1]\n", at(1, 12, "Must be null or map")},
        {"hello\n", at(1, 1, "Must be null or map")},
        {"- a\n", at(1, 1, "Must be null or map")},
        {"gwserver: ~\n", at(1, 1, "Unknown key: gwserver")},
        {"_defaults: {a: 1}\n_: 2\n", ""},
        {"mgtserver:\n  _note: x\n  _: y\n", ""},
        {"mgtserver:\n  Listen: 1.2.3.4:80\n", at(2, 3, "Unknown key: Listen")},
        {"gwservers:\n  - ssl:\n      keys: a\n", at(3, 7, "Unknown key: keys")},
        {"gwservers:\n  - websocket: 5\n", at(2, 16, "Must be null or map")},
        {"gwservers:\n  - checktoken:\n      uri: x\n", at(3, 7, "Unknown key: uri")},
        {"gwservers:\n  - tcp_downstream:\n      reconnects: 1\n", at(3, 7, "Unknown key: reconnects")},
        {"mgtserver:\n  metrics:\n    paths: /x\n", at(3, 5, "Unknown key: paths")},
        {"rabbitmq:\n  password: x\n", at(2, 3, "Unknown key: password")},
        {"loglevel:\n  warn: true\n", at(2, 3, "Unknown key: warn")},
        {"loglevel: [true]\n", at(1, 11, "Must be null or map")},
        // A key that is no scalar has the empty text as its name.
        {"loglevel:\n  ? [a]\n  : 1\n", at(2, 5, "Unknown key: ")},
        {"gwservers: {listen: 1.2.3.4:80}\n", at(1, 12, "Must be null or sequence")},
        {"gwservers: abc\n", at(1, 12, "Must be null or sequence")},
        {"gwservers: [a]\n", at(1, 13, "Must be null or map")},
        {"mgtserver: {\n", at(2, 1, "end of map flow not found")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.yaml).error, c.error) << c.yaml;
}

TEST(ConfigSections, YamlSyntaxErrorReportsLibraryPositionCountedFromOne)
{
    // The parser stops at line 2 (0-based), column 0.
    const Config config = parsed("loglevel:\n  info: true\n- x\n");
    EXPECT_EQ(config.error.rfind("Error parsing config file line 3, column 1, mes: ", 0), 0u) << config.error;
    EXPECT_EQ(config.error.find("yaml-cpp"), std::string::npos) << "bare message expected: " << config.error;
}

TEST(ConfigSections, GwserversElements)
{
    Config one = parsed("gwservers:\n  - ~\n");
    ASSERT_EQ(one.error, "");
    ASSERT_EQ(one.gwservers.size(), 1u);
    EXPECT_EQ(one.gwservers.front().listen.value.port, 0);
    EXPECT_EQ(one.gwservers.front().websocket.pingtimeout.value, 30u);

    // The first entry stays in the list; reading stops at the failing second one.
    Config two = parsed("gwservers:\n  - listen: 127.0.0.1:1000\n  - listen: nohost:1\n  - listen: 127.0.0.1:3\n");
    EXPECT_EQ(two.error, at(3, 13, "Must be null or string format 'IP_ADDR:PORT' and PORT != 0"));
    ASSERT_EQ(two.gwservers.size(), 1u);
    EXPECT_EQ(two.gwservers.front().listen.value.port, 1000);

    Config order = parsed("gwservers:\n  - listen: 127.0.0.1:1\n  - listen: 127.0.0.1:2\n");
    ASSERT_EQ(order.gwservers.size(), 2u);
    EXPECT_EQ(order.gwservers.back().listen.value.port, 2);
}

TEST(ConfigSections, FirstFailingKeyInRecordOrderNotFileOrder)
{
    // single comes first in the file, but timeout is read first.
    EXPECT_EQ(parsed("rabbitmq:\n  single: maybe\n  timeout: 0\n").error,
              at(3, 12, "Must be null or number from interval [1, 60]"));
    // Sub-sections are read after listen, whatever their place in the file.
    EXPECT_EQ(parsed("gwservers:\n  - websocket: {pingtimeout: -1}\n    listen: x\n").error,
              at(3, 13, "Must be null or string format 'IP_ADDR:PORT' and PORT != 0"));
    // The root sections: mgtserver before rabbitmq before loglevel.
    EXPECT_EQ(parsed("loglevel: {info: 2}\nrabbitmq: {single: 2}\n").error, at(2, 20, "Must be null or bool"));
}

TEST(ConfigSections, AbsentSectionsKeepDefaults)
{
    const Config c = parsed("");
    EXPECT_EQ(c.error, "");
    EXPECT_TRUE(c.gwservers.empty());
    EXPECT_EQ(c.mgtserver.listen.value.port, 0);
    EXPECT_EQ(c.mgtserver.path.value, "/api/health");
    EXPECT_EQ(c.mgtserver.metrics.path.value, "/api/health/metrics");
    EXPECT_EQ(c.mgtserver.token.value, "");
    EXPECT_TRUE(c.rabbitmq.url.value.empty());
    EXPECT_EQ(c.rabbitmq.timeout.value, 10u);
    EXPECT_EQ(c.rabbitmq.refreshtime.value, 60u);
    EXPECT_FALSE(c.rabbitmq.single.value);
    EXPECT_EQ(c.rabbitmq.routingkey.value, "palinor_appnode");
    EXPECT_TRUE(c.loglevel.info.value);
    EXPECT_FALSE(c.loglevel.debug.value);

    const Gateway::Cfg::GWServer server;
    EXPECT_EQ(server.checktoken.url.value.buffer(), "http://127.0.0.1:8080/api/wsproxy/v1/verify");
    EXPECT_EQ(server.tcp_downstream.reconnect.value, 0);
    EXPECT_FALSE(server.ssl.enabled());
}

// ---------------------------------------------------------------- numbers

struct NumberCase {
    const char* key;
    const char* text;
    long long expected;  // -1: rejected
};

// Every number key sits on line 3 of its own document.
std::string numberDocument(const std::string& key, const std::string& text)
{
    if (key == "pingtimeout")
        return "gwservers:\n  - websocket:\n      pingtimeout: " + text + "\n";
    if (key == "reconnect")
        return "gwservers:\n  - tcp_downstream:\n      reconnect: " + text + "\n";
    return "rabbitmq:\n  _pad: ~\n  " + key + ": " + text + "\n";
}

int numberColumn(const std::string& key)
{
    return static_cast<int>((key == "pingtimeout" || key == "reconnect" ? 6 : 2) + key.size() + 2 + 1);
}

long long numberValue(const Config& c, const std::string& key)
{
    if (key == "pingtimeout")
        return c.gwservers.front().websocket.pingtimeout.value;
    if (key == "reconnect")
        return c.gwservers.front().tcp_downstream.reconnect.value;
    return key == "timeout" ? c.rabbitmq.timeout.value : c.rabbitmq.refreshtime.value;
}

std::string numberMessage(const std::string& key)
{
    if (key == "pingtimeout")
        return "Must be null or number from interval [0, 100000]";
    if (key == "reconnect")
        return "Must be null or number from interval [0, 10]";
    if (key == "timeout")
        return "Must be null or number from interval [1, 60]";
    return "Must be null or number from interval [10, 100000]";
}

TEST(ConfigReaders, Numbers)
{
    const NumberCase cases[] = {
        {"pingtimeout", "0", 0},
        {"pingtimeout", "100000", 100000},
        {"pingtimeout", "100001", -1},
        {"pingtimeout", "0x64", 100},
        {"pingtimeout", "0X1f", 31},
        {"pingtimeout", "010", 8},
        {"pingtimeout", "+5", 5},
        {"pingtimeout", "'5 '", 5},
        {"pingtimeout", "\"7\\t\"", 7},
        {"pingtimeout", "' 5'", -1},
        {"pingtimeout", "08", -1},
        {"pingtimeout", "-0", -1},
        {"pingtimeout", "-1", -1},
        {"pingtimeout", "1e2", -1},
        {"pingtimeout", "1.0", -1},
        {"pingtimeout", "0x", -1},
        {"pingtimeout", "0xg", -1},
        {"pingtimeout", "++5", -1},
        {"pingtimeout", "''", -1},
        {"pingtimeout", "abc", -1},
        {"pingtimeout", "5 x", -1},
        {"pingtimeout", "[1]", -1},
        {"pingtimeout", "{a: 1}", -1},
        {"pingtimeout", "4294967296", -1},
        {"pingtimeout", "18446744073709551617", -1},
        {"reconnect", "10", 10},
        {"reconnect", "0xa", 10},
        {"reconnect", "11", -1},
        {"reconnect", "65537", -1},
        {"timeout", "1", 1},
        {"timeout", "60", 60},
        {"timeout", "0", -1},
        {"timeout", "61", -1},
        {"refreshtime", "10", 10},
        {"refreshtime", "9", -1},
        {"refreshtime", "100000", 100000},
        {"refreshtime", "4294967295", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.text);
        const Config config = parsed(numberDocument(c.key, c.text));
        if (c.expected < 0) {
            EXPECT_EQ(config.error, at(3, numberColumn(c.key), numberMessage(c.key)));
        } else {
            ASSERT_EQ(config.error, "");
            EXPECT_EQ(numberValue(config, c.key), c.expected);
        }
    }
}

TEST(ConfigReaders, NullNumberKeepsDefault)
{
    for (const char* text : {"~", "", "null"}) {
        const Config c = parsed(numberDocument("pingtimeout", text));
        ASSERT_EQ(c.error, "") << text;
        EXPECT_EQ(c.gwservers.front().websocket.pingtimeout.value, 30u) << text;
    }
}

// ---------------------------------------------------------------- endpoints

struct EndpointCase {
    const char* text;
    const char* expected;  // nullptr: rejected; else the listen text read back
};

TEST(ConfigReaders, Endpoints)
{
    const EndpointCase cases[] = {
        {"0.0.0.0:8443", "0.0.0.0:8443"},
        {"127.0.0.1:1", "127.0.0.1:1"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"1.2.3.4:0080", "1.2.3.4:80"},
        {"'[::]:8443'", "[::]:8443"},
        {"'[::1]:80'", "[::1]:80"},
        {"'[2001:db8::7]:443'", "[2001:db8::7]:443"},
        {"'[fe80::1%1]:80'", "[fe80::1%lo]:80"},
        {"'[fe80::1%lo]:80'", "[fe80::1%lo]:80"},
        {"localhost:80", nullptr},
        {"1.2.3.4", nullptr},
        {"'1.2.3.4:'", nullptr},
        {"1.2.3.4:0", nullptr},
        {"1.2.3.4:00", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:99999999999999999999", nullptr},
        {"'1.2.3.4: 80'", nullptr},
        {"1.2.3.4:80:1", nullptr},
        {"1.2.3.4:80x", nullptr},
        {"'1.2.3.4:80 '", nullptr},
        {"1.2.3:80", nullptr},
        {"1.2.3.256:80", nullptr},
        {"'[::1]80'", nullptr},
        {"'[::1]:'", nullptr},
        {"'[::1'", nullptr},
        {"'[1.2.3.4]:80'", nullptr},
        {"'::1:80'", nullptr},
        {"''", nullptr},
        {"' 1.2.3.4:80'", nullptr},
        {"{a: 1}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Config config = parsed(std::string("mgtserver:\n  listen: ") + c.text + "\n");
        if (!c.expected) {
            EXPECT_EQ(config.error, at(2, 11, "Must be null or string format 'IP_ADDR:PORT' and PORT != 0"));
        } else {
            ASSERT_EQ(config.error, "");
            EXPECT_EQ(config.mgtserver.listen.value.toString(), c.expected);
        }
    }
}

TEST(ConfigReaders, UnquotedIpv6ListenIsNoScalar)
{
    // Without quotes the brackets open a flow collection: the file does not load as a listen text.
    const Config c = parsed("mgtserver:\n  listen: [::]:8443\n");
    EXPECT_EQ(c.error.rfind("Error parsing config file line 2, column ", 0), 0u) << c.error;
    EXPECT_EQ(c.mgtserver.listen.value.port, 0);
}

TEST(ConfigReaders, EndpointText)
{
    Gateway::Cfg::Endpoint e;
    EXPECT_EQ(e.toString(), "");
    e.address = boost::asio::ip::make_address("fe80::2");
    e.port = 9;
    auto v6 = e.address.to_v6();
    v6.scope_id(4242);  // no interface: the number is written
    e.address = v6;
    EXPECT_EQ(e.toString(), "[fe80::2%4242]:9");
}

// ---------------------------------------------------------------- bools, strings, urls

TEST(ConfigReaders, Bools)
{
    const std::pair<const char*, int> cases[] = {
        {"y", 1}, {"Y", 1}, {"yes", 1}, {"Yes", 1}, {"YES", 1}, {"true", 1}, {"TRUE", 1}, {"on", 1}, {"ON", 1},
        {"n", 0}, {"no", 0}, {"No", 0}, {"false", 0}, {"False", 0}, {"off", 0}, {"Off", 0},
        {"1", -1}, {"0", -1}, {"tRue", -1}, {"yES", -1}, {"''", -1}, {"[true]", -1}, {"truee", -1},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const Config c = parsed(std::string("rabbitmq:\n  single: ") + text + "\nloglevel:\n  info: " + text + "\n");
        if (expected < 0) {
            EXPECT_EQ(c.error, at(2, 11, "Must be null or bool"));
        } else {
            ASSERT_EQ(c.error, "");
            EXPECT_EQ(c.rabbitmq.single.value, expected == 1);
            EXPECT_EQ(c.loglevel.info.value, expected == 1);
        }
    }
}

TEST(ConfigReaders, StringsAndTokens)
{
    struct Case {
        const char* yaml;
        std::string error;
        std::function<bool(const Config&)> check;
    };
    const std::string tokenMessage = "Must be null or string used regex: [a-f0-9]+";
    const Case cases[] = {
        {"mgtserver:\n  token: abc123\n", "", [](const Config& c) { return c.mgtserver.token.value == "abc123"; }},
        {"mgtserver:\n  token: 0123456789abcdef\n", "",
         [](const Config& c) { return c.mgtserver.token.value == "0123456789abcdef"; }},
        {"mgtserver:\n  token: abcD\n", at(2, 10, tokenMessage), nullptr},
        {"mgtserver:\n  token: ''\n", at(2, 10, tokenMessage), nullptr},
        {"mgtserver:\n  token: 'ab cd'\n", at(2, 10, tokenMessage), nullptr},
        {"mgtserver:\n  token: 'abc\\n'\n", at(2, 10, tokenMessage), nullptr},  // single quotes: literal backslash
        {"mgtserver:\n  token: [a]\n", at(2, 10, tokenMessage), nullptr},
        {"mgtserver:\n  token: ~\n", "", [](const Config& c) { return c.mgtserver.token.value.empty(); }},
        {"mgtserver:\n  metrics:\n    token: xyz\n", at(3, 12, tokenMessage), nullptr},
        {"mgtserver:\n  metrics:\n    token: beef\n    path: /m\n", "",
         [](const Config& c) { return c.mgtserver.metrics.token.value == "beef" && c.mgtserver.metrics.path.value == "/m"; }},
        {"mgtserver:\n  path: ''\n", "", [](const Config& c) { return c.mgtserver.path.value.empty(); }},
        {"mgtserver:\n  path: 12\n", "", [](const Config& c) { return c.mgtserver.path.value == "12"; }},
        {"mgtserver:\n  path: {a: b}\n", at(2, 9, "Must be null or string"), nullptr},
        {"rabbitmq:\n  exchange: [x]\n", at(2, 13, "Must be null or string"), nullptr},
        {"gwservers:\n  - ssl:\n      ciphers: [x]\n", at(3, 16, "Must be null or string"), nullptr},
        {"gwservers:\n  - ssl:\n      key: k.pem\n      cert: c.pem\n      ca: ca.pem\n      passphrase: pw\n"
         "      dhparams: dh.pem\n      ciphers: HIGH\n",
         "",
         [](const Config& c) {
             const auto& s = c.gwservers.front().ssl;
             return s.key.value == "k.pem" && s.cert.value == "c.pem" && s.ca.value == "ca.pem"
                    && s.passphrase.value == "pw" && s.dhparams.value == "dh.pem" && s.ciphers.value == "HIGH"
                    && s.enabled();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Config config = parsed(c.yaml);
        EXPECT_EQ(config.error, c.error);
        if (c.check) {
            EXPECT_TRUE(c.check(config));
        }
    }
}

// Tokens have no length limit: the check must not grow the stack with the length of the text,
// whether the token is written plainly, comes from environment variables or is encrypted.
TEST(ConfigReaders, TokensOfAnyLength)
{
    ScopedEnv key("PALINOR_AES_KEY", std::nullopt);
    ScopedEnv iv("PALINOR_AES_IV", std::nullopt);
    Gateway::AesSecret secret;
    ASSERT_EQ(Gateway::AesSecret::fromEnvironment(secret), "");
    const std::string half(100000, 'a');
    const std::string token = half + std::string(100000, '9');
    ScopedEnv first("PGW_T_TOKEN_1", half);
    ScopedEnv second("PGW_T_TOKEN_2", std::string(100000, '9'));
    const std::string message = "Must be null or string used regex: [a-f0-9]+";
    const struct {
        const char* what;
        std::string text;
        std::string error;  // empty: the token is read as `token`
    } cases[] = {
        {"plain", token, ""},
        {"environment", "${PGW_T_TOKEN_1}${PGW_T_TOKEN_2}", ""},
        {"encrypted", Gateway::Cfg::encryptValue(token, secret), ""},
        {"upper-case digit at the end", token + "F", at(2, 10, message)},
        {"space at the end", "'" + token + " '", at(2, 10, message)},
        {"other character at the start", "g" + token, at(2, 10, message)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Config health = parsed("mgtserver:\n  token: " + c.text + "\n");
        EXPECT_EQ(health.error, c.error);
        const Config metrics = parsed("mgtserver:\n  metrics:\n    token: " + c.text + "\n");
        EXPECT_EQ(metrics.error, c.error.empty() ? "" : at(3, 12, message));
        if (c.error.empty()) {
            EXPECT_TRUE(health.mgtserver.token.value == token);
            EXPECT_TRUE(metrics.mgtserver.metrics.token.value == token);
        }
    }
}

TEST(ConfigReaders, Urls)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:9000/verify", "http://127.0.0.1:9000/verify"},
        {"https://auth.example/v1?x=1&y=2", "https://auth.example/v1?x=1&y=2"},
        {"localhost:8080", "localhost:8080"},  // "localhost" is read as the scheme
        {"/only/path", nullptr},
        {"http://a/b#frag", nullptr},
        {"127.0.0.1:80", nullptr},
        {"'http://a b/'", nullptr},
        {"''", nullptr},
        {"[http://x/]", nullptr},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const Config c = parsed(std::string("gwservers:\n  - checktoken:\n      url: ") + text + "\n");
        if (!expected) {
            EXPECT_EQ(c.error, at(3, 12, "Must be null or url"));
        } else {
            ASSERT_EQ(c.error, "");
            EXPECT_EQ(c.gwservers.front().checktoken.url.value.buffer(), expected);
        }
    }
    EXPECT_EQ(parsed("rabbitmq:\n  url: 'amqp:// x'\n").error, at(2, 8, "Must be null or url"));
}

// The authority runs from "//" to the first "/", "?" or "#" and is read whole: a host that
// starts with a dotted quad but goes on is a name, and whatever does not fit the authority's
// grammar refuses the URL instead of spilling into the path.
TEST(ConfigReaders, UrlAuthorityIsReadWhole)
{
    using boost::urls::host_type;
    using namespace std::string_view_literals;
    const struct {
        const char* text;
        std::string_view host;  // decoded; empty: the URL is refused
        host_type type;
        std::string_view port;  // as written
        std::string_view path;
    } cases[] = {
        {"https://10.1.2.3.nip.io/api/verify", "10.1.2.3.nip.io", host_type::name, "", "/api/verify"},
        {"http://127.0.0.1.localtest.me:8080/verify", "127.0.0.1.localtest.me", host_type::name, "8080", "/verify"},
        {"http://127.0.0.1x:5/verify", "127.0.0.1x", host_type::name, "5", "/verify"},
        {"http://u:p@1.2.3.4.5:81/v?x=1", "1.2.3.4.5", host_type::name, "81", "/v"},
        {"http://127.0.0.1%00.evil:5/", "127.0.0.1\0.evil"sv, host_type::name, "5", "/"},
        {"http://127.0.0.1:9000/verify", "127.0.0.1", host_type::ipv4, "9000", "/verify"},
        {"http://127.0.0.1:/verify", "127.0.0.1", host_type::ipv4, "", "/verify"},
        {"http://127.0.0.1?q", "127.0.0.1", host_type::ipv4, "", ""},
        {"http://[::1]:65535/v", "::1", host_type::ipv6, "65535", "/v"},
        {"http://127.0.0.1:8080x/verify", "", {}, "", ""},
        {"http://127.0.0.1:80:81/verify", "", {}, "", ""},
        {"http://auth.example:5x/verify", "", {}, "", ""},
        {"http://10.1.2.3.nip.io:5x/verify", "", {}, "", ""},
        {"http://127.0.0.1:65536/verify", "", {}, "", ""},
        {"http://127.0.0.1:18446744073709551696/verify", "", {}, "", ""},  // 2^64 + 80
        {"http://127.0.0.1:00080/verify", "127.0.0.1", host_type::ipv4, "00080", "/verify"},
        {"http://u:p@localhost@127.0.0.1:5/verify", "", {}, "", ""},
        {"http://[::1]x:5/verify", "", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Config config = parsed(std::string("gwservers:\n  - checktoken:\n      url: '") + c.text + "'\n");
        if (c.host.empty()) {
            EXPECT_EQ(config.error, at(3, 12, "Must be null or url"));
            continue;
        }
        ASSERT_EQ(config.error, "");
        const boost::urls::url& url = config.gwservers.front().checktoken.url.value;
        EXPECT_EQ(url.buffer(), c.text);  // stored as written
        EXPECT_EQ(url.host_address(), c.host);
        EXPECT_EQ(url.host_type(), c.type);
        EXPECT_EQ(url.port(), c.port);
        EXPECT_EQ(url.encoded_path(), c.path);
    }

    // The broker URL alike, also after the separate user and pass keys went into it.
    const Config broker = parsed("rabbitmq:\n  url: amqp://10.1.2.3.nip.io:5672/\n  user: gw\n  pass: 'Xy7@k9'\n");
    ASSERT_EQ(broker.error, "");
    EXPECT_EQ(broker.rabbitmq.url.value.buffer(), "amqp://gw:Xy7%40k9@10.1.2.3.nip.io:5672/");
    EXPECT_EQ(broker.rabbitmq.url.value.host_address(), "10.1.2.3.nip.io");
    EXPECT_EQ(broker.rabbitmq.url.value.port(), "5672");
    EXPECT_EQ(parsed("rabbitmq:\n  url: 'amqp://gw:Xy7@k9Lm2Qz@127.0.0.1:5999/'\n").error,
              at(2, 8, "Must be null or url"));
}

TEST(ConfigReaders, RabbitCredentialsGoIntoTheUrl)
{
    const Config c = parsed("rabbitmq:\n  url: amqp://guest:guest@127.0.0.1:5672/vh\n  user: 'a:b'\n  pass: 'p@ss:w/rd'\n");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.rabbitmq.url.value.buffer(), "amqp://a%3Ab:p%40ss:w%2Frd@127.0.0.1:5672/vh");
    EXPECT_EQ(c.rabbitmq.url.value.user(), "a:b");
    EXPECT_EQ(c.rabbitmq.url.value.password(), "p@ss:w/rd");

    // Only the given part is replaced; without a url user and pass are just kept.
    const Config onlyPass = parsed("rabbitmq:\n  url: amqp://guest:old@h/\n  pass: new\n");
    EXPECT_EQ(onlyPass.rabbitmq.url.value.buffer(), "amqp://guest:new@h/");
    const Config noUrl = parsed("rabbitmq:\n  user: u\n  pass: p\n");
    EXPECT_TRUE(noUrl.rabbitmq.url.value.empty());
    EXPECT_EQ(noUrl.rabbitmq.user.value, "u");
    EXPECT_EQ(noUrl.rabbitmq.pass.value, "p");
}

// The broker URL must name the broker: an empty host would send the login to whatever
// listens on this machine, and port 0 reaches nothing. Both are refused at load.
TEST(ConfigReaders, BrokerUrlNeedsAHostAndAPortOtherThanZero)
{
    const std::string refused = at(2, 8, "Must be null or url with a host and PORT != 0");
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"'amqp://user:pass@:5672/'", false},
        {"'amqp://:5672/'", false},
        {"'amqp:///vh'", false},
        {"'amqp://@/'", false},
        {"'amqp:/127.0.0.1:5672/'", false},  // one slash: no authority at all
        {"'localhost:5672'", false},         // the scheme "localhost"
        {"'amqp://127.0.0.1:0/'", false},
        {"'amqps://broker:000/'", false},
        {"'amqp://u:p@[::1]:0/vh'", false},
        {"'amqp://127.0.0.1/'", true},
        {"'amqp://127.0.0.1:/'", true},  // the scheme's default port
        {"'amqp://broker:0005672/'", true},
        {"'amqps://[::1]:1/'", true},
        {"'amqp://u:p@b%72oker/'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Config config = parsed(std::string("rabbitmq:\n  url: ") + c.text + "\n");
        EXPECT_EQ(config.error, c.accepted ? "" : refused);
        EXPECT_EQ(config.rabbitmq.url.value.empty(), !c.accepted);
    }

    // An unset environment reference leaves the host empty; user and pass do not help it.
    ScopedEnv unset{"PGW_T_BROKER_HOST", std::nullopt};
    EXPECT_EQ(parsed("rabbitmq:\n  url: amqp://u:p@${PGW_T_BROKER_HOST}:5672/\n  user: gw\n").error,
              refused);
    ScopedEnv set{"PGW_T_BROKER_HOST", std::string("10.0.0.7")};
    EXPECT_EQ(parsed("rabbitmq:\n  url: amqp://u:p@${PGW_T_BROKER_HOST}:5672/\n").error, "");
}

TEST(ConfigReaders, CheckSectionDirect)
{
    const std::string_view keys[] = {"a", "b"};
    EXPECT_FALSE(Gateway::Cfg::checkSection(YAML::Node(), keys, 2));
    EXPECT_FALSE(Gateway::Cfg::checkSection(YAML::Load("x: 1")["absent"], keys, 2));
    EXPECT_TRUE(Gateway::Cfg::checkSection(YAML::Load("a: 1\nb: 2\n_c: 3"), keys, 2));
    try {
        Gateway::Cfg::checkSection(YAML::Load("a: 1\nB: 2\nzz: 3"), keys, 2);
        FAIL() << "no exception";
    } catch (const YAML::Exception& e) {
        EXPECT_EQ(e.msg, "Unknown key: B");
        EXPECT_EQ(e.mark.line, 1);
        EXPECT_EQ(e.mark.column, 0);
    }
}

} // namespace
