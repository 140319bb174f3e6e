// SPDX-License-Identifier: MIT
// Writes the named seeds of the fuzz corpora, fuzz/corpus/<target>/<name>,
// from the conversations the tests use and the example settings. The unit's
// answers come from the one answer encoder and the frames from the host's
// frame encoder, so a seed says what the unit and the line really say.
//
//   veldrano_fuzz_seeds ROOT          writes the seeds under ROOT/fuzz/corpus
//   veldrano_fuzz_seeds --check ROOT  exits 1, naming them, when committed
//                                     seeds differ from what would be written
//
// The seeds that libFuzzer found and kept (named by their SHA-1) are left as
// they are.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/standin/frame.h"
#include "tools/unit_answers.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The left operand is taken by value and grown, so chains such as setup + frame + noise read in
// line order and neither source vector changes.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// b must not be a itself, because vector::insert may not read from the vector it is growing;
// operator+ has no such limit, as it works on a copy.
Bytes& operator+=(Bytes& a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(std::string_view s)
{
    // The braces still pick the iterator-range constructor, since string_view's iterators do not
    // convert to unsigned char. Bytes are copied as they are and no NUL is added.
    return {s.begin(), s.end()};
}
// A times of zero or less gives an empty result.
Bytes repeat(const Bytes& b, int times)
{
    Bytes out;
    for (int k = 0; k < times; ++k) out += b;
    return out;
}
/** n bytes counting up from first, wrapping at 256. */
Bytes counting(std::size_t n, unsigned first = 1)
{
    Bytes out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<unsigned char>((first + k) & 0xFF);
    return out;
}
// Same pattern as counting(), as a fixed-size array for the answer encoders. The sum is masked, so
// a start of 0xFE would give 0xFE, 0xFF, 0x00.
template <std::size_t N>
std::array<std::uint8_t, N> counting_array(unsigned first)
{
    std::array<std::uint8_t, N> a{};
    for (std::size_t k = 0; k < N; ++k) a[k] = static_cast<std::uint8_t>((first + k) & 0xFF);
    return a;
}

// The unit's answers: values -500, -400, ... 1200; status, alarm and
// parameter bytes counting up.
const auto kValues = tool::answer::values_of([](int k) { return 100 * k - 500; });
// The three patterns do not overlap: status runs 0x81 to 0x89, alarms 0x41 to 0x63 and parameters
// 0xA0 to 0xC0. A byte read from the wrong place or the wrong answer therefore shows in its value.
const Bytes kStatus = tool::answer::status(counting_array<9>(0x81), 0x80);
const Bytes kAlarms = tool::answer::alarms(counting_array<35>(0x41), 0x40);
const Bytes kParams = tool::answer::params(counting_array<33>(0xA0));

// With df the answer carries a flag byte of 0x11; without it the encoder gets nullopt rather than
// a zero flag. The layout must suit the receiver: kListener in listener_conversation(), kPoller in
// driver_answers().
Bytes analog(bool df, tool::AnalogLayout layout)
{
    return tool::answer::analog(kValues, layout,
                                df ? std::optional<std::uint8_t>(0x11) : std::nullopt);
}

// One frame before encoding. Requests here have a command in cid2 and empty info; answers have 0
// in cid2, and the data in info.
struct Frame {
    unsigned char cid2;  // RTN in an answer
    Bytes info;
};

/** A master polling the unit: status, alarms, parameters, then the analog
 *  answer that closes the round. */
std::vector<Frame> listener_conversation(bool df = false)
{
    // Requests sit at even indexes and each answer follows its request. device_seeds() cuts this
    // list by index, so inserting or reordering frames changes what those seeds exercise.
    return {{0x43, {}}, {0, kStatus}, {0x44, {}}, {0, kAlarms},
            {0x47, {}}, {0, kParams}, {0x42, {}}, {0, analog(df, tool::AnalogLayout::kListener)}};
}
/** The answers the polling driver's four requests get. */
std::vector<Frame> driver_answers(bool df = false)
{
    return {{0, analog(df, tool::AnalogLayout::kPoller)}, {0, kStatus}, {0, kAlarms}, {0, kParams}};
}

/** One frame as it goes on the line. */
Bytes encode(unsigned char cid2, const Bytes& info = {}, unsigned char adr = 0x01)
{
    // encoded_size() gives the room to allocate; the buffer is then cut to the length
    // encode_frame() returns, so no unused tail bytes reach a seed.
    Bytes out(yd::encoded_size(info.size()));
    out.resize(yd::encode_frame(0x20, adr, 0x60, cid2, info.data(), info.size(), out.data()));
    return out;
}
/** The same frame with its hex in lower case and CHKSUM over that text. */
Bytes encode_lower(unsigned char cid2, const Bytes& info)
{
    // The frame is encoded normally first, then patched in place. Lowering the letters changes the
    // character sum, so the old CHKSUM would no longer match and has to be rewritten last.
    Bytes out = encode(cid2, info);
    // A frame ends in four CHKSUM digits and one end byte, so the checksum starts five bytes from
    // the end.
    const std::size_t sum_at = out.size() - 5;
    // Starts at 1 to leave the start byte alone, the same byte that the sum below leaves out.
    for (std::size_t k = 1; k < sum_at; ++k)
        out[k] = static_cast<unsigned char>(std::tolower(out[k]));
    // Four digits and snprintf's terminating NUL; only the four digits are copied, so the frame's
    // end byte stays. The digits themselves are written in upper case.
    char sum[5];
    std::snprintf(sum, sizeof sum, "%04X", yd::chksum(out.data() + 1, out.data() + sum_at));
    std::copy(sum, sum + 4, out.begin() + static_cast<std::ptrdiff_t>(sum_at));
    return out;
}
Bytes encode_all(const std::vector<Frame>& frames)
{
    Bytes out;
    for (const Frame& f : frames) out += encode(f.cid2, f.info);
    return out;
}

using Seeds = std::vector<std::pair<std::string, Bytes>>;  // target/name, bytes

// frame_decoder: two bytes of set-up, then line bytes.
void decoder_seeds(Seeds& s)
{
    // One conversation serves two seeds that differ only in their set-up bytes, so the decoder
    // sees identical line data under both settings.
    const Bytes conv = encode_all(listener_conversation());
    s.push_back({"frame_decoder/conversation", Bytes{0x01, 0x00} + conv});
    s.push_back({"frame_decoder/conversation_any_adr", Bytes{0x00, 0x01} + conv});
    // Stray bytes come before the first frame, repeated end and start characters between the two,
    // and a frame that is begun but never finished at the end.
    s.push_back({"frame_decoder/noise_between_frames",
                 Bytes{0x01, 0x02, 0x00, 0xFF} + text(" junk") + encode(0x43) + text("\r\r~~") +
                     encode(0, kStatus) + text("~20")});
    const Bytes good = encode(0, kAlarms);
    Bytes flipped = good;
    // Flips one bit without recomputing CHKSUM, so the frame keeps its length and framing but its
    // sum is wrong.
    flipped[20] ^= 0x04;
    // Four cases in a row: a frame with a bad sum, a frame broken off after 30 bytes with a whole
    // one right behind it, a frame lacking only its end byte, and a good request after that. The
    // decoder has to find its place again each time.
    s.push_back({"frame_decoder/damaged", Bytes{0x01, 0x03} + flipped +
                                              Bytes(good.begin(), good.begin() + 30) + good +
                                              Bytes(good.begin(), good.end() - 1) + encode(0x42)});
    s.push_back({"frame_decoder/lower_case_and_other_adr",
                 Bytes{0x01, 0x04} + encode_lower(0, kParams) + encode(0, kParams, 0x02)});
    // 38 info bytes become 76 hex characters, a LENID of 0x04C. Its nibbles add up to 0 + 4 + 12 =
    // 16, which is 0 modulo 16, so the length check digit is the wrapped case: 0 inverted plus one
    // overflows four bits back to 0.
    s.push_back({"frame_decoder/lenid_nibble_sum_16", Bytes{0x01, 0x05} + encode(0, counting(38))});
    s.push_back({"frame_decoder/longest", Bytes{0x00, 0x07} + encode(0, counting(yd::kMaxInfo))});
}

// device_frames: the operations fuzz/device_frames.cpp reads.
Bytes frame_op(const Frame& f, unsigned char cut = 0)
{
    const std::size_t n = f.info.size();
    // Lengths below 256 take one byte; longer ones set the top bit of the first byte and take two,
    // high byte first. For example, 300 bytes of info give 0x80, 0x60, cid2, 0x01, 0x2C, cut. This
    // must stay in step with the reader in fuzz/device_frames.cpp.
    Bytes op = n < 256 ? Bytes{0, 0x60, f.cid2, static_cast<unsigned char>(n), cut}
                       : Bytes{0x80,
                               0x60,
                               f.cid2,
                               static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n & 0xFF),
                               cut};
    return op + f.info;
}
// Takes the frames from index from up to but not including to; the default to means the end of the
// list. The same cut goes into each operation.
Bytes frame_ops(const std::vector<Frame>& frames, std::size_t from = 0,
                std::size_t to = std::size_t(-1), unsigned char cut = 0)
{
    Bytes out;
    for (std::size_t k = from; k < frames.size() && k < to; ++k) out += frame_op(frames[k], cut);
    return out;
}
// Braces make this one byte of value 4; parentheses would make four zero bytes.
const Bytes kRefreshOp{4};
const Bytes kErrorOp{5};
// The input's length is stored in a single byte, so input must not exceed 255 bytes; a longer one
// would put the reader out of step with the bytes that follow.
Bytes control_op(unsigned char code_index, const Bytes& input, unsigned char out_len = 4)
{
    return Bytes{6, code_index, static_cast<unsigned char>(input.size())} + input + Bytes{out_len};
}
const Bytes kClock{0x07, 0xEA, 12, 18, 10, 30, 5};  // 2026-12-18 10:30:05

