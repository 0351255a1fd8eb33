#!/bin/sh
# Runs a command against a real, private Secret Service: a fresh session bus
# (dbus-run-session) with gnome-keyring's secrets component, its login keyring created
# and unlocked with an empty password. HOME and XDG_RUNTIME_DIR point into a scratch
# folder, so the user's own keyrings are never touched. Everything ends with the bus.
#   tests/with-secret-service.sh COMMAND [ARGS...]
set -eu
if [ -z "${QV_SECRET_SERVICE_BUS:-}" ]; then
  export QV_SECRET_SERVICE_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
# Kept short: the daemon's control socket lives below it, and socket paths are limited
# to 108 bytes.
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_DATA_HOME="$home/.local/share"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
# The daemon reads the login keyring's password as one line from standard input.
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# Registers the secrets component of the running daemon on this bus.
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
"$@"
