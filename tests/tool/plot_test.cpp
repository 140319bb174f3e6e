// SPDX-License-Identifier: MIT
// history --plot: pictures of a known history, looked at pixel by pixel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef VELDRANO_HAVE_PNG
#include <png.h>
#endif

#include "device/record.h"
#include "host/standin/history_store.h"
#include "tool_runner.h"
#include "tools/outputs/plot.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::run_tool;
using tooltest::TempDir;

// Walks PATH by hand and asks access() for an executable gnuplot in each directory, so the tests
// that need it can skip instead of fail.
bool gnuplot_installed()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The bound is inclusive and at moves one past each colon, so the walk ends after the last
    // entry. For "/bin:/usr/bin" (13 characters) at goes 0, 5, 14; an empty PATH gives a single
    // pass.
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/gnuplot";
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// One row of the test history. The sizes and indexes given must fit the arrays of VELDRANO_t, as
// record_of() copies them without a check.
struct Rec {
    std::int32_t data_id;
    int second;  // after 2025-03-04T05:06:00
    std::vector<std::int16_t> analog;
    std::vector<int> alarms_on;  // alarm byte indexes set to 1
};

std::vector<unsigned char> record_of(const Rec& r)
{
    // Zeroed first, so values and alarms that a Rec does not name are 0 in the stored record.
    VELDRANO_t v{};
    v.data_id = r.data_id;
    for (std::size_t k = 0; k < r.analog.size(); ++k) v.analog[k] = r.analog[k];
    for (int k : r.alarms_on) v.alarms[k] = 1;
    // The year takes two bytes, the high one first: 0x07E9 is 2025. Month, day, hour, minute and
    // second follow in one byte each.
    const unsigned char stamp[7] = {0x07, 0xE9, 3, 4, 5, 6, static_cast<unsigned char>(r.second)};
    std::memcpy(v.stamp, stamp, sizeof stamp);
    std::vector<unsigned char> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

std::string make_history(const TempDir& dir, const std::vector<Rec>& recs)
{
    const std::string db = dir.file("h.db");
    // The store is local, so it is closed when the function returns and before the tool opens the
    // same file.
    HistoryStore store(db);
    for (const Rec& r : recs) {
        const auto bytes = record_of(r);
        // Every row is appended with the same time text; what tells the rows apart in time is the
        // stamp inside the record, and the --from and --to tests rely on that.
        store.append(r.data_id, 5145, "2025-03-04T05:06:00", bytes.data(), bytes.size());
    }
    return db;
}

// Unit 7: value 0 flat at 100, value 3 rising; alarm byte 5 on in the second
// and third record, byte 9 in the last. Unit 8: no alarm at all.
const std::vector<Rec> kSite = {
    {7, 0, {100, 0, 0, 0}, {}},     {8, 0, {50, 400, 0, 0}, {}},    {7, 10, {100, 0, 0, 100}, {5}},
    {7, 20, {100, 0, 0, 200}, {5}}, {7, 30, {100, 0, 0, 300}, {9}}, {8, 30, {60, 300, 0, 0}, {}},
};

std::uint32_t be32(const std::string& s, std::size_t at)
{
    const auto b = [&](std::size_t i) {
        // The cast through unsigned char keeps a byte from 0x80 up from being sign-extended over
        // the higher ones. The width 1200 is 00 00 04 B0: 4 * 256 + 176.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

#ifdef VELDRANO_HAVE_PNG
// A PNG decoded to packed RGB. The size stays 0 by 0 when reading fails at either step, so a
// caller must check width before it looks at pixels.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    explicit Picture(const std::string& file)
    {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        if (png_image_begin_read_from_file(&img, file.c_str()) == 0) return;
        // The format has to be set between the two libpng calls: PNG_IMAGE_SIZE and the final read
        // both depend on it.
        img.format = PNG_FORMAT_RGB;
        rgb.resize(PNG_IMAGE_SIZE(img));
        if (png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) == 0) return;
        width = static_cast<int>(img.width);
        height = static_cast<int>(img.height);
    }

    // Whether a pixel near colour "#rrggbb" is in column x between rows y0 and y1.
    bool column_has(int x, int y0, int y1, const char* colour) const
    {
        const unsigned long c = std::strtoul(colour + 1, nullptr, 16);
        const int want[3] = {static_cast<int>(c >> 16 & 0xFF), static_cast<int>(c >> 8 & 0xFF),
                             static_cast<int>(c & 0xFF)};
        for (int y = y0; y <= y1; ++y) {
            // Three bytes to a pixel and no padding between rows, so the pixel at (x, y) starts at
            // 3 * (y * width + x). Neither x nor y is checked against the picture.
            const unsigned char* p = &rgb[3 * static_cast<std::size_t>(y * width + x)];
            // A channel may be off by up to 23, so a pixel slightly blended with its surroundings
            // still counts.
            if (std::abs(p[0] - want[0]) < 24 && std::abs(p[1] - want[1]) < 24 &&
                std::abs(p[2] - want[2]) < 24)
                return true;
        }
        return false;
    }
};

// Column and rows of a panel at a fraction of its width, a few pixels in
// from its frame.
struct Panel {
    // Held by reference: the picture must outlive its panels.
    const Picture& pic;
    tool::plot::Box box;
    int x(double f) const
    {
        return static_cast<int>((box.left + f * (box.right - box.left)) * pic.width);
    }
    // The box measures upwards from the bottom of the picture while pixel rows count down from the
    // top, hence 1 - top. In a picture 1280 high, a top of 0.75 gives row 320, and 3 more clear
    // the frame.
    int y_top() const { return static_cast<int>((1 - box.top) * pic.height) + 3; }
    int y_bottom() const { return static_cast<int>((1 - box.bottom) * pic.height) - 3; }
    bool has(double f, const char* colour) const
    {
        return pic.column_has(x(f), y_top(), y_bottom(), colour);
    }
};
#endif

TEST(ToolPlot, pngOfTwoUnitsShowsTheChosenCurvesAndEachAlarmWhileActive)
{
    if (!gnuplot_installed()) GTEST_SKIP() << "gnuplot is not installed (Debian gnuplot-nox)";
    TempDir dir;
    const std::string db = make_history(dir, kSite);
    const std::string png = dir.file("h.png");
    const auto r = run_tool({"history", "--db", db, "--plot", png, "--values", "0,3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string bytes = tooltest::read_file(png);
    // The fixed offsets below need these bytes: 8 of signature and 4 of chunk length come before
    // IHDR at 12, then the width at 16 and the height at 20.
    ASSERT_GT(bytes.size(), 24u);
    ASSERT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(bytes, 16), 1200u);
    EXPECT_EQ(be32(bytes, 20), 2u * 640u);  // one block per unit
#ifndef VELDRANO_HAVE_PNG
    GTEST_SKIP() << "no libpng to look at the pixels";
#else
    const Picture pic(png);
    ASSERT_EQ(pic.width, 1200);
    namespace plot = tool::plot;
    const Panel analog7{pic, plot::analog_box(0, 2)};
    const Panel alarms7{pic, plot::alarm_box(0, 2)};
    const Panel analog8{pic, plot::analog_box(1, 2)};
    const Panel alarms8{pic, plot::alarm_box(1, 2)};
    for (double f : {0.02, 0.25, 0.5, 0.75, 0.98}) {
        EXPECT_TRUE(analog7.has(f, plot::curve_colour(0))) << f;
        EXPECT_TRUE(analog7.has(f, plot::curve_colour(3))) << f;
        EXPECT_TRUE(analog8.has(f, plot::curve_colour(0))) << f;
        // Unit 8 has 400 and 300 as its value 1, so a curve drawn against the choice would have
        // something to show.
        EXPECT_FALSE(analog7.has(f, plot::curve_colour(1))) << f;  // not chosen
        EXPECT_FALSE(analog8.has(f, plot::curve_colour(1))) << f;
        EXPECT_FALSE(alarms8.has(f, plot::kAlarmColour)) << f;
    }
    // The records at 0, 10, 20, 30 s own 0..5, 5..15, 15..25, 25..30.
    EXPECT_FALSE(alarms7.has(0.1, plot::kAlarmColour));
    // The panel spans 30 s, so 0.2 is 6 s and 0.8 is 24 s, both under alarm 5, while 0.9 is 27 s,
    // under alarm 9. The fraction 0.1 above is 3 s, still in the first record, which has no alarm.
    EXPECT_TRUE(alarms7.has(0.2, plot::kAlarmColour));
    EXPECT_TRUE(alarms7.has(0.5, plot::kAlarmColour));
    EXPECT_TRUE(alarms7.has(0.8, plot::kAlarmColour));
    EXPECT_TRUE(alarms7.has(0.9, plot::kAlarmColour));
    // Value 0 is flat: its curve is one row across the panel.
    int rows_of_0 = 0;
    // Passing the same row twice tests one pixel at a time, which counts the thickness of the
    // curve.
    for (int y = analog7.y_top(); y <= analog7.y_bottom(); ++y)
        rows_of_0 += pic.column_has(analog7.x(0.6), y, y, plot::curve_colour(0)) ? 1 : 0;
    EXPECT_GE(rows_of_0, 1);
    EXPECT_LE(rows_of_0, 4);
#endif
}

TEST(ToolPlot, svgOfOneUnitBetweenTwoTimes)
{
    if (!gnuplot_installed()) GTEST_SKIP() << "gnuplot is not installed (Debian gnuplot-nox)";
    TempDir dir;
    const std::string db = make_history(dir, kSite);
    const std::string svg = dir.file("h.SVG");
    // The times leave the records of unit 7 at 10 and 20 s. The suffix in capitals must be taken
    // as SVG too.
    const auto r = run_tool({"history", "--db", db, "--plot", svg, "--data-id", "7", "--from",
                             "2025-03-04T05:06:05", "--to", "2025-03-04T05:06:25"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = tooltest::read_file(svg);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("height=\"640\""), std::string::npos);
    EXPECT_NE(text.find("unit 7"), std::string::npos);
    EXPECT_EQ(text.find("unit 8"), std::string::npos);
    EXPECT_NE(text.find("alarm 5"), std::string::npos);
    EXPECT_EQ(text.find("alarm 9"), std::string::npos);    // its record is after --to
    EXPECT_NE(text.find("analog 17"), std::string::npos);  // all 18 by default

    // Nothing in the choice: no picture, and the old one stays.
    const auto none = run_tool({"history", "--db", db, "--plot", svg, "--data-id", "9"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("h.SVG: nothing to draw"), std::string::npos) << none.err;
    EXPECT_EQ(tooltest::read_file(svg), text);
    // A picture that was not finished must not leave its temporary file behind either.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".veldrano-plot", 0), std::string::npos);
}

TEST(ToolPlot, withoutGnuplotTheRunFailsNamingItAndItsPackage)
{
    TempDir dir;
    const std::string db = make_history(dir, kSite);
    // The text is copied before PATH is changed, because setenv may invalidate the pointer getenv
    // returned.
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    const auto r = run_tool({"history", "--db", db, "--plot", dir.file("h.png")});
    ::setenv("PATH", saved.c_str(), 1);
    // A missing program gives 1, while a choice or an option that cannot be used gives 2, as the
    // other tests here show.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gnuplot not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gnuplot-nox"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("h.png")));
}

TEST(ToolHistory, dataIdFromAndToChooseTheRowsShown)
{
    TempDir dir;
    const std::string db = make_history(dir, kSite);
    const auto rows_of = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"history", "--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Packs a row into one number: the data id times 100 plus a hundredth of value 3. Unit 7
        // with 200 becomes 702; both rows of unit 8 become 800.
        std::vector<int> out;
        for (const auto& e : of_kind(json_lines(r.out), "history"))
            out.push_back(e["data_id"].asInt() * 100 + e["analog"][3].asInt() / 100);
        return out;
    };
    EXPECT_EQ(rows_of({}), (std::vector<int>{700, 800, 701, 702, 703, 800}));
    EXPECT_EQ(rows_of({"--data-id", "7"}), (std::vector<int>{700, 701, 702, 703}));
    // Both ends are inclusive: the records stamped exactly 10 and 20 s are in.
    EXPECT_EQ(rows_of({"--from", "2025-03-04T05:06:10", "--to", "2025-03-04T05:06:20"}),
              (std::vector<int>{701, 702}));
    EXPECT_EQ(rows_of({"--data-id", "8", "--from", "2025-03-04T05:06:01"}),
              (std::vector<int>{800}));
    // The text is well formed but February has no 30th, so the date itself has to be checked.
    const auto bad = run_tool({"history", "--db", db, "--to", "2025-02-30T00:00:00"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--to: no such time"), std::string::npos) << bad.err;
}

}  // namespace
