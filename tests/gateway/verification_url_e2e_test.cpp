// How the gateway uses its verification URL once it has read it: the path goes out meaning what
// the URL means, with every byte that a request line cannot carry raw percent-encoded; the
// client's target cannot take the request out of that path; "https" in any case means TLS (and
// port 443 when the URL names none), and an exchange that has used TLS never goes on in clear;
// a URL that names no host reaches nothing. The real program on loopback, one gateway port per URL, with raw listeners and stub
// services in place of the verification service.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/http_probe.h"
#include "tests/support/lookup_shim.h"
#include "tests/support/raw_listener.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;

namespace {

std::string upgradeTo(std::string const& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

std::string const kRefusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

// A gateway with one plain port per verification URL, in the order given.
class GatewayPerUrl {
public:
    GatewayPerUrl(TempDir const& dir, std::vector<std::string> const& urls,
                  std::map<std::string, std::string> const& env = {}) {
        std::string yaml = "gwservers:\n";
        for (auto const& url : urls) {
            ports.push_back(freePort());
            yaml += "  - listen: \"127.0.0.1:" + std::to_string(ports.back()) + "\"\n    checktoken:\n      url: '" +
                    url + "'\n";
        }
        gateway = std::make_unique<GatewayProcess>(dir, yaml, std::vector<std::string>{}, env);
    }

    bool listening() const {
        for (uint16_t port : ports) {
            if (!gateway->waitFor("Listening on 127.0.0.1:" + std::to_string(port))) return false;
        }
        return true;
    }

    // Status of the answer to a WebSocket upgrade of `target` on the port of URL `index` (0: no
    // answer).
    unsigned upgrade(size_t index, std::string const& target = "/t") const {
        auto const r = HttpProbe(ports.at(index)).sendRaw(upgradeTo(target));
        return r.answered ? r.response.result_int() : 0;
    }

    std::string output() const { return gateway->output(); }
    size_t count(std::string const& text) const { return gateway->process().count(text); }

    ~GatewayPerUrl() {
        std::string const out = gateway->output();
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }

private:
    std::vector<uint16_t> ports;
    std::unique_ptr<GatewayProcess> gateway;
};

}  // namespace

// The configured path is percent-decoded. A line end, a zero byte, a space or a byte above 127
// that it encodes goes out encoded again: the service gets one request whose fields are the
// gateway's own, never one that the path extended. So does an encoded "?", "#" or "%", which
// raw would end the path, start a fragment or another escape. Every other byte goes out as
// before.
TEST(VerificationUrl, PathGoesOutAsTheUrlMeansIt) {
    TempDir dir;
    RawListener service("127.0.0.1", 0, kRefusal);
    ASSERT_TRUE(service.listening());
    std::string const at = "127.0.0.1:" + std::to_string(service.port());
    struct Case {
        std::string path;    // as configured
        std::string target;  // as it must reach the service, the client's "/t" appended
    } const cases[] = {
        {"/verify%0D%0AX-Injected:%20yes%0D%0AX-Pad:%20x", "/verify%0D%0AX-Injected:%20yes%0D%0AX-Pad:%20x/t"},
        {"/v%00w%20x%7F%09%C3%A9%0A%0A", "/v%00w%20x%7F%09%C3%A9%0A%0A/t"},
        {"/api/v%65rify/a-b_c~d.e!$&()*+,;=:@", "/api/verify/a-b_c~d.e!$&()*+,;=:@/t"},
        {"/v%3Fq%3D1%23h", "/v%3Fq=1%23h/t"},
        {"/a%25", "/a%25/t"},
        {"/a%2541%3f", "/a%2541%3F/t"},
    };
    std::vector<std::string> urls;
    for (auto const& c : cases) urls.push_back("http://" + at + c.path);
    GatewayPerUrl gw(dir, urls);
    ASSERT_TRUE(gw.listening()) << gw.output();

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(gw.upgrade(i), 401u) << gw.output();
        ASSERT_TRUE(service.waitForRequests(i + 1, 10s)) << gw.output();
        EXPECT_EQ(service.requests()[i], "POST " + cases[i].target +
                                             " HTTP/1.1\r\nAccept: application/json\r\n"
                                             "X-Forwarded-For: 127.0.0.1\r\nHost: " + at + "\r\n\r\n");
    }
    EXPECT_EQ(service.connections(), std::size(cases));
}

