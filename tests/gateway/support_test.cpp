// Checks of the shared test helpers that the other test folders rely on.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;

TEST(Support, ChildProcessCapturesOutputAndStatus) {
  TempDir dir;
  // The shell writes to both stdout and stderr and exits with 3; the extra environment pair sets
  // PGW_X, so the log holds out-42, and one err line shows that stderr reaches the same log.
  ChildProcess ok("/bin/sh", {"-c", "echo out-$PGW_X; echo err >&2; exit 3"}, dir.file("a.log"),
                  {{"PGW_X", "42"}});
  EXPECT_EQ(ok.waitExit(10s), 3);
  EXPECT_TRUE(ok.waitForLine("out-42", 1s));
  EXPECT_EQ(ok.count("err"), 1u);

  ChildProcess sleeper("/bin/sleep", {"30"}, dir.file("b.log"));
  EXPECT_TRUE(sleeper.running());
  sleeper.sendSignal(SIGTERM);
  // A child ended by a signal is reported as 128 plus the signal number, which is 143 for SIGTERM.
  EXPECT_EQ(sleeper.waitExit(10s), 128 + SIGTERM);
}

TEST(Support, CertificatesVerifyAgainstTheirCa) {
  TempDir dir;
  TestCerts certs(dir.path());
  // The second set's server key opens only with the passphrase secret, as the two pkey runs below
  // show.
  TestCerts locked(dir.path(), "secret", "enc-");
  ChildProcess verify("/usr/bin/openssl",
                      {"verify", "-CAfile", certs.caCert, "-verify_ip", "127.0.0.1", certs.serverCert},
                      dir.file("v.log"));
  EXPECT_EQ(verify.waitExit(20s), 0) << verify.output();
  ChildProcess keyCheck("/usr/bin/openssl",
                        {"pkey", "-in", locked.serverKey, "-passin", "pass:secret", "-noout"},
                        dir.file("k.log"));
  EXPECT_EQ(keyCheck.waitExit(20s), 0) << keyCheck.output();
  ChildProcess wrongPass("/usr/bin/openssl",
                         {"pkey", "-in", locked.serverKey, "-passin", "pass:nope", "-noout"},
                         dir.file("w.log"));
  EXPECT_NE(wrongPass.waitExit(20s), 0);
}

TEST(Support, FreePortsAreDistinct) {
  // The third port comes from the IPv6 loopback; only its being nonzero is checked, not its
  // differing from the others.
  uint16_t a = freePort(), b = freePort(), c = freePort("::1");
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(c, 0);
}
