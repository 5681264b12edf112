#!/usr/bin/env bash
# The window as a screen reader reads it, through the real accessibility bus: in a network
# namespace of its own (a veth pair for the office LAN), on a display and session bus of its own,
# with at-spi's bus, the program and a colleague's node beside it. Run as root:
#   run.sh <palvero executable> <call_driver>
# Exits 77 (skipped) without root or what it needs.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
for tool in ip Xvfb xdotool dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: python3-pyatspi is not installed"; exit 77; }
ns=pa11y$$
ip netns add "$ns"
trap 'ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true; sleep 0.3; ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" link add lan0 type veth peer name lan1
ip -n "$ns" addr add 10.78.0.1/24 broadcast 10.78.0.255 dev lan0
ip -n "$ns" addr add 10.78.0.2/24 broadcast 10.78.0.255 dev lan1
ip -n "$ns" link set lan0 up
ip -n "$ns" link set lan1 up
ip -n "$ns" route add 224.0.0.0/4 dev lan0
ip netns exec "$ns" dbus-run-session --config-file="$here/../../support/private-session.conf" -- bash -c '
  set -euo pipefail
  work=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$work/display")"
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  sleep 0.5
  /usr/bin/python3 "$0" "$@"' "$here/screen_reader.py" "$@"
