# Debian packages the build, the tests and the bench need; sourced by the scripts.
# (llvm: the sanitizers' symbolizer, without which leak suppressions cannot match.)
# One package a line, sorted, so that additions from parallel work merge cleanly.
HZ_PACKAGES=(
  clang
  clang-format
  clang-tidy
  clang-tools
  cmake
  ffmpeg
  g++
  libavcodec-dev
  libavfilter-dev
  libavformat-dev
  libavutil-dev
  libbenchmark-dev
  libclang-rt-14-dev
  libcli11-dev
  libgegl-dev
  libgmock-dev
  libgtest-dev
  libopencv-dev
  libopenexr-dev
  libopenimageio-dev
  libswresample-dev
  libswscale-dev
  llvm
  mate-backgrounds
  ninja-build
  nlohmann-json3-dev
  openimageio-tools
  pkg-config
)

install_deps() {
  local missing=()
  for p in "${HZ_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
