# shellcheck shell=bash
# Sourced by the scripts that build Debian chroots (scripts/x86-wine,
# scripts/debian-chroot): where this machine's own apt configuration says
# the Debian archive is, so a chroot comes from the same mirror and needs no
# address of its own.

# The URI of the archive that serves SUITE, from the machine's sources
# (deb822 .sources files first, then one-line .list files); fails when no
# source names SUITE.
kestrane_archive() {
    local suite=$1 file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" '
            /^[ \t]*$/ { if (uri != "" && found && deb) { print uri; exit } uri = ""; found = 0; deb = 0; next }
            tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
            tolower($1) == "uris:" { uri = $2 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
            END { if (uri != "" && found && deb) print uri }' "$file" | head -n 1
    done | head -n 1 | grep . && return 0
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' | grep .
}
