/*
 * Runs a private message broker for tests: epmd and the broker server on loopback ports from
 * freePort, with configuration, cookie, data and logs in a temporary directory. The constructor
 * writes the files, spawns epmd and then the server, and polls probe until the AMQP listener
 * answers. stop, which also runs in the destructor and after a failed start, ends the server and
 * then epmd. pika runs Python scripts against the broker, and RabbitBrokerEnvironment holds one
 * broker for a whole test run.
 */
#include "tests/support/rabbit_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace Gateway::Test {

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv` in its own process group with the current environment plus `env`, output
// appended to `out`. The child is told to die with this process.
pid_t spawn(std::vector<std::string> const& argv, std::map<std::string, std::string> const& env,
            std::string const& out, int deathSignal, std::string const& err = "") {
  // The inherited environment goes into a map first so that entries of `env` overwrite ones with
  // the same name.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto const& [k, v] : env) all[k] = v;
  std::vector<std::string> envText;
  for (auto const& [k, v] : all) envText.push_back(k + "=" + v);
  // envp and args point into envText and argCopy. All of it is built before fork, so the child
  // only makes system calls before exec.
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t const parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("RabbitBroker: fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    // If the parent died before the death signal was set, that signal would never arrive, so the
    // child exits with 127 instead of outliving the test.
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int efd = err.empty() ? fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nul = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) ::dup2(fd, 1);
    if (efd >= 0) ::dup2(efd, 2);
    if (nul >= 0) ::dup2(nul, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits for `pid` up to `limit`; kills its process group when it is still there.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  auto const end = Clock::now() + limit;
  // Polls every 50 ms until the limit. If the process is still there, SIGKILL goes to its group
  // (-pid, since spawn made it the group leader) and to the pid itself, and a blocking waitpid
  // reaps it.
  while (Clock::now() < end) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Reads the whole file and returns its last `bytes` bytes, e.g. the last 3000 of a 10000-byte log;
// a missing file gives an empty string.
std::string tail(std::string const& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Counts the brokers made by this process, so each broker's cookie and node name differ from those
// of the brokers before it.
std::atomic<int> brokerCounter{0};

}  // namespace

RabbitBroker::RabbitBroker(bool tls) : folder(std::make_unique<TempDir>()) {
  TempDir const& d = *folder;
  uint16_t const epmdPort = freePort();
  amqpPort = freePort();
  uint16_t const distPort = freePort();
  if (tls) amqpsPort = freePort();

  std::string const cookie = d.file(".erlang.cookie");
  {
    // The cookie is made readable by its owner only; it lies in the directory that is given to the
    // server as HOME below.
    std::ofstream(cookie) << "PGWTESTCOOKIE" << ::getpid() << "X" << brokerCounter.load();
    ::chmod(cookie.c_str(), 0400);
  }
  std::ostringstream conf;
  conf << "listeners.tcp.default = 127.0.0.1:" << amqpPort << "\n"
       << "loopback_users = none\n"
       << "disk_free_limit.absolute = 1MB\n"
       << "default_user = " << login << "\n"
       << "default_pass = " << secret << "\n"
       << "default_permissions.configure = .*\n"
       << "default_permissions.read = .*\n"
       << "default_permissions.write = .*\n"
       << "log.console = false\n"
       << "log.file.level = info\n";
  if (tls) {
    TestCerts certs(d.path());
    ca = certs.caCert;
    conf << "listeners.ssl.default = 127.0.0.1:" << amqpsPort << "\n"
         << "ssl_options.cacertfile = " << certs.caCert << "\n"
         << "ssl_options.certfile = " << certs.serverCert << "\n"
         << "ssl_options.keyfile = " << certs.serverKey << "\n"
         << "ssl_options.verify = verify_none\n"
         << "ssl_options.fail_if_no_peer_cert = false\n";
  }
  std::string const confFile = d.write("rabbitmq.conf", conf.str());
  std::string const envFile = d.write("rabbitmq-env.conf", "");
  std::string const plugins = d.write("enabled_plugins", "[].\n");

  std::string const epmdBin = "/usr/bin/epmd";
  // epmd runs as its own process on a chosen port because the node is told not to start one
  // (-start_epmd false) and finds it through ERL_EPMD_PORT.
  epmd = spawn({epmdBin, "-port", std::to_string(epmdPort), "-address", "127.0.0.1"}, {},
               d.file("epmd.out"), SIGKILL);

  // E.g. "pgwtest4242n0@localhost" for the first broker of process 4242; the node's log file read
  // on failure is named after it.
  std::string const node =
      "pgwtest" + std::to_string(::getpid()) + "n" + std::to_string(brokerCounter++) + "@localhost";
  std::map<std::string, std::string> env = {
      {"HOME", d.path()},
      {"RABBITMQ_NODENAME", node},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(amqpPort)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort)},
      {"ERL_EPMD_PORT", std::to_string(epmdPort)},
      {"RABBITMQ_CONFIG_FILE", confFile},
      {"RABBITMQ_CONF_ENV_FILE", envFile},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", d.file("advanced.config")},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", plugins},
      {"RABBITMQ_MNESIA_BASE", d.file("mnesia")},
      {"RABBITMQ_LOG_BASE", d.file("log")},
      {"RABBITMQ_PID_FILE", d.file("rabbit.pid")},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-start_epmd false"},
  };
  // Give epmd a moment to bind before the node registers with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server = spawn({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env, d.file("server.out"), SIGTERM);

  auto const end = Clock::now() + std::chrono::seconds(60);
  // Polls every 200 ms. A server that exits, or 60 s without an answer, leads to stop and a throw
  // that carries the ends of the server's output and of the node log.
  while (true) {
    if (probe()) return;
    bool gone = exited(server);
    if (gone || Clock::now() > end) {
      // exited has already reaped the server, so stop must not signal or wait for that pid again.
      if (gone) server = -1;
      std::string why =
          (gone ? "RabbitBroker: server exited\n" : "RabbitBroker: not ready in 60 s\n") +
          tail(d.file("server.out"), 3000) + "\n" + tail(d.file("log/" + node + ".log"), 3000);
      stop();
      throw std::runtime_error(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

RabbitBroker::~RabbitBroker() { stop(); }

// Server first, then epmd, each with SIGTERM and a grace period (20 s, 5 s) before SIGKILL; the
// pids are reset to -1, so a second call does nothing.
void RabbitBroker::stop() {
  if (server > 0) {
    ::kill(server, SIGTERM);
    reap(server, std::chrono::seconds(20));
    server = -1;
  }
  if (epmd > 0) {
    ::kill(epmd, SIGTERM);
    reap(epmd, std::chrono::seconds(5));
    epmd = -1;
  }
}

// The broker is ready when its AMQP listener answers the protocol header with a
// Connection.Start method frame (type 1); listeners open only after boot is complete.
bool RabbitBroker::probe() const {
  // Each probe uses a new connection. A failure to connect, to send, or to get a first byte within
  // 2 s counts as not ready.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(amqpPort);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static char const header[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
    // MSG_NOSIGNAL stops a connection closed by a booting broker from raising SIGPIPE in the test
    // process.
    if (::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header) {
      pollfd p{fd, POLLIN, 0};
      unsigned char byte = 0;
      ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == 1;
    }
  }
  ::close(fd);
  return ok;
}

std::string RabbitBroker::url() const {
  return "amqp://" + login + ":" + secret + "@127.0.0.1:" + std::to_string(amqpPort) + "/";
}

std::string RabbitBroker::tlsUrl() const {
  return "amqps://" + login + ":" + secret + "@localhost:" + std::to_string(amqpsPort) + "/";
}

// The script sets up the connection, runs the caller's body with `ch` as the channel, and then
// closes; the script's standard output is returned.
std::string RabbitBroker::pika(std::string const& body) const {
  std::ostringstream script;
  script << "import json, sys, pika\n"
         << "conn = pika.BlockingConnection(pika.ConnectionParameters('127.0.0.1', " << amqpPort
         << ", credentials=pika.PlainCredentials('" << login << "', '" << secret << "')))\n"
         << "ch = conn.channel()\n"
         << body << "\n"
         << "conn.close()\n";
  static std::atomic<int> n{0};
  std::string const path = folder->write("pika" + std::to_string(n++) + ".py", script.str());
  std::string const out = path + ".out";
  std::string const err = path + ".err";
  pid_t pid = spawn({"/usr/bin/python3", path}, {}, out, SIGKILL, err);
  int status = 0;
  auto const end = Clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("pika script timed out:\n" + tail(err, 4000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Keeps up to 1 MiB of output. A nonzero exit or a death by signal throws with that output and
  // the end of standard error.
  std::string text = tail(out, 1 << 20);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("pika script failed:\n" + text + tail(err, 4000));
  return text;
}

namespace {
// Set by SetUp and owned until TearDown; broker() throws while it is null, e.g. after a failed
// start.
RabbitBroker* globalBroker = nullptr;
}

void RabbitBrokerEnvironment::SetUp() {
  try {
    globalBroker = new RabbitBroker(tls);
  } catch (std::exception const& e) {
    FAIL() << e.what();
  }
}

void RabbitBrokerEnvironment::TearDown() {
  delete globalBroker;
  globalBroker = nullptr;
}

RabbitBroker& RabbitBrokerEnvironment::broker() {
  if (!globalBroker) throw std::runtime_error("RabbitBrokerEnvironment: no broker");
  return *globalBroker;
}

}  // namespace Gateway::Test
