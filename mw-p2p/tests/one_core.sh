#!/bin/sh
# Runs a command on one core (the first this process may use): the channel then seals and
# opens without its cipher thread, as on a one-core machine.
cpu="$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')"
exec taskset -c "$cpu" "$@"
