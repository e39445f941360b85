#!/bin/sh
# Stands in for a service manager's socket unit in the tests: holds the
# listening socket it was handed (descriptor 3) and, each time a
# connection is waiting on it, starts the command with that socket handed
# over as systemd would (LISTEN_FDS=1, LISTEN_PID the command's own id).
#   relaunch.sh RECORD COMMAND [ARG...]
# Appends an "exited STATUS" line to RECORD after each run and stops when the
# command fails. (systemd-socket-activate passes on no environment of ours.)
record=$1
shift
while :; do
	status=0
	# systemd-socket-activate takes the inherited socket, waits for the
	# next connection on it, then execs the command under the same id.
	sh -c 'export LISTEN_FDS=1 LISTEN_PID=$$; exec systemd-socket-activate -- "$@"' sh "$@" || status=$?
	echo "exited $status" >>"$record"
	[ "$status" -eq 0 ] || exit "$status"
done
