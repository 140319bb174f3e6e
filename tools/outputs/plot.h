// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct HistoryRow;

namespace tool {

enum class PictureType { svg, png };

/** The picture type of a file name's extension (.svg or .png, any case).
 *  Throws BadInput naming the file otherwise. */
PictureType picture_type(const std::string& file);

/** Throws BadInput naming the file when its type is unknown or its folder
 *  is not one. */
void check_picture_file(const std::string& file);

struct PlotOptions {
    std::string file;
    std::vector<int> values;  // analog value indexes; empty: all 18
};

/** Where the picture's parts go, for the tests to find them. */
namespace plot {

constexpr int kWidth = 1200;
constexpr int kUnitHeight = 640;  // one unit's panels; the picture stacks one block per unit

/** A panel's plotting area in screen fractions, 0 at the left and at the bottom. */
struct Box {
    double left, right, bottom, top;
};
Box analog_box(std::size_t unit, std::size_t units);
Box alarm_box(std::size_t unit, std::size_t units);

/** "#rrggbb" of analog value k's curve. */
const char* curve_colour(int k);
constexpr const char* kAlarmColour = "#d62728";

}  // namespace plot

/** gnuplot's commands, data inline, drawing the rows of each data id in
 *  turn (by data id): its analog values over time, and under them a bar per
 *  alarm point (alarm byte index) for each stretch its byte is non-zero.
 *  Each record stands for the time from half-way after its predecessor to
 *  half-way to its successor. Rows whose stamp is no time are left out;
 *  empty when none is left. */
std::string plot_script(const std::vector<HistoryRow>& rows, const PlotOptions& opt,
                        PictureType type);

/** Draws the rows into opt.file with gnuplot. The picture replaces the file
 *  only once it is complete. Throws BadInput naming the file when it cannot
 *  be written or there is nothing to draw, std::runtime_error when gnuplot is
 *  not installed or fails. */
void plot_history(const std::vector<HistoryRow>& rows, const PlotOptions& opt);

}  // namespace tool
