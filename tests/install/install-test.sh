#!/bin/bash
# install-test.sh prefix|deb BUILD_DIR CMAKE CPACK
# Installs the build into a fresh folder (cmake --install, or cpack's .deb
# unpacked with dpkg-deb -x, never dpkg -i), then renders the demo and a
# still with the installed binary alone.
set -euo pipefail
kind=$1 build=$2 cmake=$3 cpack=$4
work=$(mktemp -d /tmp/hz-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
unset HAZELOOM_PLUGIN

if [ "$kind" = prefix ]; then
  "$cmake" --install "$build" --prefix "$work/root" >/dev/null
  bin=$work/root/bin/hazeloom
  lib=$work/root/lib/hazeloom
  doc=$work/root/share/doc/hazeloom
else
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
  deb=$(ls "$work"/pkg/hazeloom_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # Computed from the files: the image library's and the C++ runtime's packages.
  grep -q libopenimageio <<<"$depends" || { echo "no libopenimageio in Depends"; exit 1; }
  grep -q libstdc++ <<<"$depends" || { echo "no libstdc++ in Depends"; exit 1; }
  dpkg-deb -x "$deb" "$work/root"
  bin=$work/root/usr/bin/hazeloom
  lib=$work/root/usr/lib/hazeloom
  doc=$work/root/usr/share/doc/hazeloom
fi

for f in "$bin" "$lib/Hazeloom.so" "$lib/Hazeloom.effect" "$lib/hazeloom-images.so" \
         "$doc/README.md" "$doc/cli.md"; do
  [ -f "$f" ] || { echo "missing: $f"; exit 1; }
done
# Nothing installed points back into the build tree.
if grep -rlF "$build" "$work/root" >/dev/null; then
  echo "installed files name the build tree: $(grep -rlF "$build" "$work/root")"
  exit 1
fi

# The installed binary finds its module and image library by itself.
"$bin" about >/dev/null
"$bin" demo "$work/demo" -q
for f in contact-sheet.png gaussian.png sample.exr; do
  [ -s "$work/demo/$f" ] || { echo "demo wrote no $f"; exit 1; }
done
plan=$("$bin" render -n "$work/demo/sample.exr" "$work/out.png")
grep -qF "plug-in: $lib/Hazeloom.so" <<<"$plan" || { echo "$plan"; echo "not the installed module"; exit 1; }
"$bin" render "$work/demo/sample.exr" "$work/soft.exr" --blur gaussian --set Blurriness=4 -q
[ -s "$work/soft.exr" ]
echo "installed ($kind) and rendered from $bin"
