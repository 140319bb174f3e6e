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
//       once every one is acknowledged (or 60 s have passed); the network
//       loop on the publishing thread (the socket in poll), as in the tool
#include <mosquitto.h>
#include <poll.h>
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

constexpr std::size_t kWindow = 32;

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

// The network loop's turn: waits up to ms for the socket, then reads and writes.
void turn(mosquitto* m, int ms)
{
    pollfd p{mosquitto_socket(m), POLLIN, 0};
    if (p.fd < 0) return;
    if (mosquitto_want_write(m)) p.events |= POLLOUT;
    if (::poll(&p, 1, ms) <= 0) return;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) mosquitto_loop_read(m, 1);
    if ((p.revents & POLLOUT) != 0) mosquitto_loop_write(m, 1);
    mosquitto_loop_misc(m);
}

mosquitto* connect(Counts& c, int port, bool own_loop)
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
    mosquitto_max_inflight_messages_set(m, static_cast<unsigned>(kWindow));
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return nullptr;
    if (own_loop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!c.connected && std::chrono::steady_clock::now() < until) turn(m, 100);
        return c.connected ? m : nullptr;
    }
    if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) return nullptr;
    std::unique_lock<std::mutex> lk(c.mu);
    if (!c.cv.wait_for(lk, std::chrono::seconds(5), [&] { return c.connected; })) return nullptr;
    return m;
}

int capture(int port, const char* topic, const char* path, long count, int seconds)
{
    Counts c;
    c.out = std::fopen(path, "w");
    if (c.out == nullptr) return 1;
    mosquitto* m = connect(c, port, false);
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
    // One thread: the callbacks run in its mosquitto_loop_read.
    Counts c;
    mosquitto* m = connect(c, port, true);
    if (m == nullptr) return 1;
    mosquitto_publish_callback_set(
        m, [](mosquitto*, void* p, int) { ++static_cast<Counts*>(p)->acked; });
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::seconds(60);
    const std::size_t n = lines.size();
    std::size_t sent = 0;
    const auto acked_so_far = [&] { return static_cast<std::size_t>(c.acked); };
    while (acked_so_far() < n && mosquitto_socket(m) >= 0 &&
           std::chrono::steady_clock::now() < until) {
        for (; sent < n && sent - acked_so_far() < kWindow; ++sent)
            mosquitto_publish(m, nullptr, topic, static_cast<int>(lines[sent].size()),
                              lines[sent].data(), 1, false);
        turn(m, 100);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long acked = c.acked;
    const double cpu = cpu_seconds() - cpu0;
    mosquitto_disconnect(m);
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
