// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "tools/events.h"
#include "tools/session.h"

namespace tool {

class MqttLink;
class SiteServices;

/** The run's MQTT link (null without --mqtt), watching what services write
 *  out. Call after the history is opened. */
std::unique_ptr<MqttLink> open_mqtt(const CommonOptions& opt, SiteServices& services);

/** Hands the line's counts to the link, between exchanges (no-op for null). */
void tick_mqtt(MqttLink* link, const yd::LineStats& stats, std::uint64_t rounds);

/** Writes the held events, waits for the broker's acknowledgements and
 *  adds the link's counts to the summary (no-op for null). */
void finish_mqtt(MqttLink* link, SiteServices& services, SummaryEvent& summary);

}  // namespace tool
