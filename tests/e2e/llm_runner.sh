#!/bin/sh
# A stand-in model runner for the inference tests. It takes exactly the argument vector the
# daemon gives a llama.cpp-style runner, reads the prompt file and behaves as the prompt says:
#   "echo <words>"  a line describing the call, then one chunk per word, 0.2 s apart
#   "tick <n> <s>"  n chunks "tick <i>\n", s seconds apart
#   "bytes <n>"     exactly n bytes of "a"
#   "split"         "caf" and the first byte of "é"; later its second byte and "!"
#   "fail"          1000 characters on standard error, exit status 3
#   "hang"          its own pid and a child's in the model's folder, then sleeps
if [ "$1" != -m ] || [ "$3" != -f ] || [ "$5" != -n ] || [ "$7" != --temp ] ||
   [ "$9" != --no-display-prompt ] || [ "${10}" != --no-warmup ]; then
    echo "unexpected arguments: $*" >&2
    exit 64
fi
system=None
if [ $# -eq 12 ] && [ "${11}" = --system-prompt ]; then
    system=${12}
elif [ $# -ne 10 ]; then
    echo "unexpected arguments: $*" >&2
    exit 64
fi
model=$2 prompt_file=$4 n=$6 temp=$8
prompt=$(cat "$prompt_file")
set -- $prompt
kind=$1
shift
case $kind in
echo)
    sum=$(sha256sum "$model" | cut -d' ' -f1)
    printf 'model=%s sha256=%s n=%s temp=%s system=%s\n' "$(basename "$model")" "$sum" "$n" "$temp" "$system"
    for w in "$@"; do
        sleep 0.2
        printf '%s ' "$w"
    done ;;
tick)
    i=0
    while [ $i -lt "$1" ]; do
        [ $i -gt 0 ] && sleep "$2"
        printf 'tick %s\n' $i
        i=$((i + 1))
    done ;;
bytes)
    head -c "$1" /dev/zero | tr '\0' a ;;
split)
    printf 'caf\303'
    sleep 0.3
    printf '\251!' ;;
fail)
    i=0
    while [ $i -lt 1000 ]; do
        printf 'abcdefghijklmnopqrstuvwxyz' 
        i=$((i + 26))
    done | head -c 1000 >&2
    exit 3 ;;
hang)
    sleep 300 &
    # The prompt file sits in a folder of its own run, two levels below the model's folder.
    folder=$(dirname "$(dirname "$(dirname "$prompt_file")")")
    echo "$$ $!" > "$folder/hang.pids.tmp"
    mv "$folder/hang.pids.tmp" "$folder/hang.pids"
    wait ;;
*)
    printf 'unknown prompt' ;;
esac
