// SPDX-License-Identifier: MIT
// The live page's and the metrics' state: kept by HttpSink on the line's
// thread, published to the HTTP threads as an immutable snapshot.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/events.h"

namespace tool {

/** What the page and the metrics show, as it stood at one moment. Never
 *  changed once published. */
struct HttpSnapshot {
    using SysClock = std::chrono::system_clock;
    struct Line {
        std::string name, port;
        bool up = true;
        std::string since;  // UTC, empty: up from the start
        std::uint64_t retries = 0;
        std::string reason;  // down: what the port said
        yd::LineStats stats;
        std::uint64_t rounds = 0;
    };
    struct Unit {
        std::int32_t data_id = 0;
        std::string line;
        std::uint8_t adr = 0;
        bool has_record = false;
        std::array<std::int16_t, 18> analog{};
        std::string stamp;  // the record's, 14 hex digits
        SysClock::time_point record_at;
        std::string record_time;  // UTC, when the record came
        ValueNames names;
        // The last record's named values as its event gave them, one for
        // each of names; none: worked out from analog (names given later).
        std::vector<double> values;
        bool answering = true;
        std::string silent_since, silent_reason;
        bool late = false;
        std::string late_reason;
        std::uint64_t rounds = 0, timeouts = 0, bad_frames = 0;
        std::string reason;  // no complete round: the line report's likely cause
    };
    struct Alarm {
        std::int32_t data_id = 0;
        std::string line, key, alarm_id, text, detail;
        int level = 0;
        unsigned index = 0;
        bool active = false;
        std::string time;  // UTC, when it last changed
    };
    /** Alarm points of one data id, in the order first seen. */
    using AlarmRun = std::vector<std::shared_ptr<const Alarm>>;
    // Each line, unit and alarm point is a piece of its own, shared with the
    // snapshots before it while it does not change.
    std::string site;
    std::vector<std::shared_ptr<const Line>> lines;
    std::vector<std::shared_ptr<const Unit>> units;  // in the order first seen
    /** Every alarm point in the order first seen, in runs of one data id. */
    std::vector<std::shared_ptr<const AlarmRun>> alarms;
    bool has_link = false;
    LinkCounts link;
    bool has_history = false;
    std::uint64_t history_bytes = 0;
    std::uint64_t version = 0;

    /** render_state of this snapshot, made once by the first reader that
     *  asks (its ages as at then) and shared by every live stream. */
    const std::string& state_text() const;

private:
    // A copy of the state (the line thread's to a new snapshot) starts with
    // nothing rendered.
    struct Rendered {
        Rendered() = default;
        Rendered(const Rendered&) {}
        Rendered& operator=(const Rendered&) { return *this; }
        std::once_flag once;
        std::string text;
    };
    mutable Rendered rendered_;
};

/** Prometheus text exposition 0.0.4 of a snapshot; ages as at now. */
std::string render_metrics(const HttpSnapshot& s, HttpSnapshot::SysClock::time_point now);
/** The page's state as JSON: per unit the members of the MQTT state topic
 *  (analog, stamp, time, values), and the lines, alarms and health. */
std::string render_state(const HttpSnapshot& s, HttpSnapshot::SysClock::time_point now);
/** A label value as the exposition format writes it: \\, \" and \n. */
std::string escape_label(const std::string& v);

/** The counts the session hands over between exchanges: of each line and
 *  its units, what the line report has of them that the page shows. */
struct HttpTick {
    struct Unit {
        std::int32_t data_id = 0;
        std::uint8_t adr = 0;
        std::uint64_t rounds = 0, timeouts = 0, bad_frames = 0;
        std::string reason;  // no complete round: the likely cause
    };
    struct Line {
        std::string name, port;
        yd::LineStats stats;
        std::vector<Unit> units;  // in order of address
    };
    std::vector<Line> lines;
    bool has_link = false;
    LinkCounts link;
    bool has_history = false;
    std::uint64_t history_bytes = 0;
};

/** The sink behind --http: takes the events on the line's thread and
 *  publishes a snapshot at most every min_interval. Readers never hold
 *  the line: they take the current snapshot under a mutex held for a
 *  pointer copy. */
class HttpSink : public EventSink {
public:
    using Clock = std::chrono::steady_clock;
    explicit HttpSink(std::chrono::milliseconds min_interval = std::chrono::milliseconds(250));

