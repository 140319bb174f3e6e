// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_session.h"

#include <chrono>

#include "tools/outputs/mqtt_link.h"
#include "tools/site_services.h"

namespace tool {

// Ties the MQTT link to a run: open_mqtt creates it and registers it as a sink, tick_mqtt feeds
// it, finish_mqtt ends it and copies its counts into the summary.
std::unique_ptr<MqttLink> open_mqtt(const CommonOptions& opt, SiteServices& services)
{
    if (opt.mqtt.url.empty()) return nullptr;
    auto link =
        std::make_unique<MqttLink>(opt.mqtt, opt.no_db ? std::string() : opt.db, opt.data_id);
    services.add_sink(*link);
    return link;
}

void tick_mqtt(MqttLink* link, const yd::LineStats& stats, std::uint64_t rounds)
{
    if (link != nullptr) link->tick(stats, rounds);
}

void finish_mqtt(MqttLink* link, SiteServices& services, SummaryEvent& summary)
{
    if (link == nullptr) return;
    // The flush comes before finish so that events still held can reach the link first.
    services.flush();
    link->finish(std::chrono::seconds(5));
    summary.has_link = true;
    summary.link = link->counts();
}

}  // namespace tool
