/*
 * Holds the process-wide traffic statistics: a fixed array of three aggregate rows, addressed by
 * the WEB_UP, TCP_DOWN and UDP_DOWN indexes, and a list of per-client records. Both renderings
 * walk the data in the same order: the start time, the three rows, the client count, and, when
 * full is set, each client's connect time, addresses and two counter rows. The spin mutex guards
 * all members, and callers must hold it for the whole rendering because neither rendering function
 * locks.
 */
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>

#include <boost/interprocess/sync/spin/mutex.hpp>

#include "foundation/client_stat.h"
#include "foundation/counters.h"
#include "foundation/text_writer.h"

namespace Gateway {

// Process-wide traffic statistics. Every access, including a whole rendering, must hold
// `lock` (e.g. std::lock_guard<StatisticAll::Lock> guard(stats.lock)); the rendering
// functions do not take it themselves.
class StatisticAll {
public:
    using Lock = boost::interprocess::ipcdetail::spin_mutex;

    // Rows of allDevice.
    static constexpr int WEB_UP = 0;
    // The indexes follow the order in which the constructor builds the rows: webUp, tcpDown,
    // udpDown.
    static constexpr int TCP_DOWN = 1;
    static constexpr int UDP_DOWN = 2;

    // timeStart = now, the three rows with zero counters, no clients.
    StatisticAll();
    // Not copyable, since the object owns the lock that guards it.
    StatisticAll(StatisticAll const&) = delete;
    StatisticAll& operator=(StatisticAll const&) = delete;

    void toText(TextWriter& writer, bool full) const;

    // Works with rapidjson::Writer and rapidjson::PrettyWriter over a StringBuffer.
    template <class JsonWriter>
    void toJson(JsonWriter& writer, bool full) const {
        writer.StartObject();
        writer.Key("timeStart");
        writer.String(timeStart.c_str(), static_cast<unsigned>(timeStart.size()));
        writer.Key("allDevice");
        writer.StartObject();
        for (auto const& row : allDevice) {
            writer.Key(row.name.c_str(), static_cast<unsigned>(row.name.size()));
            row.toJson(writer);
        }
        writer.EndObject();
        writer.Key("numClients");
        writer.Uint64(static_cast<uint64_t>(clients.size()));
        // numClients is written even when full is false, so the short form still tells how many
        // clients there are.
        if (full) {
            writer.Key("clients");
            writer.StartArray();
            for (auto const& client : clients) {
                writer.StartObject();
                writer.Key("timeConnect");
                writer.String(client.timeConnect.c_str(), static_cast<unsigned>(client.timeConnect.size()));
                std::string const up = client.upText();
                std::string const down = client.downText();
                writer.Key("ipUp");
                writer.String(up.c_str(), static_cast<unsigned>(up.size()));
                writer.Key("ipDown");
                writer.String(down.c_str(), static_cast<unsigned>(down.size()));
                writer.Key(client.up.name.c_str(), static_cast<unsigned>(client.up.name.size()));
                client.up.toJson(writer);
                writer.Key(client.down.name.c_str(), static_cast<unsigned>(client.down.name.size()));
                client.down.toJson(writer);
                writer.EndObject();
            }
            writer.EndArray();
        }
        writer.EndObject();
    }

    // Mutable so that a const StatisticAll can still be locked around the const renderings.
    mutable Lock lock;
    std::string timeStart;
    std::list<ClientStat> clients;
    std::array<Counters, 3> allDevice;
};

}  // namespace Gateway
