// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/record.h"
#include "host/standin/frame.h"
#include "host/standin/services.h"
#include "round/settable_clock.h"

namespace fuzz {

/** A broken promise: report it and abort, so libFuzzer keeps the input. */
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
#define FUZZ_CHECK(cond)                                                  \
    do {                                                                  \
        if (!(cond)) ::fuzz::fail(#cond " (" __FILE__ ":" FUZZ_LINE ")"); \
    } while (0)
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_LINE FUZZ_STR(__LINE__)

/** The devices print their diagnostics on standard output and flush every
 *  line: away with them, without a system call per line. */
inline void quiet_stdout()
{
    struct Null : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    static Null null;
    std::cout.rdbuf(&null);
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, std::size_t n) -> ssize_t {
        return static_cast<ssize_t>(n);
    };
    FILE* f = fopencookie(nullptr, "w", discard);
    if (f == nullptr) std::abort();
    stdout = f;
}

/** Whether n bytes all hold v; kept out of the coverage feedback. */
__attribute__((no_sanitize("coverage"))) inline bool all_are(const unsigned char* p, std::size_t n,
                                                             unsigned char v)
{
    for (std::size_t k = 0; k < n; ++k)
        if (p[k] != v) return false;
    return true;
}

/** Reads an input front to back; past its end every read gives 0. */
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    std::uint16_t u16()
    {
        const unsigned hi = byte();
        return static_cast<std::uint16_t>((hi << 8) | byte());
    }
    std::uint32_t u32()
    {
        const std::uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    /** Up to n bytes, fewer at the end of the input. */
    std::vector<unsigned char> bytes(std::size_t n)
    {
        if (n > left()) n = left();
        std::vector<unsigned char> v(p_, p_ + n);
        p_ += n;
        return v;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

/** Host services that check what a device hands them: every record is one
 *  130-byte data type 5145 hand-over followed by the same bytes in the
 *  history; every request is CID1 0x60 with a sane INFO length and goes on
 *  the line as one good frame. */
class CheckingServices : public DeviceServices, public veldrano::ClockSource {
public:
    CheckingServices() { veldrano::set_clock(this); }
    ~CheckingServices() override { veldrano::set_clock(nullptr); }
    CheckingServices(const CheckingServices&) = delete;
    CheckingServices& operator=(const CheckingServices&) = delete;
    void send_sp(SMDVDevice&, int data_type, const unsigned char* data, unsigned int len,
                 bool flag) override
    {
        FUZZ_CHECK(data_type == 5145 && len == sizeof(VELDRANO_t) && !flag && data != nullptr);
        FUZZ_CHECK(!open_record);
        std::memcpy(last_record, data, len);
        open_record = true;
        ++records;
    }
    void save_history(SMDVDevice&, const unsigned char* data, unsigned int len) override
    {
        FUZZ_CHECK(open_record && len == sizeof(VELDRANO_t));
        FUZZ_CHECK(std::memcmp(last_record, data, len) == 0);
        open_record = false;
        ++history;
    }
    void write_cmd(PMBusProtocol&, unsigned char cid1, unsigned char cid2,
                   const unsigned char* info, int len) override
    {
        FUZZ_CHECK(cid1 == 0x60);
        FUZZ_CHECK(len >= 0 && len <= static_cast<int>(yd::kMaxInfo) &&
                   (len == 0 || info != nullptr));
        ++commands;
        last_cid2 = cid2;
        last_info.assign(info, info + len);
        pending_cmd = true;
        cmd_len = len;
    }
    void send_data(SMDSPDevice&, const unsigned char* data, unsigned int len) override
    {
        FUZZ_CHECK(pending_cmd);
        pending_cmd = false;
        FUZZ_CHECK(len == yd::encoded_size(static_cast<std::size_t>(cmd_len)));
        int good = 0;
        yd::FrameDecoder check;
        check.feed(data, len, [&](yd::FrameEvent ev, const unsigned char*, std::size_t size) {
            good += ev == yd::FrameEvent::kGood && size == 6u + static_cast<unsigned>(cmd_len);
        });
        FUZZ_CHECK(good == 1 && !check.in_frame());
    }
    void open_port(SMDSPDevice&) override { ++opens; }

    boost::posix_time::ptime local_now() override { return now; }
    std::time_t epoch_now() override { return static_cast<std::time_t>(epoch); }

    /** Every record handed over went to the history too. */
    void check_round_closed() const { FUZZ_CHECK(!open_record && records == history); }

    unsigned char last_record[sizeof(VELDRANO_t)] = {};
    bool open_record = false;
    bool pending_cmd = false;
    int cmd_len = 0;
    unsigned char last_cid2 = 0;
    std::vector<unsigned char> last_info;
    std::uint64_t records = 0;
    std::uint64_t history = 0;
    std::uint64_t commands = 0;
    std::uint64_t opens = 0;
    boost::posix_time::ptime now{boost::gregorian::date(2026, 12, 18),
                                 boost::posix_time::time_duration(10, 30, 5)};
    std::int64_t epoch = 1797589805;
};

}  // namespace fuzz