// The client's target is appended to the configured path, and a service that normalises its
// path, as most frameworks do, must still find the request under that path. A target with a
// ".." segment, however written (percent-encoded, with path parameters, beside an encoded or a
// back slash), or not in origin form (absolute form, authority form, "*", a raw "#"), is refused
// with 400 before anything is sent. Every other target goes out as before, byte for byte.
TEST(VerificationUrl, ClientTargetCannotLeaveThePath) {
    TempDir dir;
    RawListener service("127.0.0.1", 0, kRefusal);
    ASSERT_TRUE(service.listening());
    std::string const at = "127.0.0.1:" + std::to_string(service.port());
    GatewayPerUrl gw(dir, {"http://" + at + "/api/verify", "http://" + at});
    ASSERT_TRUE(gw.listening()) << gw.output();

    struct Case {
        size_t port;         // 0: the configured path is /api/verify; 1: the URL has no path
        std::string client;  // the client's request target
        std::string sent;    // the target that reaches the service; empty: refused with 400
    } const cases[] = {
        {0, "/../../../admin", ""},
        {0, "/%2e%2e/%2e%2e/%2e%2e/admin", ""},
        {0, "/%2E%2e/.%2E/%2e./admin", ""},
        {0, "/a/../../../../admin", ""},
        {0, "//../admin", ""},
        {0, "/a/..", ""},
        {0, "/a/..?x=1", ""},
        {0, "/..;/..;/admin", ""},
        {0, "/..%2f..%2Fadmin", ""},
        {0, "/..\\..\\admin", ""},
        {0, "/..%5c..%5Cadmin", ""},
        {0, "http://evil.example/x", ""},
        {0, "*", ""},
        {0, "evil.example:443", ""},
        {0, "a//b", ""},
        // An escape at the very end of the path is decoded too.
        {0, "/%2e%2e", ""},
        {0, "/a/.%2E?x=1", ""},
        // An origin-form target has no fragment: a service that reads the target as a URL would
        // drop it and resolve the ".." before it, or, with "#" sent encoded, the ".." after it.
        {0, "/..#", ""},
        {0, "/%2e%2e#", ""},
        {0, "/.%2E#frag", ""},
        {0, "/#/../../x", ""},
        {0, "/a#/../../../x", ""},
        {0, "/t?x=1#y", ""},
        {1, "/../admin", ""},
        {1, "http://evil.example/x", ""},
        {1, "*", ""},
        {0, "/t", "/api/verify/t"},
        {0, "/s/42?x=1", "/api/verify/s/42?x=1"},
        {0, "///a?x=1", "/api/verify/a?x=1"},
        {0, "/", "/api/verify/"},
        {0, "/a/./b/.", "/api/verify/a/./b/."},
        {0, "/a..b/...c/.x/x./%2e%2ex/..x?r=/../../admin", "/api/verify/a..b/...c/.x/x./%2e%2ex/..x?r=/../../admin"},
        {1, "/t?token=%2e%2e", "/t?token=%2e%2e"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.client);
        size_t const before = service.connections();
        unsigned const status = gw.upgrade(c.port, c.client);
        if (c.sent.empty()) {
            EXPECT_EQ(status, 400u) << gw.output();
            EXPECT_EQ(service.connections(), before);
            continue;
        }
        EXPECT_EQ(status, 401u) << gw.output();
        ASSERT_TRUE(service.waitForRequests(before + 1, 10s)) << gw.output();
        std::string const head = service.requests()[before];
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST " + c.sent + " HTTP/1.1");
    }
}

// The scheme is read in any case: a verification service named "HTTPS://" or "Https://" is
// reached over TLS, so a listener that speaks plain HTTP sees a handshake, no request line.
TEST(VerificationUrl, HttpsInAnyCaseIsReachedOverTls) {
    TempDir dir;
    RawListener plain("127.0.0.1", 0, kRefusal);
    ASSERT_TRUE(plain.listening());
    std::string const at = "127.0.0.1:" + std::to_string(plain.port());
    std::vector<std::string> const urls = {"https://" + at + "/v", "HTTPS://" + at + "/v", "Https://" + at + "/v"};
    GatewayPerUrl gw(dir, urls);
    ASSERT_TRUE(gw.listening()) << gw.output();

    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        // The listener answers the handshake with plain text: the handshake fails.
        EXPECT_EQ(gw.upgrade(i), 400u) << gw.output();
        ASSERT_TRUE(plain.waitForRequests(i + 1, 10s)) << gw.output();
        std::string const first = plain.requests()[i];
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first.substr(0, 2), "\x16\x03") << first;  // a TLS handshake record
    }
    EXPECT_EQ(gw.count("socket was close ERR_HANDSHAKE"), urls.size()) << gw.output();
}

