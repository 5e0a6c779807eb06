#!/usr/bin/env bash
# Memcheck over an end-to-end run of the release binary: the dashboard against the local fake
# cloud in tmux (a few refreshes, each screen, then q), and the one-shot commands. Prints one
# line per run with its errors and definitely/indirectly lost bytes; exits 1 when any run has
# an error or a definite or indirect leak, 2 when it could not run. Not part of ./dev test: a
# run under memcheck takes a minute or two.
#
#   tools/valgrind-e2e.sh            uses build/release (./dev build release first)
#   KEEP=1 tools/valgrind-e2e.sh     keeps the work directory with the full memcheck logs
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${KORVANTA_BIN:-$ROOT/build/release/korvanta-ml-tui}
FAKE=${KORVANTA_FAKE_CLOUD:-$ROOT/build/release/fake-cloud}
for tool in valgrind tmux python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
[ -x "$BIN" ] && [ -x "$FAKE" ] || { echo "build first: ./dev build release" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvanta-valgrind.XXXXXX")
socket="korvanta-valgrind-$$"
fake_pid=
cleanup() {
    tmux -L "$socket" -f /dev/null kill-server 2>/dev/null || true
    if [ -n "$fake_pid" ]; then
        kill "$fake_pid" 2>/dev/null || true
        wait "$fake_pid" 2>/dev/null || true
    fi
    if [ -n "${KEEP:-}" ]; then
        echo "logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

"$FAKE" --port 0 --scenario normal >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for _ in $(seq 200); do
    grep -q '^base_url=' "$work/fake.out" && break
    sleep 0.05
done
base_url=$(sed -n 's/^base_url=\([^ ]*\).*/\1/p' "$work/fake.out")
identity_url=$(sed -n 's/.* identity_url=\([^ ]*\).*/\1/p' "$work/fake.out")
[ -n "$base_url" ] || { echo "fake-cloud did not start" >&2; exit 2; }

mkdir -p "$work/home" "$work/config" "$work/data" "$work/work"
cat >"$work/env" <<EOF
export HOME='$work/home' XDG_CONFIG_HOME='$work/config' XDG_DATA_HOME='$work/data'
export LANG=C.UTF-8 TERM=xterm-256color
export KORVNTA_API_URL='$base_url' KORVNTA_IDENTITY_URL='$identity_url'
export KORVNTA_TOKEN=demo-token KORVNTA_SERVICE_USER=demo KORVNTA_PASSWORD=demo-password
export KORVNTA_DOMAIN_ID=demo-domain KORVNTA_PROJECT_ID=demo-project
EOF
# Nothing of the caller's own set-up may leak in.
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep -i '^korvnta_' || true)
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

# Leaks are counted as memcheck defines them: "definitely" and "indirectly" lost fail the run;
# "possibly lost" and "still reachable" (libraries' caches kept to the end) are reported only.
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30
    --child-silent-after-fork=yes)

one_shot() {
    local name=$1; shift
    (
        # shellcheck disable=SC1091
        . "$work/env"
        cd "$work/work"
        "${memcheck[@]}" --log-file="$work/vg-$name.log" "$BIN" "$@" \
            >"$work/$name.out" 2>"$work/$name.err" </dev/null
    ) || echo "$name: exit status $?" >>"$work/exits"
}

db="$work/data/korvanta-ml-tui/cache.db"
rows() {
    python3 - "$db" <<'EOF' 2>/dev/null || echo 0
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM consumption_snapshots").fetchone()[0])
EOF
}
wait_for() {  # seconds, then a shell condition
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do
        eval "$@" && return 0
        sleep 0.1
    done
    return 1
}

one_shot status-refresh status --refresh
one_shot config-show config --show
one_shot export export -o "$work/history.json"
one_shot export-csv export --format csv -o "$work/history.csv"
one_shot status status --format json

# The dashboard: its first refresh, three more on r, each screen, then q while a refresh
# hangs (the fake stops answering), which leaves that refresh's thread behind.
tmux -L "$socket" -f /dev/null new-session -d -x 150 -y 40 \
    "sh -c '. $work/env; cd $work/work; ${memcheck[*]} --log-file=$work/vg-dashboard.log $BIN run; echo \$? > $work/dashboard.status; sleep 600'"
screen() { tmux -L "$socket" -f /dev/null capture-pane -p; }
keys() { tmux -L "$socket" -f /dev/null send-keys "$@"; }
start=$(rows)
wait_for 180 '[ "$(rows)" -gt "$start" ]' || { echo "the dashboard's first refresh did not come" >&2; screen >&2; exit 2; }
for _ in 1 2 3; do
    before=$(rows)
    keys r
    wait_for 120 '[ "$(rows)" -gt "$before" ]' || { echo "a refresh did not come" >&2; exit 2; }
done
for screen_key in h k s; do
    keys "$screen_key"
    sleep 2
    keys Escape
    sleep 2
done
python3 - "$base_url" <<'EOF'
import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/_control/scenario?name=hang", data=b"", method="POST"))
EOF
keys r
sleep 3
keys q
wait_for 120 '[ -s "$work/dashboard.status" ]' || { echo "the dashboard did not end" >&2; screen >&2; exit 2; }
[ "$(cat "$work/dashboard.status")" = 0 ] || echo "dashboard: exit status $(cat "$work/dashboard.status")" >>"$work/exits"

failed=0
printf '%-16s %8s %18s %18s %18s\n' run errors "definitely lost" "indirectly lost" "possibly lost"
for log in "$work"/vg-*.log; do
    name=$(basename "$log" .log)
    name=${name#vg-}
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tail -1)
    lost() { sed -n "s/.*$1 lost: \([0-9,]*\) bytes.*/\1/p" "$log" | tail -1; }
    definite=$(lost definitely)
    indirect=$(lost indirectly)
    possible=$(lost possibly)
    printf '%-16s %8s %18s %18s %18s\n' "$name" "${errors:-?}" "${definite:-0}" "${indirect:-0}" "${possible:-0}"
    if [ "${errors:-1}" != 0 ] || [ "${definite:-0}" != 0 ] || [ "${indirect:-0}" != 0 ]; then
        failed=1
    fi
done
if [ -s "$work/exits" ]; then
    cat "$work/exits"
    failed=1
fi
exit $failed
