#!/usr/bin/env bash
# The install rules put everything where a desktop and the dynamic linker look for it:
#   install_tree_test.sh <build dir>
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
cmake --install "$build" --prefix "$dest/usr" --component palvero >/dev/null
fail=0
need() { [ -e "$dest/usr/$1" ] || { echo "missing: /usr/$1"; fail=1; }; }
need bin/palvero
need share/applications/palvero.desktop
need share/metainfo/palvero.metainfo.xml
need share/man/man1/palvero.1.gz
need share/doc/palvero/copyright
need share/doc/palvero/changelog.gz
need share/doc/palvero/README.Debian
need share/doc/palvero/examples/defaults.json
need share/icons/hicolor/scalable/apps/palvero.svg
for s in 16 24 32 48 64 128 256 512; do need share/icons/hicolor/${s}x${s}/apps/palvero.png; done
# The machine defaults file is the administrator's: never installed.
[ ! -e "$dest/etc/palvero/defaults.json" ] && [ ! -e "$dest/usr/etc/palvero/defaults.json" ] || { echo "defaults.json installed under etc"; fail=1; }
# The installed program finds its App library inside the installed tree.
lib=$(readlink -f "$(ldd "$dest/usr/bin/palvero" | awk '/libPalveroApp/ {print $3}')")
case "$lib" in
  "$dest"/usr/lib/*/palvero/libPalveroApp.so) ;;
  *) echo "libPalveroApp resolves to '$lib', not inside the installed tree"; fail=1 ;;
esac
# The call engine, loaded with the first call by its file name through the program's run path,
# lies beside the App library, and everything it needs is found.
module="$(dirname "$lib")/palvero_gst.so"
if [ -e "$module" ]; then
  if ldd "$module" | grep -q 'not found'; then echo "the call engine's libraries are not all found"; fail=1; fi
else
  echo "missing: the call engine beside libPalveroApp.so"; fail=1
fi
# ...and only by the module: the program itself starts without GStreamer.
if readelf -d "$dest/usr/bin/palvero" | grep -q 'NEEDED.*gst'; then echo "the program links GStreamer itself"; fail=1; fi
# The desktop entry is valid and names the window's class; the example defaults are JSON.
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$dest/usr/share/applications/palvero.desktop" || fail=1; fi
grep -qx 'StartupWMClass=Palvero' "$dest/usr/share/applications/palvero.desktop" || { echo "StartupWMClass is not the window's class"; fail=1; }
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$dest/usr/share/doc/palvero/examples/defaults.json" || fail=1
[ $fail -eq 0 ] && echo "install tree complete"
exit $fail
