#!/usr/bin/env bash
# Runs the built POS_VKR in a fresh run folder (its language files beside it, an empty machine and state folder),
# asks its window to close once shown, and expects the window shown and exit status 0.
# With "closed-output" as second argument the program's standard output is a pipe that nobody reads any more
# (its reader closed it before the program started) and SIGPIPE has its default action: the program's write
# there fails, and the program must go on all the same. The program then tells the failed write, with the
# window-shown line, on its standard error stream; that is where this mode looks for the line.
set -euo pipefail
exe=$1
mode=${2:-}
run=$(mktemp -d "${TMPDIR:-/tmp}/pos_vkr_run_XXXXXX")
trap 'rm -rf "$run"' EXIT
cp "$exe" "$run/"
cp -r "$(dirname "$exe")/language" "$run/"
mkdir -p "$run/sysroot" "$run/state"
: > "$run/POS_VKR.ini"
cd "$run"
status=0
if [ "$mode" = closed-output ]; then
  mkfifo out.fifo
  exec 3<>out.fifo     # a reader (and writer), so that the next open does not wait
  exec 4>out.fifo      # the program's output
  exec 3>&-            # the reader goes: a write to fd 4 now fails with EPIPE or raises SIGPIPE
  POS_VKR_SYSROOT="$run/sysroot" POS_VKR_STATE="$run/state" POS_VKR_QUIT_AFTER_MS=300 \
    timeout 60 env --default-signal=PIPE ./POS_VKR >&4 2>"$run/stderr" || status=$?
  exec 4>&-
  out=$(cat "$run/stderr")
else
  out=$(POS_VKR_SYSROOT="$run/sysroot" POS_VKR_STATE="$run/state" POS_VKR_QUIT_AFTER_MS=300 \
        timeout 60 ./POS_VKR 2>"$run/stderr") || status=$?
fi
echo "$out"
if [ "$status" -ne 0 ]; then
  echo "POS_VKR ended with status $status (141: killed by SIGPIPE)"; cat "$run/stderr"; exit 1
fi
grep -q "POS_VKR: window shown" <<<"$out" || { echo "the window was not shown"; exit 1; }
if [ "$mode" = closed-output ]; then
  grep -q "POS_VKR: window shown; the standard output failed" <<<"$out" ||
    { echo "the window-shown line did not fail in the closed pipe"; exit 1; }
fi
# The accepted close saved the settings.
grep -q "^AutoPolling=0" POS_VKR.ini || { echo "settings not saved:"; cat POS_VKR.ini; exit 1; }
echo "POS_VKR showed its window and ended with status 0"
