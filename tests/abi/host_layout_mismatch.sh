#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# host_layout.h in a host whose declarations differ from ours: each row edits
# a copy of host/api/, and host_layout_test.cpp must then fail to compile on
# host_layout.h's checks alone, with a message that starts with the member's
# name. The unedited copy compiles first, so a broken setup fails as such.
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
rows=(
  "get_ttime|vdevice.h|s/^HOST_API ttime get_ttime(/HOST_API std::string get_ttime(/"
  "get_ttime|vdevice.h|s/^HOST_API ttime get_ttime(/HOST_API std::vector<unsigned char> get_ttime(/"
  "get_ttime|vdevice.h|s/get_ttime(boost::posix_time::ptime t)/get_ttime(const boost::posix_time::ptime\& t)/"
  "PMBusProtocol::rx_frame|serial_device.h|/rx_frame = nullptr;/d; s/^    std::uint8_t sp_param_b = 0;$/&\n    const unsigned char* rx_frame = nullptr;/"
  "PMBusProtocol::rx_frame|serial_device.h|s/^    const unsigned char\* rx_frame = nullptr;$/    const unsigned char* tx_frame = nullptr;\n&/"
  "SMDSPDevice::baud_rate|serial_device.h|/baud_rate = 9600;/{h;d}; /sp_param_a = 0;/G"
  "SMDSPDevice::baud_rate|serial_device.h|s/std::int32_t baud_rate/std::int16_t baud_rate/"
  "SMDSPDevice::cmd_state|serial_device.h|s/std::int32_t cmd_state = 0;/std::atomic<std::int32_t> cmd_state{0};/; s/^#include <cstdint>$/&\n#include <atomic>/"
  "rule_value::value|vdevice.h|/^    float value = 0;$/{h;d}; /^    int level = 0;$/G"
  "rule_value::value|vdevice.h|s/^    std::string signal_name;$/&\n    std::string unit;/"
  "SMDVDevice::last_update|vdevice.h|s/^    boost::posix_time::ptime last_update;$/    std::int64_t rounds = 0;\n&/"
  "SMDVDevice::BAOSetting::last_time|vdevice.h|s/std::uint32_t last_time = 0;/std::uint64_t last_time = 0;/"
  "_GLIBCXX_USE_CXX11_ABI|serial_device.h|1i #define _GLIBCXX_USE_CXX11_ABI 0"
)

# check I: row I's verdict in $work/I/why, empty when the build stopped as it must.
check() {
  local dir=$work/$1 member header script errors why=
  IFS='|' read -r member header script <<<"${rows[$1]}"
  copy "$dir"
  sed -i -e "$script" "$dir/host/api/$header"
  if cmp -s "$src/host/api/$header" "$dir/host/api/$header"; then
    why="the edit changed nothing"
  elif compile "$dir"; then
    why="compiles"
  else
    errors=$(grep -E ': error: ' "$dir/out" || true)
    if [[ $errors != *"$member: "* ]]; then
      why="no error names $member"
    elif grep -qvE '/host_layout\.h:[0-9]+:[0-9]+: error: ' <<<"$errors"; then
      why="errors outside host_layout.h's checks"
    fi
  fi
  echo "$why" >"$dir/why"
}

# Four compilers at a time: each takes about two seconds, most of it Boost.
for i in "${!rows[@]}"; do
  (($(jobs -pr | wc -l) < 4)) || wait -n
  check "$i" &
done
wait

failed=0
for i in "${!rows[@]}"; do
  row="row $((i + 1)) (${rows[$i]})"
  why=$(cat "$work/$i/why" 2>/dev/null || echo "the row did not run")
  if [[ -n $why ]]; then
    echo "FAIL $row: $why" >&2
    sed -n 1,40p "$work/$i/out" >&2
    failed=$((failed + 1))
  else
    echo "ok   $row"
  fi
done
if ((failed)); then
  echo "$failed of ${#rows[@]} rows failed" >&2
  exit 1
fi
echo "all ${#rows[@]} differing hosts stopped, each naming its member"
