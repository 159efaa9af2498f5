#!/usr/bin/env bash
# Fails when the two lists of the server's modules and the files of server/ differ:
# the module table of CONTRIBUTING.md (a row per module, its first cell the module's
# name, with .cpp or .h when it is that file alone) and the list at the top of
# server/courier.h (every module of the request handling, so all but the entry and
# courier.h itself). Names each module missing from a list, and each listed one that
# has no file.
# Usage: scripts/check-modules.sh [repository]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

modules=$(find server -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -printf '%f\n' |
    sed -E 's/\.(cpp|h)$//' | sort -u)
# The rows of the table under the heading "| module | owns |", up to its end.
# shellcheck disable=SC2016 # the backquotes are the table's own
table=$(awk '/^\| module \| owns \|/ { on = 1; next }
             on && !/^\|/ { exit }
             on && /^\| `/ { print }' CONTRIBUTING.md |
    sed -E 's/^\| `([^`]+)`.*/\1/; s/\.(cpp|h)$//' | sort -u)
# The lines "//   name   what it owns" of courier.h's opening comment.
courier=$(sed -n '1,/^#pragma once/p' server/courier.h |
    sed -nE 's|^//   ([a-z_]+) .*|\1|p' | sort -u)

status=0
differ() { # what list-a list-b: those of a that b lacks
    local names
    names=$(comm -23 <(echo "$2") <(echo "$3"))
    if [ -n "$names" ]; then
        echo "$0: $1: ${names//$'\n'/ }" >&2
        status=1
    fi
}
handling=$(echo "$modules" | grep -vxE 'main|courier')
differ "modules of server/ missing from CONTRIBUTING.md's table" "$modules" "$table"
differ "rows of CONTRIBUTING.md's table with no file in server/" "$table" "$modules"
differ "modules of server/ missing from server/courier.h's list" "$handling" "$courier"
differ "names in server/courier.h's list with no file in server/" "$courier" "$handling"
[ "$status" -ne 0 ] || echo "every module of server/ is in CONTRIBUTING.md's table and courier.h's list ($(echo "$modules" | wc -l) modules)"
exit "$status"
