#!/usr/bin/env bash
# Runs a command inside a private session bus with a fresh gnome-keyring whose login collection
# is unlocked with a test password. HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into a scratch
# folder, so the user's own keyring is never reached. The daemon is stopped by its PID.
set -euo pipefail

for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "with_keyring: $tool missing" >&2; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/run"
chmod 700 "$scratch/run"

export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
export VANTREL_KEYRING_SESSION=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

inner='
set -u
printf "%s" "vantrel-test-password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
keyring=$!
ready=0
for _ in $(seq 100); do
  # Asks the bus, not the service, so that no second daemon is activated.
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    ready=1; break
  fi
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "with_keyring: gnome-keyring did not come up" >&2
  cat "$XDG_RUNTIME_DIR/keyring.log" >&2
  kill "$keyring" 2>/dev/null
  exit 1
fi
"$@"
rc=$?
kill "$keyring" 2>/dev/null
wait "$keyring" 2>/dev/null
exit $rc
'
dbus-run-session -- bash -c "$inner" with_keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
