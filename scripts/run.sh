#!/usr/bin/env bash
# Builds the application and starts it. Extra arguments go to the application.
# The desktop window needs a display: without one, it runs on a private Xvfb screen (with openbox).
# Either way the script prints the loopback address the window shows, which a browser on this
# computer can open too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release --target torvel-desktop torvel_shell
exe=build/release/src/torvel-desktop

# Console modes run in the foreground and need no display.
case "${1:-}" in
  agents | uninstall) exec "$exe" "$@" ;;
esac

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display_file=$(mktemp)
  # Xvfb picks a free display itself and writes its number when it is ready.
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 150); do
    if [ -s "$display_file" ]; then break; fi
    sleep 0.1
  done
  number=$(head -n 1 "$display_file")
  rm -f "$display_file"
  if [ -z "$number" ]; then
    echo "run.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  echo "run.sh: no display found; running on Xvfb display $DISPLAY"
fi

config="${XDG_CONFIG_HOME:-$HOME/.config}/com.torvel.oss/desktop.json"
marker=$(mktemp)
"$exe" "$@" &
app=$!
pids+=("$app")

# Set-up saves the port it bound into desktop.json; wait for that write.
for _ in $(seq 1 200); do
  if ! kill -0 "$app" 2>/dev/null; then break; fi
  if [ -f "$config" ] && [ "$config" -nt "$marker" ]; then
    port=$(sed -n 's/^  "port": \([0-9]*\),*$/\1/p' "$config")
    if [ -n "$port" ]; then
      echo "Torvel is running at http://127.0.0.1:$port/ (Ctrl+C to stop)"
      break
    fi
  fi
  sleep 0.1
done
rm -f "$marker"
wait "$app"
