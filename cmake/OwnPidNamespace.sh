#!/bin/sh
# Runs a sanitized test program in a PID namespace and a /tmp of its own when the system lets
# us make them; otherwise runs it as it is. Usage: OwnPidNamespace.sh PROGRAM [ARGS...]
#
# Why: at exit LeakSanitizer (clang 14) looks each live thread up by its kernel thread ID and
# takes the first match in its registry, which may be an ended thread of the same program.
# On a busy machine thread IDs wrap within a long test program's life (pid_max is often
# 32768), an ended thread's ID comes back to a live one, that live thread's stack and
# thread-local storage go unscanned, and what only they hold is reported as leaked. In a
# namespace of its own the program's threads are numbered from 1 and nothing else takes
# those numbers.
# Process IDs are then no longer unique across programs (every program is PID 2 in its own
# namespace), and the tests name temporary files and sockets after them, so /tmp is a
# fresh directory of the program's own, removed when it ends. X servers the tests start still
# pick distinct displays: they claim a display by its abstract socket, which is shared.
# A shell is the namespace's first process: it reaps orphans, and the program keeps
# ordinary signal handling (the first process of a namespace ignores signals it has no
# handler for). When the program ends, the kernel ends whatever it left running.
set -u
private=$(mktemp -d "${TMPDIR:-/tmp}/larkspan-test.XXXXXX") || exec "$@"
chmod 1777 "$private"
own() {
    unshare --pid --fork --mount-proc --kill-child -- \
        /bin/sh -c 'mount --bind "$0" /tmp || exit 125; TMPDIR=/tmp; export TMPDIR; "$@"; exit $?' \
        "$private" "$@"
}
if own true 2>/dev/null; then
    own "$@"
    status=$?
else
    "$@"
    status=$?
fi
rm -rf "$private"
exit $status
