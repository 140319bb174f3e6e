// SPDX-License-Identifier: MIT
#pragma once

// What the plug-in assumes of its host's classes, checked where the host is
// built.
//
// The plug-in is compiled against the declarations in host/api/; the host
// that dlopens it is compiled against its own. Where the two differ in
// layout the plug-in reads and writes the wrong bytes without a word. To
// have the host's build stop instead, include this header in one .cpp of
// the host, after the host's own declarations of VDeviceInterface,
// SMDVDevice, SMDSPDevice, PMBusProtocol, rule_value, ttime and get_ttime:
//
//     #include "vdevice.h"         // the host's declarations
//     #include "serial_device.h"
//     #include "host_layout.h"
//
// It declares nothing and includes only standard headers, Boost's ptime and
// jsoncpp's Json::Value. A failed check names the member that differs; where
// an offset or a size differs, GCC's note under it gives the host's figure
// and the plug-in's, in that order. The figures are those of the two targets
// the plug-in ships for, x86-64 Linux and 32-bit ARM Linux (armv7-a,
// hard-float), both built by GCC 12 against libstdc++.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#if defined(__arm__) && !defined(__aarch64__)
#define HOST_LAYOUT_FIGURE(x86_64, arm) (arm)
#elif defined(__x86_64__)
#define HOST_LAYOUT_FIGURE(x86_64, arm) (x86_64)
#else
#error "host_layout.h: for x86-64 Linux and 32-bit ARM Linux (armv7-a, hard-float) only"
#endif

// The host classes have virtual functions, so offsetof on them is only
// conditionally supported; GCC and clang give it for classes without
// virtual bases, which these have none of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// The libraries both sides share objects of. std::string: libstdc++'s
// C++11 string, the one every std::string member below is laid out as.
// Json::Value: the device holds one by value that the host's jsoncpp
// (1.9.5 here) builds and assigns; another size overruns the device's next
// members. ptime: last_update and get_ttime's argument count microseconds.
#if !defined(_GLIBCXX_USE_CXX11_ABI) || _GLIBCXX_USE_CXX11_ABI != 1
#error "_GLIBCXX_USE_CXX11_ABI: the plug-in was built against libstdc++'s C++11 std::string"
#endif
static_assert(sizeof(std::string) == HOST_LAYOUT_FIGURE(32, 24),
              "std::string: every string member of the host classes has this size");
static_assert(sizeof(Json::Value) == HOST_LAYOUT_FIGURE(40, 24),
              "Json::Value: the device holds one by value, built by the host's jsoncpp");
static_assert(sizeof(boost::posix_time::ptime) == 8 &&
                  boost::posix_time::time_res_traits::ticks_per_second == 1000000,
              "boost::posix_time::ptime: 64-bit microsecond ticks, without "
              "BOOST_DATE_TIME_POSIX_TIME_STD_CONFIG");

// get_ttime: ttime, a std::array<unsigned char, 7>, by value for a ptime by
// value. A std::string result carries the [abi:cxx11] tag into the mangled
// name and dlopen fails on an undefined symbol, as it does for a
// const ptime& argument; a std::vector result keeps the name but is returned
// another way, and the plug-in crashes in every round.
static_assert(std::is_same_v<ttime, std::array<unsigned char, 7>>,
              "ttime: the plug-in stores the 7 stamp bytes as std::array<unsigned char, 7>");
static_assert(std::is_same_v<decltype(get_ttime(std::declval<boost::posix_time::ptime>())),
                             std::array<unsigned char, 7>>,
              "get_ttime: the plug-in takes a std::array<unsigned char, 7> by value back");
static_assert(
    std::is_same_v<decltype(get_ttime), std::array<unsigned char, 7>(boost::posix_time::ptime)> ||
        std::is_same_v<decltype(get_ttime),
                       std::array<unsigned char, 7>(boost::posix_time::ptime) noexcept>,
    "get_ttime: the plug-in calls get_ttime(boost::posix_time::ptime), the ptime by value");

// rule_value: signal_id, signal_name, value, level, in that order. The
// plug-in clears the host's rule_values with its own idea of the element:
// it destroys each element's two strings where its rule_value has them,
// stepping by its rule_value's size, and another layout crashes in
// ~rule_value. Only the host reads value and level; they are checked all
// the same, the element being one type on both sides.
static_assert(std::is_same_v<decltype(rule_value::signal_id), std::string> &&
                  offsetof(rule_value, signal_id) == 0,
              "rule_value::signal_id: the plug-in destroys a std::string at this offset");
static_assert(std::is_same_v<decltype(rule_value::signal_name), std::string> &&
                  offsetof(rule_value, signal_name) == HOST_LAYOUT_FIGURE(32, 24),
              "rule_value::signal_name: the plug-in destroys a std::string at this offset");
