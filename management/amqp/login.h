#pragma once
// User name and password for the broker's PLAIN authentication.
#include <string>

namespace AMQP {

class Login {
 public:
  // Without credentials the broker's well-known default account is used (which RabbitMQ
  // only admits from the loopback interface).
  Login() : Login("guest", "guest") {}
  Login(std::string user, std::string password);

  std::string const& user() const { return userName; }
  std::string const& password() const { return secret; }

  // The PLAIN response: NUL, user, NUL, password.
  std::string saslPlain() const;

  bool operator==(Login const& other) const;
  bool operator!=(Login const& other) const { return !(*this == other); }

 private:
  std::string userName;
  std::string secret;
};

}  // namespace AMQP
