// "AES256:" values: decryption rules, the key setting, and what the readers make of them.
#include "tests/config/config_fixture.h"

#include "foundation/decrypt_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using Gateway::AesSecret;
using Gateway::Config;
using Gateway::Test::parsed;
using Gateway::Test::ScopedEnv;
using namespace Gateway::Cfg;

AesSecret builtIn()
{
    ScopedEnv key("PALINOR_AES_KEY", std::nullopt);
    ScopedEnv iv("PALINOR_AES_IV", std::nullopt);
    AesSecret s;
    EXPECT_EQ(AesSecret::fromEnvironment(s), "");
    return s;
}

std::string enc(const std::string& plain)
{
    return encryptValue(plain, builtIn());
}

std::string lowerHex(std::string text)
{
    std::transform(text.begin() + 7, text.end(), text.begin() + 7, [](unsigned char c) { return std::tolower(c); });
    return text;
}

class Decrypt : public ::testing::Test {
protected:
    // The tests use the built-in pair whatever the calling environment holds.
    ScopedEnv key{"PALINOR_AES_KEY", std::nullopt};
    ScopedEnv iv{"PALINOR_AES_IV", std::nullopt};
};

TEST_F(Decrypt, EncryptedTextFormat)
{
    const std::pair<std::string, std::size_t> sizes[] = {{"", 32}, {"a", 32}, {std::string(15, 'x'), 32},
                                                         {std::string(16, 'x'), 64}, {std::string(33, 'x'), 96}};
    for (const auto& [plain, digits] : sizes) {
        const std::string text = enc(plain);
        ASSERT_EQ(text.rfind("AES256:", 0), 0u);
        EXPECT_EQ(text.size(), 7 + digits) << plain;
        EXPECT_TRUE(std::all_of(text.begin() + 7, text.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); }))
            << text;
        EXPECT_EQ(enc(plain), text) << "same plain value, same text";
    }
}

TEST_F(Decrypt, RoundTripOfArbitraryBytes)
{
    const std::string values[] = {"x", "secret value", std::string("a\0b", 3), "\xff\x01\x80", std::string(100, 'z'),
                                  "AES256:00"};
    for (const auto& plain : values) {
        EXPECT_EQ(decryptValue(enc(plain)), plain);
        EXPECT_EQ(decryptValue(lowerHex(enc(plain))), plain) << "either case of hex digits";
    }
}

TEST_F(Decrypt, TextsThatAreNotDecryptable)
{
    const std::string good = enc("hello");
    const std::string block = enc("ABCDEFGHIJKLMNOP");  // two blocks; the first alone has no valid padding
    const std::string cases[] = {
        "",
        "AES256",
        "AES256:",
        "aes256:" + good.substr(7),
        "Aes256:" + good.substr(7),
        " " + good,
        good + " ",
        good.substr(0, good.size() - 1),           // odd number of digits
        good.substr(0, 7 + 30),                    // 15 bytes
        good.substr(0, good.size() - 2) + "ZZ",    // non-hex
        good.substr(0, 7 + 2) + "-" + good.substr(10),
        block.substr(0, 7 + 32),
        enc(""),                                   // decrypts to the empty text: not a value
        "AES256:" + std::string(32, '0'),
    };
    for (const auto& text : cases)
        EXPECT_EQ(decryptValue(text), "") << text;
}

TEST_F(Decrypt, NodeDecryption)
{
    const std::string cipher = enc("plain");
    YAML::Node root = YAML::Load("a: " + cipher + "\nb: AES256:zz\nc: [x]\n");
    auto [a, flagA] = decryptNode(root["a"]);
    EXPECT_TRUE(flagA);
    EXPECT_EQ(a.Scalar(), "plain");
    EXPECT_EQ(root["a"].Scalar(), cipher) << "the parsed tree stays as written";

    auto [b, flagB] = decryptNode(root["b"]);
    EXPECT_FALSE(flagB);
    EXPECT_EQ(b.Scalar(), "AES256:zz");
    EXPECT_FALSE(decryptNode(root["c"]).second);
    EXPECT_FALSE(decryptNode(root["absent"]).second);
    EXPECT_FALSE(decryptNode(YAML::Node()).second);
}

TEST_F(Decrypt, AliasOfAnEncryptedValueIsEncryptedToo)
{
    const Config c = parsed("rabbitmq:\n  pass: &secret " + enc("hunter2") + "\n  user: *secret\n"
                            "  exchange: *secret\n");
    ASSERT_EQ(c.error, "");
    for (const auto* v : {&c.rabbitmq.pass, &c.rabbitmq.user, &c.rabbitmq.exchange}) {
        EXPECT_EQ(v->value, "hunter2");
        EXPECT_TRUE(v->encrypted);
    }
    YAML::Emitter out;
    out << c.toNode(true);
    EXPECT_EQ(std::string(out.c_str()).find("hunter2"), std::string::npos) << out.c_str();
}

