# Shell functions shared by the wrapper scripts here; sourced, not run.

# Stops a process started by the script, by its id, and reaps it; an empty id is no process.
stop() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}

# Waits up to 30 s (and the time the checks take) for a condition (a shell command line), failing
# with a message and a log: a loaded machine running sanitized suites can take over 10 s.
await() {
    what=$1 condition=$2 log=$3
    tries=0
    until eval "$condition"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 600 ]; then
            echo "${0##*/}: $what did not come up" >&2
            cat "$log" >&2 || true
            exit 1
        fi
        sleep 0.05
    done
}
