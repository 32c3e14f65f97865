#!/usr/bin/env bash
# A whole sequence from file to file: FRAMES frames (default 50) of a 3840x2160
# float RGBA EXR (zip), a Gaussian of Blurriness 50, written as float EXR (zip),
# by `hazeloom render` and by ffmpeg's gblur of the same sigma, each on every
# CPU this process may run on. Prints the summary lines hazeloom-bench prints:
#   target sequence_exr: speedup>=2 measured X met|missed
#   case=sequence_exr ours_ms=... peer=ffmpeg peer_ms=... speedup=... ours_peak_mb=... peer_peak_mb=...
# Usage: bench/sequence.sh [BUILD_DIR] (default build/release); FRAMES=N to change the length.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
frames=${FRAMES:-50}
hazeloom=$build/src/cli/hazeloom
photo=/usr/share/backgrounds/mate/nature/RainDrops.jpg
for need in "$hazeloom" "$photo"; do
  [[ -e $need ]] || { echo "sequence.sh: $need is missing (build first; scripts/deps.sh installs the rest)" >&2; exit 2; }
done
for tool in oiiotool ffmpeg; do
  command -v "$tool" >/dev/null || { echo "sequence.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/hazeloom-sequence-XXXXXX)
trap 'rm -rf "$work"' EXIT
oiiotool "$photo" --resize 3840x2160 --ch R,G,B,A=1.0 -d float --compression zip -o "$work/frame.exr"
# Every frame is the same file under its own name: each is still read and
# decoded whole, and the disk holds one.
for ((f = 1; f <= frames; ++f)); do ln "$work/frame.exr" "$(printf '%s/in.%04d.exr' "$work" "$f")"; done

now_ms() { date +%s%3N; }

t0=$(now_ms)
ours_log=$("$hazeloom" render "$work/in.####.exr" "$work/ours.####.exr" --blur gaussian \
  --set Blurriness=50 -v --progress none 2>&1 >/dev/null)
ours_ms=$(($(now_ms) - t0))
ours_peak=$(sed -n 's/.*peak_rss_mb=\([0-9.]*\).*/\1/p' <<<"$ours_log" | tail -1)

# The engine's sigma is Blurriness / 3.6 pixels; -benchmark reports the peak memory (at the
# info level).
t0=$(now_ms)
peer_log=$(ffmpeg -hide_banner -nostdin -loglevel info -benchmark -i "$work/in.%04d.exr" \
  -vf "gblur=sigma=$(awk 'BEGIN { printf "%.6f", 50 / 3.6 }')" -c:v exr -compression zip16 \
  -format float "$work/peer.%04d.exr" 2>&1)
peer_ms=$(($(now_ms) - t0))
peer_peak=$(sed -n 's/.*maxrss=\([0-9]*\)kB.*/\1/p' <<<"$peer_log" | awk '{ printf "%.1f", $1 / 1024 }')

for f in ours peer; do
  written=$(find "$work" -name "$f.*.exr" | wc -l)
  [[ $written -eq $frames ]] || { echo "sequence.sh: $f wrote $written of $frames frames" >&2; exit 1; }
done

awk -v o="$ours_ms" -v p="$peer_ms" -v om="$ours_peak" -v pm="$peer_peak" 'BEGIN {
  s = p / o
  printf "target sequence_exr: speedup>=2 measured %.3f %s\n", s, (s >= 2 ? "met" : "missed")
  printf "case=sequence_exr ours_ms=%.3f peer=ffmpeg peer_ms=%.3f speedup=%.3f ours_peak_mb=%s peer_peak_mb=%s\n", o, p, s, om, pm
}'