TEST_F(Decrypt, ReadersCheckTheDecryptedText)
{
    const Config ok = parsed("gwservers:\n  - listen: " + enc("127.0.0.1:8443") + "\n    websocket:\n      pingtimeout: "
                             + enc("0x10") + "\n    checktoken:\n      url: " + enc("https://v.example/x")
                             + "\nrabbitmq:\n  single: " + enc("Yes") + "\n  user: " + enc("bob") + "\n");
    ASSERT_EQ(ok.error, "");
    const auto& s = ok.gwservers.front();
    EXPECT_EQ(s.listen.value.toString(), "127.0.0.1:8443");
    EXPECT_TRUE(s.listen.encrypted);
    EXPECT_EQ(s.websocket.pingtimeout.value, 16u);
    EXPECT_TRUE(s.websocket.pingtimeout.encrypted);
    EXPECT_EQ(s.checktoken.url.value.buffer(), "https://v.example/x");
    EXPECT_TRUE(s.checktoken.url.encrypted);
    EXPECT_TRUE(ok.rabbitmq.single.value);
    EXPECT_TRUE(ok.rabbitmq.single.encrypted);
    EXPECT_EQ(ok.rabbitmq.user.value, "bob");
    EXPECT_TRUE(ok.rabbitmq.user.encrypted);

    // A decrypted value meets the reader's checks, reported at the value's place in the file.
    EXPECT_EQ(parsed("gwservers:\n  - websocket:\n      pingtimeout: " + enc("100001") + "\n").error,
              "Error parsing config file line 3, column 20, mes: Must be null or number from interval [0, 100000]");
    EXPECT_EQ(parsed("mgtserver:\n  token: " + enc("ABC") + "\n").error,
              "Error parsing config file line 2, column 10, mes: Must be null or string used regex: [a-f0-9]+");
    // A decrypted value may hold zero bytes; the address must not end at one.
    EXPECT_EQ(parsed("mgtserver:\n  listen: " + enc(std::string("127.0.0.1\0junk:8080", 19)) + "\n").error,
              "Error parsing config file line 2, column 11, mes: Must be null or string format 'IP_ADDR:PORT' and PORT != 0");
    EXPECT_EQ(parsed("mgtserver:\n  listen: " + enc(std::string("[::1\0junk]:8080", 15)) + "\n").error,
              "Error parsing config file line 2, column 11, mes: Must be null or string format 'IP_ADDR:PORT' and PORT != 0");
}

TEST_F(Decrypt, UndecryptableValuesStayAsWritten)
{
    // Strings keep the literal text, unflagged; the other readers reject it.
    const std::string empty = enc("");
    const Config c = parsed("rabbitmq:\n  exchange: " + empty + "\n  routingkey: 'AES256:'\n  user: " + lowerHex(enc("u"))
                            + "\n  pass: " + enc(enc("inner")) + "\n");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.rabbitmq.exchange.value, empty);
    EXPECT_FALSE(c.rabbitmq.exchange.encrypted);
    EXPECT_EQ(c.rabbitmq.routingkey.value, "AES256:");
    EXPECT_FALSE(c.rabbitmq.routingkey.encrypted);
    EXPECT_EQ(c.rabbitmq.user.value, "u");
    // Decrypted once only, even when the plain value looks encrypted itself.
    EXPECT_EQ(c.rabbitmq.pass.value, enc("inner"));
    EXPECT_TRUE(c.rabbitmq.pass.encrypted);

    EXPECT_EQ(parsed("rabbitmq:\n  timeout: " + enc("") + "\n").error,
              "Error parsing config file line 2, column 12, mes: Must be null or number from interval [1, 60]");
}

// ---------------------------------------------------------------- key setting

const std::string kOtherKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::string kOtherIv = "0f0e0d0c0b0a09080706050403020100";

TEST(AesSecretSetting, ValuesFromTheEnvironmentReplaceTheBuiltInPair)
{
    const std::string withDefault = enc("pw");
    ScopedEnv key("PALINOR_AES_KEY", kOtherKey);
    ScopedEnv iv("PALINOR_AES_IV", kOtherIv);
    AesSecret other;
    ASSERT_EQ(AesSecret::fromEnvironment(other), "");
    EXPECT_EQ(other.key[0], 0x00);
    EXPECT_EQ(other.key[31], 0xff);
    EXPECT_EQ(other.iv[0], 0x0f);
    const std::string withOther = encryptValue("pw", other);
    EXPECT_NE(withOther, withDefault);
    EXPECT_EQ(decryptValue(withOther), "pw");
    EXPECT_EQ(decryptValue(withDefault), "") << "a text made with another pair does not decrypt";

    const Config c = parsed("rabbitmq:\n  pass: " + withOther + "\n  user: " + withDefault + "\n");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.rabbitmq.pass.value, "pw");
    EXPECT_EQ(c.rabbitmq.user.value, withDefault);
}

TEST(AesSecretSetting, MalformedSettingIsAConfigurationError)
{
    const std::string keyError = "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits";
    const std::string ivError = "Invalid PALINOR_AES_IV: must be 32 hexadecimal digits";
    const struct {
        std::optional<std::string> key, iv;
        std::string error;
    } cases[] = {
        {kOtherKey.substr(1), std::nullopt, keyError},
        {kOtherKey + "0", std::nullopt, keyError},
        {"g" + kOtherKey.substr(1), std::nullopt, keyError},
        {std::string(), std::nullopt, keyError},
        {std::nullopt, kOtherIv.substr(2), ivError},
        {std::nullopt, kOtherIv.substr(1) + " ", ivError},
        {kOtherKey, "", ivError},
        {kOtherKey, kOtherIv, ""},
        {std::nullopt, kOtherIv, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv key("PALINOR_AES_KEY", c.key);
        ScopedEnv iv("PALINOR_AES_IV", c.iv);
        AesSecret s;
        EXPECT_EQ(AesSecret::fromEnvironment(s), c.error) << c.key.value_or("(unset)") << " / " << c.iv.value_or("(unset)");
        EXPECT_EQ(parsed("loglevel: {info: true}\n").error, c.error);
    }
}

} // namespace
