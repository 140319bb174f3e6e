// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/standin/services.h"
#include "round/settable_clock.h"

/** Host services that record what a device hands them. While one lives, the
 *  devices' clock is its clock, which the test sets. Attach one per test. */
class RecordingServices : public DeviceServices, public veldrano::ClockSource {
public:
    // Registers this object as the clock. The destructor passes nullptr and not the clock set
    // before, so two of these must not overlap: the first to go would clear the clock of the
    // other.
    RecordingServices() { veldrano::set_clock(this); }
    ~RecordingServices() override { veldrano::set_clock(nullptr); }
    // Not copyable, because the registered clock is this object's address: a copy would not be the
    // clock the devices read, yet its destructor would still clear it.
    RecordingServices(const RecordingServices&) = delete;
    RecordingServices& operator=(const RecordingServices&) = delete;

    struct Record {
        int data_type;
        std::vector<unsigned char> bytes;
        bool flag;
    };
    struct Point {
        int level;
        std::string key, alarm_id, text, detail;
        bool active;
        unsigned short index;
    };
    // One write_cmd call. The equality lets a test compare the whole list of commands with an
    // expected one.
    struct Command {
        unsigned char cid1, cid2;
        std::vector<unsigned char> info;
        bool operator==(const Command& o) const
        {
            return cid1 == o.cid1 && cid2 == o.cid2 && info == o.info;
        }
    };

    void send_sp(SMDVDevice&, int data_type, const unsigned char* data, unsigned int len,
                 bool flag) override
    {
        // Each host call below adds its name here, so calls keeps the order across the separate
        // lists, which by themselves show only the order within one kind.
        calls.push_back("SendSP");
        // The bytes are copied, so a record stays as it was sent even if the device reuses its
        // buffer for the next one.
        sent.push_back({data_type, {data, data + len}, flag});
    }
    void save_history(SMDVDevice&, const unsigned char* data, unsigned int len) override
    {
        calls.push_back("SaveDeviceHistory");
        history.emplace_back(data, data + len);
    }
    void check_threshold_bool(SMDVDevice&, int level, const std::string& key,
                              const std::string& alarm_id, const std::string& text,
                              const std::string& detail, bool active, unsigned short index) override
    {
        calls.push_back("CheckThresholdBool");
        points.push_back({level, key, alarm_id, text, detail, active, index});
    }
    void check_threshold(SMDVDevice&, const rule_value& rule) override
    {
        calls.push_back("CheckThreshold");
        thresholds.push_back(rule);
    }
    bool do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>& rules) override
    {
        calls.push_back("DoBatchCheckThreshold");
        // Only the number of rules is kept, not the rules. The answer is batch_result, which a
        // test sets beforehand to choose the path the device takes.
        batch_sizes.push_back(rules.size());
        return batch_result;
    }
    void check_ao_report(SMDVDevice&, const std::string& signal_id, float value) override
    {
        calls.push_back("CheckAOReport");
        ao_reports.emplace_back(signal_id, value);
    }
    void set_ao_alarm_rule(SMDVDevice&, const std::string& signal_id,
                           const Json::Value& rule) override
    {
        calls.push_back("SetAOAlarmRule");
        ao_rules.emplace_back(signal_id, rule);
    }
    void reset(SMDSPDevice&) override { calls.push_back("Reset"); }
    void refresh_status(SMDSPDevice&) override { calls.push_back("RefreshStatus"); }
    void open_port(SMDSPDevice&) override { calls.push_back("OpenPort"); }
    void close_port(SMDSPDevice&) override { calls.push_back("ClosePort"); }
    void write_cmd(PMBusProtocol&, unsigned char cid1, unsigned char cid2,
                   const unsigned char* info, int len) override
    {
        calls.push_back("write_pmbus_cmd");
        // A null info counts as length 0 whatever len says, giving an empty vector; adding len to
        // a null pointer would be an invalid range.
        commands.push_back({cid1, cid2, {info, info + (info != nullptr ? len : 0)}});
    }

    boost::posix_time::ptime local_now() override { return now; }
    std::time_t epoch_now() override { return static_cast<std::time_t>(epoch); }

    /** Moves both clocks on by s seconds. */
    void advance(long s)
    {
        // The clocks are separate fields and do not tick, so setting one leaves the other behind.
        // advance(60) takes them to 10:31:05 and 1797589865 from their starting values.
        now += boost::posix_time::seconds(s);
        epoch += s;
    }

    std::vector<std::string> calls;
    std::vector<Record> sent;
    std::vector<std::vector<unsigned char>> history;
    std::vector<Point> points;
    std::vector<rule_value> thresholds;
    std::vector<std::size_t> batch_sizes;
    bool batch_result = false;
    std::vector<std::pair<std::string, float>> ao_reports;
    std::vector<std::pair<std::string, Json::Value>> ao_rules;
    std::vector<Command> commands;

    // The same moment as epoch when local time is taken as UTC; a test that changes one by hand
    // has to change the other to keep them in step.
    boost::posix_time::ptime now{boost::gregorian::date(2026, 12, 18),
                                 boost::posix_time::time_duration(10, 30, 5)};
    std::int64_t epoch = 1797589805;  // 2026-12-18 10:30:05 UTC
};
