#!/usr/bin/env bash
# deb_test.sh CPACK BUILD SOURCE VERSION ARCH MULTIARCH [EMULATOR]: makes the
# package of BUILD with cpack, checks its control data and files, unpacks it
# into a scratch root (dpkg -x: nothing of the real system is touched) and
# runs the tool from there, with no environment to help it find its library
# or its plug-in. Exit status 77 (skipped) without dpkg-deb or dpkg-shlibdeps.
set -euo pipefail
cpack=$1 build=$2 source=$3 version=$4 arch=$5 multiarch=$6 emulator=${7:-}

for tool in dpkg-deb dpkg-shlibdeps readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (Debian packages dpkg, dpkg-dev, binutils)"
    exit 77
  fi
done
if [[ -z $arch || ! -f $build/CPackConfig.cmake ]]; then
  echo "SKIP: no Debian package configured (dpkg-architecture was not found at cmake time)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb=$tmp/out/veldrano-host_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $deb: $(ls "$tmp/out")"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == veldrano-host ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) && -n $(field Description) ]] || fail "no Maintainer or Description"
depends=$(field Depends)
for dep in adduser libc6 libstdc++6 libjsoncpp25 libsqlite3-0 libsystemd0; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == $'/etc/veldrano/site.json\n/etc/veldrano/ini/orvane_kel_veldrano.ini' ]] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || fail "$script is not executable"
  sh -n "$tmp/control/$script" || fail "$script: not a shell script"
done

# postinst on a first install, with the commands it calls written down:
# the system user, then its membership of dialout; on a reinstall only that.
mkdir "$tmp/bin"
for cmd in adduser systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$tmp/calls" >"$tmp/bin/$cmd"
done
printf '#!/bin/sh\nexit %s\n' 2 >"$tmp/bin/getent"
chmod +x "$tmp/bin"/*
PATH=$tmp/bin:$PATH sh "$tmp/control/postinst" configure "" || fail "postinst configure"
[[ $(head -2 "$tmp/calls") == "adduser --quiet --system --group --no-create-home --home /var/lib/veldrano veldrano
adduser --quiet veldrano dialout" ]] || fail "postinst: $(cat "$tmp/calls")"
printf '#!/bin/sh\necho veldrano:x:100:100::/var/lib/veldrano:/usr/sbin/nologin\n' >"$tmp/bin/getent"
: >"$tmp/calls"
PATH=$tmp/bin:$PATH sh "$tmp/control/postinst" configure "$version" || fail "postinst again"
[[ $(head -1 "$tmp/calls") == "adduser --quiet veldrano dialout" ]] || fail "postinst again: $(cat "$tmp/calls")"

# Files: where Debian puts them, nothing else.
root=$tmp/root
dpkg -x "$deb" "$root"
expected=(usr/bin/veldrano-host usr/lib/veldrano/orvane_kel_veldrano.so
          usr/lib/veldrano/libveldrano_host.so usr/share/veldrano/examples/captures/site.cap
          usr/share/veldrano/examples/settings/listener.json
          lib/systemd/system/veldrano-host.service etc/veldrano/site.json
          etc/veldrano/ini/orvane_kel_veldrano.ini usr/share/doc/veldrano-host/README.md)
for f in "${expected[@]}"; do [[ -f $root/$f ]] || fail "not in the package: /$f"; done
stray=$(cd "$root" && find . -type f | grep -Ev '^\./(usr/bin/veldrano-host|usr/lib/veldrano/[^/]+\.so|usr/share/veldrano/examples/.+|usr/share/doc/veldrano-host/.+|lib/systemd/system/veldrano-host\.service|etc/veldrano/.+)$' || true)
[[ -z $stray ]] || fail "files that do not belong in the package: $stray"
[[ $(stat -c %a "$root/usr/bin/veldrano-host") == 755 ]] || fail "the tool is not mode 755"

# Linking: the tool finds its library through its RUNPATH alone; every
# other library it or the plug-in needs is one of a Debian package of the
# package's architecture.
elf=("$root/usr/bin/veldrano-host" "$root"/usr/lib/veldrano/*.so)
runpath=$(readelf -d "$root/usr/bin/veldrano-host" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ $runpath == '$ORIGIN/../lib/veldrano' ]] || fail "the tool's RUNPATH: '$runpath'"
for f in "${elf[@]}"; do
  [[ $f == */veldrano-host ]] && continue
  ! readelf -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)' || fail "${f#"$root"}: has a RUNPATH"
  ! readelf -S "$f" | grep -q '\.debug_info' || fail "${f#"$root"}: not stripped"
