// SPDX-License-Identifier: MIT
#include "tools/listener_session.h"

#include <iostream>

#include "tools/errors.h"
#include "tools/outputs/mqtt_session.h"

namespace tool {

// Assembles one listening run around the plug-in's device: settings and plug-in come first, then
// the device with its services and history, and last the MQTT link. tick() and finish() read the
// same two sources, the line's counts and the services' rounds. finish() turns them into the
// closing summary and the exit status, and the destructor drops the device while the plug-in is
// still held.
ListenerSession::ListenerSession(const CommonOptions& opt, EventOutput& out)
    : services_(out, opt.points == "all")
{
    settings_ = load_settings(opt.settings);
    apply_adr(settings_, opt.adr);
    plugin_ = std::make_unique<Plugin>(opt.plugin.empty() ? default_plugin_path() : opt.plugin);
    dev_ = plugin_->create();
    // listener_ is a second, non-owning pointer to the object dev_ owns, so it is valid only as
    // long as dev_.
    listener_ = dynamic_cast<PMBusProtocol*>(dev_.get());
    if (listener_ == nullptr) throw BadInput("the plug-in's device does not speak the frame protocol");
    enter_workdir(opt.workdir);
    dev_->data_id = opt.data_id;
    attach(*dev_, services_);
    init_device(*dev_, settings_, opt.settings);
    line_.add(*listener_);
    history_ = open_history(opt);
    services_.set_history(history_.get());
    mqtt_ = open_mqtt(opt, services_);
}

void ListenerSession::tick()
{
    tick_mqtt(mqtt_.get(), line_.stats(), services_.rounds());
}

ListenerSession::~ListenerSession()
{
    // The device goes first: its code is the plug-in's.
    dev_.reset();
}

int ListenerSession::finish()
{
    Json::Value summary = summary_event(line_.stats(), services_.rounds());
    finish_mqtt(mqtt_.get(), services_, summary);
    services_.emit(summary);
    // A port error is printed and decides the status before the history is asked.
    if (!services_.port_error().empty()) {
        std::cerr << "veldrano-host: " << services_.port_error() << std::endl;
        return kExitFailure;
    }
    return services_.history_failed() ? kExitFailure : kExitOk;
}

}  // namespace tool
