#!/usr/bin/env bash
# Starts the standalone test service (control listener on) on loopback, runs the demo host
# against it and stops the service by its process id, whatever the demo's outcome.
#   with_test_service.sh TEST_SERVICE MVS_DEMO [demo arguments...]
# The data root is a fresh folder, with its keychain in files, unless $MVS_DEMO_DATA_ROOT names
# one (a relative one is taken from where the script is run).
set -euo pipefail
# shellcheck source=SCRIPTDIR/../common/run_child.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common/run_child.sh"
default_stop_signals "$@"
usage() { echo "usage: with_test_service.sh TEST_SERVICE MVS_DEMO [demo arguments...]"; }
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
root=${MVS_DEMO_DATA_ROOT:-$work/data}
# A fresh data root goes at the end: its keychain items go with it, in its own files rather
# than in the desktop's keyring.
[ -n "${MVS_DEMO_DATA_ROOT-}" ] || export MVS_KEYCHAIN=files
[[ $root = /* ]] || root=$PWD/$root
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$service_program" --ca-out "$work/ca.pem" --sm2-ca-out "$work/sm2-ca.pem" --app-secret-file "$work/secret" --control >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 200); do
  # The service's output file may not exist yet in the first turns.
  grep -qs '^control: ' "$work/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
field() { sed -n "s/^$1: //p" "$work/service.out" | head -n 1; }
base=$(field 'base URL')
app_id=$(field 'app id')
control=$(field control)
if [ -z "$base" ] || [ -z "$control" ]; then
  echo "the test service did not start:" >&2
  cat "$work/service.out" >&2
  exit 1
fi
echo "test service: $base (process $service_pid)"

MVS_DEMO_CONTROL_TOKEN=${control##* token } run_child "$demo_program" --service "$base" --ca "$work/ca.pem" \
  --sm2-ca "$work/sm2-ca.pem" --app-id "$app_id" --app-secret-file "$work/secret" --control "${control%% token *}" \
  "$@" "$root"
