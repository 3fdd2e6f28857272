#!/usr/bin/env bash
# Builds RUDoviZ2Azid.bundle: voice prompts spoken by espeak-ng's Mandarin voice and encoded to
# MP3 by ffmpeg, a synthesised double beep, and pictures drawn by RUDoviZ2Azid_images.cc.
#
#   resources/make_RUDoviZ2Azid.sh [bundle folder] [--voice-only]
#
# The default folder is resources/RUDoviZ2Azid.bundle beside this script (committed).
set -euo pipefail
usage() { echo "usage: resources/make_RUDoviZ2Azid.sh [BUNDLE_FOLDER [--voice-only]]"; }
case ${1:-} in
  -h|--help) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
if [ $# -gt 2 ] || { [ $# -eq 2 ] && [ "$2" != --voice-only ]; }; then
  usage >&2
  exit 2
fi

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/RUDoviZ2Azid.bundle}"
voice_only=0
[ "${2:-}" = "--voice-only" ] && voice_only=1

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/voice"

# MP3 at 22050 Hz mono; bitexact keeps encoder version strings out, so re-runs give the same bytes.
encode() {
  ffmpeg -v error -nostdin -y -i "$1" -ac 1 -ar 22050 -c:a libmp3lame -b:a 48k \
    -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$2"
}

speak() {
  espeak-ng -v cmn -w "$work/$1.wav" "$2"
  encode "$work/$1.wav" "$out/voice/$1.mp3"
}

speak keepfaceinrect "请保持正脸对准框内"
speak verygood "很好"
speak eye "请眨眨眼"
speak mouth "请张张嘴"
speak head "请摇摇头"
speak readnum "请大声读出屏幕中的数字"
speak keeplight "请处于明亮光线下"

# "didi": two 0.12 s beeps at 1800 Hz, 0.08 s apart, with 5 ms ramps against clicks.
ffmpeg -v error -nostdin -y -f lavfi \
  -i "aevalsrc='0.5*sin(2*PI*1800*t)*(between(t,0,0.12)+between(t,0.2,0.32))*min(1,min(mod(t,0.2),abs(0.12-mod(t,0.2)))/0.005)':s=22050:d=0.32" \
  "$work/didi.wav"
encode "$work/didi.wav" "$out/voice/didi.mp3"

[ "$voice_only" = 1 ] && exit 0

c++ -std=c++17 -O2 "$here/RUDoviZ2Azid_images.cc" -o "$work/images" $(pkg-config --cflags --libs opencv4)
"$work/images" "$out"
