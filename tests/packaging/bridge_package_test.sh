#!/usr/bin/env bash
# The bridge server's package, built from this build's install rules, is a Debian service
# package: its files where they belong, its configuration a conffile the packaged program reads,
# a unit systemd accepts, and no lintian error or warning.
#   bridge_package_test.sh <build dir>
set -euo pipefail
build=$(readlink -f "$1")
work=$(mktemp -d)
trap 'kill $bridge 2>/dev/null || true; rm -rf "$work"' EXIT
bridge=
(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=bridge -B "$work" >/dev/null)
deb=$(ls "$work"/palvero-bridge_*_amd64.deb)
fail=0
bad() { echo "$*"; fail=1; }

[ "$(dpkg-deb -f "$deb" Package)" = palvero-bridge ] || bad "package name is $(dpkg-deb -f "$deb" Package)"
dpkg-deb -f "$deb" Depends | grep -qw adduser || bad "does not depend on adduser, which its postinst runs"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/palvero-bridge.json ] || bad "conffiles: $(cat "$work/control/conffiles")"
grep -q 'adduser --system' "$work/control/postinst" || bad "postinst creates no system user"
grep -q 'deb-systemd-helper enable palvero-bridge.service' "$work/control/postinst" || bad "postinst does not enable the unit"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/sbin/palvero-bridge etc/palvero-bridge.json lib/systemd/system/palvero-bridge.service \
         usr/share/man/man8/palvero-bridge.8.gz usr/share/doc/palvero-bridge/copyright usr/share/doc/palvero-bridge/changelog.gz; do
  [ -e "$root/$f" ] || bad "missing: /$f"
done
# Nothing of the desktop program comes with the server.
[ ! -e "$root/usr/bin/palvero" ] || bad "the desktop program is in the bridge package"

unit="$root/lib/systemd/system/palvero-bridge.service"
grep -qx 'User=palvero-bridge' "$unit" || bad "the unit does not run as palvero-bridge"
grep -qx 'ExecStart=/usr/sbin/palvero-bridge --config /etc/palvero-bridge.json' "$unit" || bad "ExecStart is not the packaged program and configuration"
if command -v systemd-analyze >/dev/null; then
  # The same unit, pointed at the unpacked program so that the check can find it.
  sed "s|/usr/sbin/palvero-bridge|$root/usr/sbin/palvero-bridge|" "$unit" > "$work/palvero-bridge.service"
  systemd-analyze verify --man=no "$work/palvero-bridge.service" || bad "systemd-analyze verify failed"
fi
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" || bad "lintian reports errors or warnings"
fi

# The packaged program starts with the packaged configuration (here on loopback, a free port).
"$root/usr/sbin/palvero-bridge" --config "$root/etc/palvero-bridge.json" --listen 127.0.0.1 --port 0 > "$work/out" 2>&1 &
bridge=$!
for _ in $(seq 1 50); do grep -q 'listening' "$work/out" && break; sleep 0.1; done
grep -q '^palvero-bridge listening on 127.0.0.1:' "$work/out" || bad "the packaged configuration did not start it: $(cat "$work/out")"

[ $fail -eq 0 ] && echo "bridge package complete: $(basename "$deb")"
exit $fail
