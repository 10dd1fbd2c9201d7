#!/usr/bin/env bash
# Serves VEL bases to newsreaders: each base becomes a public-inbox group,
# and public-inbox-nntpd serves the groups on the loopback address.
#
#   scripts/serve-news.sh [-d DIR] [-p PORT] BASE...
#   scripts/serve-news.sh [-d DIR] --stop
#
# Each run adds to every group the messages its base got since the last run
# (exported by veldump --mbox --no-private: what is marked private is never
# served), and starts the server unless it runs already (then it reloads, to
# see new groups). DIR (default ./news) holds public-inbox's configuration,
# the inboxes, the server's log and its process id. PORT defaults to 1119.
# VELDUMP names the veldump to run (default: the one on PATH, else this tree's
# build/bin/veldump).
set -euo pipefail
export LC_ALL=C

usage() {
    echo "usage: scripts/serve-news.sh [-d DIR] [-p PORT] BASE...  |  scripts/serve-news.sh [-d DIR] --stop" >&2
    exit 2
}
fail() {
    echo "serve-news.sh: $*" >&2
    exit 1
}

dir=news
port=1119
stop=false
bases=()
while (($#)); do
    case "$1" in
        -d) (($# >= 2)) || usage; dir=$2; shift 2 ;;
        -p) (($# >= 2)) || usage; port=$2; shift 2 ;;
        --stop) stop=true; shift ;;
        -h | --help)
            sed -n '2,14s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        --) shift; bases+=("$@"); break ;;
        -*) usage ;;
        *) bases+=("$1"); shift ;;
    esac
done
[[ "$port" =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) || fail "not a port: $port"
if $stop; then ((${#bases[@]} == 0)) || usage; else ((${#bases[@]} > 0)) || usage; fi

root=$(cd "$(dirname "$0")/.." && pwd)
veldump=${VELDUMP:-$(command -v veldump || echo "$root/build/bin/veldump")}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export PI_CONFIG="$dir/config"
pidfile="$dir/nntpd.pid"
log="$dir/nntpd.log"

# The server this folder started, when it still runs.
server_pid() {
    local pid
    pid=$(cat "$pidfile" 2>/dev/null) || return 1
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q public-inbox-nntpd && echo "$pid"
}

# One run at a time in a folder: the last numbers and the server are shared.
exec 9>"$dir/.lock"
flock -w 60 9 || fail "$dir: another run holds it"

if $stop; then
    if pid=$(server_pid); then
        kill "$pid"
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        echo "stopped the news server ($pid)"
    else
        echo "no news server runs for $dir"
    fi
    rm -f "$pidfile"
    exit 0
fi

command -v public-inbox-init >/dev/null && command -v public-inbox-nntpd >/dev/null ||
    fail "public-inbox is not installed (on Debian: apt-get install public-inbox)"
[[ -x "$veldump" ]] || fail "no veldump: build vel first, or set VELDUMP"

# The group of a base, as veldump's Newsgroups line names it: the last part
# of its path in lower case, every character but a-z, 0-9, + - _ and a dot
# between two of them written _.
group_of() {
    local name=${1##*/} out="" c i
    name=$(printf '%s' "$name" | tr 'A-Z' 'a-z')
    kept() { [[ "$1" == [a-z0-9+_-] ]]; }
    for ((i = 0; i < ${#name}; i++)); do
        c=${name:i:1}
        if kept "$c" || { [[ "$c" == . ]] && ((i > 0 && i + 1 < ${#name})) &&
            kept "${name:i-1:1}" && kept "${name:i+1:1}"; }; then
            out+=$c
        else
            out+=_
        fi
    done
    printf '%s' "$out"
}

# The messages of an mbox on standard input into the inbox named $1. Entries
# are written as veldump writes them (a body line "From " as ">From "); a
# message public-inbox has already (the same Message-ID and text) is skipped.
# Its notes on senders without an Internet address, as FidoNet ones are, are
# left out.
import_mbox() {
    perl -MPublicInbox::Config -MPublicInbox::InboxWritable -e '
        local $SIG{__WARN__} = sub {
            print STDERR $_[0] unless $_[0] =~ /^(no (email|name) in From|Argument contains empty address)/;
        };
        my $ibx = PublicInbox::Config->new->lookup_name($ARGV[0]) or die "no inbox $ARGV[0]\n";
        PublicInbox::InboxWritable->new($ibx)->import_mbox(\*STDIN, "mboxo");
    ' "$1"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
declare -A seen=()
groups=()
for base in "${bases[@]}"; do
    group=$(group_of "$base")
    [[ -n "$group" ]] || fail "$base: no group name in it"
    [[ -z "${seen[$group]:-}" ]] || fail "$base and ${seen[$group]} both give the group $group"
    seen[$group]=$base
    groups+=("$group")
    inbox="$dir/$group"

    # The highest number given in the base, from its status line; a base an
    # importer has still to create has none.
    shown=$("$veldump" -- "$base" 2>"$tmp/err" | sed -n '1,2p') || true
    if [[ "$shown" =~ (^|$'\n')status:\ last_msg\ ([0-9]+)\  ]]; then
        high=${BASH_REMATCH[2]}
    elif [[ "$shown" == *": no base yet" ]]; then
        high=0
    else
        fail "$(cat "$tmp/err")"
    fi

    if ! git config -f "$PI_CONFIG" "publicinbox.$group.inboxdir" >/dev/null 2>&1; then
        public-inbox-init -V2 --ng "$group" "$group" "$inbox" "http://127.0.0.1/$group/" "$group@vel.invalid" ||
            fail "$group: public-inbox-init failed"
    fi
    last=$(cat "$inbox/vel-last" 2>/dev/null || echo 0)
    [[ "$last" =~ ^[0-9]+$ ]] || last=0
    # Fewer numbers than last time: the base was made anew, so all of it is
    # looked at again (what the inbox has already is skipped).
    ((high >= last)) || last=0

    new=0
    if ((high > last)); then
        rc=0
        "$veldump" --mbox --no-private -n "$((last + 1))-$high" -- "$base" >"$tmp/new.mbox" 2>"$tmp/err" || rc=$?
        if ((rc != 0)) && ! grep -q ': no message numbered ' "$tmp/err"; then
            fail "$(cat "$tmp/err")"
        fi
        new=$(grep -c '^From ' "$tmp/new.mbox" || true)
        if ((new > 0)); then import_mbox "$group" <"$tmp/new.mbox" || fail "$group: the import failed"; fi
        echo "$high" >"$inbox/vel-last.new"
        mv "$inbox/vel-last.new" "$inbox/vel-last"
    fi
    echo "$group: $new new messages from $base"
done

if pid=$(server_pid); then
    kill -HUP "$pid"  # the configuration again, with any new group
else
    # Without this run's lock (fd 9), which would stay held while it runs.
    setsid public-inbox-nntpd -W0 -l "127.0.0.1:$port" --stdout "$log" --stderr "$log" </dev/null >/dev/null 2>&1 9>&- &
    pid=$!
    echo "$pid" >"$pidfile"
    # Up when it greets a client; a port in use ends it at once.
    up=false
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        if { exec 8<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
            read -r -t 5 greeting <&8 || greeting=
            exec 8<&- 8>&-
            [[ "$greeting" == 2* ]] && { up=true; break; }
        fi
        sleep 0.1
    done
    $up || { rm -f "$pidfile"; kill "$pid" 2>/dev/null || true; fail "the news server did not start: $(tail -3 "$log")"; }
fi
echo "news on nntp://127.0.0.1:$port/ (${groups[*]}), server $pid; stop it with: $0 -d $dir --stop"
