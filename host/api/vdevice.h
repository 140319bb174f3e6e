// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/api/host_api.h"

class SMDVDevice;

/** The host's controller object; devices only pass weak references to it. */
class HOST_API SMDController {
public:
    virtual ~SMDController();
};

/** One analog threshold rule collected by CheckThreshold during a round. */
struct rule_value {
    std::string signal_id;
    std::string signal_name;
    float value = 0;
    int level = 0;
};

/** The 7-byte stamp of a record: year high byte, year low byte, month, day,
 *  hour, minute, second. */
using ttime = std::array<unsigned char, 7>;
HOST_API ttime get_ttime(boost::posix_time::ptime t);

/** The interface every device offers the host. The bodies written here are
 *  compiled into each plug-in that derives from it. */
class HOST_API VDeviceInterface {
public:
    VDeviceInterface();

    /** Always throws std::out_of_range("数据未就绪") here. */
    virtual float Get_Value(unsigned int index, const std::string& name) const
    {
        (void)index;
        (void)name;
        throw std::out_of_range("数据未就绪");
    }
    /** Forwards to the byte form. */
    virtual int LoadFromCache(const std::string& data)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size()));
    }
    virtual int LoadFromCache(const unsigned char* data, int len) = 0;
    virtual int DataId() const { return data_id; }
    virtual std::string DeviceType() const { return device_type; }
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& outWritten) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return use_controller_db; }
    virtual ~VDeviceInterface();

    std::int32_t data_id = 0;
    std::string device_type;
    bool use_controller_db = false;
};

/** A virtual device: the host's services for data, alarms and history. */
class HOST_API SMDVDevice : public VDeviceInterface {
public:
    /** Report rules of one analog signal, kept by the host per signal id. */
    struct BAOSetting {
        BAOSetting() : step_on(false), percent_on(false), period_on(false) {}
        bool step_on;
        float step = 0;
        bool percent_on;
        float percent = 0;
        bool period_on;
        float period_minutes = 0;
        std::uint32_t last_time = 0;
        float last_value = 0;
    };

    SMDVDevice();
    ~SMDVDevice() override;

    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outWritten) override;

    virtual int Reset();
    virtual int InitV(SMDVDevice* parent, unsigned int id, const Json::Value& settings);
    virtual int Init(std::weak_ptr<SMDController> controller, unsigned int id,
                     const Json::Value& settings);
    virtual int InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int id)
    {
        (void)id;
        return {};
    }
    virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
    virtual int SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int index, char value);
    virtual int ReadDi(int index);
    virtual int ReadAi(int index);
    virtual float Get_SP_Value(unsigned int index, const std::string& name);

    // Services for the device classes.
    bool SaveDeviceHistory(const unsigned char* data, unsigned int len);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    int CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                           const std::string& text, const std::string& detail, bool active,
                           unsigned short index);
    /** Adds one rule to rule_values; DoBatchCheckThreshold evaluates them. */
    int CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                       const float& value, int level);
    int CheckAOReport(const std::string& signal_id, float value);
    int SetAOAlarmRule(const std::string& signal_id, const Json::Value& rule);

    std::uint16_t point_seq = 0;
    boost::posix_time::ptime last_update;
    bool data_ready = false;
    std::vector<rule_value> rule_values;
    bool alarm_dirty = false;
    std::map<std::string, BAOSetting> ao_settings;
    std::map<std::string, std::int32_t> level_by_signal;
    std::map<std::string, float> value_by_signal;
};
