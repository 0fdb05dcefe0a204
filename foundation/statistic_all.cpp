/*
 * Builds the statistics with a start time and three named device rows, and renders them as
 * indented text, setting the writer's level absolutely at each nesting step.
 */
#include "foundation/statistic_all.h"

#include "foundation/time_text.h"

namespace Gateway {

StatisticAll::StatisticAll()
    : timeStart(timeText()),
      allDevice{Counters("webUp", true), Counters("tcpDown", false), Counters("udpDown", true)} {}

void StatisticAll::toText(TextWriter& writer, bool full) const {
    // Any level the writer had on entry is overwritten, and the writer is left at level 0.
    writer.level = 1;
    writer.stream << "\r\n";
    writer.key("timeStart");
    writer.string(timeStart);

    writer.key("allDevice");
    writer.level = 2;
    writer.stream << "\r\n";
    for (auto const& row : allDevice) {
        writer.key(row.name);
        row.toText(writer);
    }
    writer.level = 1;

    writer.key("numClients");
    writer.stream << clients.size() << "\r\n";

    if (full) {
        writer.key("clients");
        writer.level = 2;
        writer.stream << "\r\n";
        for (auto const& client : clients) {
            // Each client starts a level-3 block, and its two counter rows step to level 4 inside
            // Counters::toText.
            writer.level = 3;
            writer.stream << "\r\n";
            writer.key("timeConnect");
            writer.string(client.timeConnect);
            writer.key("ipUp");
            writer.string(client.upText());
            writer.key("ipDown");
            writer.string(client.downText());
            writer.key(client.up.name);
            client.up.toText(writer);
            writer.key(client.down.name);
            client.down.toText(writer);
            writer.level = 2;
        }
    }
    writer.level = 0;
}

}  // namespace Gateway
