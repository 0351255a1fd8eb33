#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and the npm
# registry only. Idempotent: installs only what is missing. Run as root (or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config ccache git
  # libraries of the native core
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libssl-dev uuid-dev
  libsecret-1-dev libzip-dev libpoppler-cpp-dev libtomlplusplus-dev libbrotli-dev
  # tests: GoogleTest, benchmarks, a real Secret Service on a private bus, real peers
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools curl strace util-linux tmux
  # tests: certificates for the loopback HTTPS server, process listings
  openssl procps
  # the yardstick of the content-search benchmark (never used by the program)
  ripgrep
  # video analysis (ffprobe, ffmpeg) and the writers of the Office test fixtures
  ffmpeg python3-docx python3-openpyxl libreoffice-impress-nogui
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: the engine's C sources (qjsc), esbuild, TypeScript and the script
# polyfills. --ignore-scripts: nothing downloaded is run at install time.
stamp=node_modules/.qv-lock-stamp
if [ -L node_modules ]; then
  : # a linked node_modules belongs to the checkout it links to, which keeps it current
elif [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
