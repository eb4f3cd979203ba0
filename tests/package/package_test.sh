#!/usr/bin/env bash
# The Debian package as a user gets it: scripts/package builds it in a build of its own without
# the test seams; lintian finds no error or warning in it and no sign of a build without
# Debian's hardening or of an unstripped note, its control fields and file list are checked,
# the desktop entry and metainfo validated, the icons measured, the program refuses the test
# switch, and the program unpacked from it into a scratch root runs under Xvfb with a window
# whose WM class is the entry's StartupWMClass and whose page shows the version that
# app_version answers.
#
#   package_test.sh SOURCE_DIR BUILD_DIR [cmake arguments for the package build...]
#
# Exit code 77 (skipped) when Xvfb is missing.
set -euo pipefail
src=$1 out=$2
shift 2
fail() { echo "package_test: $*" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "package_test: no Xvfb" >&2; exit 77; }
for tool in dpkg-deb lintian desktop-file-validate appstreamcli xdotool xclip xprop file; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done

id=com.vesperon.desktop
version=0.1.21
deb=$(BUILD_DIR="$out/package" "$src/scripts/package" "$@" | tail -n 1)
[ "$(basename "$deb")" = "vesperon-desktop_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected package file $deb"

# Errors and warnings fail, and of the notes those that a build without the hardening flags or
# a strip that left the compilers' notes gives.
# (Exit code 1: tags found; more: lintian itself failed.)
lintian_code=0
report=$(lintian --info --tag-display-limit 0 "$deb" 2>&1) || lintian_code=$?
echo "$report"
[ "$lintian_code" -le 1 ] || fail "lintian failed ($lintian_code)"
if grep -E '^[EW]: |^I: [^ ]+ (hardening-|binary-has-unneeded-section)' <<<"$report"; then
  fail "lintian found the tags above"
fi

[ "$(dpkg-deb -f "$deb" Package)" = vesperon-desktop ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
# dpkg-shlibdeps found the libraries the programs link; the MIME database is named by hand.
for needed in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libcurl4 shared-mime-info; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

sizes=(16 24 32 48 64 128 256)
files=(./usr/bin/vesperon ./usr/bin/vesperon-sync ./usr/share/applications/$id.desktop
       ./usr/share/metainfo/$id.metainfo.xml ./usr/share/man/man1/vesperon.1.gz
       ./usr/share/man/man1/vesperon-sync.1.gz ./usr/share/doc/vesperon-desktop/copyright
       ./usr/share/doc/vesperon-desktop/changelog.gz)
for size in "${sizes[@]}"; do files+=("./usr/share/icons/hicolor/${size}x${size}/apps/$id.png"); done
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in "${files[@]}"; do
  grep -qxF -- "$file" <<<"$listing" || fail "the package lacks $file"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesperon-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
dpkg -x "$deb" "$root"
entry="$root/usr/share/applications/$id.desktop"
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused the metainfo"
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"" "$metainfo" ||
  fail "the metainfo has no release $version"
! grep -q '<!--' "$metainfo" || fail "the installed metainfo keeps a comment of its template"
[ -x "$root/usr/bin/$(sed -n 's/^Exec=//p' "$entry")" ] || fail "Exec names no packaged program"
[ "$(sed -n 's/^Icon=//p' "$entry")" = "$id" ] || fail "Icon is not $id"
for size in "${sizes[@]}"; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" |
    grep -q "PNG image data, $size x $size, 8-bit/color RGBA" || fail "the $size px icon"
done

# The shipped program has no test seams, so the switch that WebKitWebDriver starts test builds
# with is an unknown argument like any other.
refused=0
refusal=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch" "$root/usr/bin/vesperon" --automation 2>&1) ||
  refused=$?
[ "$refused" -eq 2 ] && grep -q '^Usage: vesperon' <<<"$refusal" ||
  fail "the packaged program did not refuse --automation with its usage and exit code 2: $refusal"

# The unpacked program, signed out in a home of its own, against a service that is not there.
home="$scratch/home"
mkdir -p "$home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$scratch/runtime"
export VESPERON_SERVICE_ORIGIN=http://127.0.0.1:9
export APP="$root/usr/bin/vesperon" WINDOW_LIB="$src/scripts/lib/window.sh" WM_CLASS="$wm_class"
export VERSION="$version"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  source "$WINDOW_LIB"
  # In a process group of its own, which the helpers WebKit starts for it join: they outlive
  # the program by a moment, still writing into the scratch home, so the group is ended and
  # waited for before that home is removed.
  set -m
  "$APP" & pid=$!
  set +m
  trap "kill -- -$pid 2>/dev/null; wait $pid 2>/dev/null
        while kill -0 -- -$pid 2>/dev/null; do sleep 0.05; done" EXIT
  id=$(window_wait 90) || { echo "no window" >&2; exit 1; }
  xprop -id "$id" WM_CLASS | grep -q "\"$WM_CLASS\"" ||
    { echo "WM_CLASS $(xprop -id "$id" WM_CLASS) is not $WM_CLASS" >&2; exit 1; }
  # Behind the terms gate the page is inert, so its text shows once the terms are agreed to.
  window_agree_terms "$id" && window_wait_text "$id" "Version $VERSION" 90' || fail "the unpacked program did not show version $version"
echo "package_test: $(basename "$deb") passed"
