#!/usr/bin/env bash
# Fetches Boost 1.92's headers from Debian unstable and unpacks them into the
# tree, for building against a newer Boost than Debian 12's 1.81. Nothing is
# installed on the system and nothing under /etc/apt changes: apt runs with a
# sources list, package lists and cache of its own under the target folder.
#
#   scripts/fetch-boost.sh [target folder]    (default: build-deps/boost-1.92)
#
# Prints the folder to give CMake as Boost_DIR; the package's CMake files
# find the headers relative to themselves, so nothing else is needed. Quick
# once fetched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build-deps/boost-1.92}
package=libboost1.92-dev
config_dir() { local dirs=("$dest"/usr/lib/*/cmake/Boost-1.92.0); echo "${dirs[0]}"; }

if [ -f "$dest/.unpacked" ] && [ -f "$(config_dir)/BoostConfig.cmake" ]; then
  config_dir
  exit 0
fi

# The machine's own Debian mirror, as configured for bookworm.
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/\{0,1\}$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "fetch-boost: no Debian mirror found in the apt sources" >&2; exit 1; }

apt_dir=$dest.apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >"$apt_dir/sources.list"
apt_options=(
  -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  -o Dir::Etc::sourceparts=-
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Get::List-Cleanup=0
  -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)
echo "fetch-boost: reading the package list of Debian unstable" >&2
apt-get "${apt_options[@]}" -qq update
# apt-get download writes into the current folder.
(cd "$apt_dir/download" && rm -f ./*.deb && apt-get "${apt_options[@]}" -qq download "$package")

rm -rf "$dest"
mkdir -p "$dest"
dpkg -x "$apt_dir"/download/"$package"_*.deb "$dest"
[ -f "$(config_dir)/BoostConfig.cmake" ] || { echo "fetch-boost: no BoostConfig.cmake in $package" >&2; exit 1; }
touch "$dest/.unpacked"
config_dir
