#!/usr/bin/env bash
# Makes the Windows program as a user receives it:
#   ./release-windows.sh [PACKAGE.kpf...]          (BRENLO_JOBS: parallel jobs)
# Builds the program optimised (RelWithDebInfo), with full debug information and without appended
# packages, as ./build-windows.sh does in build-windows/, and writes build-windows/dist/:
#   tessaril-updater.exe        stripped, the packages appended last as one archive
#   tessaril-updater.exe.debug  its debug information, which the .exe links to
# (tools/windows/package-exe.sh). Then checks the result: the version information, icon and
# manifest; stripped; the archive's end record within the file's last 1,024 bytes; and, with the
# program's own package search run under Wine (list-packages.exe), that the file yields exactly
# the versions of the given packages.
set -euo pipefail
cd "$(dirname "$0")"

packages=()
for package in "$@"; do
  [ -f "$package" ] || { echo "release-windows: no package $package" >&2; exit 1; }
  packages+=("$(realpath "$package")")
done

dir=build-windows
dist=$dir/dist
./build-windows.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLO_FULL_DEBUG_INFO=ON
cmake --build "$dir" -j "${BRENLO_JOBS:-$(nproc)}" --target list-packages

tools/windows/package-exe.sh "$dir/tessaril-updater.exe" "$dist/tessaril-updater.exe" "${packages[@]}"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$dir/CMakeCache.txt")
if [ ${#packages[@]} -gt 0 ]; then
  tools/windows/check-exe.sh --release "$dist/tessaril-updater.exe" "$version"
else
  tools/windows/check-exe.sh --stripped "$dist/tessaril-updater.exe" "$version"
fi

# What the updater finds in the file against what the packages are, both read by its own code.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
list_packages() {
  tools/windows/wine-run.sh --prefix "$dir/wine/prefix" --private "$dir/tools/packaging/list-packages.exe" "$@" \
    2>/dev/null | tr -d '\r' || true
}
expected=()
for package in "${packages[@]}"; do expected+=("$(windows_path "$package")"); done
expected_versions=$( [ ${#expected[@]} -eq 0 ] || list_packages "${expected[@]}")
found_versions=$(list_packages --application "$(windows_path "$(realpath "$dist/tessaril-updater.exe")")")
if [ "$found_versions" != "$expected_versions" ]; then
  echo "release-windows: the program finds '${found_versions//$'\n'/ }' in $dist/tessaril-updater.exe," \
       "not '${expected_versions//$'\n'/ }'" >&2
  exit 1
fi

echo "release-windows: $dist/tessaril-updater.exe ($(stat -c %s "$dist/tessaril-updater.exe") bytes)," \
     "packages: ${found_versions:-none}" | tr '\n' ' '
echo
