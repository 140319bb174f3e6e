// SPDX-License-Identifier: MIT
// 10,000 rounds on a line where 5 % of the frames are damaged, through the
// host's frame layer into the listener and a history store on disk: every
// round whose frames all arrived whole gives exactly one record and one
// history row, holding exactly that round's values.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "device/listener.h"
#include "host/standin/device_state.h"
#include "host/standin/history_store.h"
#include "host/standin/line.h"
#include "host/standin/services.h"
#include "round/settable_clock.h"
#include "site_capture.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELDRANO_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELDRANO_SANITIZER_HEAP 1
#endif
#endif
#ifdef VELDRANO_SANITIZER_HEAP
// The sanitizers' run-time replaces malloc and counts what it hands out.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's allocator counts SQLite's pages in its own size classes.
constexpr bool kHeapComparable = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kHeapComparable = false;
#else
constexpr bool kHeapComparable = true;
#endif
#else
constexpr bool kHeapComparable = true;
#endif

namespace {

/** Bytes the program holds on its heap, SQLite's page cache and other
 *  allocations (bounded by SQLite itself) left out. */
long long heap_in_use()
{
#ifdef VELDRANO_SANITIZER_HEAP
    const auto total = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const auto total = static_cast<long long>(mallinfo2().uordblks);
#endif
    return total - sqlite3_memory_used();
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

/** The host side of the site: the last record kept, history rows stored. */
class SiteServices : public DeviceServices, public veldrano::ClockSource {
public:
    explicit SiteServices(HistoryStore& store) : store_(store) { veldrano::set_clock(this); }
    void send_sp(SMDVDevice&, int data_type, const unsigned char* data, unsigned int len,
                 bool) override
    {
        EXPECT_EQ(data_type, 5145);
        EXPECT_EQ(len, sizeof last);
        std::memcpy(last, data, std::min<std::size_t>(len, sizeof last));
        ++records;
    }
    void save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len) override
    {
        store_.append(dev.data_id, 5145, "2026-12-18T10:30:05", data, len);
    }
    SiteServices(const SiteServices&) = delete;
    SiteServices& operator=(const SiteServices&) = delete;
    ~SiteServices() override { veldrano::set_clock(nullptr); }
    boost::posix_time::ptime local_now() override { return now; }
    std::time_t epoch_now() override { return std::time(nullptr); }

    unsigned char last[sizeof(VELDRANO_t)] = {};
    std::size_t records = 0;
    boost::posix_time::ptime now{boost::gregorian::date(2026, 12, 18),
                                 boost::posix_time::time_duration(10, 30, 5)};

private:
    HistoryStore& store_;
};

/** Discards the devices' console lines for the length of a scope. */
struct QuietStdout {
    struct Null : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    QuietStdout() : old(std::cout.rdbuf(&sink)) {}
    ~QuietStdout() { std::cout.rdbuf(old); }
    Null sink;
    std::streambuf* old;
};

TEST(Soak, everyIntactRoundGivesOneRecordAndOneHistoryRowOfItsOwnValues)
{
    constexpr std::uint32_t kRounds = 10000;
    constexpr std::uint32_t kWarmUp = 1000;
    TempDir dir("veldrano-soak");
    ASSERT_FALSE(dir.path().empty());
    HistoryStore store(dir.path().string() + "/history.db");
    SiteServices host(store);
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.data_id = site::kDataId;

    site::Capture capture(0.05);
    std::vector<std::uint32_t> intact;
    intact.reserve(kRounds);
    std::vector<std::uint8_t> answers(kRounds);  // the answers of each round that arrived whole
    std::vector<VELDRANO_t> records;
    records.reserve(kRounds);
    std::vector<std::string> wrong;  // what went against the promise, the first few
    const auto fault = [&wrong](std::string what) {
        if (wrong.size() < 10) wrong.push_back(std::move(what));
    };
    std::size_t own = 0, combined = 0;
    long long heap_start = 0;
    long rss_start = 0;
    {
        QuietStdout quiet;
        for (std::uint32_t r = 0; r < kRounds; ++r) {
            if (r == kWarmUp) {
                heap_start = heap_in_use();
                rss_start = rss_kib();
            }
            bool whole = false;
            std::vector<unsigned char> bytes = capture.round(r, whole, answers[r]);
            const std::size_t before = host.records;
            // In reads of varying size, as a serial port delivers them.
            std::size_t at = 0;
            while (at < bytes.size()) {
                const std::size_t n =
                    std::min<std::size_t>(1 + (at * 7 + r) % 97, bytes.size() - at);
                dev.process(bytes.data() + at, static_cast<unsigned int>(n));
                at += n;
            }
            const std::string round = "round " + std::to_string(r) + " (" +
                                      (whole ? "intact" : capture.last_faults()) + ")";
            if (whole) intact.push_back(r);
            if (host.records == before) {
                if (whole) fault(round + ": no record");
                continue;
            }
            if (host.records != before + 1) fault(round + ": more than one record");
            VELDRANO_t got;
            std::memcpy(&got, host.last, sizeof got);
            records.push_back(got);
            // A record comes with the closing analog answer of its round; each
            // part is one intact answer's, of this round or, when a status
            // query went missing, of the round before.
            bool mine = true;
            for (const site::Part part :
                 {site::kAnalog, site::kStatus, site::kAlarms, site::kParams}) {
                const long from = site::part_round(got, part);
                const bool ok = from >= 0 && from <= long(r) && long(r) - from <= 1 &&
                                (part != site::kAnalog || from == long(r)) &&
                                (answers[static_cast<std::size_t>(from)] & part) != 0;
                if (!ok)
                    fault(round + ": part " + std::to_string(int(part)) + " from round " +
                          std::to_string(from));
                mine = mine && from == long(r);
            }
            if (whole && !mine) fault(round + ": holds another round's values");
            if (got.data_id != site::kDataId) fault(round + ": data id");
            (mine ? own : combined) += 1;
        }
        standin::line_of(dev).end_of_input();
    }
    const long long heap_end = heap_in_use();
    const long rss_end = rss_kib();

    const auto& faults = capture.faults();
    std::uint64_t damaged = 0;
    std::ostringstream kinds;
    for (int k = 1; k <= site::kFaultKinds; ++k) {
        damaged += faults[static_cast<std::size_t>(k)];
        kinds << " " << site::kFaultNames[k] << "=" << faults[static_cast<std::size_t>(k)];
    }
    const std::uint64_t frames = faults[0] + damaged;
    const std::vector<HistoryRow> rows = store.rows();
    std::cout << "soak: rounds " << kRounds << ", intact " << intact.size() << ", records "
              << host.records << " (" << own << " of one round, " << combined
              << " with a part of the round before), history rows " << rows.size() << "\n"
              << "soak: frames " << frames << ", damaged " << damaged << ":" << kinds.str() << "\n"
              << "soak: heap in use (SQLite aside) at round " << kWarmUp << " " << heap_start
              << " B, at the end " << heap_end << " B; RSS " << rss_start << " KiB, " << rss_end
              << " KiB" << std::endl;
    RecordProperty("rounds_intact", static_cast<int>(intact.size()));
    RecordProperty("records", static_cast<int>(host.records));
    RecordProperty("heap_growth_bytes", static_cast<int>(heap_end - heap_start));

    // About 5 % of the frames, every kind of fault among them.
    EXPECT_GT(damaged, frames * 4 / 100);
    EXPECT_LT(damaged, frames * 6 / 100);
    for (int k = 1; k <= site::kFaultKinds; ++k)
        EXPECT_GT(faults[static_cast<std::size_t>(k)], 20u) << site::kFaultNames[k];

    std::string first_wrong;
    for (const std::string& w : wrong) first_wrong += "\n  " + w;
    EXPECT_TRUE(wrong.empty()) << first_wrong;
    EXPECT_EQ(own, intact.size()) << "a record of one round's values is an intact round's";
    ASSERT_EQ(rows.size(), host.records);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].record.size(), sizeof(VELDRANO_t));
        ASSERT_EQ(std::memcmp(rows[i].record.data(), &records[i], sizeof(VELDRANO_t)), 0)
            << "history row " << i << " is not record " << i;
    }
    // Neither the device nor the frame layer keeps anything per frame or
    // per round: what they hold after 9,000 more rounds is what they held.
    if (kHeapComparable) {
        EXPECT_LT(heap_end - heap_start, 16 * 1024);
    }
}

}  // namespace
