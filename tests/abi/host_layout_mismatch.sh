#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# host_layout.h in hosts whose declarations differ from ours. Each row of
# "refused" edits a copy of host/api/, and host_layout_test.cpp must then
# fail to compile on host_layout.h's checks alone, with a message that starts
# with the member's name; each row of "taken" edits a copy in a way the
# plug-in does not see, and it must still compile. Each of "hosts" is a whole
# host's declarations of tests/abi/hosts/, other names and layouts, compiled
# with host_layout.h alone: exactly the checks listed must fail, by name, and
# nothing else. The unedited copy compiles first, so a broken setup fails as
# such.
#
# host_layout_mismatch.sh CXX SOURCE_DIR [INCLUDE_DIR...]
#   CXX compiles for the target under test; the INCLUDE_DIRs give it Boost
#   and jsoncpp.
set -euo pipefail
(($# >= 2)) || { echo "usage: $0 CXX SOURCE_DIR [INCLUDE_DIR...]" >&2; exit 2; }
cxx=$1 src=$2
shift 2
flags=(-std=c++17 -fsyntax-only)
for dir in "$@"; do flags+=(-I"$dir"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# copy DIR: the headers and the translation unit in DIR.
copy() {
  mkdir -p "$1/host"
  cp -r "$src/host/api" "$1/host/"
  cp "$src/tests/abi/host_layout_test.cpp" "$1/"
}
# compile DIR: the compiler's output in DIR/out.
compile() { "$cxx" "${flags[@]}" -I"$1" "$1/host_layout_test.cpp" >"$1/out" 2>&1; }

copy "$work/unedited"
if ! compile "$work/unedited"; then
  echo "the unedited headers do not compile:" >&2
  cat "$work/unedited/out" >&2
  exit 1
fi

# member | header of host/api/ | sed script making the host's declaration
refused=(
  "get_ttime|vdevice.h|s/^HOST_API ttime get_ttime(/HOST_API std::string get_ttime(/"
  "get_ttime|vdevice.h|s/^HOST_API ttime get_ttime(/HOST_API std::vector<unsigned char> get_ttime(/"
  "get_ttime|vdevice.h|s/get_ttime(boost::posix_time::ptime t)/get_ttime(const boost::posix_time::ptime\& t)/"
  "get_ttime|vdevice.h|s/^using ttime = std::array<unsigned char, 7>;$/using ttime = std::array<unsigned char, 8>;/"
  "PMBusProtocol::rx_frame|serial_device.h|/rx_frame = nullptr;/d; s/^    std::uint8_t sp_param_b = 0;$/&\n    const unsigned char* rx_frame = nullptr;/"
  "PMBusProtocol::rx_frame|serial_device.h|s/^    const unsigned char\* rx_frame = nullptr;$/    const unsigned char* tx_frame = nullptr;\n&/"
  "PMBusProtocol::rx_frame|serial_device.h|s/^    const unsigned char\* rx_frame = nullptr;$/    const std::uint16_t* rx_frame = nullptr;/"
  "SMDSPDevice::baud_rate|serial_device.h|/baud_rate = 9600;/{h;d}; /sp_param_a = 0;/G"
  "SMDSPDevice::baud_rate|serial_device.h|s/std::int32_t baud_rate/std::int16_t baud_rate/"
  "SMDSPDevice::cmd_state|serial_device.h|s/std::int32_t cmd_state = 0;/std::atomic<std::int32_t> cmd_state{0};/; s/^#include <cstdint>$/&\n#include <atomic>/"
  "rule_value::signal_name|vdevice.h|/^    std::string signal_name;$/{h;d}; /^    float value = 0;$/G"
  "rule_value|vdevice.h|s/^    std::string signal_name;$/&\n    std::string unit;/"
  "rule_value::level|vdevice.h|s/^    int level = 0;$/    std::string level;/"
  "VDeviceInterface::use_controller_db|vdevice.h|/^    std::string device_type;$/{h;d}; /^    bool use_controller_db = false;$/G"
  "SMDVDevice::last_update|vdevice.h|s/^    boost::posix_time::ptime last_update;$/    std::int64_t rounds = 0;\n&/"
  "SMDVDevice::BAOSetting::last_time|vdevice.h|s/std::uint32_t last_time = 0;/std::uint64_t last_time = 0;/"
  "_GLIBCXX_USE_CXX11_ABI|serial_device.h|1i #define _GLIBCXX_USE_CXX11_ABI 0"
)

# Differences the plug-in does not see: header of host/api/ | sed script
taken=(
  "vdevice.h|/^using ttime = /d; s/^HOST_API ttime get_ttime(/HOST_API std::array<unsigned char, 7> get_ttime(/"
  "vdevice.h|s/^using ttime = std::array<unsigned char, 7>;$/struct ttime {\n    unsigned char fields[7];\n};/"
  "vdevice.h|s/^HOST_API ttime get_ttime(boost::posix_time::ptime t);$/&\nHOST_API ttime get_ttime(boost::posix_time::ptime t, int zone);/"
  "vdevice.h|s/^HOST_API ttime get_ttime(boost::posix_time::ptime t)/& noexcept/"
  "vdevice.h|/^    float value = 0;$/{h;d}; /^    int level = 0;$/G"
  "vdevice.h|/^    std::string signal_id;$/{h;d}; /^    std::string signal_name;$/G"
  "vdevice.h|s/^    std::int32_t data_id = 0;$/protected:\n&/; s/^    std::uint16_t point_seq = 0;$/protected:\n&/"
  "serial_device.h|s/^    const unsigned char\* rx_frame = nullptr;$/    unsigned char* rx_frame = nullptr;/"
  "serial_device.h|s/^    const unsigned char\* rx_frame = nullptr;$/    std::uint8_t* rx_frame = nullptr;/"
  "serial_device.h|s/^    std::int32_t cmd_state = 0;$/protected:\n&/; s/^    const unsigned char\* rx_frame = nullptr;$/protected:\n&/"
)

# header of tests/abi/hosts/ | the checks that must fail, by the name their
# messages start with, comma-separated; none for a host that is taken
hosts=(
  "renamed.h|"
  "byte_frame.h|"
  "reordered.h|get_ttime,rule_value::label,rule_value::reading,rule_value::severity,PMBusProtocol::rx_frame,PMBusProtocol"
)

# The error lines of DIR/out that are not a failed static_assert or an
# #error of host_layout.h: a "not declared" there counts among them.
others() {
  grep -E ': error: ' "$1/out" |
    grep -vE '/host_layout\.h:[0-9]+:[0-9]+: error: (static assertion failed: |#error )' || true
}

# edit DIR HEADER SCRIPT: a copy in DIR with HEADER edited; its verdict in
# DIR/why when the edit changed nothing.
edit() {
  copy "$1"
  sed -i -e "$3" "$1/host/api/$2"
  if cmp -s "$src/host/api/$2" "$1/host/api/$2"; then echo "the edit changed nothing" >"$1/why"; fi
}

# refuse I: row I of refused, its verdict in $work/refused-I/why, empty when
# the build stopped as it must.
refuse() {
  local dir=$work/refused-$1 member header script errors why=
  IFS='|' read -r member header script <<<"${refused[$1]}"
  edit "$dir" "$header" "$script"
  if [[ -s $dir/why ]]; then
    return
  elif compile "$dir"; then
    why="compiles"
  else
    errors=$(grep -E ': error: ' "$dir/out" || true)
    if [[ $errors != *"$member: "* ]]; then
      why="no error names $member"
    elif [[ -n $(others "$dir") ]]; then
      why="errors other than host_layout.h's checks"
    fi
  fi
  echo "$why" >"$dir/why"
}

# take I: row I of taken, its verdict in $work/taken-I/why, empty when it
# compiled.
take() {
  local dir=$work/taken-$1 header script why=
  IFS='|' read -r header script <<<"${taken[$1]}"
  edit "$dir" "$header" "$script"
  [[ -s $dir/why ]] && return
  compile "$dir" || why="does not compile"
  echo "$why" >"$dir/why"
}

# host I: host I of hosts, its verdict in $work/host-I/why, empty when
# exactly its listed checks failed.
host() {
  local dir=$work/host-$1 header expected failed why=
  IFS='|' read -r header expected <<<"${hosts[$1]}"
  mkdir -p "$dir"
  cp "$src/tests/abi/hosts/$header" "$src/host/api/host_layout.h" "$dir/"
  printf '#include "%s"\n#include "host_layout.h"\n' "$header" >"$dir/host_layout_test.cpp"
  compile "$dir" || true
  failed=$(sed -nE 's/.*\/host_layout\.h:[0-9]+:[0-9]+: error: static assertion failed: ([^ ]+): .*/\1/p' \
    "$dir/out" | sort -u | paste -sd, -)
  expected=$(tr , '\n' <<<"$expected" | sed '/^$/d' | sort -u | paste -sd, -)
  if [[ -n $(others "$dir") ]]; then
    why="errors other than host_layout.h's checks"
  elif [[ $failed != "$expected" ]]; then
    why="failed checks: ${failed:-none}; expected: ${expected:-none}"
  fi
  echo "$why" >"$dir/why"
}

jobs_list=()
for i in "${!refused[@]}"; do jobs_list+=("refuse $i"); done
for i in "${!taken[@]}"; do jobs_list+=("take $i"); done
for i in "${!hosts[@]}"; do jobs_list+=("host $i"); done

# Four compilers at a time: each takes about two seconds, most of it Boost.
for job in "${jobs_list[@]}"; do
  (($(jobs -pr | wc -l) < 4)) || wait -n
  $job &
done
wait

failed=0
for job in "${jobs_list[@]}"; do
  read -r kind i <<<"$job"
  case $kind in
    refuse) dir=$work/refused-$i row="refused row $((i + 1)) (${refused[$i]})" ;;
    take) dir=$work/taken-$i row="taken row $((i + 1)) (${taken[$i]})" ;;
    host) dir=$work/host-$i row="host ${hosts[$i]%%|*}" ;;
  esac
  why=$(cat "$dir/why" 2>/dev/null || echo "the row did not run")
  if [[ -n $why ]]; then
    echo "FAIL $row: $why" >&2
    sed -n 1,40p "$dir/out" >&2 2>/dev/null || true
    failed=$((failed + 1))
  else
    echo "ok   $row"
  fi
done
if ((failed)); then
  echo "$failed of ${#jobs_list[@]} rows failed" >&2
  exit 1
fi
echo "all ${#refused[@]} differing hosts stopped, each naming its member; all ${#taken[@]}" \
  "hosts that differ where the plug-in does not look taken; ${#hosts[@]} whole hosts as listed"
