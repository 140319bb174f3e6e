// SPDX-License-Identifier: MIT
// The listener and the polling driver fed arbitrary decoded frames (any
// CID1, CID2/RTN, length word and INFO), interleaved with RefreshStatus,
// process_error, DeviceIoControl, LoadFromCache and Get_Value.
//
// Input: one set-up byte (bit 0 the polling driver, bit 1 has_df, bits 2-4
// the operating mode), then operations, each an op byte and its operands:
//   op % 8 < 4  frame: CID1, CID2/RTN, INFO size (one byte, or two when op
//               bit 7 is set), a length byte, the INFO bytes. The length word
//               is 2 * size + 1 minus the length byte (at least 0): any value,
//               even or odd, whose INFO is all there, as the host guarantees.
//   4 RefreshStatus   5 process_error
//   6 DeviceIoControl: code byte, input size byte, input, outLen byte (signed)
//   7 op bit 3: Get_Value; else LoadFromCache of the next 130 bytes
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/listener.h"
#include "fuzz_support.h"
#include "tests/support/frames.h"

namespace {

constexpr std::int32_t kModes[] = {1, 2, 3, 5, 0, 4, -1, 1000};
constexpr int kCodes[] = {300, 301, 310, 311, 320, 321, 0, -1};

// Inputs the control requests understand, for the fuzzer to pick from.
const char* const kRequests[] = {
    R"({"signal_id":"6016A2101001","SetValue":"5"})",
    R"({"signal_id":"150800310010","SetValue":"-32768"})",
    R"({"signal_id":"601630A01001","step":1})",
    R"({"signal_id":"140800280010"})",
    R"({"signal_id":"140800300010"})",
    "601500201001",
    "601500200001",
};

struct Fixture {
    explicit Fixture(bool polling)
    {
        if (polling)
            dev = std::make_unique<VELDRANO>();
        else
            dev = std::make_unique<Orvane_Kel_VELDRANO>();
        attach(*dev, host);
        dev->data_id = 7;
    }
    fuzz::CheckingServices host;
    std::unique_ptr<VELDRANO> dev;
};

void control(VELDRANO& dev, fuzz::CheckingServices& host, fuzz::Input& in)
{
    const std::uint8_t pick = in.byte();
    const int code = pick < 8 * 16 ? kCodes[pick % 8] : static_cast<int>(in.u32());
    const std::uint8_t in_size = in.byte();
    std::vector<unsigned char> input;
    if (in_size >= 0xF8 && in_size - 0xF8u < std::size(kRequests)) {
        const std::string text = kRequests[in_size - 0xF8u];
        input.assign(text.begin(), text.end());
    } else {
        input = in.bytes(in_size);
    }
    const int out_len = static_cast<std::int8_t>(in.byte());
    std::vector<unsigned char> out(out_len > 0 ? static_cast<std::size_t>(out_len) : 0);
    int written = -7;
    const std::uint64_t records = host.records;
    const int r = dev.DeviceIoControl(code, input.empty() ? nullptr : input.data(),
                                      static_cast<int>(input.size()),
                                      out.empty() ? nullptr : out.data(), out_len, written);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(written == -7 || written == 0 || (written == 4 && out_len >= 4));
    FUZZ_CHECK(host.records == records);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t setup = in.byte();
    const bool polling = setup & 1;
    Fixture f(polling);
    VELDRANO& dev = *f.dev;
    dev.has_df = (setup & 2) != 0;
    if (!polling) static_cast<Orvane_Kel_VELDRANO&>(dev).has_df = dev.has_df;
    dev.b_mode_ = kModes[(setup >> 2) & 7];

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 4: FUZZ_CHECK(dev.RefreshStatus() == 1); break;
            case 5: FUZZ_CHECK(dev.process_error() == 1); break;
            case 6: control(dev, f.host, in); break;
            case 7:
                if (op & 8) {
                    try {
                        dev.Get_Value(in.byte(), "x");
                        fuzz::fail("Get_Value returned");
                    } catch (const std::out_of_range&) {
                    }
                } else {
                    const std::vector<unsigned char> cached = in.bytes(sizeof(VELDRANO_t));
                    const std::uint64_t records = f.host.records;
                    const int r = dev.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
                    FUZZ_CHECK(r == (cached.size() == sizeof(VELDRANO_t) ? 1 : 0));
                    FUZZ_CHECK(f.host.records == records + static_cast<unsigned>(r));
                    if (r == 1)
                        FUZZ_CHECK(std::memcmp(f.host.last_record, cached.data(), 123) == 0);
                }
                break;
            default: {
                const std::uint8_t cid1 = in.byte();
                const std::uint8_t cid2 = in.byte();
                std::size_t n = in.byte();
                if (op & 0x80) n = ((n << 8) | in.byte()) % (yd::kMaxInfo + 1);
                const unsigned cut = in.byte();
                std::vector<unsigned char> info = in.bytes(n);
                const unsigned full = 2 * static_cast<unsigned>(info.size()) + 1;
                const unsigned lenid = cut >= full ? 0 : full - cut;
                // Exactly the bytes the length word announces, or more: ASan
                // sees a read past them.
                std::vector<unsigned char> frame =
                    decoded(cid1, cid2, info, static_cast<std::uint16_t>(lenid));
                if (lenid / 2 < info.size()) frame.resize(6 + lenid / 2);

                const std::int32_t state = dev.cmd_state;
                const std::uint64_t records = f.host.records;
                dev.rx_frame = frame.data();
                const int r = dev.process_payload();
                dev.rx_frame = nullptr;
                FUZZ_CHECK(r == 0 || r == 1);
                const std::uint64_t made = f.host.records - records;
                FUZZ_CHECK(made <= 1);
                if (polling) {
                    // 0: a round completed, or a pending control command answered.
                    const bool control_answer = state == 310 || state == 320;
                    FUZZ_CHECK(r == 0 ? (made == 1) != control_answer : made == 0);
                } else {
                    FUZZ_CHECK((r == 0) == (made == 1));
                    FUZZ_CHECK(dev.ctrl_result == -1);
                }
                break;
            }
        }
        f.host.check_round_closed();
    }
    return 0;
}
