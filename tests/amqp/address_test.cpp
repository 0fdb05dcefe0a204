#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "management/amqp/address.h"
#include "tests/config/config_fixture.h"

namespace {

struct AddressCase {
  char const* text;
  bool secure;
  char const* user;
  char const* password;
  char const* host;
  uint16_t port;
  char const* vhost;
};

void PrintTo(AddressCase const& c, std::ostream* os) { *os << c.text; }

class AddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressParse, Fields) {
  AddressCase const& c = GetParam();
  AMQP::Address address(c.text);
  EXPECT_EQ(address.secure(), c.secure);
  EXPECT_EQ(address.login().user(), c.user);
  EXPECT_EQ(address.login().password(), c.password);
  EXPECT_EQ(address.hostname(), c.host);
  EXPECT_EQ(address.port(), c.port);
  EXPECT_EQ(address.vhost(), c.vhost);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressParse,
    ::testing::Values(
        AddressCase{"amqp://u:p@broker", false, "u", "p", "broker", 5672, "/"},
        AddressCase{"amqps://u:p@broker", true, "u", "p", "broker", 5671, "/"},
        AddressCase{"AMQPS://u:p@broker:1234/", true, "u", "p", "broker", 1234, "/"},
        AddressCase{"amqp://u:p@127.0.0.1:5673/", false, "u", "p", "127.0.0.1", 5673, "/"},
        AddressCase{"amqp://u:p@[::1]:5673/v", false, "u", "p", "::1", 5673, "v"},
        AddressCase{"amqp://broker:", false, "guest", "guest", "broker", 5672, "/"},
        // No credentials: the broker's default account.
        AddressCase{"amqp://broker/", false, "guest", "guest", "broker", 5672, "/"},
        AddressCase{"amqp://only@broker/", false, "only", "", "broker", 5672, "/"},
        // Percent-encoded login as the configuration writes it.
        AddressCase{"amqp://us%3Aer:p%40ss%3Aw%2Fd@broker/", false, "us:er", "p@ss:w/d", "broker",
                    5672, "/"},
        AddressCase{"amqp://u:p@broker/%2F", false, "u", "p", "broker", 5672, "/"},
        AddressCase{"amqp://u:p@broker/my%20vhost", false, "u", "p", "broker", 5672, "my vhost"},
        AddressCase{"amqp://u:p@broker/prod?heartbeat=10", false, "u", "p", "broker", 5672,
                    "prod"},
        // A host that starts with a dotted quad but goes on is a name, read to its end.
        AddressCase{"amqp://10.1.2.3.nip.io:5672/", false, "guest", "guest", "10.1.2.3.nip.io", 5672,
                    "/"},
        AddressCase{"amqps://gw:Xy7%40k9@127.0.0.1.localtest.me/vh", true, "gw", "Xy7@k9",
                    "127.0.0.1.localtest.me", 5671, "vh"},
        AddressCase{"amqp://127.0.0.1x:5673", false, "guest", "guest", "127.0.0.1x", 5673, "/"}));

TEST(Address, QueryOptionsAreDecoded) {
  AMQP::Address address("amqp://u:p@broker/v?heartbeat=10&name=a%20b");
  EXPECT_EQ(address.options().at("heartbeat"), "10");
  EXPECT_EQ(address.options().at("name"), "a b");
}

TEST(Address, Rejects) {
  for (char const* text : {"http://u:p@broker/", "broker:5672", "", "amqp:broker",
                           "amqp://u:p@broker:65536/",
                           "amqp://u:p@broker:56x/", "amqp://u:p@bro ker/",
                           // The authority must parse whole: no second unencoded "@", no
                           // port with other characters after it.
                           "amqp://gw:Xy7@k9Lm2Qz@127.0.0.1:5999/", "amqp://10.1.2.3.nip.io:56x/",
                           "amqp://127.0.0.1:5672:1/",
                           // Never this machine by default: a host is required.
                           "amqp://u:p@:5672/", "amqp:///vh", "amqp:/vh"}) {
    EXPECT_THROW(AMQP::Address{text}, std::runtime_error) << text;
  }
}

// One rule for a broker port: the port that the configuration accepts in the broker URL is the
// one the publisher connects to, however many leading zeros it is written with, and what the
// configuration refuses the address refuses as well.
TEST(Address, PortIsReadAsTheConfigurationReadsIt) {
  struct Case {
    char const* port;
    int number;  // -1: refused
  } const cases[] = {
      {"5672", 5672},    {"0005672", 5672}, {"0000000000000000000000080", 80}, {"065535", 65535},
      {"0", -1},         {"000", -1},       {"65536", -1},     {"0065536", -1},                    {"18446744073709551696", -1},
  };
  for (auto const& c : cases) {
    std::string const url = std::string("amqp://u:p@broker:") + c.port + "/";
    SCOPED_TRACE(url);
    Gateway::Config const config = Gateway::Test::parsed("rabbitmq:\n  url: '" + url + "'\n");
    EXPECT_EQ(config.error.empty(), c.number >= 0) << config.error;
    if (c.number < 0) {
      EXPECT_THROW(AMQP::Address{url}, std::runtime_error);
      continue;
    }
    auto const text = config.rabbitmq.url.value.buffer();
    EXPECT_EQ(AMQP::Address(std::string_view(text.data(), text.size())).port(), c.number);
  }
}

TEST(Address, SchemeErrorNamesTheAcceptedSchemes) {
  try {
    AMQP::Address address("https://broker/");
    FAIL();
  } catch (std::runtime_error const& error) {
    EXPECT_NE(std::string(error.what()).find("amqps://"), std::string::npos) << error.what();
  }
}

}  // namespace
