// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <CLI/CLI.hpp>

#include "tools/errors.h"

namespace tool {

// Registers the MQTT options on a subcommand, splits a broker URL into host, port and TLS flag,
// and reads the broker's user and password from a file. The options are bound to opt by reference,
// so opt has to outlive the parsing of the command line. The URL is parsed during that parsing
// only to find its errors and the result is dropped; opt keeps the text, to be parsed again for
// use. Refusals by the two readers are thrown as BadInput, with messages that leave out
// credentials.
void add_mqtt_options(CLI::App* sub, MqttOptions& opt)
{
    auto* url_opt = sub->add_option("--mqtt", opt.url,
                                    "publish records, alarms and state to the broker at URL "
                                    "(mqtt://host:port or mqtts://host:port)")
                        ->check(
                            [](const std::string& url) {
                                // CLI11 takes a non-empty string from a check as the error and an
                                // empty one as success, so the exception is turned into its text
                                // here.
                                try {
                                    parse_broker_url(url);
                                } catch (const BadInput& e) {
                                    return std::string(e.what());
                                }
                                return std::string();
                            },
                            "URL");
    sub->add_option("--mqtt-prefix", opt.prefix,
                    "the topic prefix (default: veldrano/<host name>)");
    sub->add_option("--mqtt-auth", opt.auth_file,
                    "a file with the broker user and password (user:password, or two lines)");
    sub->add_option("--mqtt-client-id", opt.client_id,
                    "the MQTT client id (default: veldrano-host-<host name>-<pid>)");
    sub->add_option("--mqtt-cafile", opt.cafile, "the CA certificate of the broker (mqtts)");
    // The default shown in the help is the value opt.stats_s holds at this call, so a different
    // default must be set before the options are added.
    sub->add_option("--mqtt-stats", opt.stats_s, "seconds between line statistics")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    sub->add_option("--mqtt-backlog", opt.memory_backlog,
                    "with --no-db: records held in memory while the broker is away")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    // needs() makes CLI11 refuse the flag without --mqtt; it does not look at the URL's scheme or
    // at --mqtt-auth.
    sub->add_flag("--mqtt-control", opt.control,
                  "carry out the requests sent to <prefix>/<data id>/control/set (set_time, "
                  "set_param, power) on polled lines; needs mqtts:// and --mqtt-auth")
        ->needs(url_opt);
    sub->add_flag("--mqtt-insecure", opt.insecure,
                  "take control requests without TLS or without credentials (a warning)")
        ->needs(url_opt);
    sub->add_flag("--ha-discovery", opt.ha_discovery,
                  "publish Home Assistant discovery configs for the values and alarm points")
        ->needs(url_opt);
}

// Works from the outside in: scheme, one trailing slash, host, then port. The search for '@' comes
// first because the later messages repeat the URL.
BrokerUrl parse_broker_url(const std::string& url)
{
    BrokerUrl b;
    // User information is never repeated: it may hold a password.
    if (url.find('@') != std::string::npos)
        throw BadInput(
            "--mqtt: a user or password in the URL is refused (it would show in the process "
            "list); put them in a file for --mqtt-auth");
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        b.tls = true;
        rest = url.substr(8);
    } else {
        throw BadInput("--mqtt: not mqtt://host:port or mqtts://host:port: " + url);
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    b.port = b.tls ? 8883 : 1883;
    std::string port_text;
    // An IPv6 address has colons of its own, so brackets mark where it ends: [::1]:1884 gives the
    // host ::1 and the port 1884. After the bracket only a colon with a port may follow.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) throw BadInput("--mqtt: unclosed [ in " + url);
        b.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw BadInput("--mqtt: bad host in " + url);
            port_text = rest.substr(close + 2);
            if (port_text.empty()) throw BadInput("--mqtt: no port after : in " + url);
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets such as ::1 leaves
        // the host empty and is refused below.
        const auto colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) throw BadInput("--mqtt: no port after : in " + url);
        }
    }
    if (b.host.empty() || b.host.find_first_of("/@ ") != std::string::npos)
        throw BadInput(
            "--mqtt: no host, or user or path in the URL (credentials go in "
            "--mqtt-auth): " +
            url);
    if (!port_text.empty()) {
        // The order matters: digits only and at most five of them keep std::stoi from throwing or
        // overflowing, and only then is the range compared.
        if (port_text.find_first_not_of("0123456789") != std::string::npos ||
            port_text.size() > 5 || std::stoi(port_text) < 1 || std::stoi(port_text) > 65535)
            throw BadInput("--mqtt: not a port (1..65535): " + port_text);
        b.port = std::stoi(port_text);
    }
    return b;
}

Credentials read_credentials(const std::string& path, bool& world_readable)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw BadInput(path + ": cannot read the MQTT credentials: " + std::strerror(errno));
    // Only reported to the caller; the file is read all the same.
    world_readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    std::ifstream in(path);
    if (!in) throw BadInput(path + ": cannot read the MQTT credentials");
    std::string first, second;
    // A line that is missing leaves its string empty, so an empty file ends at the check for the
    // user and a lone name at the one for the password.
    std::getline(in, first);
    std::getline(in, second);
    // A file with CRLF line ends would otherwise leave a carriage return at the end of the
    // password.
    for (std::string* s : {&first, &second})
        if (!s->empty() && s->back() == '\r') s->pop_back();
    Credentials c;
    const auto colon = first.find(':');
    if (second.empty() && colon != std::string::npos) {
        c.user = first.substr(0, colon);
        c.password = first.substr(colon + 1);
    } else {
        c.user = first;
        c.password = second;
    }
    if (c.user.empty())
        throw BadInput(path +
                       ", line 1: no user (user:password, or the user on line 1 and the "
                       "password on line 2)");
    if (c.password.empty())
        throw BadInput(path +
                       ": no password (user:password, or the user on line 1 and the password "
                       "on line 2)");
    return c;
}

}  // namespace tool
