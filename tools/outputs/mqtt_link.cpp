// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_link.h"

#include "tools/outputs/mqtt_connection.h"
#include "tools/outputs/mqtt_control.h"
#include "tools/outputs/mqtt_topics.h"

namespace tool {

struct MqttLink::Parts {
    Parts(const MqttOptions& opt, const std::string& db)
        : broker(parse_broker_url(opt.url)),
          topics(opt),
          control(topics, [this] { connection.wake(); }),
          connection(opt, broker, db, topics, opt.control ? &control : nullptr)
    {
    }
    BrokerUrl broker;
    MqttTopics topics;
    MqttControl control;
    MqttConnection connection;  // last: its thread uses the others
};

MqttLink::MqttLink(const MqttOptions& opt, const std::string& db, std::int32_t)
    : parts_(std::make_unique<Parts>(opt, db))
{
}

MqttLink::~MqttLink() = default;

void MqttLink::on_record(const RecordEvent& e)
{
    parts_->connection.hold(e);
    parts_->topics.on_record(e);
}

void MqttLink::on_alarm_point(const AlarmPointEvent& e)
{
    parts_->topics.on_alarm_point(e);
}

void MqttLink::on_first_point(const AlarmPointEvent& e)
{
    parts_->topics.on_first_point(e);
}

void MqttLink::on_unit_health(const UnitHealthEvent& e)
{
    parts_->topics.on_unit_health(e);
}

void MqttLink::on_line_state(const LineStateEvent& e)
{
    parts_->topics.on_line_state(e);
}

void MqttLink::batch_end()
{
    const MqttTopics::BatchEnd end = parts_->topics.batch_end();
    if (end.records) parts_->connection.records_added();
    if (end.records || end.waiting) parts_->connection.wake();
}

void MqttLink::tick(const yd::LineStats& stats, std::uint64_t rounds)
{
    parts_->connection.tick(stats, rounds);
}

void MqttLink::finish(std::chrono::milliseconds drain)
{
    parts_->topics.queue_changed();
    parts_->connection.finish(drain);
}

LinkCounts MqttLink::counts()
{
    return parts_->connection.counts();
}

std::vector<ControlIn> MqttLink::take_control(std::size_t most)
{
    return parts_->control.take_control(most);
}

void MqttLink::control_result(const ControlResult& result)
{
    parts_->control.control_result(result);
}

void MqttLink::set_value_names(std::int32_t data_id, const ValueNames& names)
{
    parts_->topics.set_value_names(data_id, names);
}

}  // namespace tool
