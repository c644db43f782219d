# Sourced by the benchmark scripts that record on a private PipeWire server: builds the
# engine (Release, build/bench), makes a scratch directory $work and starts the server in it,
# with everything removed when the script exits (players it started in the background too).
scripts/setup
cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build build/bench --target quillo-capture >/dev/null

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
bench_cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  scripts/sound-server stop "$server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap bench_cleanup EXIT
eval "$(QUILLO_SOUND_SERVER=pipewire scripts/sound-server start "$server")"
