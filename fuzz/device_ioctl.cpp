// SPDX-License-Identifier: MIT
// DeviceIoControl with an arbitrary code, input and outLen, in every mode,
// on the polling driver and on the listener.
//
// Input: requests, each: a selector byte (bit 0 the listener, bits 1-3 the
// operating mode, bits 4-6 the code: one of the six, or four raw bytes;
// bit 7 a null input), the input size (two bytes, up to 4096), the input,
// outLen (one byte, signed; bit 0 of a last flag byte a null out).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/listener.h"
#include "fuzz_support.h"

namespace {

// Turns the input into a series of DeviceIoControl calls and checks after each one the return
// value, the answer buffer, cmd_state, ctrl_result and what reached the host services. Both
// devices and their one CheckingServices live for the whole input, so a request meets the state
// that earlier ones left. The host's counters therefore run on, and most checks compare them with
// values taken just before the call.
constexpr std::int32_t kModes[] = {1, 2, 3, 5, 0, 4, -1, 1000};
constexpr int kCodes[] = {300, 301, 310, 311, 320, 321};
constexpr unsigned char kFill = 0xA5;

// The host is declared first, so it is built before the two devices attached to it and destroyed
// after them.
struct Devices {
    Devices()
    {
        for (VELDRANO* d : {static_cast<VELDRANO*>(&driver), static_cast<VELDRANO*>(&listener)}) {
            attach(*d, host);
            d->data_id = 7;
        }
    }
    fuzz::CheckingServices host;
    VELDRANO driver;
    Orvane_Kel_VELDRANO listener;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    Devices d;
    while (!in.empty()) {
        const std::uint8_t sel = in.byte();
        VELDRANO& dev = (sel & 1) ? static_cast<VELDRANO&>(d.listener) : d.driver;
        dev.b_mode_ = kModes[(sel >> 1) & 7];
        // Picks 6 and 7 read a raw code, which may still equal a listed one; the checks below
        // therefore go by code, not by pick. Selector 0x61, for example, is the listener in mode 1
        // with a raw code.
        const unsigned pick = (sel >> 4) & 7;
        const int code = pick < 6 ? kCodes[pick] : static_cast<int>(in.u32());
        const bool null_in = (sel & 0x80) != 0;
        // The size is 0 to 4096, but bytes() gives fewer at the end of the data, so input.size()
        // is what counts from here on.
        const std::vector<unsigned char> input = in.bytes(in.u16() % 4097);
        const int out_len = static_cast<std::int8_t>(in.byte());
        const bool null_out = (in.byte() & 1) != 0;
        std::vector<unsigned char> out(out_len > 0 ? static_cast<std::size_t>(out_len) : 0, kFill);

        const std::int32_t state = dev.cmd_state;
        const std::int32_t result = dev.ctrl_result;
        const std::uint64_t commands = d.host.commands;
        const std::uint64_t opens = d.host.opens;
        // -7 is no valid byte count, so it shows that the call left outWritten alone.
        int written = -7;
        // A null input keeps its length, so a null pointer also arrives with a size above zero.
        const int r = dev.DeviceIoControl(code, null_in ? nullptr : input.data(),
                                          static_cast<int>(input.size()),
                                          null_out ? nullptr : out.data(), out_len, written);

        FUZZ_CHECK(r == 0 || r == -1);
        FUZZ_CHECK(d.host.records == 0);
        const bool answers = !null_out && out_len >= 4;
        if (written == 4) {
            FUZZ_CHECK(answers);
        } else {
            FUZZ_CHECK(written == 0 || written == -7);
        }
        // Nothing past the 4-byte answer is touched.
        const std::size_t kept = written == 4 ? 4 : 0;
        if (out.size() > kept)
            FUZZ_CHECK(fuzz::all_are(out.data() + kept, out.size() - kept, kFill));
        std::int32_t value = 0;
        if (written == 4) std::memcpy(&value, out.data(), sizeof value);

        const std::uint64_t sent = d.host.commands - commands;
        FUZZ_CHECK(sent <= 1);
        switch (code) {
            case 300:
            case 310:
            case 320:
                // These three codes take cmd_state and reset ctrl_result even when the request
                // itself is refused, and they open the port once.
                FUZZ_CHECK(dev.cmd_state == code && dev.ctrl_result == -1);
                FUZZ_CHECK(d.host.opens == opens + 1);
                if (code == 300) {
                    // Code 300 takes exactly 7 bytes of input and passes them on unchanged as the
                    // INFO of command 0x4E.
                    const bool ok = !null_in && input.size() == 7;
                    FUZZ_CHECK(r == (ok ? 0 : -1));
                    FUZZ_CHECK(sent == (ok ? 1u : 0u));
                    if (ok) {
                        FUZZ_CHECK(d.host.last_cid2 == 0x4E && d.host.last_info == input);
                        FUZZ_CHECK(written == (answers ? 4 : -7));
                        if (answers) FUZZ_CHECK(value == 1);
                    }
                } else if (sent == 1) {
                    FUZZ_CHECK(r == 0);
                    // Whether 310 or 320 sends anything depends on the input, so the command is
                    // checked only when one went out: 0x49 with 3 INFO bytes, or 0x45 with 1.
                    FUZZ_CHECK(d.host.last_cid2 == (code == 310 ? 0x49 : 0x45));
                    FUZZ_CHECK(d.host.last_info.size() == (code == 310 ? 3u : 1u));
                }
                break;
            default:
                FUZZ_CHECK(r == 0 && sent == 0 && d.host.opens == opens);
                FUZZ_CHECK(dev.cmd_state == state && dev.ctrl_result == result);
                FUZZ_CHECK(written == (answers ? 4 : 0));
                if (answers) {
                    const bool readback = code == 301 || code == 311 || code == 321;
                    // The read-back codes answer with ctrl_result as it stood before the call; any
                    // other code reaching this branch answers 2.
                    FUZZ_CHECK(value == (readback ? result : 2));
                }
                break;
        }
    }
    return 0;
}