static_assert(std::is_same_v<decltype(rule_value::value), float> &&
                  offsetof(rule_value, value) == HOST_LAYOUT_FIGURE(64, 48),
              "rule_value::value: a float at this offset, as the plug-in has it");
static_assert(std::is_same_v<decltype(rule_value::level), int> &&
                  offsetof(rule_value, level) == HOST_LAYOUT_FIGURE(68, 52),
              "rule_value::level: an int at this offset, as the plug-in has it");
static_assert(sizeof(rule_value) == HOST_LAYOUT_FIGURE(72, 56),
              "rule_value: the plug-in steps through rule_values by this size");

// VDeviceInterface: the bodies of DataId, DeviceType and UseControllerDb
// are compiled into the plug-in and read these members; the device sets its
// device_type and stamps its records with data_id.
static_assert(std::is_same_v<decltype(VDeviceInterface::data_id), std::int32_t> &&
                  offsetof(VDeviceInterface, data_id) == HOST_LAYOUT_FIGURE(8, 4),
              "VDeviceInterface::data_id: the plug-in reads an int32 at this offset");
static_assert(std::is_same_v<decltype(VDeviceInterface::device_type), std::string> &&
                  offsetof(VDeviceInterface, device_type) == HOST_LAYOUT_FIGURE(16, 8),
              "VDeviceInterface::device_type: the plug-in assigns a std::string at this offset");
static_assert(std::is_same_v<decltype(VDeviceInterface::use_controller_db), bool> &&
                  offsetof(VDeviceInterface, use_controller_db) == HOST_LAYOUT_FIGURE(48, 32),
              "VDeviceInterface::use_controller_db: the plug-in reads a bool at this offset");
static_assert(sizeof(VDeviceInterface) == HOST_LAYOUT_FIGURE(56, 36),
              "VDeviceInterface: SMDVDevice's members start after it");

// SMDVDevice: the members a round writes and the host reads back. GCC puts
// point_seq into VDeviceInterface's tail padding.
static_assert(std::is_base_of_v<VDeviceInterface, SMDVDevice>,
              "SMDVDevice: derives from VDeviceInterface");
static_assert(std::is_same_v<decltype(SMDVDevice::point_seq), std::uint16_t> &&
                  offsetof(SMDVDevice, point_seq) == HOST_LAYOUT_FIGURE(50, 34),
              "SMDVDevice::point_seq: the plug-in writes a uint16 at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::last_update), boost::posix_time::ptime> &&
                  offsetof(SMDVDevice, last_update) == HOST_LAYOUT_FIGURE(56, 40),
              "SMDVDevice::last_update: the plug-in stores a ptime at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::data_ready), bool> &&
                  offsetof(SMDVDevice, data_ready) == HOST_LAYOUT_FIGURE(64, 48),
              "SMDVDevice::data_ready: the plug-in stores a bool at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::rule_values), std::vector<rule_value>> &&
                  offsetof(SMDVDevice, rule_values) == HOST_LAYOUT_FIGURE(72, 52),
              "SMDVDevice::rule_values: the plug-in clears a std::vector<rule_value> at this "
              "offset");
static_assert(std::is_same_v<decltype(SMDVDevice::alarm_dirty), bool> &&
                  offsetof(SMDVDevice, alarm_dirty) == HOST_LAYOUT_FIGURE(96, 64),
              "SMDVDevice::alarm_dirty: the plug-in writes a bool at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::ao_settings),
                             std::map<std::string, SMDVDevice::BAOSetting>> &&
                  offsetof(SMDVDevice, ao_settings) == HOST_LAYOUT_FIGURE(104, 68),
              "SMDVDevice::ao_settings: the plug-in looks up a std::map<std::string, "
              "BAOSetting> at this offset");
static_assert(
    std::is_same_v<decltype(SMDVDevice::level_by_signal), std::map<std::string, std::int32_t>> &&
        offsetof(SMDVDevice, level_by_signal) == HOST_LAYOUT_FIGURE(152, 92),
    "SMDVDevice::level_by_signal: the plug-in fills a std::map<std::string, int32> at "
    "this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::value_by_signal), std::map<std::string, float>> &&
                  offsetof(SMDVDevice, value_by_signal) == HOST_LAYOUT_FIGURE(200, 116),
              "SMDVDevice::value_by_signal: the plug-in fills a std::map<std::string, float> at "
              "this offset");
static_assert(sizeof(SMDVDevice) == HOST_LAYOUT_FIGURE(248, 144),
              "SMDVDevice: SMDSPDevice's members start after it");