    void on_record(const RecordEvent& e) override;
    void on_alarm_point(const AlarmPointEvent& e) override;
    void on_first_point(const AlarmPointEvent& e) override;
    void on_line_state(const LineStateEvent& e) override;
    void on_unit_health(const UnitHealthEvent& e) override;
    void on_value_names(std::int32_t data_id, const ValueNames& names) override;
    void batch_end() override;

    /** The lines' counts; publishes when due. */
    void tick(const HttpTick& t, Clock::time_point now);
    /** Publishes what is kept now, due or not. */
    void publish();

    /** The snapshot last published (never null). */
    std::shared_ptr<const HttpSnapshot> snapshot() const;
    /** Waits up to timeout for a snapshot newer than version; the latest. */
    std::shared_ptr<const HttpSnapshot> wait_newer(std::uint64_t version,
                                                   std::chrono::milliseconds timeout) const;
    /** Wakes every waiter (the server stops). */
    void wake_all();

private:
    /** A piece of the state: the line thread's own, and as last published.
     *  Publishing copies it only if it changed since. */
    template <class T>
    struct Piece {
        T now;
        bool changed = true;
        std::shared_ptr<const T> published;
        T& edit()
        {
            changed = true;
            return now;
        }
        const std::shared_ptr<const T>& shared()
        {
            if (changed) published = std::make_shared<const T>(now);
            changed = false;
            return published;
        }
    };
    struct Run {
        std::vector<Piece<HttpSnapshot::Alarm>> points;
        bool changed = true;
        std::shared_ptr<const HttpSnapshot::AlarmRun> published;
    };

    Piece<HttpSnapshot::Unit>& unit(std::int32_t data_id, const std::string* line);
    Piece<HttpSnapshot::Line>& line(const std::string& name);
    void point(const AlarmPointEvent& e);

    std::chrono::milliseconds min_interval_;
    // The line thread's own.
    std::vector<Piece<HttpSnapshot::Line>> lines_;
    std::vector<Piece<HttpSnapshot::Unit>> units_;
    std::vector<Run> runs_;
    bool has_link_ = false;
    LinkCounts link_;
    bool has_history_ = false;
    std::uint64_t history_bytes_ = 0;
    std::map<std::int32_t, std::size_t> unit_at_;
    // An alarm point's run and its place in it.
    std::map<std::pair<std::int32_t, std::string>, std::pair<std::size_t, std::size_t>> alarm_at_;
    bool dirty_ = true;  // something the page shows moved since the last publish
    Clock::time_point last_publish_{};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::shared_ptr<const HttpSnapshot> published_;
    bool stopped_ = false;
};

/** Where --http listens: "PORT" (on 127.0.0.1) or "ADDR:PORT", port 0 for
 *  any free one. Throws BadInput naming --http. */
std::pair<std::string, int> parse_http_listen(const std::string& text);

/** The web server of --http: the sink it shows, a fixed pool of threads
 *  that read its snapshots, and the history (db, empty for none) read on
 *  those threads for the charts. Says where it listens on standard
 *  error. Built without cpp-httplib, the constructor throws BadInput. */
class HttpService {
public:
    HttpService(const std::string& listen, const std::string& db);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;
    HttpSink& sink() { return sink_; }
    int port() const { return port_; }

private:
    struct Server;
    HttpSink sink_;
    std::unique_ptr<Server> server_;
    int port_ = 0;
};

}  // namespace tool
