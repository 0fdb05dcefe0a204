#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>

#include "src/accept_error.h"

using Gateway::Error;
using Gateway::handleAcceptError;

namespace {

// Stands in for the listener: remembers the one pending wait so a test decides how it ends.
struct FakeListener {
    std::optional<std::chrono::nanoseconds> waited;
    std::function<void(boost::system::error_code const&)> pending;

    void asyncWait(std::chrono::nanoseconds duration, std::function<void(boost::system::error_code const&)>&& cb) {
        waited = duration;
        pending = std::move(cb);
    }
};

struct AcceptCase {
    char const* label;
    Error error;
    bool handled;         // the caller must not touch the stream
    int restartsAtOnce;   // before any wait ends
    bool waits;
};

}  // namespace

TEST(AcceptError, EachResultRestartsAcceptingTheWayItNeeds) {
    AcceptCase const cases[] = {
        {"accepted", Error(Error::ERR_OK), false, 0, false},
        {"listener failed", Error(Error::ERR_ACCEPT), true, 0, true},
        {"handshake failed", Error(Error::ERR_HANDSHAKE), true, 1, false},
        {"read failed", Error(Error::ERR_READ), true, 1, false},
    };
    for (AcceptCase const& c : cases) {
        SCOPED_TRACE(c.label);
        FakeListener listener;
        int restarts = 0;
        EXPECT_EQ(handleAcceptError(listener, "Srv", c.error, [&] { ++restarts; }), c.handled);
        EXPECT_EQ(restarts, c.restartsAtOnce);
        EXPECT_EQ(listener.waited.has_value(), c.waits);
    }
}

TEST(AcceptError, StoppedListenerRestartsOnlyWhenTheTenSecondPauseRunsOut) {
    FakeListener listener;
    int restarts = 0;
    ASSERT_TRUE(handleAcceptError(listener, "Srv", Error(Error::ERR_ACCEPT), [&] { ++restarts; }));
    ASSERT_TRUE(listener.waited);
    EXPECT_EQ(*listener.waited, std::chrono::seconds(10));

    // A wait replaced by a newer one (or cancelled at shutdown) must not start a second accept.
    listener.pending(boost::asio::error::operation_aborted);
    EXPECT_EQ(restarts, 0);

    listener.pending(boost::system::error_code());
    EXPECT_EQ(restarts, 1);
}
