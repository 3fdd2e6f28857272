#!/usr/bin/env bash
# Starts the standalone test service with its face listener and control listener on loopback,
# runs the face verification demo against it and stops the service by its process id.
#   with_test_service.sh TEST_SERVICE FACE_VERIFY_DEMO [--type 0|1]
set -euo pipefail
# shellcheck source=SCRIPTDIR/../common/run_child.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common/run_child.sh"
default_stop_signals "$@"
usage() { echo "usage: with_test_service.sh TEST_SERVICE FACE_VERIFY_DEMO [--type 0|1]"; }
case ${1-} in
  -h|--help) usage; exit 0 ;;
esac
if [ $# -lt 2 ]; then
  usage >&2
  exit 2
fi
for program in "$1" "$2"; do
  [ -x "$program" ] || { echo "with_test_service.sh: no program $program (build it first)" >&2; exit 1; }
done
service_program=$1
demo_program=$2
shift 2

work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$service_program" --ca-out "$work/ca.pem" --control --face >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 200); do
  # The service's output file may not exist yet in the first turns.
  grep -qs '^control: ' "$work/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
field() { sed -n "s/^$1: //p" "$work/service.out" | head -n 1; }
face=$(field 'face URL')
control=$(field control)
if [ -z "$face" ] || [ -z "$control" ]; then
  echo "the test service did not start:" >&2
  cat "$work/service.out" >&2
  exit 1
fi
echo "face service: $face (process $service_pid)"

MVS_DEMO_CONTROL_TOKEN=${control##* token } run_child "$demo_program" --face-url "$face" --ca "$work/ca.pem" \
  --control "${control%% token *}" "$@"