void device_seeds(Seeds& s)
{
    for (const bool df : {false, true}) {
        // Bit 1 of the set-up byte follows df, and the driver seeds below add bit 0. Two rounds go
        // into each seed, so the second starts from the state the first left behind.
        const unsigned char setup = df ? 2 : 0;
        s.push_back({std::string("device_frames/listener_round_df") + (df ? "1" : "0"),
                     Bytes{setup} + repeat(frame_ops(listener_conversation(df)), 2)});
        // setup | 1 is an int not known at compile time, so without the cast the braces would
        // reject it as narrowing.
        s.push_back({std::string("device_frames/driver_round_df") + (df ? "1" : "0"),
                     Bytes{static_cast<unsigned char>(setup | 1)} +
                         repeat(kRefreshOp + frame_ops(driver_answers(df)), 2)});
    }
    const auto conv = listener_conversation();
    // Frames 0 to 4 end with the 0x47 request. The error comes before its answer, and the
    // conversation resumes at index 4 with that request sent again. After a refresh the whole
    // conversation is repeated with a cut of 1.
    s.push_back({"device_frames/listener_error_refresh_short",
                 Bytes{0} + frame_ops(conv, 0, 5) + kErrorOp + frame_ops(conv, 4) + kRefreshOp +
                     frame_ops(conv, 0, conv.size(), 1)});
    const Bytes request = text(R"({"signal_id":"6016A2101001","SetValue":"5"})");
    // The control request arrives after the first of the round's four answers. An empty answer
    // with code 0 follows it, then control index 3 with no input, and a fresh round runs to its
    // end.
    s.push_back({"device_frames/driver_control_mid_round",
                 Bytes{1} + kRefreshOp + frame_op(driver_answers()[0]) + control_op(2, request) +
                     frame_op({0, {}}) + control_op(3, {}) + kRefreshOp +
                     frame_ops(driver_answers())});
    s.push_back({"device_frames/driver_commands_and_cache",
                 Bytes{1} + control_op(0, kClock) + control_op(4, text("601500201001")) +
                     frame_op({0, {}}) + control_op(5, {}, 8) + Bytes{7} + counting(130)});
    s.push_back({"device_frames/driver_mode5",
                 Bytes{1 | (3 << 2)} + kRefreshOp + frame_ops(driver_answers()) + Bytes{0x0F, 0}});
}

