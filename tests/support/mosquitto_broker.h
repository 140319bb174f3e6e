// SPDX-License-Identifier: MIT
// A mosquitto broker of a test's own on 127.0.0.1: password file, ACL, a
// plain and a TLS listener with a CA and server certificate made for it,
// persistence in its folder so queued messages outlive a restart. And a
// libmosquitto client that collects what it is sent.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mqtttest {

// The machine's own broker, and its mosquitto_passwd and openssl: a test
// program of the armhf build runs under qemu-arm, whose exec of a program of
// the machine's architecture is the kernel's, so these run natively. Only
// the tool is started through the emulator (tooltest::tool_argv).
constexpr const char* kBroker = "/usr/sbin/mosquitto";

/** Why the broker tests cannot run here, or empty. */
inline std::string skip_reason()
{
    if (::access(kBroker, X_OK) != 0) return "no mosquitto broker installed";
    if (std::system("command -v mosquitto_passwd >/dev/null && command -v openssl >/dev/null") != 0)
        return "mosquitto_passwd or openssl missing";
    return {};
}

inline int free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool port_open(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

struct User {
    std::string name;
    std::string password;
};

class Broker {
public:
    /** In dir: users (name, password) and acl, the text of the ACL file. */
    Broker(const std::string& dir, const std::vector<User>& users, const std::string& acl)
        : dir_(dir), port_(free_port()), tls_port_(free_port())
    {
        std::string cmd = "cd '" + dir + "' && : > passwd";
        for (const User& u : users)
            cmd += " && mosquitto_passwd -b passwd " + u.name + " " + u.password;
        // A CA and a server certificate for 127.0.0.1, P-256 keys (quick to make).
        cmd +=
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ca.key -out ca.crt -days 2 -subj /CN=veldrano-test-ca"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
            " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
            " -out server.crt -days 2 -extfile san.ext";
        cmd += " >setup.log 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        std::ofstream(dir + "/acl") << acl;
        std::ofstream(dir + "/broker.conf")
            << "user root\nper_listener_settings false\nallow_anonymous false\n"
            << "password_file " << dir << "/passwd\nacl_file " << dir << "/acl\n"
            << "persistence true\npersistence_location " << dir
            << "/\n"
            // A test's subscriber that falls behind a flood loses nothing.
            << "max_queued_messages 100000\n"
            << "log_dest file " << dir << "/broker.log\nlog_type all\n"
            << "listener " << port_ << " 127.0.0.1\n"
            << "listener " << tls_port_ << " 127.0.0.1\n"
            << "cafile " << dir << "/ca.crt\ncertfile " << dir << "/server.crt\nkeyfile " << dir
            << "/server.key\n";
        if (ok_) ok_ = start();
    }
    ~Broker() { stop(); }

    bool ok() const { return ok_; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string cafile() const { return dir_ + "/ca.crt"; }
    std::string log() const
    {
        std::ifstream in(dir_ + "/broker.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool start()
    {
        const std::string conf = dir_ + "/broker.conf";
        std::vector<char*> argv = {const_cast<char*>(kBroker), const_cast<char*>("-c"),
                                   const_cast<char*>(conf.c_str()), nullptr};
        if (posix_spawn(&pid_, kBroker, nullptr, nullptr, argv.data(), environ) != 0) return false;
        // A restart reads back what the broker kept: on a loaded machine it
        // may take some seconds before it listens.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            if (port_open(port_) && port_open(tls_port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    /** SIGTERM, which saves the queued messages, and waits (bounded). */
    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string dir_;
    int port_;
    int tls_port_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

/** A client that subscribes and keeps every message; a persistent session
 *  (clean_session false) when given an id, so the broker queues for it. */
class Client {
public:
    Client(int port, const User& user, const std::string& id = {}, const std::string& cafile = {})
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), id.empty(), this);
        mosquitto_username_pw_set(mosq_, user.name.c_str(), user.password.c_str());
        if (!cafile.empty())
            mosquitto_tls_set(mosq_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* c = static_cast<Client*>(self);
            std::lock_guard<std::mutex> lk(c->mu_);
            c->connected_ = rc == 0;
            c->cv_.notify_all();
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* c = static_cast<Client*>(self);
                std::lock_guard<std::mutex> lk(c->mu_);
                c->messages_.push_back({m->topic,
                                        std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                                        m->retain});
                c->cv_.notify_all();
            });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
            auto* c = static_cast<Client*>(self);
            std::lock_guard<std::mutex> lk(c->mu_);
            c->acked_.push_back(mid);
            c->cv_.notify_all();
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(5), [&] { return connected_; });
    }
    ~Client()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool connected()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return connected_;
    }
    /** Subscribes at QoS 1 and waits (bounded) for the broker's answer. */
    void subscribe(const std::string& pattern)
    {
        mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    /** The broker's acknowledgements so far. */
    std::size_t acked()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return acked_.size();
    }
    int publish(const std::string& topic, const std::string& payload)
    {
        return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, false);
    }
    /** Publishes at QoS 1 and waits (bounded) for the broker's PUBACK, which
     *  it sends also for a message its ACL drops. */
    bool publish_acked(const std::string& topic, const std::string& payload,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       bool retain = false)
    {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
            return false;
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, timeout, [&] {
            return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
        });
    }
    /** Waits up to timeout for pred over the messages so far. */
    bool wait_for(const std::function<bool(const std::vector<Message>&)>& pred,
                  std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return pred(messages_); });
    }
    /** How many messages came on topic, without copying them. */
    std::size_t count(const std::string& topic)
    {
        std::lock_guard<std::mutex> lk(mu_);
        return count_locked(topic);
    }
    /** Waits up to timeout for n messages on topic; counted as they come. */
    bool wait_for_count(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return count_locked(topic) >= n; });
    }
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return messages_;
    }

private:
    std::size_t count_locked(const std::string& topic)
    {
        auto& [counted, n] = counted_[topic];
        for (; counted < messages_.size(); ++counted) n += messages_[counted].topic == topic;
        return n;
    }

    mosquitto* mosq_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    std::vector<Message> messages_;
    std::vector<int> acked_;
    std::map<std::string, std::pair<std::size_t, std::size_t>> counted_;  // seen, on the topic
};

}  // namespace mqtttest
