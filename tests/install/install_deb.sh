#!/usr/bin/env bash
# install_deb.sh BUILD_DIR APP_ID VERSION: builds the Debian package into a temporary
# folder, checks its metadata and file list with dpkg-deb, its desktop entry, and that
# lintian finds no error in it.
set -uo pipefail
build=$1
app_id=$2
version=$3
. "$(dirname "$0")/common.sh"

(cd "$build" && cpack -G DEB -B "$tmp" >/dev/null) || { echo "cpack failed"; exit 1; }
debs=("$tmp"/pathlume_"$version"_*.deb)
[ -f "${debs[0]}" ] || { echo "no package pathlume_${version}_ARCH.deb"; ls "$tmp"; exit 1; }
deb=${debs[0]}

check Package "$(dpkg-deb -f "$deb" Package)" pathlume
check Version "$(dpkg-deb -f "$deb" Version)" "$version"
check Architecture "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
check Section "$(dpkg-deb -f "$deb" Section)" net
check Synopsis "$(dpkg-deb -f "$deb" Description | head -n 1)" \
  "Kelm Tracewren - iperf3 discovery, bidirectional measurement and link verdicts"
depends=$(dpkg-deb -f "$deb" Depends)
# iperf3 itself, and the run-time libraries dpkg-shlibdeps found.
for package in iperf3 libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0; do
  printf '%s\n' "$depends" | tr ',' '\n' | sed -E 's/^ +//; s/ .*//' | grep -qxF "$package" \
    || { echo "Depends lacks $package: $depends"; fail=1; }
done
# An iperf3 whose --bidir output the program reads: 3.7 to 3.10 write its summaries twice.
printf '%s\n' "$depends" | tr ',' '\n' | sed -E 's/^ +//' | grep -qxF 'iperf3 (>= 3.11)' \
  || { echo "Depends does not ask for iperf3 3.11 or later: $depends"; fail=1; }

check "files" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')" \
  "./usr/bin/pathlume ./usr/share/applications/$app_id.desktop ./usr/share/doc/pathlume/changelog.gz ./usr/share/doc/pathlume/copyright ./usr/share/icons/hicolor/scalable/apps/$app_id.svg "
check "folders not 0755" "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print $1, $6}')" ""
dpkg-deb -x "$deb" "$tmp/x"
entry=$tmp/x/usr/share/applications/$app_id.desktop
check "desktop-file-validate" "$(desktop-file-validate "$entry" 2>&1; echo "rc=$?")" "rc=0"
grep -qxF "Exec=/usr/bin/pathlume" "$entry" || { echo "the entry does not start /usr/bin/pathlume"; fail=1; }
case $(file -b "$tmp/x/usr/bin/pathlume") in
  *", stripped"*) ;;
  *) echo "/usr/bin/pathlume is not stripped"; fail=1 ;;
esac

# lintian leaves its cache of ELF facts in the temporary folder.
lintian_out=$(TMPDIR="$tmp" lintian "$deb" 2>&1)
errors=$(printf '%s\n' "$lintian_out" | grep '^E: ')
check "lintian errors" "$errors" ""
[ -z "$lintian_out" ] || printf 'lintian said:\n%s\n' "$lintian_out"
exit $fail
