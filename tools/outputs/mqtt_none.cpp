// SPDX-License-Identifier: MIT
// The tool built without libmosquitto: --mqtt is refused.
#include "tools/errors.h"
#include "tools/outputs/mqtt_link.h"

namespace tool {

// Stands in for the MQTT link in a build without libmosquitto: construction fails, so no object
// exists on which the other members could run. Their empty bodies and results only satisfy the
// linker and the class's virtual functions.
MqttLink::MqttLink(const MqttOptions&, const std::string&, std::int32_t data_id)
    : default_data_id_(data_id), last_data_id_(data_id)
{
    // The members are already built at this point and are destroyed as the exception leaves;
    // worker_ has no thread started, so nothing needs a join.
    throw BadInput("--mqtt: this veldrano-host was built without MQTT (libmosquitto)");
}
MqttLink::~MqttLink() = default;
void MqttLink::on_record(const RecordEvent&) {}
void MqttLink::batch_end() {}
void MqttLink::on_alarm_point(const AlarmPointEvent&) {}
void MqttLink::on_first_point(const AlarmPointEvent&) {}
void MqttLink::on_unit_health(const UnitHealthEvent&) {}
void MqttLink::on_line_state(const LineStateEvent&) {}
void MqttLink::tick(const yd::LineStats&, std::uint64_t) {}
void MqttLink::finish(std::chrono::milliseconds) {}
LinkCounts MqttLink::counts()
{
    return {};
}
std::vector<MqttLink::ControlIn> MqttLink::take_control(std::size_t)
{
    return {};
}
void MqttLink::control_result(const ControlResult&) {}
void MqttLink::set_value_names(std::int32_t, const ValueNames&) {}

}  // namespace tool
