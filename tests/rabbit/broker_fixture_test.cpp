#include <gtest/gtest.h>

#include "tests/support/rabbit_broker.h"

using Gateway::Test::RabbitBrokerEnvironment;

TEST(RabbitBrokerFixture, DeclaresPublishesAndReadsBack) {
  auto& broker = RabbitBrokerEnvironment::broker();
  std::string out = broker.pika(
      "ch.queue_declare('fixture_q')\n"
      "ch.basic_publish('', 'fixture_q', b'hello')\n"
      "m, p, body = ch.basic_get('fixture_q', auto_ack=True)\n"
      "print(body.decode())\n");
  EXPECT_EQ(out, "hello\n");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RabbitBrokerEnvironment(true));
  return RUN_ALL_TESTS();
}
