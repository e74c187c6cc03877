#!/bin/sh
# Stand-in for a model runner. It refuses any call that is not shaped as llama-cli's
#   -m MODEL -f PROMPT_FILE -n N --temp T --no-display-prompt --no-warmup [--system-prompt S]
# and then does what the first line of the prompt file names.
bad() { echo "fake-llm: $*" >&2; exit 64; }
[ "$#" -eq 10 ] || [ "$#" -eq 12 ] || bad "$# arguments"
[ "$1" = -m ] && [ "$3" = -f ] && [ "$5" = -n ] && [ "$7" = --temp ] && [ "$9" = --no-display-prompt ] &&
    [ "${10}" = --no-warmup ] || bad "arguments out of place"
[ "$#" -eq 10 ] || [ "${11}" = --system-prompt ] || bad "no --system-prompt"
prompt=$4
dir=$(dirname "$prompt")
case $(head -n 1 "$prompt") in
args)  # every argument, the standard input and the working folder, each ended by a NUL
    printf '%s\0' "$@" "$(readlink /proc/$$/fd/0)" "$(pwd)" ;;
echo)
    cat "$prompt" ;;
chunks)  # with the wall-clock time (ns) just before the second and third writes
    printf 'one '; sleep 0.5
    date +%s%N > "$dir/two.at"; printf 'two '; sleep 0.5
    date +%s%N > "$dir/three.at"; printf 'three' ;;
split)  # the euro sign's three bytes across two writes, then an invalid byte
    printf 'A\342\202'; sleep 0.3; printf '\254B\377' ;;
big)
    seq 1 60000 ;;
fail)  # 1000 two-byte characters on standard error
    i=0; while [ $i -lt 1000 ]; do printf '\303\251'; i=$((i + 1)); done >&2; exit 3 ;;
signal)
    kill -TERM $$ ;;
slow)  # a child of its own that holds the pipes too; child.pid appears whole (a test waits for it)
    echo $$ > "$dir/runner.pid"; sleep 60 & echo $! > "$dir/child.pid.tmp"; mv "$dir/child.pid.tmp" "$dir/child.pid"
    printf 'started'; sleep 60 ;;
closed)
    exec >&- 2>&-; sleep 60 ;;
leftover)  # ends at once, leaving a child that holds the pipes
    sleep 60 & echo $! > "$dir/child.pid"; printf 'done' ;;
*)
    echo "fake-llm: unknown mode" >&2; exit 65 ;;
esac
