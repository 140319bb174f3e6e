// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "host/standin/history_store.h"
#include "host/standin/line.h"
#include "tools/json_events.h"
#include "tools/outputs/mqtt_link.h"
#include "tools/plugin_loader.h"
#include "tools/session.h"
#include "tools/site_services.h"

namespace tool {

/** The plug-in's listener device, set up as a host sets it up: loaded,
 *  created, given its data id, services and settings, with its history. */
class ListenerSession {
public:
    /** Throws BadInput for any input the run cannot start with. */
    ListenerSession(const CommonOptions& opt, EventOutput& out);
    ~ListenerSession();

    /** The line the listener is on. */
    standin::Line& line() { return line_; }
    PMBusProtocol& listener() { return *listener_; }
    SiteServices& services() { return services_; }
    /** The settings the device was given, --adr applied. */
    const Json::Value& settings() const { return settings_; }

    /** Hands the line's counts to the MQTT link, if any, between exchanges. */
    void tick();

    /** Writes the summary; the exit status of the run. */
    int finish();

private:
    Json::Value settings_;
    std::unique_ptr<Plugin> plugin_;
    SiteServices services_;
    std::unique_ptr<HistoryStore> history_;
    standin::Line line_;
    std::unique_ptr<MqttLink> mqtt_;
    std::unique_ptr<SMDSPDevice> dev_;
    PMBusProtocol* listener_ = nullptr;
};

}  // namespace tool
