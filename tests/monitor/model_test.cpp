// talvo monitor's model: the per-ID rows (counts, changed bytes, cycle time), the bound on the
// table, and messages that carry only what changed since the stream's previous one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/cli/monitor/model.h"

namespace talvo::cli::monitor {
namespace {

using nlohmann::json;
constexpr int64_t kMs = 1'000'000;

Frame frame(uint32_t id, std::vector<uint8_t> data, bool extended = false) {
    Frame f;
    f.id = id;
    f.extended = extended;
    f.dlc = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

Model oneModule() {
    Model m;
    m.startNs = 1000 * kMs;
    ModuleView v;
    v.serial = 0xC0FFEE;
    PortView p;
    p.port = 2;
    p.name = "C0FFEE:2";
    p.bitRate = 500000;
    v.ports.push_back(std::move(p));
    m.modules.push_back(std::move(v));
    return m;
}

PortTable& table(Model& m) {
    return m.modules[0].ports[0].table;
}

json rows(const json& message) {
    return message["modules"][0]["ports"][0]["rows"];
}

TEST(Model, RowsCountAndMarkTheBytesThatChanged) {
    Model m = oneModule();
    const int64_t t0 = 2000 * kMs;
    table(m).add(frame(0x123, {1, 2, 3, 4}), t0, &m.version);
    table(m).add(frame(0x123, {1, 2, 9, 4}), t0 + 10 * kMs, &m.version);
    table(m).add(frame(0x12345678, {}, true), t0 + 15 * kMs, &m.version);
    table(m).add(frame(0x123, {1, 2, 9, 4, 5}), t0 + 20 * kMs, &m.version);
    StreamCursor cursor;
    json msg = json::parse(snapshotJson(m, t0 + 25 * kMs, "[]", &cursor));
    ASSERT_EQ(rows(msg).size(), 2u);
    const json std = rows(msg)[0];
    EXPECT_EQ(std[0], 0x123);
    EXPECT_EQ(std[1], 5);                          // dlc
    EXPECT_EQ(std[2], "0102090405");               // data
    EXPECT_EQ(std[3], 3);                          // count
    EXPECT_DOUBLE_EQ(std[5].get<double>(), 10.0);  // cycle ms
    EXPECT_EQ(std[7], 5);                          // age of the latest frame, ms
    EXPECT_EQ(std[8], 0b10100);                    // byte 2 changed, byte 4 appeared
    EXPECT_EQ(std.size(), 9u);                     // neither remote nor decoded: left out
    EXPECT_EQ(rows(msg)[1][0], 0x80000000u | 0x12345678u);
    EXPECT_EQ(rows(msg)[1][7], 10);
    // A second later the marks are gone, though nothing else changed: the mask is left out.
    cursor = {};
    msg = json::parse(snapshotJson(m, t0 + 1020 * kMs, "[]", &cursor));
    EXPECT_EQ(rows(msg)[0].size(), 8u);
    EXPECT_EQ(rows(msg)[0][7], 1000);
}

TEST(Model, MessagesCarryOnlyWhatChanged) {
    Model m = oneModule();
    for (uint32_t id = 0; id < 100; ++id)
        table(m).add(frame(id, {uint8_t(id)}), 2000 * kMs, &m.version);
    StreamCursor cursor;
    json first = json::parse(snapshotJson(m, 2000 * kMs, "[]", &cursor));
    EXPECT_TRUE(first["full"]);
    EXPECT_EQ(rows(first).size(), 100u);
    EXPECT_TRUE(first["modules"][0].contains("info"));
    json none = json::parse(snapshotJson(m, 2100 * kMs, "null", &cursor));
    EXPECT_EQ(rows(none).size(), 0u);
    EXPECT_FALSE(none["modules"][0].contains("info"));
    EXPECT_TRUE(none["tx"].is_null());
    table(m).add(frame(7, {8}), 2150 * kMs, &m.version);
    json one = json::parse(snapshotJson(m, 2200 * kMs, "null", &cursor));
    ASSERT_EQ(rows(one).size(), 1u);
    EXPECT_EQ(rows(one)[0][0], 7);
    EXPECT_EQ(rows(one)[0][3], 2);
}

TEST(Model, ThePanelGoesAtOnceWhenItsStateChangesAndItsCountersOnceASecond) {
    Model m = oneModule();
    ModuleView& v = m.modules[0];
    StreamCursor cursor;
    int64_t t = 2000 * kMs;
    json msg = json::parse(snapshotJson(m, t, "[]", &cursor));
    ASSERT_TRUE(msg["modules"][0].contains("info"));
    // Under traffic the counters change before every message of 100 ms: the panel goes with
    // the first message a second or more after the previous panel, with the latest counters.
    std::vector<int64_t> sentAt;
    for (int i = 1; i <= 25; ++i) {
        t += 100 * kMs;
        v.ports[0].counters.rxStored = uint64_t(i);
        v.version = ++m.version;
        msg = json::parse(snapshotJson(m, t, "null", &cursor));
        const json& module = msg["modules"][0];
        if (!module.contains("info")) {
            EXPECT_FALSE(module["ports"][0].contains("counters"));
            continue;
        }
        sentAt.push_back(t / kMs);
        EXPECT_EQ(module["ports"][0]["counters"]["rxStored"], i);
    }
    EXPECT_EQ(sentAt, (std::vector<int64_t>{3000, 4000}));
    // Unplugged (or back, or with other settings): in the very next message.
    t += 100 * kMs;
    v.state = ModuleState::Unplugged;
    v.why = "unplugged";
    v.version = v.stateVersion = ++m.version;
    msg = json::parse(snapshotJson(m, t, "null", &cursor));
    ASSERT_TRUE(msg["modules"][0].contains("info"));
    EXPECT_EQ(msg["modules"][0]["info"]["state"], "unplugged");
    // Nothing changed since: nothing goes, however long it has been.
    msg = json::parse(snapshotJson(m, t + 5000 * kMs, "null", &cursor));
    EXPECT_FALSE(msg["modules"][0].contains("info"));
}

TEST(Model, AMessageHoldsABoundedShareOfRowsAndEachRowGetsItsTurn) {
    Model m = oneModule();
    const uint32_t ids = 2000;
    for (uint32_t id = 0; id < ids; ++id)
        table(m).add(frame(id, {1}), 2000 * kMs, &m.version);
    StreamCursor cursor;
    EXPECT_EQ(rows(json::parse(snapshotJson(m, 2000 * kMs, "[]", &cursor))).size(), ids);
    // Every row changes; the messages take them in turn, each with its latest data, once.
    for (uint32_t id = 0; id < ids; ++id)
        table(m).add(frame(id, {2}), 2001 * kMs, &m.version);
    std::vector<int> seen(ids);
    size_t messages = 0;
    for (;; ++messages) {
        const json r = rows(json::parse(snapshotJson(m, 2002 * kMs, "null", &cursor)));
        if (r.empty()) break;
        EXPECT_LE(r.size(), kRowsPerMessage);
        for (const json& row : r) {
            ++seen[row[0].get<uint32_t>()];
            EXPECT_EQ(row[2], "02");
        }
    }
    EXPECT_EQ(messages, (ids + kRowsPerMessage - 1) / kRowsPerMessage);
    for (uint32_t id = 0; id < ids; ++id)
        ASSERT_EQ(seen[id], 1) << id;
}

TEST(Model, TheTraceSendsTheNewestFramesThatPassInOrderAndSaysWhereSomeWereLeftOut) {
    Model m = oneModule();
    StreamCursor cursor;
    json msg = json::parse(snapshotJson(m, 2000 * kMs, "[]", &cursor));
    EXPECT_FALSE(msg["modules"][0]["ports"][0].contains("trace"));  // no page asked for it
    cursor.trace.push_back({"C0FFEE:2", {}, 0, false});
    for (uint32_t i = 0; i < 10; ++i)
        table(m).add(frame(0x100 + i, {uint8_t(i), 0xAB}), 2000 * kMs + i * 1000, &m.version);
    msg = json::parse(snapshotJson(m, 2100 * kMs, "[]", &cursor));
    json port = msg["modules"][0]["ports"][0];
    ASSERT_EQ(port["trace"].size(), 10u);
    EXPECT_EQ(port["trace"][3],
              json::parse(R"([1000.003, 259, 2, "03AB"])"));  // ms since the start
    EXPECT_FALSE(port.contains("traceGap"));
    msg = json::parse(snapshotJson(m, 2200 * kMs, "[]", &cursor));
    EXPECT_TRUE(msg["modules"][0]["ports"][0]["trace"].empty());  // each frame once

    // More than a message holds: the newest, in order, with a gap before them; the rows get
    // what the trace left of the budget.
    for (uint32_t i = 0; i < 1000; ++i)
        table(m).add(frame(i, {1}), 2300 * kMs + i * 1000, &m.version);
    msg = json::parse(snapshotJson(m, 2400 * kMs, "[]", &cursor));
    port = msg["modules"][0]["ports"][0];
    ASSERT_EQ(port["trace"].size(), kTracePerMessage);
    for (size_t i = 0; i < kTracePerMessage; ++i)
        EXPECT_EQ(port["trace"][i][1], 1000 - kTracePerMessage + i);
    EXPECT_EQ(port["traceGap"], true);
    EXPECT_EQ(port["rows"].size(), kRowsPerMessage - kTracePerMessage);

    // Under a filter, only the frames that pass; a remote frame has no data and a 1.
    std::string why;
    Filter only;
    ASSERT_TRUE(parseFilter("123:7FF", &only, &why)) << why;
    cursor.trace[0].filters.filters = {only};
    table(m).add(frame(0x122, {1}), 2500 * kMs, &m.version);
    table(m).add(frame(0x123, {2}), 2501 * kMs, &m.version);
    Frame remote = frame(0x123, {});
    remote.remote = true;
    remote.dlc = 3;
    table(m).add(remote, 2502 * kMs, &m.version);
    msg = json::parse(snapshotJson(m, 2600 * kMs, "[]", &cursor));
    EXPECT_EQ(msg["modules"][0]["ports"][0]["trace"],
              json::parse(R"([[1501, 291, 1, "02"], [1502, 291, 3, "", 1]])"));
    EXPECT_FALSE(msg["modules"][0]["ports"][0].contains("traceGap"));
}

TEST(Model, TheTableIsBoundedAndCountsTheRest) {
    Model m = oneModule();
    for (uint32_t id = 0; id < kMaxRowsPerPort + 10; ++id)
        table(m).add(frame(id, {}, true), 2000 * kMs, &m.version);
    EXPECT_EQ(table(m).rows().size(), kMaxRowsPerPort);
    EXPECT_EQ(table(m).overflow(), 10u);
    EXPECT_EQ(table(m).frames(), kMaxRowsPerPort + 10);
}

TEST(Model, SecondsGiveRatesLoadAndDrops) {
    Model m = oneModule();
    // 100 frames of 8 bytes (135 bits each at worst) in a second at 500 kbit/s: 2.7 %.
    for (int i = 0; i < 100; ++i)
        table(m).add(frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 2000 * kMs + i * 10 * kMs, &m.version);
    table(m).tick(0, 500000, 5, &m.version);
    table(m).tick(1, 500000, 12, &m.version);
    ASSERT_EQ(table(m).history().size(), 2u);
    EXPECT_EQ(table(m).history()[0].frames, 100u);
    EXPECT_NEAR(table(m).history()[0].load, 2.7, 1e-9);
    EXPECT_EQ(table(m).history()[0].dropped, 0u);  // what was dropped before the first second
    EXPECT_EQ(table(m).history()[1].dropped, 7u);
    EXPECT_EQ(table(m).rows()[0].rate, 0u);  // none in the latest second
    for (uint64_t s = 2; s < kHistorySeconds + 5; ++s)
        table(m).tick(s, 500000, 12, &m.version);
    EXPECT_EQ(table(m).history().size(), kHistorySeconds);
}

// ---- Signals --------------------------------------------------------------------------------

const char kDbc[] = R"(VERSION ""
BU_: A
BO_ 256 Ramp: 8 A
 SG_ Count : 0|32@1+ (1,0) [0|0] "frames" A
 SG_ Half : 32|8@1- (0.5,-1) [0|0] "V" A
BO_ 2147483648 Muxed: 8 A
 SG_ Mux M : 0|8@1+ (1,0) [0|0] "" A
 SG_ One m1 : 8|8@1+ (1,0) [0|0] "" A
 SG_ Two m2 : 8|8@1+ (1,0) [0|0] "" A
VAL_ 2147483648 Mux 1 "first" 2 "second" ;
)";

dbc::Database database(const char* text = kDbc) {
    dbc::Database db;
    dbc::Error e;
    EXPECT_TRUE(dbc::parse(text, &db, &e)) << e.line << ": " << e.message;
    return db;
}

Frame ramp(uint32_t count, int8_t half = 0) {
    return frame(0x100, {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                         uint8_t(count >> 24), uint8_t(half), 0, 0, 0});
}

json signals(const json& message) {
    return message["modules"][0]["ports"][0]["signals"];
}

// Watches the row on the model's only port.
StreamCursor watching(uint32_t key) {
    StreamCursor c;
    c.watch.push_back({"C0FFEE:2", key, -1, nullptr});
    return c;
}

constexpr int64_t kInterval = kSignalIntervalNs;

TEST(ModelSignals, EachIntervalSendsItsLatestValueMinimumAndMaximum) {
    Model m = oneModule();
    ASSERT_TRUE(m.addDbc("ramp.dbc", database()));
    const int64_t t0 = 20 * kInterval;  // an interval's start; 1 s after the monitor's
    // A spike in the middle of an interval, and a thousand frames in the next one.
    table(m).add(ramp(5), t0 + 10 * kMs, &m.version);
    table(m).add(ramp(900, -7), t0 + 20 * kMs, &m.version);
    table(m).add(ramp(7, 4), t0 + 90 * kMs, &m.version);
    for (uint32_t i = 0; i < 1000; ++i)
        table(m).add(ramp(1000 + i), t0 + kInterval + i * 50'000, &m.version);
    StreamCursor cursor = watching(0x100);
    // The second interval is not complete until the one after it has passed as well.
    json msg = json::parse(snapshotJson(m, t0 + 2 * kInterval + kMs, "[]", &cursor));
    EXPECT_EQ(rows(msg)[0][10], 1);  // a file knows the ID
    ASSERT_EQ(signals(msg).size(), 1u);
    const json s = signals(msg)[0];
    EXPECT_EQ(s["key"], 0x100);
    EXPECT_EQ(s["message"], "Ramp");
    EXPECT_EQ(s["file"], "ramp.dbc");
    EXPECT_EQ(s["def"], json::parse(R"([["Count","frames"],["Half","V"]])"));
    ASSERT_EQ(s["iv"].size(), 1u);
    EXPECT_EQ(s["iv"][0][0], 1100);  // the interval's end, ms since the start
    EXPECT_EQ(s["iv"][0][1], json::parse(R"([[5,900,7,null],[-4.5,1,1,null]])"));
    // Later: the second interval, once, as one entry however many frames it had.
    msg = json::parse(snapshotJson(m, t0 + 3 * kInterval, "null", &cursor));
    ASSERT_EQ(signals(msg)[0]["iv"].size(), 1u);
    EXPECT_FALSE(signals(msg)[0].contains("def"));  // the names went once
    EXPECT_EQ(signals(msg)[0]["iv"][0],
              json::parse(R"([1200,[[1000,1999,1999,null],[-1,-1,-1,null]]])"));
    msg = json::parse(snapshotJson(m, t0 + 4 * kInterval, "null", &cursor));
    EXPECT_TRUE(signals(msg)[0]["iv"].empty());
}

TEST(ModelSignals, OnlyWatchedRowsAndTheSignalsAFrameCarries) {
    Model m = oneModule();
    table(m).add(frame(0x00, {1, 9}, true), 20 * kInterval, &m.version);  // before the file
    ASSERT_TRUE(m.addDbc("ramp.dbc", database()));
    table(m).add(ramp(1), 20 * kInterval, &m.version);
    table(m).add(frame(0x00, {2, 8}, true), 20 * kInterval + kMs, &m.version);
    table(m).add(frame(0x200, {1}), 20 * kInterval + kMs, &m.version);
    StreamCursor none;
    json msg = json::parse(snapshotJson(m, 25 * kInterval, "[]", &none));
    EXPECT_TRUE(signals(msg).empty());
    EXPECT_EQ(msg["dbc"], json::parse(R"(["ramp.dbc"])"));
    for (const json& r : rows(msg))  // decoded: 1, or left out
        EXPECT_EQ(r.size() > 10 ? r[10].get<int>() : 0, r[0] == 0x200 ? 0 : 1) << r[0];
    StreamCursor cursor = watching(0x80000000u);
    cursor.watch.push_back({"C0FFEE:2", 0x200, -1, nullptr});  // no file knows it: nothing
    cursor.watch.push_back({"C0FFEE:1", 0x100, -1, nullptr});  // no such port: nothing
    msg = json::parse(snapshotJson(m, 25 * kInterval, "[]", &cursor));
    ASSERT_EQ(signals(msg).size(), 1u);
    // The row seen before the file was loaded decodes from its next frame on; the multiplexed
    // signal that frame does not select is null, and the multiplexor has its value's name.
    EXPECT_EQ(signals(msg)[0]["iv"],
              json::parse(R"([[1100,[[2,2,2,"second"],null,[8,8,8,null]]]])"));
}

TEST(ModelSignals, TheFilesAreBounded) {
    Model m = oneModule();
    for (size_t i = 0; i < kMaxDbcFiles; ++i)
        ASSERT_TRUE(m.addDbc("f" + std::to_string(i), database()));
    EXPECT_FALSE(m.addDbc("one more", database()));
    EXPECT_EQ(m.dbc.names.size(), kMaxDbcFiles);
}

TEST(Model, JsonStringsAreEscaped) {
    std::string out;
    appendJsonString(&out, std::string("a\"b\\c\n\x01\x7f", 8));
    EXPECT_EQ(out, R"("a\"b\\c\u000a\u0001\u007f")");
    EXPECT_FALSE(json::parse(out, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace talvo::cli::monitor
