// SPDX-License-Identifier: MIT
// Pictures of the history, drawn by gnuplot. gnuplot over PLplot: Debian's
// gnuplot-nox is one program and a few small packages (libplplot-dev pulls in
// Qt, wxWidgets and gfortran), it writes SVG and PNG (pngcairo) without
// loadable drivers, it exists for armhf, and as a separate program it needs
// no cross-built library: the tool hands it commands and data on its
// standard input and takes the picture from its standard output.
#include "tools/outputs/plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "host/standin/history_store.h"
#include "tools/errors.h"
#include "tools/outputs/history_select.h"
#include "tools/record_view.h"

// Turns stored history rows into an SVG or PNG picture by writing a gnuplot script and running
// gnuplot on it. plot_history takes the type from the file name, has plot_script build the text,
// then sends gnuplot's output to a temporary file that is renamed over the target. plot_script
// groups the rows by data id, sorts each group by stamp and has draw_unit add two panels per id on
// one shared time axis. Settings in the script last from one panel to the next, so each panel must
// set or undo what the one before left.
extern char** environ;

namespace tool {

namespace {

constexpr int kAnalogCount = static_cast<int>(RecordView::kAnalog);
constexpr int kAlarmCount = static_cast<int>(RecordView::kAlarms);

struct Sample {
    std::int64_t t;
    // Borrowed from the rows given to plot_script, which must stay in place while the script is
    // built.
    const HistoryRow* row;
};

// The rows drawn are whole records: record_seconds takes no other.
std::int16_t analog_of(const HistoryRow& row, int k)
{
    return RecordView(row.record.data()).analog(static_cast<std::size_t>(k));
}

bool alarm_on(const HistoryRow& row, int k)
{
    return RecordView(row.record.data()).alarms()[static_cast<std::size_t>(k)] != 0;
}

// Fixes all four edges of the plotting area, so that the analog and alarm panels of a unit share
// the same left and right edge whatever the width of their tic labels.
void margins(std::ostringstream& s, const plot::Box& b)
{
    s << "set lmargin at screen " << b.left << "\nset rmargin at screen " << b.right
      << "\nset bmargin at screen " << b.bottom << "\nset tmargin at screen " << b.top << "\n";
}

// A record's share of the time axis: from half-way after the one before to
// half-way to the one after, the axis ends at the first and last.
std::pair<double, double> share(const std::vector<Sample>& s, std::size_t i, double x0, double x1)
{
    // With stamps 100, 110 and 130 the middle record gets 105 to 120; the first starts at x0 and
    // the last ends at x1.
    const double lo = i == 0 ? x0 : 0.5 * static_cast<double>(s[i - 1].t + s[i].t);
    const double hi = i + 1 == s.size() ? x1 : 0.5 * static_cast<double>(s[i].t + s[i + 1].t);
    return {lo, hi};
}

void draw_unit(std::ostringstream& s, std::int32_t id, const std::vector<Sample>& samples,
               const std::vector<int>& values, std::size_t unit, std::size_t units, double x0,
               double x1)
{
    const std::string a = "$a" + std::to_string(unit);
    const std::string b = "$b" + std::to_string(unit);
    // The values go into a named data block, one line per record with the time first. The unit's
    // position is part of the name, so the blocks of several units do not overwrite each other.
    s << a << " << EOD\n";
    for (const Sample& smp : samples) {
        s << smp.t;
        for (int k : values) s << ' ' << analog_of(*smp.row, k);
        s << '\n';
    }
    s << "EOD\n";

    // Alarm points ever active, lowest index on top.
    std::vector<int> points;
    for (int k = 0; k < kAlarmCount; ++k)
        if (std::any_of(samples.begin(), samples.end(),
                        [k](const Sample& smp) { return alarm_on(*smp.row, k); }))
            points.push_back(k);
    if (!points.empty()) {
        s << b << " << EOD\n";
        for (std::size_t j = 0; j < points.size(); ++j) {
            // Rows count down from the top: with alarms 3 and 7 in points, alarm 3 is drawn at y 2
            // and alarm 7 at y 1.
            const std::size_t y = points.size() - j;
            // The loop has no step of its own: an inactive record moves i on by one, and a run of
            // active records is taken whole and becomes one bar.
            for (std::size_t i = 0; i < samples.size();) {
                if (!alarm_on(*samples[i].row, points[j])) {
                    ++i;
                    continue;
                }
                const double lo = share(samples, i, x0, x1).first;
                while (i + 1 < samples.size() && alarm_on(*samples[i + 1].row, points[j])) ++i;
                // The bar runs from the start of the first record's share to the end of the last
                // one's. With stamps 100, 110 and 130 and the alarm on in the last two, it covers
                // 105 to 130.
                s << lo << ' ' << share(samples, i, x0, x1).second << ' ' << y << '\n';
                ++i;
            }
        }
        s << "EOD\n";
    }

    margins(s, plot::analog_box(unit, units));
    // Autoscale and the automatic tics undo the fixed range and tic list that the previous unit's
    // alarm panel leaves behind; unset xlabel removes its axis label.
    s << "set title 'unit " << id
      << ": analog values'\n"
         "set ylabel 'raw value'\nunset xlabel\nset key outside right top vertical\n"
         "set autoscale y\nset ytics autofreq\nplot ";
    for (std::size_t c = 0; c < values.size(); ++c) {
        if (c > 0) s << ", \\\n  ";
        // Column 1 is the time, so value c is in column c + 2. The colour goes by the value's own
        // index, which keeps a curve's colour the same when fewer values are chosen.
        s << a << " using 1:" << c + 2 << " with linespoints lw 2 pt 7 ps 0.4 lc rgb '"
          << plot::curve_colour(values[c]) << "' title 'analog " << values[c] << "'";
    }
    s << "\n";

    margins(s, plot::alarm_box(unit, units));
    s << "set title 'unit " << id
      << ": alarm points while active'\n"
         "unset ylabel\nset xlabel \"time, the unit's clock\"\nunset key\n";
    if (points.empty()) {
        // A panel appears only through a plot command, so NaN is plotted to show the frame and the
        // label. The label is removed again, or it would show up in the next unit's panels.
        s << "set yrange [0:1]\nunset ytics\n"
             "set label 1 'no alarm point active' at graph 0.5, 0.5 center\n"
             "plot NaN notitle\nunset label 1\n";
    } else {
        // Half a row is left at each end: two points give the range 0.5 to 2.5, which holds bars
        // reaching 0.35 above and below y 1 and 2.
        s << "set yrange [0.5:" << static_cast<double>(points.size()) + 0.5 << "]\nset ytics (";
        for (std::size_t j = 0; j < points.size(); ++j)
            s << (j ? ", " : "") << "'alarm " << points[j] << "' " << points.size() - j;
        s << ")\nplot " << b
          << " using (($1+$2)/2):3:1:2:($3-0.35):($3+0.35) with boxxyerror"
             " fs solid 1.0 noborder lc rgb '"
          << plot::kAlarmColour << "' notitle\n";
    }
}

constexpr const char* kNotFound =
    "gnuplot not found: the pictures are drawn by gnuplot, from the Debian package gnuplot-nox "
    "(apt-get install gnuplot-nox)";

// Runs gnuplot with the script on its standard input and its standard
// output into out_fd; what it says on standard error goes into the message
// of a failure.
void run_gnuplot(const std::string& script, int out_fd)
{
    int in[2];
    // Close-on-exec keeps the pipe's write end out of the child. If gnuplot held a copy, it would
    // never see the end of its own input.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("gnuplot: pipe: ") + std::strerror(errno));
    // A file rather than a second pipe takes the error text: gnuplot can write any amount without
    // blocking while the script is still being sent.
    std::FILE* err = std::tmpfile();
    if (err == nullptr) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error(std::string("gnuplot: temporary file: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, ::fileno(err), 2);
    char name[] = "gnuplot";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the messages below use rc and not errno.
    const int rc = ::posix_spawnp(&pid, name, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        std::fclose(err);
        if (rc == ENOENT) throw std::runtime_error(kNotFound);
        throw std::runtime_error(std::string("gnuplot: cannot start: ") + std::strerror(rc));
    }

    // gnuplot may stop reading early (an error); its status tells.
    struct sigaction ignore {
    }, old{};
    // With the signal ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // tool. This is set after the spawn, so gnuplot does not inherit it, and the old action is put
    // back after the last write.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    std::size_t done = 0;
    while (done < script.size()) {
        const ssize_t w = ::write(in[1], script.data() + done, script.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // Leaves done short of the script's size, which counts as a failure further down even if
        // gnuplot exits with 0.
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    ::close(in[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
    int ws = 0;
    // The pipe must be closed before this wait, because gnuplot reads commands until its input
    // ends. An interrupted wait is repeated.
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }

    std::string said;
    // The child wrote through the same open file, so the shared position stands at the end of its
    // text.
    std::rewind(err);
    char buf[512];
    std::size_t n;
    while (said.size() < 2000 && (n = std::fread(buf, 1, sizeof buf, err)) > 0) said.append(buf, n);
    std::fclose(err);
    // Where the failed exec is not reported back (under an emulator), the
    // child ends with 127.
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 127) throw std::runtime_error(kNotFound);
    // Three cases fail: ended by a signal, a non-zero status, or a script that was not taken in
    // full.
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0 || done < script.size()) {
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        throw std::runtime_error("gnuplot failed" + (said.empty() ? std::string() : ": " + said));
    }
}

// "a.svg" gives ".", "/a.svg" gives "/" and "out/a.svg" gives "out".
std::string folder_of(const std::string& file)
{
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

PictureType picture_type(const std::string& file)
{
    // The last dot of the whole path counts, so "x.png/y" yields "png/y" and is refused.
    const auto dot = file.find_last_of('.');
    std::string ext = dot == std::string::npos ? std::string() : file.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "svg") return PictureType::svg;
    if (ext == "png") return PictureType::png;
    throw BadInput(file + ": unknown picture type: the name must end in .svg or .png");
}

void check_picture_file(const std::string& file)
{
    // Called for its exception alone; the type is not needed here.
    picture_type(file);
    struct stat st {};
    const std::string folder = folder_of(file);
    if (::stat(folder.c_str(), &st) != 0)
        throw BadInput(file + ": cannot write the picture: " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw BadInput(file + ": cannot write the picture: " + folder + " is not a folder");
}

namespace plot {

Box analog_box(std::size_t unit, std::size_t units)
{
    // Each unit gets an equal slice of the height, unit 0 at the top. With two units, unit 0 has
    // its analog panel from 0.71 to 0.97 and its alarm panel from 0.54 to 0.66.
    const double h = 1.0 / static_cast<double>(units);
    const double top = 1.0 - h * static_cast<double>(unit);
    return {0.08, 0.86, top - 0.58 * h, top - 0.06 * h};
}

Box alarm_box(std::size_t unit, std::size_t units)
{
    const double h = 1.0 / static_cast<double>(units);
    const double top = 1.0 - h * static_cast<double>(unit);
    return {0.08, 0.86, top - 0.92 * h, top - 0.68 * h};
}

const char* curve_colour(int k)
{
    // The array's size follows the record's analog count: with more values than colours listed,
    // the remaining entries would be null pointers.
    static const char* const kColours[kAnalogCount] = {
        "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2",
        "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939", "#8c6d31",
        "#843c39", "#7b4173", "#3182bd", "#31a354", "#756bb1", "#000000"};
    return kColours[k % kAnalogCount];
}

}  // namespace plot

std::string plot_script(const std::vector<HistoryRow>& rows, const PlotOptions& opt,
                        PictureType type)
{
    // The map orders the units by data id. An id enters it only with a stamped record, so each
    // sample list below has a front and a back.
    std::map<std::int32_t, std::vector<Sample>> units;
    for (const HistoryRow& row : rows)
        if (const auto t = record_seconds(row.record)) units[row.data_id].push_back({*t, &row});
    if (units.empty()) return {};
    std::int64_t first = INT64_MAX, last = INT64_MIN;
    for (auto& [id, samples] : units) {
        // Records with equal stamps keep the order they have in rows.
        std::stable_sort(samples.begin(), samples.end(),
                         [](const Sample& x, const Sample& y) { return x.t < y.t; });
        first = std::min(first, samples.front().t);
        last = std::max(last, samples.back().t);
    }
    // One moment alone gets a minute around it.
    const double x0 = static_cast<double>(first == last ? first - 30 : first);
    const double x1 = static_cast<double>(first == last ? last + 30 : last);
    std::vector<int> values = opt.values;
    if (values.empty())
        for (int k = 0; k < kAnalogCount; ++k) values.push_back(k);

    std::ostringstream s;
    // Times are large second counts; the default six significant digits would round them and lose
    // the half seconds that share can produce.
    s.setf(std::ios::fixed);
    s.precision(4);
    const int height = plot::kUnitHeight * static_cast<int>(units.size());
    if (type == PictureType::svg)
        s << "set terminal svg size " << plot::kWidth << "," << height
          << " font 'Sans,10' background rgb 'white'\n";
    else
        s << "set terminal pngcairo size " << plot::kWidth << "," << height
          << " font 'Sans,9' background rgb 'white'\n";
    // The x values are the stamps' seconds as if UTC: gnuplot prints them as
    // the unit's own wall clock.
    s << "set xrange [" << x0 << ":" << x1 << "]\n"
      << "set format x \"" << (x1 - x0 > 86400 ? "%m-%d %H:%M" : "%H:%M:%S") << "\" timedate\n"
      << "set grid xtics ytics lc rgb '#dddddd'\nset offsets 0, 0, graph 0.05, graph 0.05\n"
      << "set multiplot\n";
    std::size_t unit = 0;
    for (const auto& [id, samples] : units)
        draw_unit(s, id, samples, values, unit++, units.size(), x0, x1);
    s << "unset multiplot\n";
    return s.str();
}

void plot_history(const std::vector<HistoryRow>& rows, const PlotOptions& opt)
{
    const PictureType type = picture_type(opt.file);
    const std::string script = plot_script(rows, opt, type);
    if (script.empty())
        throw BadInput(opt.file + ": nothing to draw: no stored record with a stamp in the choice");

    // A private name next to the picture, renamed over it once gnuplot is done.
    std::string temp = folder_of(opt.file) + "/.veldrano-plot-XXXXXX";
    // The file is created in the picture's own folder because rename cannot move it across file
    // systems. The X characters are replaced in place, so temp then holds the real name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw BadInput(opt.file + ": cannot write the picture: " + std::strerror(errno));
    // The mask can only be read by setting it, so it is put back at once. mkostemp creates the
    // file for its owner alone; a mask of 022 turns that into the usual 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    try {
        run_gnuplot(script, fd);
        struct stat st {};
        // An exit status of 0 with no output still counts as a failure, so an empty file does not
        // replace an earlier picture.
        if (::fstat(fd, &st) != 0 || st.st_size == 0)
            throw std::runtime_error("gnuplot wrote no picture");
        // Write errors reported late surface here, while the old picture is still in place.
        if (::fsync(fd) != 0)
            throw std::runtime_error(opt.file +
                                     ": cannot write the picture: " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), opt.file.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        const int e = errno;
        ::unlink(temp.c_str());
        throw BadInput(opt.file + ": cannot write the picture: " + std::strerror(e));
    }
}

}  // namespace tool
