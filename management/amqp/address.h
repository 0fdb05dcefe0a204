#pragma once
// A broker address: "amqp://user:password@host:port/vhost?option=value" or the same with
// "amqps://" for TLS. User, password and virtual host are percent-decoded; the port
// defaults to 5672 (amqp) or 5671 (amqps), also when written empty, and the virtual host to
// "/". A host is required, and a port written must not be 0. The authority is read whole (Gateway::wholeAuthority): "amqp://10.1.2.3.nip.io/" names
// the host "10.1.2.3.nip.io".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "management/amqp/login.h"

namespace AMQP {

class Address {
 public:
  // Throws std::runtime_error when the text is not an amqp or amqps URL, or names no host
  // or port 0.
  Address(std::string_view text);

  bool secure() const { return tls; }
  Login const& login() const { return credentials; }
  // Host name or address, IPv6 literals without their brackets.
  std::string const& hostname() const { return host; }
  uint16_t port() const { return portNumber; }
  std::string const& vhost() const { return virtualHost; }
  // The decoded query parameters.
  std::map<std::string, std::string> const& options() const { return parameters; }

 private:
  bool tls = false;
  Login credentials;
  std::string host;
  uint16_t portNumber = 5672;
  std::string virtualHost = "/";
  std::map<std::string, std::string> parameters;
};

}  // namespace AMQP
