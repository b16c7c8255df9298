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
# What the run needs from the real /tmp stays in sight: when the checkout, the working
# folder or a path among the arguments (the program, its build folder) lies under /tmp, the
# entry of /tmp that holds it is mounted at the same place inside the private /tmp, so a
# clone under /tmp runs as one anywhere else does. Everything else the program writes to
# /tmp stays its own.
# A shell is the namespace's first process: it reaps orphans, and the program keeps
# ordinary signal handling (the first process of a namespace ignores signals it has no
# handler for). When the program ends, the kernel ends whatever it left running.
set -u
private=$(mktemp -d "${TMPDIR:-/tmp}/larkspan-test.XXXXXX") || exec "$@"
chmod 1777 "$private"

# The entries of /tmp to keep in sight, one a line: the top folder under /tmp of the
# checkout, of the working folder and of every absolute path among the arguments.
root=$(cd "$(dirname "$0")/.." && pwd -P)
here=$(pwd -P)
keep=""
for path in "$root" "$here" "$@"; do
    case "$path" in
        /tmp/?*) ;;
        *) continue ;;
    esac
    rest=${path#/tmp/}
    top=/tmp/${rest%%/*}
    [ -e "$top" ] || continue
    [ "$top" != "$private" ] || continue
    case "
$keep
" in *"
$top
"*) continue ;; esac
    keep="$keep${keep:+
}$top"
done

own() {
    LK_KEEP_IN_TMP=$keep LK_KEEP_CWD=$here unshare --pid --fork --mount-proc --kill-child -- \
        /bin/sh -c '
            private=$0
            old_ifs=$IFS
            IFS="
"
            for top in $LK_KEEP_IN_TMP; do
                at=$private/${top#/tmp/}
                if [ -d "$top" ]; then mkdir -p "$at"; else : >"$at"; fi || exit 125
                mount --bind "$top" "$at" || exit 125
            done
            IFS=$old_ifs
            mount --rbind "$private" /tmp || exit 125
            cd "$LK_KEEP_CWD" || exit 125
            unset LK_KEEP_IN_TMP LK_KEEP_CWD
            TMPDIR=/tmp
            export TMPDIR
            "$@"
            exit $?' \
        "$private" "$@"
}
if own true 2>/dev/null; then
    own "$@"
    status=$?
else
    "$@"
    status=$?
fi
# The kept entries were mount points inside the namespace only; outside they are empty
# folders (or files) of the private directory, removed with it.
rm -rf "$private"
exit $status
