// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/standin/services.h"
#include "tools/alarm_board.h"
#include "tools/events.h"
#include "tools/json_events.h"

namespace tool {

/** The tool's host services: records and alarm changes as events to the
 *  sinks (standard output's first), the history in SQLite, the line on a
 *  serial port.
 *
 *  Alarm points are kept on the board per (data id, key, alarm id, index):
 *  a point that turns active is a raise, one that turns inactive after a
 *  raise a clear.
 *  DoBatchCheckThreshold: the tool carries no limits of its own for the
 *  rules CheckThreshold collects, so it reports nothing for them and
 *  returns false (no alarm changed). */
class SiteServices : public DeviceServices {
public:
    using Clock = std::chrono::steady_clock;
    /** Where a device's requests go: its line. */
    using Sender = std::function<void(SMDSPDevice&, const unsigned char*, std::size_t)>;

    /** Rows go to the history in batches (group commit). A batch is
     *  committed when it holds max_rows, or when a row comes max_wait or
     *  more after the last commit: on a live line, a round every few
     *  seconds, every row is committed at once; a replay commits
     *  max_rows at a time. */
    struct GroupCommit {
        std::size_t max_rows = 1000;
        Clock::duration max_wait = std::chrono::milliseconds(50);
    };

    SiteServices(EventOutput& out, bool all_points);
    ~SiteServices() override;

    /** The clock the group commit reads; steady_clock unless given. */
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    void set_group_commit(GroupCommit g) { group_ = g; }
    /** The history's sink, null for none; kept alive by the caller. It
     *  takes a batch's records, and ends the batch, before the other sinks
     *  see it. */
    void set_history(EventSink* history) { history_ = history; }
    /** Names the line dev is on in its events, and gives the line its
     *  requests go to; a device without a sender sends nothing (a tap). */
    void add_device(SMDVDevice& dev, const std::string& line, Sender send = {});
    /** Forgets dev, which is about to be destroyed (a site reload removed
     *  or restarted its unit), after committing and showing what is held. */
    void remove_device(SMDVDevice& dev);
    /** Names of dev's analog values, shown in its record events ("values"). */
    void set_values(SMDVDevice& dev, ValueNames names);
    /** Another sink for the events (the northbound outputs), kept alive by
     *  the caller; it is told the value names given so far. */
    void add_sink(EventSink& sink);
    /** Records of a device beyond limit (negative: none) are not shown or
     *  stored: --rounds per unit, while the other units go on. */
    void set_round_limit(long long limit);
    /** Whether every device has its records: a limit is set and none is
     *  below it. */
    bool all_at_round_limit() const { return round_limit_ >= 0 && below_limit_ == 0; }

    void send_sp(SMDVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
                 bool flag) override;
    void save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len) override;
    void check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                              const std::string& alarm_id, const std::string& text,
                              const std::string& detail, bool active,
                              unsigned short index) override;
    bool do_batch_check_threshold(SMDVDevice& dev, const std::vector<rule_value>& rules) override;
    void check_ao_report(SMDVDevice& dev, const std::string& signal_id, float value) override;
    /** Copies step_on, step, percent_on, percent, period_on and period_minutes
     *  (booleans and numbers, or their text) into dev.ao_settings[signal_id];
     *  members the rule does not carry, and the report state, stay. */
    void set_ao_alarm_rule(SMDVDevice& dev, const std::string& signal_id,
                           const Json::Value& rule) override;
    /** Hands the bytes to the device's sender, its line, which keeps what
     *  fails; a sender never throws through the device. */
    void send_data(SMDSPDevice& dev, const unsigned char* data, unsigned int len) override;

    /** Hands one event to the sinks, after committing and showing the
     *  rounds held back. */
    void emit(const ControlEvent& event);
    void emit(const SummaryEvent& event);
    /** A unit's health as it changes: in its place among the events of the
     *  batch under way, else at once as a batch of its own. */
    void emit(const UnitHealthEvent& event);
    void emit(const LineStateEvent& event);
    /** Commits the open batch and shows its events: at the end of a run,
     *  and when the line falls idle. */
    void commit();
    /** Records whose events are held until their batch is committed. */
    std::size_t held_records() const { return batch_rows_; }

    /** The same as commit(), for the northbound outputs. */
    void flush() { commit(); }

    std::uint64_t rounds() const { return rounds_; }
    std::uint64_t rounds_of(const SMDVDevice& dev) const;

private:
    // A round's events (its record, alarm points and reports) are held back
    // from send_sp until their batch ends; the history commits the batch's
    // rows before the other sinks see it: a record shown is one the history
    // holds, also when the tool is killed in between. The events wait in the order made, in slots
    // kept for the next batch so that their buffers are reused.
    struct Held {
        // kRow: a record the device stored without handing it over, for
        // the history only.
        enum class Kind { kRecord, kRow, kPoint, kAoReport, kUnitHealth } kind = Kind::kRecord;
        RecordEvent record;
        AlarmPointEvent point;
        AoReportEvent ao;
        UnitHealthEvent health;
    };
    Held& hold(Held::Kind kind);
    void dispatch(const Held& h);
    void batch_end();

    struct DeviceInfo {
        std::string line;
        Sender send;
        ValueNames values;
        std::uint64_t rounds = 0;
        std::uint64_t added = 0;  // its place among the devices, in the order added
    };
    DeviceInfo* info(const SMDVDevice& dev);
    // The device's, made on first use.
    DeviceInfo& entry(const SMDVDevice& dev);
    // An alarm point's event, filled from what the device passed.
    static void fill_point(AlarmPointEvent& p, AlarmPoint& point, const DeviceInfo* d, int level,
                           const std::string& text, const std::string& detail,
                           AlarmPointEvent::Change change);
    // An alarm point's event, when it changed or all points are shown.
    [[gnu::noinline]] void point_event(AlarmPoint& point, const DeviceInfo* d, int level,
                                       const std::string& text, const std::string& detail,
                                       bool changed);

    AlarmBoard board_;
    std::unique_ptr<EventSink> out_;  // standard output
    std::vector<EventSink*> sinks_;
    std::vector<Held> held_;
    std::size_t held_n_ = 0;              // the slots in use
    std::size_t record_slot_ = SIZE_MAX;  // the last record held, for its time
    AlarmPointEvent point_;               // a point not held
    AoReportEvent ao_;
    std::size_t batch_rows_ = 0;
    GroupCommit group_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    bool committed_ = false;  // last_commit_ holds a time
    Clock::time_point last_commit_;
    bool all_points_;
    EventSink* history_ = nullptr;
    std::map<const SMDVDevice*, DeviceInfo> devices_;
    std::uint64_t devices_added_ = 0;
    const SMDVDevice* last_dev_ = nullptr;  // the last info() and its answer
    DeviceInfo* last_info_ = nullptr;
    long long round_limit_ = -1;
    bool beyond_limit_ = false;    // the round under way is past its device's limit
    std::size_t below_limit_ = 0;  // devices with fewer records than the limit
    std::uint64_t rounds_ = 0;
    int last_data_type_ = 5145;
};

}  // namespace tool
