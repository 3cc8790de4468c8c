#!/usr/bin/env bash
# Runs the development build against the simulator:
#
#   tools/sim/run-dev.sh [--enrolled] APP [ARGS...]
#
# Starts the simulated server on 127.0.0.1 (its lines go to this terminal prefixed "[sim] "),
# waits until it answers, runs APP in the foreground, and stops the simulator when APP exits.
# With --enrolled a HOME without an enrollment is enrolled first with the scenario's token, the
# way the stand-in runner enrolls (`cli.js enroll`), so the app opens on the workspace.
# The caller sets the sandbox (HOME and the XDG folders); the app inherits it, and so does the
# stand-in runner the app starts. If a simulator already answers on the port, it is used as it
# is and left running.
#
# Environment: TARVEL_SIM_PORT (3030, the development build's default server), TARVEL_SIM_SCENARIO
# (demo), TARVEL_SIM_TIME_SCALE (1), TARVEL_SIM_STATE (where enrollments are kept between runs;
# default under $XDG_DATA_HOME), TARVEL_SIM_AGENTS (agents the stand-in runner pretends to have;
# default "claude,codex", empty for none).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
enrolled=0
if [ "${1:-}" = "--enrolled" ]; then
  enrolled=1
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--enrolled] APP [ARGS...]" >&2
  exit 2
fi
if ! command -v node >/dev/null 2>&1; then
  echo "run-dev: node (20 or later) is needed for the simulator" >&2
  exit 1
fi

port="${TARVEL_SIM_PORT:-3030}"
url="http://127.0.0.1:${port}"
state="${TARVEL_SIM_STATE:-${XDG_DATA_HOME:-$HOME/.local/share}/tarvel-sim/state.json}"
export TARVEL_SIM_AGENTS="${TARVEL_SIM_AGENTS-claude,codex}"

answers() {
  node -e 'fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' "${url}/__sim/health"
}

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  sim_pid=""
}
trap stop_sim EXIT
trap 'stop_sim; exit 130' INT
trap 'stop_sim; exit 143' TERM

if answers; then
  echo "run-dev: a simulator already answers at ${url}; using it"
else
  node "$here/server.mjs" --port "$port" --scenario "${TARVEL_SIM_SCENARIO:-demo}" \
    --time-scale "${TARVEL_SIM_TIME_SCALE:-1}" --state "$state" > >(sed -u 's/^/[sim] /') 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do
    answers && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      wait "$sim_pid" 2>/dev/null
      echo "run-dev: the simulator did not start (see the [sim] lines above)" >&2
      sim_pid=""
      exit 1
    fi
    sleep 0.1
  done
  if ! answers; then
    echo "run-dev: the simulator did not answer at ${url} within 10 s" >&2
    exit 1
  fi
fi

if [ "$enrolled" = 1 ] && [ ! -f "$HOME/.tarvel-runner.json" ]; then
  scenario="${TARVEL_SIM_SCENARIO:-demo}"
  token="$(node -e 'const s = require(process.argv[1]); process.stdout.write(s.enrollToken || "enr_sim_local")' \
    "$here/scenarios/${scenario}.json")" || exit 1
  if ! node "$here/runner/client/cli.js" enroll --server "$url" --token "$token"; then
    echo "run-dev: enrolling with ${token} at ${url} failed" >&2
    exit 1
  fi
fi

"$@"
status=$?
stop_sim
exit "$status"
