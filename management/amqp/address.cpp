#include "management/amqp/address.h"

#include "foundation/whole_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <stdexcept>

namespace AMQP {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Address::Address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw std::runtime_error("AMQP address is not a valid URL");
  auto whole = Gateway::wholeAuthority(*parsed);
  if (!whole) throw std::runtime_error("AMQP address has an invalid host or port");
  boost::urls::url_view const url = *whole;

  std::string scheme = lower(url.scheme());
  if (scheme == "amqp") {
    tls = false;
    portNumber = 5672;
  } else if (scheme == "amqps") {
    tls = true;
    portNumber = 5671;
  } else {
    throw std::runtime_error("AMQP address must start with \"amqp://\" or \"amqps://\"");
  }
  if (!url.has_authority()) throw std::runtime_error("AMQP address has no host");
  std::string_view path = url.encoded_path();

  host = url.host_address();
  // Never taken for this machine: the login would go to whatever listens here.
  if (url.encoded_host().empty()) throw std::runtime_error("AMQP address has no host");
  // The port was read whole, as the configuration reads it: digits of a value up to 65535,
  // leading zeros allowed, so every port that the configuration accepts is used as written.
  if (url.has_port() && !url.port().empty()) {
    portNumber = url.port_number();
    if (portNumber == 0) throw std::runtime_error("AMQP address has port 0");
  }
  if (url.has_userinfo()) credentials = Login(url.user(), url.password());

  if (!path.empty() && path != "/") virtualHost = url.path().substr(1);

  for (auto const& param : url.params()) parameters[param.key] = param.value;
}

}  // namespace AMQP