// Once the exchange has used TLS it never goes on in clear: a redirect from a TLS service to a
// plain address, also after an earlier plain hop, is not followed; the client gets 400 and the
// plain address receives nothing, neither the client's target nor its fields. Redirects that
// keep the transport (https to https, http to http) and one that takes up TLS are followed.
TEST(VerificationUrl, RedirectNeverLeavesTls) {
    TempDir dir;
    TestCerts certs(dir.path());
    StubVerifier tls(dir, certs.serverCert, certs.serverKey, "tls");
    StubVerifier plain(dir, "", "", "plain");
    RawListener watch("127.0.0.1", 0, kRefusal);
    ASSERT_TRUE(watch.listening());
    std::string const watchAt = "127.0.0.1:" + std::to_string(watch.port());
    // A plain service that sends every exchange on to the TLS one.
    RawListener toTls("127.0.0.1", 0,
                      "HTTP/1.1 302 Found\r\nLocation: " + tls.url("/r") + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(toTls.listening());
    GatewayPerUrl gw(dir, {tls.url("/v"), plain.url("/v"), "http://127.0.0.1:" + std::to_string(toTls.port()) + "/v"},
                     {{"SSL_CERT_FILE", certs.caCert}});
    ASSERT_TRUE(gw.listening()) << gw.output();

    // Each stub redirects as often as count allows it (counted per stub), then answers 200 with
    // a body that is no JSON: 406 tells that the chain was followed to its end.
    struct Case {
        char const* what;
        size_t port;  // 0: https service, 1: http service, 2: http service redirecting to https
        std::string target;
        unsigned status;
        size_t tlsRequests;    // requests the TLS service received
        size_t plainRequests;  // requests the plain service received
    } const cases[] = {
        {"https to http", 0, "/t?mode=redirect&loc=http://" + watchAt + "/r", 400, 1, 0},
        {"https to HTTP", 0, "/t?mode=redirect&loc=HTTP://" + watchAt + "/r", 400, 1, 0},
        {"https to ws", 0, "/t?mode=redirect&loc=ws://" + watchAt + "/r", 400, 1, 0},
        {"http to https to http", 2, "/t?mode=redirect&loc=http://" + watchAt + "/r", 400, 1, 0},
        {"https to https", 0, "/t?mode=redirect&count=1&chain=s&body=x&loc=" + tls.url("/r"), 406, 2, 0},
        {"http to http", 1, "/t?mode=redirect&count=1&chain=p&body=x&loc=" + plain.url("/r"), 406, 0, 2},
        {"http to https", 1, "/t?mode=redirect&count=1&chain=u&body=x&loc=" + tls.url("/r"), 406, 2, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        size_t const tlsBefore = tls.requests().size();
        size_t const plainBefore = plain.requests().size();
        EXPECT_EQ(gw.upgrade(c.port, c.target), c.status) << gw.output();
        EXPECT_EQ(tls.requests().size() - tlsBefore, c.tlsRequests);
        EXPECT_EQ(plain.requests().size() - plainBefore, c.plainRequests);
    }
    EXPECT_EQ(watch.connections(), 0u) << gw.output();
    EXPECT_EQ(toTls.connections(), 1u);
    EXPECT_EQ(gw.count("Redirect from TLS to a plain address not followed"), 4u) << gw.output();
}

// Without a port, "https" in any case means port 443 and "http" port 80: the port that the
// gateway asks the name lookup of the service's host for (seen without binding port 443,
// which needs the right to). The name is not found, so nothing is connected.
TEST(VerificationUrl, SchemeWithoutPortMeansItsDefaultPort) {
    TempDir dir;
    LookupShim lookups(dir);
    struct Case {
        std::string url;
        std::string service;
    } const cases[] = {
        {"https://verify.palinor.test/v", "443"},      {"HTTPS://verify.palinor.test/v", "443"},
        {"Https://verify.palinor.test:/v", "443"},     {"http://verify.palinor.test/v", "80"},
        {"HTTP://verify.palinor.test/v", "80"},        {"https://verify.palinor.test:8443/v", "8443"},
    };
    std::vector<std::string> urls;
    for (auto const& c : cases) urls.push_back(c.url);
    GatewayPerUrl gw(dir, urls, lookups.env());
    ASSERT_TRUE(gw.listening()) << gw.output();

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].url);
        EXPECT_EQ(gw.upgrade(i), 400u) << gw.output();
        ASSERT_TRUE(lookups.waitFor(i + 1, 10s)) << gw.output();
        EXPECT_EQ(lookups.lines().at(i), "verify.palinor.test " + cases[i].service);
    }
}

// A verification URL without a host is accepted at load, but at the upgrade it is a failed
// resolve: the client gets 400 and nothing is connected, least of all a service on this
// machine, which the resolver would take the empty name for.
TEST(VerificationUrl, UrlWithoutHostConnectsNowhere) {
    TempDir dir;
    uint16_t const port = freePort();
    RawListener watch4("127.0.0.1", port);
    RawListener watch6("::1", port);
    ASSERT_TRUE(watch4.listening());
    std::string const p = std::to_string(port);
    std::vector<std::string> const urls = {
        "http:/127.0.0.1:" + p + "/verify",  // one slash: the host went into the path
        "http:///verify",
        "http://:" + p + "/verify",
        "localhost:" + p,  // the scheme "localhost" with the path "<port>"
    };
    GatewayPerUrl gw(dir, urls);
    ASSERT_TRUE(gw.listening()) << gw.output();

    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        EXPECT_EQ(gw.upgrade(i), 400u) << gw.output();
    }
    EXPECT_EQ(gw.count("socket was close ERR_RESOLVE"), urls.size()) << gw.output();
    EXPECT_EQ(watch4.connections(), 0u);
    EXPECT_EQ(watch6.connections(), 0u);
}
