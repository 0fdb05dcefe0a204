#include "tests/support/script_servers.h"

#include "tests/support/gateway_bin.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Gateway::Test {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string uniqueName(std::string const& name) {
  static std::atomic<int> counter{0};
  return name + "-" + std::to_string(++counter);
}

}  // namespace

std::string supportScript(std::string const& name) {
  std::string const here(__FILE__);
  return here.substr(0, here.rfind('/') + 1) + name;
}

ScriptServer::ScriptServer(std::string const& script, std::vector<std::string> const& args,
                           std::string const& outputFile) {
  std::vector<std::string> argv{supportScript(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  child = std::make_unique<ChildProcess>(systemPython, argv, outputFile);
  if (!child->waitForLine("LISTEN ", std::chrono::seconds(10))) {
    throw std::runtime_error(script + " did not start: " + child->output());
  }
  std::string const out = child->output();
  listenPort = static_cast<uint16_t>(std::stoi(out.substr(out.find("LISTEN ") + 7)));
}

std::string RecordedRequest::header(std::string const& name) const {
  for (auto const& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string const& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](auto const& h) { return lower(h.first) == lower(name); });
}

StubVerifier::StubVerifier(TempDir const& dir, std::string const& cert, std::string const& key,
                           std::string const& name, std::vector<std::string> const& extraArgs)
    : ScriptServer("stub_verifier.py",
                   [&] {
                     std::vector<std::string> args{"--record", dir.file(name + ".requests")};
                     if (!cert.empty()) {
                       args.insert(args.end(), {"--cert", cert, "--key", key});
                     }
                     args.insert(args.end(), extraArgs.begin(), extraArgs.end());
                     return args;
                   }(),
                   dir.file(uniqueName(name) + ".out")),
      recordFile(dir.file(name + ".requests")),
      tls(!cert.empty()) {}

std::string StubVerifier::url(std::string const& path) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<RecordedRequest> StubVerifier::requests() const {
  std::vector<RecordedRequest> result;
  std::ifstream in(recordFile);
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document doc;
    if (doc.Parse(line.c_str()).HasParseError() || !doc.IsObject()) continue;
    RecordedRequest r;
    r.method = doc["method"].GetString();
    r.target = doc["target"].GetString();
    r.version = doc["version"].GetString();
    r.body = doc["body"].GetString();
    for (auto const& h : doc["headers"].GetArray()) {
      r.headers.emplace_back(h[0].GetString(), h[1].GetString());
    }
    result.push_back(std::move(r));
  }
  return result;
}

EchoTarget::EchoTarget(TempDir const& dir, std::vector<std::string> const& args, std::string const& name)
    : ScriptServer("echo_target.py", args, dir.file(uniqueName(name) + ".out")) {}

}  // namespace Gateway::Test
