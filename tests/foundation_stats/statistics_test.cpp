// The three renderings of the traffic statistics, compared with exact texts.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/statistic_all.h"
#include "foundation/time_text.h"

namespace {

using Gateway::ClientStat;
using Gateway::Counters;
using Gateway::StatisticAll;

// Renders the indented text form while holding stats.lock, the same lock every helper here takes
// to read or change stats.
std::string text(StatisticAll const& stats, bool full) {
    std::lock_guard<StatisticAll::Lock> guard(stats.lock);
    Gateway::TextWriter writer;
    stats.toText(writer, full);
    // level back at 0 shows that every section toText opened was closed again.
    EXPECT_EQ(writer.level, 0);
    return writer.str();
}

// Single-line JSON from the rapidjson Writer, ending with the closing brace of the top object.
std::string compact(StatisticAll const& stats, bool full) {
    std::lock_guard<StatisticAll::Lock> guard(stats.lock);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    stats.toJson(writer, full);
    return buffer.GetString();
}

// The same JSON through PrettyWriter: four spaces per level, "\n" line ends, no trailing newline.
std::string pretty(StatisticAll const& stats, bool full) {
    std::lock_guard<StatisticAll::Lock> guard(stats.lock);
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    stats.toJson(writer, full);
    return buffer.GetString();
}

// Adds an entry the way an opening tunnel does.
std::list<ClientStat>::iterator open(StatisticAll& stats, std::string time, std::string ipUp, uint16_t portUp,
                                     std::string ipDown, uint16_t portDown, int kindDown) {
    std::lock_guard<StatisticAll::Lock> guard(stats.lock);
    ClientStat entry;
    entry.timeConnect = std::move(time);
    // The totals pointers aim into the allDevice array, so a flush reaches the shared row
    // directly; the entry's own counters copy that row's name and countFrames and so print the
    // same fields.
    entry.upTotals = &stats.allDevice[StatisticAll::WEB_UP];
    // kindDown 2 selects the UDP totals row; every other value selects the TCP row.
    entry.downTotals = &stats.allDevice[kindDown == 2 ? StatisticAll::UDP_DOWN : StatisticAll::TCP_DOWN];
    entry.up = Counters(entry.upTotals->name, entry.upTotals->countFrames);
    entry.down = Counters(entry.downTotals->name, entry.downTotals->countFrames);
    entry.ipUp = std::move(ipUp);
    entry.portUp = portUp;
    entry.ipDown = std::move(ipDown);
    entry.portDown = portDown;
    // clients is a std::list, so the returned iterator and the entry stay valid while other
    // entries are erased.
    stats.clients.push_back(std::move(entry));
    return std::prev(stats.clients.end());
}

// Adds pending counts to an entry and its totals rows, as a tunnel's flush does.
void flush(StatisticAll& stats, ClientStat& entry, Counters const& up, Counters const& down) {
    std::lock_guard<StatisticAll::Lock> guard(stats.lock);
    // The same counts go to the entry and to its totals rows, so a totals row is the sum of every
    // flush made on it, closed clients included.
    entry.up.add(up);
    entry.upTotals->add(up);
    entry.down.add(down);
    entry.downTotals->add(down);
}

// Argument order is recv bytes, send bytes, recv frames, send frames.
Counters counts(uint64_t recvBytes, uint64_t sendBytes, uint64_t recvFrames, uint64_t sendFrames) {
    Counters c;
    c.recvBytes = recvBytes;
    c.sendBytes = sendBytes;
    c.recvFrames = recvFrames;
    c.sendFrames = sendFrames;
    return c;
}

class Statistics : public ::testing::Test {
protected:
    // A fixed start time lets the renderings be compared as exact texts instead of patterns.
    Statistics() { stats.timeStart = "2026-03-01 10:00:00.005 +0100"; }
    StatisticAll stats;
};

// The text form has no braces or commas: lines end in "\r\n", each level indents four more spaces,
// a section is a line ending in ": " followed by its deeper lines, and tcpDown shows only byte
// counts because its row does not count frames.
std::string const kEmptyRowsText =
    "\r\n"
    "    \"timeStart\": \"2026-03-01 10:00:00.005 +0100\"\r\n"
    "    \"allDevice\": \r\n"
    "        \"webUp\": \r\n"
    "            \"recvBytes\": 0\r\n"
    "            \"sendBytes\": 0\r\n"
    "            \"recvFrames\": 0\r\n"
    "            \"sendFrames\": 0\r\n"
    "        \"tcpDown\": \r\n"
    "            \"recvBytes\": 0\r\n"
    "            \"sendBytes\": 0\r\n"
    "        \"udpDown\": \r\n"
    "            \"recvBytes\": 0\r\n"
    "            \"sendBytes\": 0\r\n"
    "            \"recvFrames\": 0\r\n"
    "            \"sendFrames\": 0\r\n"
    "    \"numClients\": 0\r\n";

// Left without the closing brace so each case appends either "}" or the clients array and then
// "}".
std::string const kEmptyRowsCompact =
    "{\"timeStart\":\"2026-03-01 10:00:00.005 +0100\",\"allDevice\":{"
    "\"webUp\":{\"recvBytes\":0,\"sendBytes\":0,\"recvFrames\":0,\"sendFrames\":0},"
    "\"tcpDown\":{\"recvBytes\":0,\"sendBytes\":0},"
    "\"udpDown\":{\"recvBytes\":0,\"sendBytes\":0,\"recvFrames\":0,\"sendFrames\":0}},"
    "\"numClients\":0";

// Also left open for each case to finish.
std::string const kEmptyRowsPretty =
    "{\n"
    "    \"timeStart\": \"2026-03-01 10:00:00.005 +0100\",\n"
    "    \"allDevice\": {\n"
    "        \"webUp\": {\n"
    "            \"recvBytes\": 0,\n"
    "            \"sendBytes\": 0,\n"
    "            \"recvFrames\": 0,\n"
    "            \"sendFrames\": 0\n"
    "        },\n"
    "        \"tcpDown\": {\n"
    "            \"recvBytes\": 0,\n"
    "            \"sendBytes\": 0\n"
    "        },\n"
    "        \"udpDown\": {\n"
    "            \"recvBytes\": 0,\n"
    "            \"sendBytes\": 0,\n"
    "            \"recvFrames\": 0,\n"
    "            \"sendFrames\": 0\n"
    "        }\n"
    "    },\n"
    "    \"numClients\": 0";

// With full set and no clients, the text form still prints a "clients" header with nothing under
// it, while both JSON forms print an empty array.
TEST_F(Statistics, NoClientsInEveryRendering) {
    struct Case {
        char const* form;
        std::string (*render)(StatisticAll const&, bool);
        bool full;
        std::string expected;
    } const cases[] = {
        {"text", text, false, kEmptyRowsText},
        {"text", text, true, kEmptyRowsText + "    \"clients\": \r\n"},
        {"compact", compact, false, kEmptyRowsCompact + "}"},
        {"compact", compact, true, kEmptyRowsCompact + ",\"clients\":[]}"},
        {"pretty", pretty, false, kEmptyRowsPretty + "\n}"},
        {"pretty", pretty, true, kEmptyRowsPretty + ",\n    \"clients\": []\n}"},
    };
    // form and full identify the failing case in the message.
    for (auto const& c : cases) {
        EXPECT_EQ(c.render(stats, c.full), c.expected) << c.form << " full=" << c.full;
    }
}

TEST_F(Statistics, ClientsWithCountsInEveryRendering) {
    auto first = open(stats, "2026-03-01 10:00:01.000 +0100", "127.0.0.1", 50000, "127.0.0.1", 22, 1);
    // Kind 2 binds the second client to the udpDown row.
    auto second = open(stats, "2026-03-01 10:00:01.000 +0100", "::1", 50001, "::1", 5900, 2);
    // webUp totals add both clients: recv bytes 10 + 1 = 11, send bytes 20 + 2 = 22, frames 3 + 1
    // = 4 and 4 + 1 = 5; tcpDown gets only the first client's down counts, whose frames are 0 and
    // never printed, and udpDown only the second's.
    flush(stats, *first, counts(10, 20, 3, 4), counts(20, 10, 0, 0));
    flush(stats, *second, counts(1, 2, 1, 1), counts(7, 8, 5, 6));

    // In the text form each client starts with an empty line, its addresses join IP and port with
    // a plain colon, without brackets even for IPv6, and its two counter sections carry the names
    // of the totals rows they were bound to.
    std::string const textExpected =
        "\r\n"
        "    \"timeStart\": \"2026-03-01 10:00:00.005 +0100\"\r\n"
        "    \"allDevice\": \r\n"
        "        \"webUp\": \r\n"
        "            \"recvBytes\": 11\r\n"
        "            \"sendBytes\": 22\r\n"
        "            \"recvFrames\": 4\r\n"
        "            \"sendFrames\": 5\r\n"
        "        \"tcpDown\": \r\n"
        "            \"recvBytes\": 20\r\n"
        "            \"sendBytes\": 10\r\n"
        "        \"udpDown\": \r\n"
        "            \"recvBytes\": 7\r\n"
        "            \"sendBytes\": 8\r\n"
        "            \"recvFrames\": 5\r\n"
        "            \"sendFrames\": 6\r\n"
        "    \"numClients\": 2\r\n"
        "    \"clients\": \r\n"
        "\r\n"
        "            \"timeConnect\": \"2026-03-01 10:00:01.000 +0100\"\r\n"
        "            \"ipUp\": \"127.0.0.1:50000\"\r\n"
        "            \"ipDown\": \"127.0.0.1:22\"\r\n"
        "            \"webUp\": \r\n"
        "                \"recvBytes\": 10\r\n"
        "                \"sendBytes\": 20\r\n"
        "                \"recvFrames\": 3\r\n"
        "                \"sendFrames\": 4\r\n"
        "            \"tcpDown\": \r\n"
        "                \"recvBytes\": 20\r\n"
        "                \"sendBytes\": 10\r\n"
        "\r\n"
        "            \"timeConnect\": \"2026-03-01 10:00:01.000 +0100\"\r\n"
        "            \"ipUp\": \"::1:50001\"\r\n"
        "            \"ipDown\": \"::1:5900\"\r\n"
        "            \"webUp\": \r\n"
        "                \"recvBytes\": 1\r\n"
        "                \"sendBytes\": 2\r\n"
        "                \"recvFrames\": 1\r\n"
        "                \"sendFrames\": 1\r\n"
        "            \"udpDown\": \r\n"
        "                \"recvBytes\": 7\r\n"
        "                \"sendBytes\": 8\r\n"
        "                \"recvFrames\": 5\r\n"
        "                \"sendFrames\": 6\r\n";
    EXPECT_EQ(text(stats, true), textExpected);

    std::string const rowsCompact =
        "{\"timeStart\":\"2026-03-01 10:00:00.005 +0100\",\"allDevice\":{"
        "\"webUp\":{\"recvBytes\":11,\"sendBytes\":22,\"recvFrames\":4,\"sendFrames\":5},"
        "\"tcpDown\":{\"recvBytes\":20,\"sendBytes\":10},"
        "\"udpDown\":{\"recvBytes\":7,\"sendBytes\":8,\"recvFrames\":5,\"sendFrames\":6}},"
        "\"numClients\":2";
    // Without full the clients are left out, while numClients still reports 2.
    EXPECT_EQ(compact(stats, false), rowsCompact + "}");
    EXPECT_EQ(compact(stats, true),
              rowsCompact +
                  ",\"clients\":["
                  "{\"timeConnect\":\"2026-03-01 10:00:01.000 +0100\",\"ipUp\":\"127.0.0.1:50000\","
                  "\"ipDown\":\"127.0.0.1:22\","
                  "\"webUp\":{\"recvBytes\":10,\"sendBytes\":20,\"recvFrames\":3,\"sendFrames\":4},"
                  "\"tcpDown\":{\"recvBytes\":20,\"sendBytes\":10}},"
                  "{\"timeConnect\":\"2026-03-01 10:00:01.000 +0100\",\"ipUp\":\"::1:50001\",\"ipDown\":\"::1:5900\","
                  "\"webUp\":{\"recvBytes\":1,\"sendBytes\":2,\"recvFrames\":1,\"sendFrames\":1},"
                  "\"udpDown\":{\"recvBytes\":7,\"sendBytes\":8,\"recvFrames\":5,\"sendFrames\":6}}]}");

    std::string const prettyExpected =
        "{\n"
        "    \"timeStart\": \"2026-03-01 10:00:00.005 +0100\",\n"
        "    \"allDevice\": {\n"
        "        \"webUp\": {\n"
        "            \"recvBytes\": 11,\n"
        "            \"sendBytes\": 22,\n"
        "            \"recvFrames\": 4,\n"
        "            \"sendFrames\": 5\n"
        "        },\n"
        "        \"tcpDown\": {\n"
        "            \"recvBytes\": 20,\n"
        "            \"sendBytes\": 10\n"
        "        },\n"
        "        \"udpDown\": {\n"
        "            \"recvBytes\": 7,\n"
        "            \"sendBytes\": 8,\n"
        "            \"recvFrames\": 5,\n"
        "            \"sendFrames\": 6\n"
        "        }\n"
        "    },\n"
        "    \"numClients\": 2,\n"
        "    \"clients\": [\n"
        "        {\n"
        "            \"timeConnect\": \"2026-03-01 10:00:01.000 +0100\",\n"
        "            \"ipUp\": \"127.0.0.1:50000\",\n"
        "            \"ipDown\": \"127.0.0.1:22\",\n"
        "            \"webUp\": {\n"
        "                \"recvBytes\": 10,\n"
        "                \"sendBytes\": 20,\n"
        "                \"recvFrames\": 3,\n"
        "                \"sendFrames\": 4\n"
        "            },\n"
        "            \"tcpDown\": {\n"
        "                \"recvBytes\": 20,\n"
        "                \"sendBytes\": 10\n"
        "            }\n"
        "        },\n"
        "        {\n"
        "            \"timeConnect\": \"2026-03-01 10:00:01.000 +0100\",\n"
        "            \"ipUp\": \"::1:50001\",\n"
        "            \"ipDown\": \"::1:5900\",\n"
        "            \"webUp\": {\n"
        "                \"recvBytes\": 1,\n"
        "                \"sendBytes\": 2,\n"
        "                \"recvFrames\": 1,\n"
        "                \"sendFrames\": 1\n"
        "            },\n"
        "            \"udpDown\": {\n"
        "                \"recvBytes\": 7,\n"
        "                \"sendBytes\": 8,\n"
        "                \"recvFrames\": 5,\n"
        "                \"sendFrames\": 6\n"
        "            }\n"
        "        }\n"
        "    ]\n"
        "}";
    EXPECT_EQ(pretty(stats, true), prettyExpected);
}

TEST_F(Statistics, NotFullOmitsClientsButCountsThem) {
    open(stats, "t", "10.1.1.1", 1, "10.2.2.2", 2, 1);
    for (auto const& rendered : {text(stats, false), compact(stats, false), pretty(stats, false)}) {
        // Searching "clients\"" with a lowercase c cannot match numClients, so only a clients
        // section would be found.
        EXPECT_EQ(rendered.find("clients\""), std::string::npos) << rendered;
        // No client address may appear either.
        EXPECT_EQ(rendered.find("10.1.1.1"), std::string::npos) << rendered;
    }
    EXPECT_NE(text(stats, false).find("    \"numClients\": 1\r\n"), std::string::npos);
    // When not full, numClients is the last field, so the closing brace follows it directly.
    EXPECT_NE(compact(stats, false).find("\"numClients\":1}"), std::string::npos);
}

TEST_F(Statistics, ClosedClientLeavesTotalsAndOtherEntriesIntact) {
    auto first = open(stats, "t1", "127.0.0.1", 1000, "127.0.0.1", 80, 1);
    auto second = open(stats, "t1", "127.0.0.1", 1001, "127.0.0.1", 81, 1);
    // Only the first client has counts before it is removed.
    flush(stats, *first, counts(100, 200, 1, 2), counts(200, 100, 0, 0));
    {
        std::lock_guard<StatisticAll::Lock> guard(stats.lock);
        // Removing the entry under the lock, like every other change to stats.
        stats.clients.erase(first);
    }
    // The survivor's entry and its totals pointers still work after the removal.
    flush(stats, *second, counts(1, 1, 1, 1), counts(1, 1, 0, 0));
    // The totals keep the removed client's counts: webUp 100 + 1 = 101 and 200 + 1 = 201 bytes, 1
    // + 1 = 2 and 2 + 1 = 3 frames; tcpDown 201 and 101; only the survivor is listed, and
    // numClients drops to 1.
    EXPECT_EQ(compact(stats, true),
              "{\"timeStart\":\"2026-03-01 10:00:00.005 +0100\",\"allDevice\":{"
              "\"webUp\":{\"recvBytes\":101,\"sendBytes\":201,\"recvFrames\":2,\"sendFrames\":3},"
              "\"tcpDown\":{\"recvBytes\":201,\"sendBytes\":101},"
              "\"udpDown\":{\"recvBytes\":0,\"sendBytes\":0,\"recvFrames\":0,\"sendFrames\":0}},"
              "\"numClients\":1,\"clients\":[{\"timeConnect\":\"t1\",\"ipUp\":\"127.0.0.1:1001\","
              "\"ipDown\":\"127.0.0.1:81\",\"webUp\":{\"recvBytes\":1,\"sendBytes\":1,\"recvFrames\":1,"
              "\"sendFrames\":1},\"tcpDown\":{\"recvBytes\":1,\"sendBytes\":1}}]}");
}

TEST(StatisticsCreation, StartsWithNowAndThreeZeroRows) {
    std::regex const timeForm("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [+-]\\d{4}");
    // timeText() gives the time to the millisecond with its UTC offset.
    EXPECT_TRUE(std::regex_match(Gateway::timeText(), timeForm)) << Gateway::timeText();
    StatisticAll const stats;
    // A default-constructed StatisticAll stamps timeStart in that same form.
    EXPECT_TRUE(std::regex_match(stats.timeStart, timeForm)) << stats.timeStart;
    EXPECT_TRUE(stats.clients.empty());
    struct Row {
        char const* name;
        bool frames;
    } const rows[] = {{"webUp", true}, {"tcpDown", false}, {"udpDown", true}};
    // Rows are ordered webUp, tcpDown, udpDown, and only tcpDown leaves frames uncounted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stats.allDevice[i].name, rows[i].name);
        EXPECT_EQ(stats.allDevice[i].countFrames, rows[i].frames);
        // The counters are unsigned, so their sum is 0 only if all four start at zero.
        EXPECT_EQ(stats.allDevice[i].recvBytes + stats.allDevice[i].sendBytes + stats.allDevice[i].recvFrames +
                      stats.allDevice[i].sendFrames,
                  0u);
    }
}

}  // namespace
