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
// SMDVDevice, SMDSPDevice, PMBusProtocol, rule_value and get_ttime:
//
//     #include "vdevice.h"         // the host's declarations
//     #include "serial_device.h"
//     #include "host_layout.h"
//
// The classes, get_ttime and the members the plug-in names in its calls and
// bodies are checked under the names they have in host/api/. The members
// whose names only the host knows are named by macros, defined before the
// include where the host's names differ from the defaults:
//
//     HOST_LAYOUT_USE_CONTROLLER_DB  VDeviceInterface's flag that
//                                    UseControllerDb returns
//                                    (default use_controller_db)
//     HOST_LAYOUT_RULE_SIGNAL_ID     rule_value's signal id (signal_id)
//     HOST_LAYOUT_RULE_SIGNAL_NAME   rule_value's signal name (signal_name)
//     HOST_LAYOUT_RULE_VALUE         rule_value's value (value)
//     HOST_LAYOUT_RULE_LEVEL         rule_value's level (level)
//
// for instance
//
//     #define HOST_LAYOUT_RULE_SIGNAL_ID id
//     #include "host_layout.h"
//
// The time stamp's type needs no name: it is whatever get_ttime returns.
// The members of VDeviceInterface, SMDVDevice, SMDSPDevice and PMBusProtocol
// may be public or protected; those of rule_value and BAOSetting are read as
// public.
//
// It declares only namespace host_layout, and includes only standard
// headers, Boost's ptime and jsoncpp's Json::Value. Every check but the two
// #errors for the target and the std::string is a static_assert whose
// message starts with what it checks, in the host's names
// ("rule_value::id: ..."); where an offset or a size differs, GCC's
// note under it gives the host's figure and the plug-in's, in that order.
// The figures are those of the two targets the plug-in ships for, x86-64
// Linux and 32-bit ARM Linux (armv7-a, hard-float), both built by GCC 12
// against libstdc++.
//
// What no static_assert sees: the order of the virtual functions (the
// plug-in's side of it is tests/abi/vtable_test.cpp), a destructor that
// rule_value declares itself, and, on x86-64, a packed time stamp with a
// member off its alignment (GCC returns such a type through memory, where
// the plug-in takes its 7 bytes in a register).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#ifndef HOST_LAYOUT_USE_CONTROLLER_DB
#define HOST_LAYOUT_USE_CONTROLLER_DB use_controller_db
#endif
#ifndef HOST_LAYOUT_RULE_SIGNAL_ID
#define HOST_LAYOUT_RULE_SIGNAL_ID signal_id
#endif
#ifndef HOST_LAYOUT_RULE_SIGNAL_NAME
#define HOST_LAYOUT_RULE_SIGNAL_NAME signal_name
#endif
#ifndef HOST_LAYOUT_RULE_VALUE
#define HOST_LAYOUT_RULE_VALUE value
#endif
#ifndef HOST_LAYOUT_RULE_LEVEL
#define HOST_LAYOUT_RULE_LEVEL level
#endif

#if defined(__arm__) && !defined(__aarch64__)
#define HOST_LAYOUT_FIGURE(x86_64, arm) (arm)
#elif defined(__x86_64__)
#define HOST_LAYOUT_FIGURE(x86_64, arm) (x86_64)
#else
#error "host_layout.h: for x86-64 Linux and 32-bit ARM Linux (armv7-a, hard-float) only"
#endif

// The host's name of a member named by one of the macros above, as text.
#define HOST_LAYOUT_NAME(member) HOST_LAYOUT_NAME_TEXT(member)
#define HOST_LAYOUT_NAME_TEXT(member) #member
// The start of the message of a check of CLASS::MEMBER, MEMBER a macro above.
#define HOST_LAYOUT_MEMBER(class_name, member) class_name "::" HOST_LAYOUT_NAME(member) ": "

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