// device_ioctl: the requests fuzz/device_ioctl.cpp reads.
Bytes ioctl(unsigned code_index, const Bytes& input, int out_len = 4, unsigned mode = 0,
            bool listener = false, bool null_in = false, bool null_out = false,
            std::optional<std::int32_t> raw_code = std::nullopt)
{
    // Packs four fields into one byte: listener in bit 0, mode in bits 1 to 3, code_index in bits
    // 4 to 6 and null_in in bit 7. Code 4 with mode 1 and listener gives 0x40 | 0x02 | 0x01 =
    // 0x43. A mode or code_index above 7 would spill into its neighbour or be lost.
    Bytes out{static_cast<unsigned char>((code_index << 4) | (mode << 1) | (listener ? 1 : 0) |
                                         (null_in ? 0x80 : 0))};
    // The raw code, high byte first, goes between the first byte and the length. The seeds pass
    // one with indexes 6 and 7 and with no others, and the reader must expect it at the same
    // places.
    if (raw_code) {
        // Unsigned conversion gives the two's complement bits before shifting: -300 becomes
        // 0xFFFFFED4 and is written FF FF FE D4.
        const auto c = static_cast<std::uint32_t>(*raw_code);
        out += Bytes{static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                     static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
    }
    // The input length takes two bytes here, so the 2002-byte nested seed fits as 0x07, 0xD2.
    // out_len is cut to one byte, so -1 is stored as 0xFF.
    const std::size_t n = input.size();
    return out + Bytes{static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)} +
           input + Bytes{static_cast<unsigned char>(out_len), static_cast<unsigned char>(null_out)};
}

