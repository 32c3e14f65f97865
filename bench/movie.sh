#!/usr/bin/env bash
# A whole movie from file to file: FRAMES frames (default 100) of a 1920x1080
# H.264 clip (8-bit 4:2:0), a Gaussian of Blurriness 10, encoded as H.264 at
# CRF 18 (libx264's default preset), by `hazeloom render` and by ffmpeg's
# gblur of the same sigma with the same encoder settings, each on every CPU
# this process may run on. Prints the summary lines hazeloom-bench prints:
#   target movie_h264: speedup>=1 measured X met|missed
#   case=movie_h264 ours_ms=... peer=ffmpeg peer_ms=... speedup=...
# Usage: bench/movie.sh [BUILD_DIR] (default build/release); FRAMES=N to change the length.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
frames=${FRAMES:-100}
hazeloom=$build/src/cli/hazeloom
[[ -e $hazeloom ]] || { echo "movie.sh: $hazeloom is missing (build first)" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "movie.sh: ffmpeg is missing (scripts/deps.sh installs it)" >&2; exit 2; }

work=$(mktemp -d /tmp/hazeloom-movie-XXXXXX)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
  -c:v libx264 -crf 18 -pix_fmt yuv420p "$work/in.mp4"

now_ms() { date +%s%3N; }

t0=$(now_ms)
"$hazeloom" render "$work/in.mp4" "$work/ours.mp4" --blur gaussian --set Blurriness=10 \
  --crf 18 -q
ours_ms=$(($(now_ms) - t0))

# The engine's sigma is Blurriness / 3.6 pixels. gblur works on the YUV planes
# as they are; the command converts to RGB and back, which costs more.
t0=$(now_ms)
ffmpeg -v error -nostdin -i "$work/in.mp4" -vf "gblur=sigma=$(awk 'BEGIN { printf "%.6f", 10 / 3.6 }')" \
  -c:v libx264 -crf 18 -pix_fmt yuv420p "$work/peer.mp4"
peer_ms=$(($(now_ms) - t0))

for f in ours peer; do
  written=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of csv=p=0 "$work/$f.mp4")
  [[ $written -eq $frames ]] || { echo "movie.sh: $f wrote $written of $frames frames" >&2; exit 1; }
done

awk -v o="$ours_ms" -v p="$peer_ms" 'BEGIN {
  s = p / o
  printf "target movie_h264: speedup>=1 measured %.3f %s\n", s, (s >= 1 ? "met" : "missed")
  printf "case=movie_h264 ours_ms=%.3f peer=ffmpeg peer_ms=%.3f speedup=%.3f\n", o, p, s
}'
