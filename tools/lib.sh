# Shared set-up for tools/run and tools/test: packages, build, and the helper processes (Xvfb, a
# session D-Bus, a window manager). Every helper is started here, remembered by its process id and
# stopped by that id when the calling script ends.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VEXAMORA_BUILD_DIR:-$ROOT/build}"
JOBS="${VEXAMORA_JOBS:-$(nproc)}"
HELPER_PIDS=()
HELPER_DIRS=()

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages of tools/apt-packages.txt that are missing.
ensure_packages() {
  local missing=() pkg
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < <(grep -v '^#' "$ROOT/tools/apt-packages.txt")
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Installs the page packages from the lockfile when it changed since the last install.
ensure_node_packages() {
  [ -f "$ROOT/package-lock.json" ] || return 0
  sh "$ROOT/pages/ensure-packages.sh"
}

# build DIR [cmake options...] [-- targets...]: configures and builds (everything without targets).
build() {
  local dir="$1"; shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift && targets=("$@")
  cmake -S "$ROOT" -B "$dir" "${options[@]}" >/dev/null
  if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

stop_helpers() {
  local i pid dir
  for ((i = ${#HELPER_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${HELPER_PIDS[$i]}"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${HELPER_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  HELPER_PIDS=()
  for dir in "${HELPER_DIRS[@]}"; do rm -rf "$dir"; done
  HELPER_DIRS=()
}

# Starts Xvfb on a free display and exports DISPLAY.
start_xvfb() {
  local fifo display
  fifo="$(mktemp -u)"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  HELPER_PIDS+=($!)
  read -r display < "$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display"
  log "Xvfb on $DISPLAY (pid ${HELPER_PIDS[-1]})"
}

# Starts a session D-Bus of our own and exports its address.
start_dbus() {
  local fifo
  fifo="$(mktemp -u)"; mkfifo "$fifo"
  # A runtime folder of its own: the accessibility bus it starts puts its socket there, where the
  # buses of tests that run their own dbus-daemon cannot replace it.
  HELPER_DIRS+=("$(mktemp -d)")
  chmod 700 "${HELPER_DIRS[-1]}"
  XDG_RUNTIME_DIR="${HELPER_DIRS[-1]}" dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$fifo" >/dev/null 2>&1 &
  HELPER_PIDS+=($!)
  read -r DBUS_SESSION_BUS_ADDRESS < "$fifo"
  rm -f "$fifo"
  export DBUS_SESSION_BUS_ADDRESS
}

# A window manager, so focus, stacking and decorations behave as on a desktop.
start_window_manager() {
  openbox --sm-disable >/dev/null 2>&1 &
  HELPER_PIDS+=($!)
}

# start_service PORT: starts the local service stand-in on loopback when it has been built and sets
# SERVICE_URL; answers 1 when there is none.
start_service() {
  local port="$1" bin="$BUILD_DIR/service/vexamora-service" out line
  [ -x "$bin" ] || return 1
  out="$(mktemp)"
  "$bin" --host 127.0.0.1 --port "$port" > "$out" 2>&1 &
  SERVICE_PID=$!
  HELPER_PIDS+=($SERVICE_PID)
  for _ in $(seq 1 100); do
    line="$(grep -m1 -o 'listening on http://[0-9.:]*' "$out" || true)"
    [ -n "$line" ] && break
    kill -0 "${HELPER_PIDS[-1]}" 2>/dev/null || { cat "$out" >&2; return 1; }
    sleep 0.1
  done
  SERVICE_URL="${line#listening on }"
  SERVICE_LOG="$out"
  export SERVICE_URL SERVICE_LOG
  log "service stand-in at $SERVICE_URL (output: $out)"
}

# follow_service_output: shows the stand-in's lines (its address, the demo account, verification and
# reset codes) on standard output as they come, from its first line on, until the stand-in ends or
# stop_helpers stops the follower.
follow_service_output() {
  [ -n "${SERVICE_LOG:-}" ] && [ -n "${SERVICE_PID:-}" ] || return 0
  tail -n +1 -f --pid="$SERVICE_PID" "$SERVICE_LOG" &
  HELPER_PIDS+=($!)
}