namespace host_layout {

/** The member type and the declaring class of a pointer to data member. */
template <class>
struct member_pointer;
template <class T, class C>
struct member_pointer<T C::*> {
    using type = T;
    using of = C;
};

/** Whether get_ttime(Time) is declared with the result Stamp, however the
 *  host overloads get_ttime otherwise. */
template <class Stamp, class Time, class = void>
struct get_ttime_takes : std::false_type {
};
template <class Stamp, class Time>
struct get_ttime_takes<Stamp, Time, std::void_t<decltype(static_cast<Stamp (*)(Time)>(&get_ttime))>>
    : std::true_type {
};

// get_ttime: the plug-in calls get_ttime(boost::posix_time::ptime) and takes
// back a std::array<unsigned char, 7> by value, whose 7 bytes it copies into
// the record as they are. What the bytes mean is the host's; what the plug-in
// needs is a result returned the way that array is: a trivially copyable
// class of 7 bytes. A std::string result carries the [abi:cxx11] tag into the
// mangled name and dlopen fails on an undefined symbol, as it does for a
// const ptime& argument; a std::vector result keeps the name but is returned
// another way, and the plug-in crashes in every round.
using stamp = decltype(get_ttime(std::declval<boost::posix_time::ptime>()));
constexpr bool stamp_class = std::is_class_v<stamp> || std::is_union_v<stamp>;
static_assert(sizeof(stamp) == 7 && stamp_class && std::is_trivially_copyable_v<stamp>,
              "get_ttime: the plug-in takes 7 bytes back by value as a std::array<unsigned "
              "char, 7>, a trivially copyable class of 7 bytes");
static_assert(
    get_ttime_takes<stamp, boost::posix_time::ptime>::value,
    "get_ttime: the plug-in calls get_ttime(boost::posix_time::ptime), the ptime by value");

// rule_value: the plug-in clears the host's rule_values with its own idea of
// the element: the signal id and the signal name, two std::strings, at 0 and
// right after the first, then the value, a float, and the level, an int. It
// destroys each element's two strings at those offsets, stepping by its
// rule_value's size, and another layout crashes in ~rule_value. Which of the
// two strings comes first, and what the value and the level are and in which
// order, only the host sees, so long as they follow the strings and need no
// destructor.
constexpr std::size_t string_size = sizeof(std::string);
constexpr bool rule_string_at(std::size_t at)
{
    return at == 0 || at == string_size;
}
static_assert(std::is_same_v<decltype(rule_value::HOST_LAYOUT_RULE_SIGNAL_ID), std::string> &&
                  rule_string_at(offsetof(rule_value, HOST_LAYOUT_RULE_SIGNAL_ID)),
              HOST_LAYOUT_MEMBER("rule_value", HOST_LAYOUT_RULE_SIGNAL_ID)
              "the signal id (HOST_LAYOUT_RULE_SIGNAL_ID): the plug-in destroys a std::string "
              "at 0 and one right after it");
static_assert(std::is_same_v<decltype(rule_value::HOST_LAYOUT_RULE_SIGNAL_NAME), std::string> &&
                  rule_string_at(offsetof(rule_value, HOST_LAYOUT_RULE_SIGNAL_NAME)),
              HOST_LAYOUT_MEMBER("rule_value", HOST_LAYOUT_RULE_SIGNAL_NAME)
              "the signal name (HOST_LAYOUT_RULE_SIGNAL_NAME): the plug-in destroys a std::string "
              "at 0 and one right after it");
static_assert(std::is_trivially_destructible_v<decltype(rule_value::HOST_LAYOUT_RULE_VALUE)> &&
                  offsetof(rule_value, HOST_LAYOUT_RULE_VALUE) >= 2 * string_size,
              HOST_LAYOUT_MEMBER("rule_value", HOST_LAYOUT_RULE_VALUE)
              "the value (HOST_LAYOUT_RULE_VALUE): after the two strings, and without a "
              "destructor, which the plug-in does not run");
static_assert(std::is_trivially_destructible_v<decltype(rule_value::HOST_LAYOUT_RULE_LEVEL)> &&
                  offsetof(rule_value, HOST_LAYOUT_RULE_LEVEL) >= 2 * string_size,
              HOST_LAYOUT_MEMBER("rule_value", HOST_LAYOUT_RULE_LEVEL)
              "the level (HOST_LAYOUT_RULE_LEVEL): after the two strings, and without a "
              "destructor, which the plug-in does not run");
static_assert(sizeof(rule_value) == HOST_LAYOUT_FIGURE(72, 56),
              "rule_value: the plug-in steps through rule_values by this size");

// Each host class is checked in a class derived from it, where its protected
// members can be named too: the checks stand in a member function's body,
// where the deriving class is complete. A member's offset in the deriving
// class is its offset in the host's, the base starting at 0.

// VDeviceInterface: the bodies of DataId, DeviceType and UseControllerDb
// are compiled into the plug-in and read these members; the device sets its
// device_type and stamps its records with data_id.
struct vdevice_interface : VDeviceInterface {
    static void check()
    {
        static_assert(std::is_same_v<decltype(data_id), std::int32_t> &&
                          offsetof(vdevice_interface, data_id) == HOST_LAYOUT_FIGURE(8, 4),
                      "VDeviceInterface::data_id: the plug-in reads an int32 at this offset");
        static_assert(
            std::is_same_v<decltype(device_type), std::string> &&
                offsetof(vdevice_interface, device_type) == HOST_LAYOUT_FIGURE(16, 8),
            "VDeviceInterface::device_type: the plug-in assigns a std::string at this offset");
        static_assert(std::is_same_v<decltype(HOST_LAYOUT_USE_CONTROLLER_DB), bool> &&
                          offsetof(vdevice_interface, HOST_LAYOUT_USE_CONTROLLER_DB) ==
                              HOST_LAYOUT_FIGURE(48, 32),
                      HOST_LAYOUT_MEMBER("VDeviceInterface", HOST_LAYOUT_USE_CONTROLLER_DB)
                      "UseControllerDb's flag (HOST_LAYOUT_USE_CONTROLLER_DB): the plug-in reads "
                      "a bool at this offset");
        static_assert(sizeof(VDeviceInterface) == HOST_LAYOUT_FIGURE(56, 36),
                      "VDeviceInterface: SMDVDevice's members start after it");
    }
};

// SMDVDevice: the members a round writes and the host reads back. GCC puts
// point_seq into VDeviceInterface's tail padding.
static_assert(std::is_base_of_v<VDeviceInterface, SMDVDevice>,
              "SMDVDevice: derives from VDeviceInterface");
struct smdv_device : SMDVDevice {
    static void check()
    {
        static_assert(std::is_same_v<decltype(point_seq), std::uint16_t> &&
                          offsetof(smdv_device, point_seq) == HOST_LAYOUT_FIGURE(50, 34),
                      "SMDVDevice::point_seq: the plug-in writes a uint16 at this offset");
        static_assert(std::is_same_v<decltype(last_update), boost::posix_time::ptime> &&
                          offsetof(smdv_device, last_update) == HOST_LAYOUT_FIGURE(56, 40),
                      "SMDVDevice::last_update: the plug-in stores a ptime at this offset");
        static_assert(std::is_same_v<decltype(data_ready), bool> &&
                          offsetof(smdv_device, data_ready) == HOST_LAYOUT_FIGURE(64, 48),
                      "SMDVDevice::data_ready: the plug-in stores a bool at this offset");
        static_assert(std::is_same_v<decltype(rule_values), std::vector<rule_value>> &&
                          offsetof(smdv_device, rule_values) == HOST_LAYOUT_FIGURE(72, 52),
                      "SMDVDevice::rule_values: the plug-in clears a std::vector<rule_value> at "
                      "this offset");
        static_assert(std::is_same_v<decltype(alarm_dirty), bool> &&
                          offsetof(smdv_device, alarm_dirty) == HOST_LAYOUT_FIGURE(96, 64),
                      "SMDVDevice::alarm_dirty: the plug-in writes a bool at this offset");
        static_assert(
            std::is_same_v<decltype(ao_settings), std::map<std::string, BAOSetting>> &&
                offsetof(smdv_device, ao_settings) == HOST_LAYOUT_FIGURE(104, 68),
            "SMDVDevice::ao_settings: the plug-in looks up a std::map<std::string, BAOSetting> "
            "at this offset");
        static_assert(
            std::is_same_v<decltype(level_by_signal), std::map<std::string, std::int32_t>> &&
                offsetof(smdv_device, level_by_signal) == HOST_LAYOUT_FIGURE(152, 92),
            "SMDVDevice::level_by_signal: the plug-in fills a std::map<std::string, int32> at "
            "this offset");
        static_assert(std::is_same_v<decltype(value_by_signal), std::map<std::string, float>> &&
                          offsetof(smdv_device, value_by_signal) == HOST_LAYOUT_FIGURE(200, 116),
                      "SMDVDevice::value_by_signal: the plug-in fills a std::map<std::string, "
                      "float> at this offset");
        static_assert(sizeof(SMDVDevice) == HOST_LAYOUT_FIGURE(248, 144),
                      "SMDVDevice: SMDSPDevice's members start after it");

        // SMDVDevice::BAOSetting: the plug-in reads and updates the host's
        // report rules in place.
        using B = BAOSetting;
        static_assert(std::is_same_v<decltype(B::step_on), bool> && offsetof(B, step_on) == 0,
                      "SMDVDevice::BAOSetting::step_on: the plug-in reads a bool at this offset");
        static_assert(std::is_same_v<decltype(B::step), float> && offsetof(B, step) == 4,
                      "SMDVDevice::BAOSetting::step: the plug-in reads a float at this offset");
        static_assert(
            std::is_same_v<decltype(B::percent_on), bool> && offsetof(B, percent_on) == 8,
            "SMDVDevice::BAOSetting::percent_on: the plug-in reads a bool at this offset");
        static_assert(std::is_same_v<decltype(B::percent), float> && offsetof(B, percent) == 12,
                      "SMDVDevice::BAOSetting::percent: the plug-in reads a float at this offset");
        static_assert(std::is_same_v<decltype(B::period_on), bool> && offsetof(B, period_on) == 16,
                      "SMDVDevice::BAOSetting::period_on: the plug-in reads a bool at this offset");
        static_assert(
            std::is_same_v<decltype(B::period_minutes), float> && offsetof(B, period_minutes) == 20,
            "SMDVDevice::BAOSetting::period_minutes: the plug-in reads a float at this offset");
        static_assert(
            std::is_same_v<decltype(B::last_time), std::uint32_t> && offsetof(B, last_time) == 24,
            "SMDVDevice::BAOSetting::last_time: the plug-in writes a uint32 at this offset");
        static_assert(
            std::is_same_v<decltype(B::last_value), float> && offsetof(B, last_value) == 28,
            "SMDVDevice::BAOSetting::last_value: the plug-in writes a float at this offset");
        static_assert(sizeof(B) == 32,
                      "SMDVDevice::BAOSetting: the nodes of ao_settings hold it at this size");
    }
};

// SMDSPDevice: cmd_state, baud_rate, sp_param_a, sp_param_b, in that order.
// cmd_state is a plain int32 that the plug-in reads and writes with the
// atomic builtins, as the host must; a std::atomic<std::int32_t> has the
// same bytes but is not the member the plug-in was built against. Line
// settings elsewhere leave the host opening the line at 0 or 4097 baud, and
// a cmd_state elsewhere leaves every frame ignored.
static_assert(std::is_base_of_v<SMDVDevice, SMDSPDevice>, "SMDSPDevice: derives from SMDVDevice");
struct smdsp_device : SMDSPDevice {
    static void check()
    {
        static_assert(std::is_same_v<decltype(cmd_state), std::int32_t>,
                      "SMDSPDevice::cmd_state: a plain std::int32_t, not std::atomic; the plug-in "
                      "accesses it with the atomic builtins");
        static_assert(offsetof(smdsp_device, cmd_state) == HOST_LAYOUT_FIGURE(248, 140),
                      "SMDSPDevice::cmd_state: the plug-in keeps its request state at this offset");
        static_assert(std::is_same_v<decltype(baud_rate), std::int32_t> &&
                          offsetof(smdsp_device, baud_rate) == HOST_LAYOUT_FIGURE(252, 144),
                      "SMDSPDevice::baud_rate: the plug-in writes an int32 at this offset");
        static_assert(std::is_same_v<decltype(sp_param_a), std::uint8_t> &&
                          offsetof(smdsp_device, sp_param_a) == HOST_LAYOUT_FIGURE(256, 148),
                      "SMDSPDevice::sp_param_a: the plug-in writes a uint8 at this offset");
        static_assert(std::is_same_v<decltype(sp_param_b), std::uint8_t> &&
                          offsetof(smdsp_device, sp_param_b) == HOST_LAYOUT_FIGURE(257, 149),
                      "SMDSPDevice::sp_param_b: the plug-in writes a uint8 at this offset");
        static_assert(sizeof(SMDSPDevice) == HOST_LAYOUT_FIGURE(264, 152),
                      "SMDSPDevice: PMBusProtocol's members start after it");
    }
};

// PMBusProtocol: rx_frame is its member, right after SMDSPDevice's, and the
// plug-in's own members start right after it; a bigger host class overlaps
// them. Where rx_frame sits elsewhere every frame is silently ignored. The
// plug-in reads the frame's bytes through it as a const unsigned char*; a
// pointer to bytes of another kind, unsigned char* among them, has the same
// bytes.
static_assert(std::is_base_of_v<SMDSPDevice, PMBusProtocol>,
              "PMBusProtocol: derives from SMDSPDevice");
template <class T>
constexpr bool byte_type = std::is_same_v<T, unsigned char> || std::is_same_v<T, char> ||
                           std::is_same_v<T, signed char> || std::is_same_v<T, std::byte>;
struct pmbus_protocol : PMBusProtocol {
    static void check()
    {
        // A pointer to member names the class that declares the member.
        using frame = member_pointer<decltype(&pmbus_protocol::rx_frame)>;
        static_assert(std::is_same_v<frame::of, PMBusProtocol> && std::is_pointer_v<frame::type> &&
                          byte_type<std::remove_cv_t<std::remove_pointer_t<frame::type>>>,
                      "PMBusProtocol::rx_frame: a pointer to the frame's bytes (const unsigned "
                      "char* or unsigned char*) that PMBusProtocol itself declares");
        static_assert(offsetof(pmbus_protocol, rx_frame) == HOST_LAYOUT_FIGURE(264, 152),
                      "PMBusProtocol::rx_frame: the plug-in reads the decoded frame through a "
                      "pointer at this offset");
        static_assert(sizeof(PMBusProtocol) == HOST_LAYOUT_FIGURE(272, 160),
                      "PMBusProtocol: the plug-in's own members start after it");
    }
};

}  // namespace host_layout

#pragma GCC diagnostic pop
#undef HOST_LAYOUT_MEMBER
#undef HOST_LAYOUT_NAME_TEXT
#undef HOST_LAYOUT_NAME
#undef HOST_LAYOUT_FIGURE