void ioctl_seeds(Seeds& s)
{
    // The last request drops the final clock byte, giving six bytes instead of seven, to reach the
    // short-input case.
    s.push_back({"device_ioctl/set_time", ioctl(0, kClock) + ioctl(1, {}) +
                                              ioctl(0, Bytes(kClock.begin(), kClock.end() - 1))});
    s.push_back({"device_ioctl/set_parameter",
                 ioctl(2, text(R"({"signal_id":"6016A2101001","SetValue":"5"})")) +
                     ioctl(2, text(R"({"signal_id":"150800310010","SetValue":" -12.5 "})")) +
                     ioctl(2, text(R"({"signal_id":"601630A01001","step":"1"})")) +
                     ioctl(2, text(R"({"signal_id":["x"]})")) + ioctl(2, text("not json")) +
                     ioctl(3, {}, 3)});
    s.push_back({"device_ioctl/remote_control_modes",
                 ioctl(4, text("601500201001")) + ioctl(4, text("601500200001")) +
                     ioctl(4, text(R"({"signal_id":"140800280010"})"), 4, 1) +
                     ioctl(4, text(R"({"signal_id":"140800300010"})"), 4, 1, true) +
                     ioctl(5, {}, 64)});
    // Covers raw codes of zero, a negative value and the largest int32, a null output together
    // with the last of these, and a null input with index 0.
    s.push_back(
        {"device_ioctl/other_codes", ioctl(6, {}, 4, 0, false, false, false, 0) +
                                         ioctl(6, text("xyz"), -1, 0, false, false, false, -300) +
                                         ioctl(7, {}, 4, 0, false, false, true, 0x7FFFFFFF) +
                                         ioctl(0, {}, 4, 0, false, true)});
    // jsoncpp's CharReader has a default stack limit of 1000, so 1001 nested arrays are one level
    // past it. Parentheses matter: they mean a count and a fill byte. The second request puts the
    // nesting inside an object's value.
    const Bytes deep = Bytes(1001, '[') + Bytes(1001, ']');
    s.push_back(
        {"device_ioctl/nested_past_depth",
         ioctl(2, deep) +
             ioctl(4, text(R"({"signal_id":)") + Bytes(1100, '[') + Bytes(1100, ']') + text("}"), 4,
                   1)});
}

