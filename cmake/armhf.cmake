# SPDX-License-Identifier: MIT
# 32-bit ARM field units (armv7-a, hard-float) with Debian's cross compiler
# and the armhf multiarch libraries:
#   dpkg --add-architecture armhf
#   apt-get install g++-arm-linux-gnueabihf qemu-user \
#     libjsoncpp-dev:armhf libboost-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# ctest runs every test program under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Debian's armhf compiler defaults to armv7-a, VFPv3-D16, hard-float calls.
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The armhf libraries share the host's root (/usr/lib/arm-linux-gnueabihf,
# /usr/include); pkg-config must see their .pc files and no host ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# No -L to the cross toolchain's own /usr/arm-linux-gnueabihf: its loader
# and the multiarch armhf glibc differ, and every fork() in the emulated
# process then crashes. qemu-arm finds /lib/ld-linux-armhf.so.3 of the
# armhf libc6 by itself.
find_program(VELDRANO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELDRANO_QEMU_ARM})
