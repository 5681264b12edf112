#!/usr/bin/env bash
# Runs a program against a real notification server, on the session bus this runs on (start it
# under dbus-run-session): a display of its own (Xvfb), then dunst. dunst hands every
# notification it shows to a script that writes it down as a line "id|app|summary|body" in
# $PALVERO_DUNST_DIR/shown, and its context menu to one that picks the entry whose text is in
# $PALVERO_DUNST_DIR/want, as a user would pick a button.
#   dbus-run-session -- with_dunst.sh <program> [arguments]
# Exits 77 (skipped) where dunst or Xvfb is missing.
set -euo pipefail
for tool in dunst dunstctl Xvfb; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

cat > "$work/record" <<SCRIPT
#!/bin/sh
printf '%s|%s|%s|%s\n' "\$DUNST_ID" "\$DUNST_APP_NAME" "\$DUNST_SUMMARY" "\$DUNST_BODY" >> "$work/shown"
SCRIPT
cat > "$work/pick" <<SCRIPT
#!/bin/sh
grep -m1 -F "\$(cat "$work/want")"
SCRIPT
chmod +x "$work/record" "$work/pick"
cat > "$work/dunstrc" <<CONFIG
[global]
    dmenu = $work/pick
[record]
    appname = "*"
    script = $work/record
CONFIG
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true
}
for _ in $(seq 1 100); do owned && break; sleep 0.05; done
owned || { echo "dunst did not take the notification service:"; cat "$work/dunst.log"; exit 1; }

PALVERO_DUNST_DIR=$work "$@"
