#pragma once
// Publish flags.

namespace AMQP {

// Ask the broker to return a message that no queue takes.
constexpr int mandatory = 0x1;
// Ask the broker to return a message that no consumer can take at once (RabbitMQ refuses it).
constexpr int immediate = 0x2;

}  // namespace AMQP
