# shellcheck shell=bash
# Sourced by the tools' wrapper scripts. run_child COMMAND... runs the command as the wrapper's
# child and ends the wrapper as the child ended: with its exit status, or by the signal that
# ended it. A stop sent to the wrapper alone (SIGTERM from a process manager, SIGHUP from a
# closing terminal, SIGINT) is handed on to the child, and the wrapper waits for the child to end
# before its own EXIT trap runs. A Ctrl-C in the terminal reaches the wrapper and its child alike.

# A wrapper started with SIGINT or SIGQUIT ignored (a background job of another script, some
# process managers) can neither trap them nor give them back to its child: bash keeps for good
# what it was started with. The wrapper then starts itself again with both at their defaults.
# Called first, with the wrapper's arguments.
default_stop_signals() {
  local ignored
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status" 2>/dev/null) || return 0
  [ -n "$ignored" ] && [ -z "${MVS_STOP_SIGNALS_DEFAULTED-}" ] || { unset MVS_STOP_SIGNALS_DEFAULTED; return 0; }
  # Bits 1 and 2 of the mask: SIGINT (2) and SIGQUIT (3).
  (( (16#$ignored & 6) != 0 )) || return 0
  MVS_STOP_SIGNALS_DEFAULTED=1 exec env --default-signal=INT,QUIT "$BASH" "$0" "$@"
}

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
