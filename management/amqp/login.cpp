/*
 * Holds the user name and password and builds the PLAIN authentication response.
 */
#include "management/amqp/login.h"

#include <utility>

namespace AMQP {

Login::Login(std::string user, std::string password)
    : userName(std::move(user)), secret(std::move(password)) {}

std::string Login::saslPlain() const {
  std::string response;
  // Two extra bytes for the NULs; user "a" and password "b" give four bytes: NUL, a, NUL, b.
  response.reserve(userName.size() + secret.size() + 2);
  response.push_back('\0');
  response += userName;
  response.push_back('\0');
  response += secret;
  return response;
}

bool Login::operator==(Login const& other) const {
  return userName == other.userName && secret == other.secret;
}

}  // namespace AMQP