// SMDVDevice::BAOSetting: the plug-in reads and updates the host's report
// rules in place.
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::step_on), bool> &&
                  offsetof(SMDVDevice::BAOSetting, step_on) == 0,
              "SMDVDevice::BAOSetting::step_on: the plug-in reads a bool at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::step), float> &&
                  offsetof(SMDVDevice::BAOSetting, step) == 4,
              "SMDVDevice::BAOSetting::step: the plug-in reads a float at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::percent_on), bool> &&
                  offsetof(SMDVDevice::BAOSetting, percent_on) == 8,
              "SMDVDevice::BAOSetting::percent_on: the plug-in reads a bool at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::percent), float> &&
                  offsetof(SMDVDevice::BAOSetting, percent) == 12,
              "SMDVDevice::BAOSetting::percent: the plug-in reads a float at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::period_on), bool> &&
                  offsetof(SMDVDevice::BAOSetting, period_on) == 16,
              "SMDVDevice::BAOSetting::period_on: the plug-in reads a bool at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::period_minutes), float> &&
                  offsetof(SMDVDevice::BAOSetting, period_minutes) == 20,
              "SMDVDevice::BAOSetting::period_minutes: the plug-in reads a float at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::last_time), std::uint32_t> &&
                  offsetof(SMDVDevice::BAOSetting, last_time) == 24,
              "SMDVDevice::BAOSetting::last_time: the plug-in writes a uint32 at this offset");
static_assert(std::is_same_v<decltype(SMDVDevice::BAOSetting::last_value), float> &&
                  offsetof(SMDVDevice::BAOSetting, last_value) == 28,
              "SMDVDevice::BAOSetting::last_value: the plug-in writes a float at this offset");
static_assert(sizeof(SMDVDevice::BAOSetting) == 32,
              "SMDVDevice::BAOSetting: the nodes of ao_settings hold it at this size");

// SMDSPDevice: cmd_state, baud_rate, sp_param_a, sp_param_b, in that order.
// cmd_state is a plain int32 that the plug-in reads and writes with the
// atomic builtins, as the host must; a std::atomic<std::int32_t> has the
// same bytes but is not the member the plug-in was built against. Line
// settings elsewhere leave the host opening the line at 0 or 4097 baud, and
// a cmd_state elsewhere leaves every frame ignored.
static_assert(std::is_base_of_v<SMDVDevice, SMDSPDevice>, "SMDSPDevice: derives from SMDVDevice");
static_assert(std::is_same_v<decltype(SMDSPDevice::cmd_state), std::int32_t>,
              "SMDSPDevice::cmd_state: a plain std::int32_t, not std::atomic; the plug-in "
              "accesses it with the atomic builtins");
static_assert(offsetof(SMDSPDevice, cmd_state) == HOST_LAYOUT_FIGURE(248, 140),
              "SMDSPDevice::cmd_state: the plug-in keeps its request state at this offset");
static_assert(std::is_same_v<decltype(SMDSPDevice::baud_rate), std::int32_t> &&
                  offsetof(SMDSPDevice, baud_rate) == HOST_LAYOUT_FIGURE(252, 144),
              "SMDSPDevice::baud_rate: the plug-in writes an int32 at this offset");
static_assert(std::is_same_v<decltype(SMDSPDevice::sp_param_a), std::uint8_t> &&
                  offsetof(SMDSPDevice, sp_param_a) == HOST_LAYOUT_FIGURE(256, 148),
              "SMDSPDevice::sp_param_a: the plug-in writes a uint8 at this offset");
static_assert(std::is_same_v<decltype(SMDSPDevice::sp_param_b), std::uint8_t> &&
                  offsetof(SMDSPDevice, sp_param_b) == HOST_LAYOUT_FIGURE(257, 149),
              "SMDSPDevice::sp_param_b: the plug-in writes a uint8 at this offset");
static_assert(sizeof(SMDSPDevice) == HOST_LAYOUT_FIGURE(264, 152),
              "SMDSPDevice: PMBusProtocol's members start after it");

// PMBusProtocol: rx_frame is its member, right after SMDSPDevice's, and the
// plug-in's own members start right after it; a bigger host class overlaps
// them. Where rx_frame sits elsewhere every frame is silently ignored.
static_assert(std::is_base_of_v<SMDSPDevice, PMBusProtocol>,
              "PMBusProtocol: derives from SMDSPDevice");
// A pointer to member names the class that declares the member.
static_assert(
    std::is_same_v<decltype(&PMBusProtocol::rx_frame), const unsigned char * PMBusProtocol::*>,
    "PMBusProtocol::rx_frame: a const unsigned char* that PMBusProtocol itself declares");
static_assert(offsetof(PMBusProtocol, rx_frame) == HOST_LAYOUT_FIGURE(264, 152),
              "PMBusProtocol::rx_frame: the plug-in reads the decoded frame through a pointer at "
              "this offset");
static_assert(sizeof(PMBusProtocol) == HOST_LAYOUT_FIGURE(272, 160),
              "PMBusProtocol: the plug-in's own members start after it");

// The order of the virtual functions is beyond a static_assert: the
// plug-in's side of it is tests/abi/vtable_test.cpp.

#pragma GCC diagnostic pop
#undef HOST_LAYOUT_FIGURE