done
declare -A needed_by=()
for f in "${elf[@]}"; do
  while read -r lib; do
    [[ -f $root/usr/lib/veldrano/$lib ]] || needed_by[$lib]=${f#"$root"}
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
# One dpkg -S for them all (a library's path is the one its package has).
paths=()
for lib in "${!needed_by[@]}"; do
  for d in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
    [[ -e $d/$lib ]] && paths+=("$d/$lib")
  done
done
owners=$(dpkg -S "${paths[@]}" 2>/dev/null || true)
for lib in "${!needed_by[@]}"; do
  pkg=$(sed -n "s|^\([^ ]*\): .*/$lib\$|\1|p" <<<"$owners" | head -1)
  [[ -n $pkg ]] || fail "${needed_by[$lib]} needs $lib, which no installed Debian package holds"
  pkg_arch=$(dpkg-query -W -f '${Architecture}' "$pkg")
  [[ $pkg_arch == "$arch" ]] || fail "${needed_by[$lib]} needs $lib of $pkg, which is $pkg_arch"
done
if [[ -z $emulator ]]; then
  ! ldd "$root/usr/bin/veldrano-host" | grep -q 'not found' || fail "ldd: $(ldd "$root/usr/bin/veldrano-host")"
  ldd "$root/usr/bin/veldrano-host" | grep -q "=> $root/usr/bin/../lib/veldrano/libveldrano_host.so" ||
    fail "ldd: not the package's library: $(ldd "$root/usr/bin/veldrano-host")"
fi

# The unit as systemd reads it, where systemd-analyze is there: a copy that
# runs the tool of the scratch root, which verify wants to find.
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/veldrano-host|$root/usr/bin/veldrano-host|" \
    "$root/lib/systemd/system/veldrano-host.service" >"$tmp/veldrano-host.service"
  systemd-analyze verify "$tmp/veldrano-host.service" >"$tmp/verify.log" 2>&1 ||
    { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
  [[ ! -s $tmp/verify.log ]] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify warns"; }
fi

# The installed tool, its library and plug-in, on the installed example:
# the same events as the tool of the build prints for it.
run() { (cd "$tmp" && ${emulator:+"$emulator"} "$root/usr/bin/veldrano-host" "$@"); }
run --help >"$tmp/help.txt" || fail "--help: $(cat "$tmp/help.txt")"
run replay --help >"$tmp/help.txt" || fail "replay --help"
grep -qF "(default: $root/usr/lib/veldrano/orvane_kel_veldrano.so)" "$tmp/help.txt" ||
  fail "the default plug-in is not the package's: $(grep -F -- --plugin "$tmp/help.txt")"
run replay "$root/usr/share/veldrano/examples/captures/site.cap" --no-db \
  >"$tmp/replay.jsonl" 2>"$tmp/replay.err" || fail "replay: $(cat "$tmp/replay.err")"
# The record stamps are the time of the run (see examples/captures/README.md).
untimed() {
  sed -E 's/"stamp":"[0-9a-f]*"/"stamp":""/; s/"time":"[^"]*"/"time":""/
          s/("hex":"[0-9a-f]*)[0-9a-f]{14}"/\1"/' "$1"
}
untimed "$tmp/replay.jsonl" >"$tmp/replay.untimed"
untimed "$source/examples/captures/site.expected.jsonl" >"$tmp/expected.untimed"
cmp -s "$tmp/replay.untimed" "$tmp/expected.untimed" ||
  fail "replay: not the events of examples/captures/site.expected.jsonl:
$(diff "$tmp/replay.untimed" "$tmp/expected.untimed" | head -5)"

# The default site: read, its unit made with its settings and INI file,
# and no warning, up to opening the port (here one that is not there: the
# line is down, reopened until the deadline ends the run).
sed "s|\"/dev/ttyUSB0\"|\"$tmp/no-such-port\"|" "$root/etc/veldrano/site.json" \
  >"$root/etc/veldrano/test-site.json"
status=0
run listen --site "$root/etc/veldrano/test-site.json" --no-db --down-deadline 1 \
  --reopen-first-ms 100 >"$tmp/listen.jsonl" 2>"$tmp/listen.err" || status=$?
[[ $status == 1 ]] &&
  grep -q "^veldrano-host: line 1 ($tmp/no-such-port): down: cannot open" "$tmp/listen.err" ||
  fail "the default site (exit status $status): $(cat "$tmp/listen.err")"
! grep -Eq 'warning|not found' "$tmp/listen.err" || fail "the default site: $(cat "$tmp/listen.err")"
grep -q '^ExecStart=/usr/bin/veldrano-host listen --site /etc/veldrano/site.json ' \
  "$root/lib/systemd/system/veldrano-host.service" || fail "the unit does not run the site file"
echo "veldrano-host_${version}_${arch}.deb: $(stat -c %s "$deb") bytes, Depends: $depends"
