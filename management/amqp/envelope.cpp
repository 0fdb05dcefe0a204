/*
 * Each setter stores the value and a flag marking it as set, so a value equal to the default still
 * counts as given.
 */
#include "management/amqp/envelope.h"

#include <utility>

namespace AMQP {

Envelope& Envelope::setContentType(std::string value) {
  type = std::move(value);
  contentTypeSet = true;
  return *this;
}

Envelope& Envelope::setContentEncoding(std::string value) {
  encoding = std::move(value);
  contentEncodingSet = true;
  return *this;
}

Envelope& Envelope::setDeliveryMode(uint8_t value) {
  mode = value;
  deliveryModeSet = true;
  return *this;
}

}  // namespace AMQP
