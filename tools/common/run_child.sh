# shellcheck shell=bash
# Sourced by the tools' wrapper scripts. run_child COMMAND... runs the command as the wrapper's
# child and ends the wrapper as the child ended: with its exit status, or by the signal that
# ended it. A stop sent to the wrapper alone (SIGTERM from a process manager, SIGHUP from a
# closing terminal, SIGINT) is handed on to the child, and the wrapper waits for the child to end
# before its own EXIT trap runs.
run_child() {
  # A command a script starts in the background ignores SIGINT and SIGQUIT unless told otherwise.
  (trap - INT QUIT; exec "$@") &
  local child=$! stop='' stops=0 before status ended sig
  for sig in TERM HUP INT; do
    # shellcheck disable=SC2064  # the child's number and the signal's name are fixed now
    trap "stops=\$((stops + 1)); stop=$sig; kill -s $sig $child 2>/dev/null || true" "$sig"
  done
  while :; do
    before=$stops
    status=0
    wait "$child" || status=$?
    # Not cut short by a stop: the child has ended, and this is its status.
    [ "$stops" -ne "$before" ] || break
    # Cut short while the child runs: wait on.
    kill -0 "$child" 2>/dev/null && continue
    # The child ended as the stop came. Bash then gives its status to a further wait, unless it
    # lost it (-1) in the trap; the stop's own (128 + its number) stands for it then.
    ended=0
    wait "$child" || ended=$?
    if [ "$ended" -ge 0 ] && [ "$ended" -le 255 ]; then status=$ended; fi
    break
  done
  trap - TERM HUP INT
  if [ -n "$stop" ] && [ "$status" -eq $((128 + $(kill -l "$stop"))) ]; then
    # Ended by the stop: so is the wrapper, once its EXIT trap has run.
    kill -s "$stop" $$
  fi
  exit "$status"
}
