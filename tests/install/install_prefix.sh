#!/usr/bin/env bash
# install_prefix.sh BUILD_DIR APP_ID: `cmake --install` into a temporary prefix and into a
# /usr tree, the desktop entry checked by desktop-file-validate, and the installed program
# finding the system's iperf3: health through a pathlume-call placed beside it, in the lab.
set -uo pipefail
build=$1
app_id=$2
. "$(dirname "$0")/common.sh"
iperf3_program=$(command -v iperf3)
version=$("$iperf3_program" --version | head -n 1 | sed -E 's/^[[:space:]]+|[[:space:]]+$//g')

# A prefix of its own, with a space that the entry's Exec must quote: the program finds
# iperf3 through the link in its resource folder.
prefix="$tmp/opt/path lume"
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
entry=$prefix/share/applications/$app_id.desktop
check "desktop-file-validate" "$(desktop-file-validate "$entry" 2>&1; echo "rc=$?")" "rc=0"
for line in "Type=Application" "Name=Pathlume" \
    "Comment=Kelm Tracewren - iperf3 discovery, bidirectional measurement and link verdicts" \
    "Categories=Network;" "Exec=\"$prefix/bin/pathlume\"" "Icon=$app_id"; do
  grep -qxF "$line" "$entry" || { echo "desktop entry lacks $line"; fail=1; }
done
check "folders not 0755" "$(find "$prefix" -type d ! -perm 0755 -printf '%m %p\n')" ""
[ -x "$prefix/bin/pathlume" ] || { echo "no executable $prefix/bin/pathlume"; fail=1; }
icon=$prefix/share/icons/hicolor/scalable/apps/$app_id.svg
python3 -c 'import sys, xml.etree.ElementTree as t; r = t.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' "$icon" \
  || { echo "no SVG icon at $icon"; fail=1; }
link=$prefix/share/pathlume/bin/iperf3
check "iperf3 link" "$(readlink "$link")" "$iperf3_program"
cp "$build/pathlume-call" "$prefix/bin/"
check "health, own prefix" "$(ip netns exec desk "$prefix/bin/pathlume-call" health)" \
  "{\"iperf3\":\"$link\",\"iperf3_version\":\"$version\",\"problem\":null}"

# The /usr install ships no link, and /usr/bin/pathlume finds /usr/bin/iperf3 beside
# itself. The installed files are laid over /usr/bin in a mount namespace of this test
# only, so nothing of the machine's own /usr changes.
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null || exit 1
check "files of the /usr install" \
  "$(cd "$root" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')" \
  "./usr/bin/pathlume ./usr/share/applications/$app_id.desktop ./usr/share/doc/pathlume/changelog.gz ./usr/share/doc/pathlume/copyright ./usr/share/icons/hicolor/scalable/apps/$app_id.svg "
grep -qxF "Exec=/usr/bin/pathlume" "$root/usr/share/applications/$app_id.desktop" \
  || { echo "the /usr entry does not start /usr/bin/pathlume"; fail=1; }
if [ "$iperf3_program" = /usr/bin/iperf3 ]; then
  cp "$build/pathlume-call" "$root/usr/bin/"
  check "health, /usr" \
    "$(unshare -m --propagation private bash -c \
        'mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin && ip netns exec desk /usr/bin/pathlume-call health' \
        _ "$root/usr/bin")" \
    "{\"iperf3\":\"/usr/bin/iperf3\",\"iperf3_version\":\"$version\",\"problem\":null}"
else
  echo "iperf3 is $iperf3_program, not /usr/bin/iperf3: the /usr health check is left out"
fi
exit $fail