// init_setting: a flag byte, then NUL-separated settings, settings file,
// values and cached record.
Bytes read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // Throwing here ends the run with exit code 1 through main's handler, so a missing example
    // file cannot turn into an empty seed.
    if (!in) throw std::runtime_error(p.string() + ": cannot be read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void init_seeds(Seeds& s, const std::filesystem::path& root)
{
    // These seeds depend on the example files, so editing an example changes them and --check
    // reports the difference until they are written again.
    const Bytes ini = read_file(root / "examples/ini/orvane_kel_veldrano.ini");
    const Bytes listener = read_file(root / "examples/settings/listener.json");
    const Bytes mode5 = read_file(root / "examples/settings/mode5.json");
    const Bytes values =
        text(R"({"return_air_temp": 31.5, "1": 40, "2": "x", "return_air_humidity": null})");
    // A separate one-byte separator, because text() adds no terminator. The record comes last and
    // needs none after it.
    const Bytes nul{0};
    const Bytes record = counting(130);
    s.push_back({"init_setting/listener_example",
                 Bytes{0} + listener + nul + ini + nul + values + nul + record});
    // Flag 2 selects file name index 1. The seed stops after the values, so the harness fills the
    // whole cached record with zeros.
    s.push_back(
        {"init_setting/listener_device_type_file", Bytes{2} + listener + nul + ini + nul + values});
    // Flag 5 is bit 0 plus file name index 2, since (5 >> 1) & 3 = 2. The values are left out too;
    // an empty section fails to parse and the device keeps its own.
    s.push_back({"init_setting/driver_sub_folder", Bytes{5} + listener + nul + ini});
    // Flag 6 selects index 3, so the INI text is written under the .yaml name.
    s.push_back({"init_setting/yaml_found_not_read", Bytes{6} + listener + nul + ini});
    s.push_back(
        {"init_setting/ini_without_alarm", Bytes{0} + listener + nul + text("[AI]\na=1,b\n")});
    // Key a occurs twice in one section, which Boost.PropertyTree's INI reader reports as an
    // error.
    s.push_back({"init_setting/ini_repeated_key",
                 Bytes{0} + text("{}") + nul + text("[AI]\na=1\na=2\n[ALARM]\nx=y\n")});
    // Flag 8 writes no file, but its section must still be there: the two separators in a row mark
    // it empty and keep the values in third place.
    s.push_back({"init_setting/mode5_example",
                 Bytes{8} + mode5 + nul + nul + text(R"({"1": 36, "2": 25.5})") + nul + record});
    // Mixes entry shapes: an ID as text and as a number, null members, an entry that is plain text
    // and an empty object.
    s.push_back({"init_setting/mode3_refs", Bytes{8} + text(R"({"appSetting": {"b_mode": 3},
 "thresholdSetting": {"d_part": {"ID": "601120102", "SignalName": null, "NMAlarmID": null},
 "c_text": "not an entry", "b_temp": {"SignalName": "Return air temperature",
 "NMAlarmID": "0418001", "ID": 601120101, "SignalNumber": 1}, "a_none": {}}})")});
    // An array and an object stand where single values belong, and 0x1FF is 511, more than one
    // byte holds.
    s.push_back({"init_setting/no_text_values",
                 Bytes{8} + text(R"({"appSetting": {"has_df": [1], "b_mode": {"v": 5}}, )"
                                 R"("protocol": {"adr": "0x1FF"}})")});
    s.push_back({"init_setting/protocol_any",
                 Bytes{8} + text(R"({"appSetting": {"b_mode": "2", "has_df": " 1x"}, )"
                                 R"("protocol": {"ver": 33, "adr": "any", "drop_echo": true}})")});
}

int usage()
{
    std::cerr << "usage: veldrano_fuzz_seeds [--check] ROOT\n"
                 "writes the named fuzz seeds under ROOT/fuzz/corpus, or with --check\n"
                 "names those that differ from what would be written\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    // The count is tested first, so argv[argc - 1] is read only when it exists. Refusing a last
    // argument that starts with a dash stops a lone --check from being taken as ROOT.
    if (argc != 2 + (check ? 1 : 0) || std::string_view(argv[argc - 1]).rfind("-", 0) == 0)
        return usage();
    const std::filesystem::path root = argv[argc - 1];
    const std::filesystem::path corpus = root / "fuzz" / "corpus";
    try {
        // The whole list is built before the first write, so an unreadable example file stops the
        // run with the corpus untouched.
        Seeds seeds;
        decoder_seeds(seeds);
        device_seeds(seeds);
        ioctl_seeds(seeds);
        init_seeds(seeds, root);
        int differ = 0;
        for (const auto& [name, bytes] : seeds) {
            const std::filesystem::path p = corpus / name;
            if (check) {
                std::error_code ec;
                // A missing seed counts as different. The error_code overload keeps exists() from
                // throwing, and the check comes first because read_file() throws on a file it
                // cannot open.
                if (!std::filesystem::exists(p, ec) || read_file(p) != bytes) {
                    std::cerr << p.string() << ": differs from the seed written now\n";
                    ++differ;
                }
                continue;
            }
            // Seed names hold target/name, so the parent is the target's folder; one that already
            // exists is no error.
            std::filesystem::create_directories(p.parent_path());
            std::ofstream out(p, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            // A failed open also leaves the stream in a failed state, so this one test covers it
            // as well as the write.
            if (!out) throw std::runtime_error(p.string() + ": cannot be written");
        }
        if (check) {
            if (differ != 0) {
                std::cerr << differ << " of " << seeds.size()
                          << " seeds differ; run veldrano_fuzz_seeds " << root.string()
                          << " and commit them\n";
                return 1;
            }
            std::cout << seeds.size() << " seeds as written\n";
        } else {
            std::cout << seeds.size() << " seeds written under " << corpus.string() << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "veldrano_fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
}
