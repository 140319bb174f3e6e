// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace tool {

/** The northbound MQTT options of listen, poll, simulate and replay. */
struct MqttOptions {
    std::string url;        // empty: no MQTT; mqtt://host:port or mqtts://host:port
    std::string prefix;     // empty: veldrano/<host name>
    std::string auth_file;  // user and password
    std::string client_id;  // empty: veldrano-host-<host name>-<pid>
    std::string cafile;     // the CA of the broker's certificate (mqtts)
    bool control = false;   // take requests from <prefix>/<data id>/control/set
    bool insecure = false;
    bool ha_discovery = false;
    int stats_s = 60;
    std::size_t memory_backlog = 10000;  // records held with --no-db
};

/** Adds the --mqtt… options to a subcommand. */
void add_mqtt_options(CLI::App* sub, MqttOptions& opt);

/** A broker address from --mqtt. */
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;
};

/** Parses mqtt://host[:port] or mqtts://host[:port] (1883 and 8883 when no
 *  port); throws BadInput naming --mqtt. */
BrokerUrl parse_broker_url(const std::string& url);

struct Credentials {
    std::string user;
    std::string password;
};

/** Reads "user:password" on one line, or the user on the first line and
 *  the password on the second; both are needed. Throws BadInput naming the
 *  file (never its text). Sets world_readable when the file's group or
 *  others may read it. */
Credentials read_credentials(const std::string& path, bool& world_readable);

}  // namespace tool
