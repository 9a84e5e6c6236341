# Configuring and building one build folder (sourced by build.sh, build-windows.sh, test-windows.sh
# and fuzz/run.sh).
#
#   configure_and_build <folder> "<targets>" [cmake arguments...]
#
# Configures the sources of this checkout into the folder with the arguments given and builds the
# targets (separated by spaces; "all" for everything) with BRENLO_JOBS parallel jobs, by default
# one per core that this process may use.
#
# A new Linux build folder gets clang, whose precompiled headers (cmake/PrecompiledHeaders.cmake)
# halve a cold build against g++ (two cores: 460 s against 1,032 s for build/); a -D of the
# compilers among the arguments, or a toolchain file, chooses otherwise. A configured folder keeps
# the compiler it was made with.

build_folder_sources=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

configure_and_build() {
  local dir=$1 targets=$2
  shift 2
  # Let ccache share objects between clones and build folders of this machine (the JUCE modules
  # above all): paths inside the source tree are hashed relative to it, and the working folder is
  # not.
  export CCACHE_BASEDIR=$build_folder_sources
  export CCACHE_NOHASHDIR=true
  # Objects compiled with a precompiled header (clang builds) are cached too.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  local compilers=()
  if [ ! -f "$dir/CMakeCache.txt" ] && [[ " $* " != *" -DCMAKE_TOOLCHAIN_FILE="* ]]; then
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fi
  cmake -S "$build_folder_sources" -B "$dir" -G "Unix Makefiles" "${compilers[@]}" "$@" >/dev/null
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" -j "${BRENLO_JOBS:-$(nproc)}" --target $targets
}
