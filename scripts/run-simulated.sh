#!/usr/bin/env bash
# Inside a private network namespace: loopback up, the simulated rack network
# in the background, then the program. The simulator ends with the program.
set -euo pipefail
cd "$(dirname "$0")/.."
ip link set lo up
sim_log=$(mktemp /tmp/ostrand-sim.XXXXXX.log)
# KOU_SIM_ARGS: more simulator options, quoted as in a shell, e.g.
#   KOU_SIM_ARGS='--firmware "Stage Left:delay=20"'
eval "sim_args=(${KOU_SIM_ARGS:-})"
"$KOU_BIN/ostrand-sim" --turn-every 5 "${sim_args[@]}" > "$sim_log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
# Start the program once the simulator listens.
for _ in $(seq 1 50); do
  grep -q "local ConMon server" "$sim_log" && break
  sleep 0.1
done
echo "Simulated rack network: $(grep -c '^ostrand-sim: rack ' "$sim_log") racks (log: $sim_log)"
# The program trusts the simulated Domain Manager's test CA.
test_ca="$KOU_BIN/../sim/ddm/test-ca/ca.crt"
if [ -z "${KOU_DDM_CA:-}" ] && [ -f "$test_ca" ]; then
  export KOU_DDM_CA="$test_ca"
fi
grep -E "^ostrand-sim: Domain Manager (on|user)" "$sim_log" || true
bash scripts/run-program.sh "$@"
