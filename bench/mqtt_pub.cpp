// SPDX-License-Identifier: MIT
// The least a libmosquitto client does to publish records at QoS 1, the
// yardstick of veldrano-host --mqtt in bench/mqtt_throughput.sh; and the
// subscriber that takes what the tool publishes.
//   veldrano_mqtt_pub capture PORT TOPIC OUT COUNT SECONDS
//       subscribes to TOPIC on 127.0.0.1:PORT and writes each payload as a
//       line of OUT, until COUNT have come or SECONDS have passed
//   veldrano_mqtt_pub publish PORT TOPIC FILE
//       publishes each line of FILE to TOPIC at QoS 1, at most 32 in flight
//       (the tool's window), and prints "records acked seconds cpu_seconds"
//       once every one is acknowledged (or 60 s have passed)
#include <mosquitto.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kWindow = 32;

struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    long acked = 0;
    long received = 0;
    std::FILE* out = nullptr;
};

double cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

mosquitto* connect(Counts& c, int port)
{
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, &c);
    if (m == nullptr) return nullptr;
    mosquitto_connect_callback_set(m, [](mosquitto*, void* p, int rc) {
        auto& k = *static_cast<Counts*>(p);
        std::lock_guard<std::mutex> lk(k.mu);
        k.connected = rc == 0;
        k.cv.notify_all();
    });
    mosquitto_max_inflight_messages_set(m, kWindow);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS)
        return nullptr;
    std::unique_lock<std::mutex> lk(c.mu);
    if (!c.cv.wait_for(lk, std::chrono::seconds(5), [&] { return c.connected; })) return nullptr;
    return m;
}

int capture(int port, const char* topic, const char* path, long count, int seconds)
{
    Counts c;
    c.out = std::fopen(path, "w");
    if (c.out == nullptr) return 1;
    mosquitto* m = connect(c, port);
    if (m == nullptr) return 1;
    mosquitto_message_callback_set(m, [](mosquitto*, void* p, const mosquitto_message* msg) {
        auto& k = *static_cast<Counts*>(p);
        std::lock_guard<std::mutex> lk(k.mu);
        std::fwrite(msg->payload, 1, static_cast<std::size_t>(msg->payloadlen), k.out);
        std::fputc('\n', k.out);
        ++k.received;
        k.cv.notify_all();
    });
    mosquitto_subscribe(m, nullptr, topic, 1);
    // Ready: the caller starts the publisher once this line is out.
    std::cout << "subscribed" << std::endl;
    {
        std::unique_lock<std::mutex> lk(c.mu);
        c.cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return c.received >= count; });
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    std::fclose(c.out);
    std::cout << c.received << std::endl;
    return 0;
}

int publish(int port, const char* topic, const char* path)
{
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(std::move(l));
    }
    Counts c;
    mosquitto* m = connect(c, port);
    if (m == nullptr) return 1;
    mosquitto_publish_callback_set(m, [](mosquitto*, void* p, int) {
        auto& k = *static_cast<Counts*>(p);
        std::lock_guard<std::mutex> lk(k.mu);
        ++k.acked;
        k.cv.notify_all();
    });
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::seconds(60);
    long sent = 0;
    std::unique_lock<std::mutex> lk(c.mu);
    for (const std::string& l : lines) {
        if (!c.cv.wait_until(lk, until, [&] { return sent - c.acked < kWindow; })) break;
        lk.unlock();
        mosquitto_publish(m, nullptr, topic, static_cast<int>(l.size()), l.data(), 1, false);
        ++sent;
        lk.lock();
    }
    c.cv.wait_until(lk, until, [&] { return c.acked >= sent; });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long acked = c.acked;
    lk.unlock();
    const double cpu = cpu_seconds() - cpu0;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    std::printf("%zu %ld %.4f %.4f\n", lines.size(), acked, wall, cpu);
    return acked == static_cast<long>(lines.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "capture" && argc == 7)
        return capture(std::atoi(argv[2]), argv[3], argv[4], std::atol(argv[5]),
                       std::atoi(argv[6]));
    if (mode == "publish" && argc == 5) return publish(std::atoi(argv[2]), argv[3], argv[4]);
    std::cerr << "usage: veldrano_mqtt_pub capture PORT TOPIC OUT COUNT SECONDS\n"
                 "       veldrano_mqtt_pub publish PORT TOPIC FILE\n";
    return 2;
}
