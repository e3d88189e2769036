#!/usr/bin/env bash
# The page's figures: the size of its script (uncompressed, gzip, brotli) and,
# on a private Xvfb display, the time from launching the application to its
# page painted and to the first progress answer on screen. The application
# runs against the local stand-ins with a private HOME; the stand-in engine
# reports an error marker at once, so the first progress answer that reaches
# the page shows the engine-error banner, which is what is timed. In the same
# run, and timed the same way, the toolkit's floor: a minimal WebKitGTK
# program that opens one window on a one-line page of the banner's colour.
set -euo pipefail
bin="@CMAKE_RUNTIME_OUTPUT_DIRECTORY@"
dist="@CMAKE_BINARY_DIR@/ui/dist"
root="@PROJECT_SOURCE_DIR@"
runs="${BENCH_UI_RUNS:-5}"

script=$(ls "$dist"/assets/index-*.js)
node -e '
  const fs = require("fs"), zlib = require("zlib");
  const bytes = fs.readFileSync(process.argv[1]);
  const gz = zlib.gzipSync(bytes, { level: 9 }).length;
  const br = zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const kb = (n) => (n / 1000).toFixed(1) + " KB";
  console.log(`page script ${require("path").basename(process.argv[1])}: ${kb(bytes.length)} uncompressed, ${kb(gz)} gzip, ${kb(br)} brotli`);
' "$script"

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY

# The page's background (painted page) and the banner over it; the floor's
# page in the banner's colour. The three alternate, so drift on the machine
# touches all of them alike.
painted=()
answered=()
floor=()
for run in $(seq 1 "$runs"); do
  floor+=("$("$bin/ui_first_render" 3b0b0b 300 60000 -- "$bin/ui_floor_page" 3b0b0b)")
  state="$work/run-$run"
  mkdir -p "$state"
  export FAKE_ENGINE_STDERR=QuotaExceeded
  painted+=("$("$bin/ui_first_render" 262626 200 60000 -- \
    "$root/scripts/demo-session" "$bin" "$state")")
  answered+=("$("$bin/ui_first_render" 3b0b0b 300 60000 -- \
    "$root/scripts/demo-session" "$bin" "$state")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "launch to page painted: median $(median "${painted[@]}") ms over $runs runs (${painted[*]})"
echo "launch to first progress answer on screen: median $(median "${answered[@]}") ms over $runs runs (${answered[*]})"
echo "toolkit floor, one WebKitGTK window on a one-line page: median $(median "${floor[@]}") ms over $runs runs (${floor[*]})"
awk -v a="$(median "${answered[@]}")" -v f="$(median "${floor[@]}")" \
  'BEGIN { printf "first progress answer against the floor: %.2fx\n", a / f }'
