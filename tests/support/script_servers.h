#pragma once
// The Python fixtures of this folder, started as child processes on loopback.
//
//   Gateway::Test::TempDir dir;
//   Gateway::Test::TestCerts certs(dir.path());
//   Gateway::Test::StubVerifier stub(dir);                         // plain HTTP
//   Gateway::Test::StubVerifier stubTls(dir, certs.serverCert, certs.serverKey, "stub-tls");
//   std::string url = stub.url("/verify");                        // http://127.0.0.1:<port>/verify
//   ... after requests: for (auto& r : stub.requests()) r.target, r.header("Host"), r.headers
//
//   Gateway::Test::EchoTarget echo(dir);                            // TCP echo
//   Gateway::Test::EchoTarget flaky(dir, {"--close-after", "1000", "--max-accepts", "2"});
//   Gateway::Test::EchoTarget tlsEcho(dir, {"--cert", certs.serverCert, "--key", certs.serverKey});
//   echo.port(); echo.accepts();
//
// Both scripts run with /usr/bin/python3 and also work by hand (see their --help).
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Gateway::Test {

// Path of a script in this folder.
std::string supportScript(std::string const& name);

// A fixture script that prints "LISTEN <port>" once it accepts connections.
class ScriptServer {
 public:
  // Throws std::runtime_error when the script does not report its port within 10 s.
  ScriptServer(std::string const& script, std::vector<std::string> const& args,
               std::string const& outputFile);
  uint16_t port() const { return listenPort; }
  ChildProcess& process() { return *child; }

 private:
  std::unique_ptr<ChildProcess> child;
  uint16_t listenPort = 0;
};

// One request as the stub verification service received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;
  // Value of the first header of that name (case-insensitive), "" when absent.
  std::string header(std::string const& name) const;
  bool hasHeader(std::string const& name) const;
};

class StubVerifier : public ScriptServer {
 public:
  // Plain HTTP, or HTTPS when cert and key are given. `name` keeps files of several stubs apart.
  explicit StubVerifier(TempDir const& dir, std::string const& cert = "", std::string const& key = "",
                        std::string const& name = "stub", std::vector<std::string> const& extraArgs = {});
  // "http(s)://127.0.0.1:<port>" followed by path.
  std::string url(std::string const& path = "") const;
  // Requests received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  std::string recordFile;
  bool tls;
};

class EchoTarget : public ScriptServer {
 public:
  explicit EchoTarget(TempDir const& dir, std::vector<std::string> const& args = {},
                      std::string const& name = "echo");
  // Connections accepted so far.
  size_t accepts() { return process().count("ACCEPT "); }
};

}  // namespace Gateway::Test
