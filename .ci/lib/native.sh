# Sourced by the CI steps. native_build [TARGET...]: the packages of
# .ci/deps, then the native build in build/ with warnings as errors; only
# the given targets when there are any, else everything.
native_build() {
  bash .ci/deps
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRANO_WERROR=ON
  if (($#)); then
    cmake --build build -j"$(nproc)" --target "$@"
  else
    cmake --build build -j"$(nproc)"
  fi
}
