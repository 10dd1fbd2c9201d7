#!/usr/bin/env bash
# Builds the Debian package, installs the programs into scratch roots (with
# DESTDIR, and by unpacking the package) and checks what a sysop gets: each
# installed program answers with its usage line and exit code, --help and
# --version, imports the samples of examples/, and every man page formats
# without a warning and carries the version and date of the release; lintian
# finds no error in the package. Used by .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_tool groff groff-base
need_tool lintian lintian

deb=$(scripts/package.sh -DVEL_WERROR=ON)
version=$(sed -n 's/^project(vel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
# The release's date is that of the changelog's top entry.
date=$(sed -n '1,/^ -- /s/^ -- .*>  //p' packaging/changelog)
date=$(date -u -d "$date" +%Y-%m-%d) || { echo "no date in packaging/changelog" >&2; exit 1; }
scratch=build-pkg/check
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "check_install: $*" >&2; exit 1; }

# The package's dependencies are those of the programs.
depends=$(dpkg-deb -f "$deb" Depends)
echo "$deb: Depends: $depends"
for lib in libc6 libstdc++6; do
    [[ "$depends" == *"$lib"* ]] || fail "$deb does not depend on $lib"
done
packet="$PWD/examples/HARBOUR.QWK"
if grep -q '^LibArchive_FOUND:.*=TRUE' build-pkg/CMakeCache.txt 2>/dev/null ||
    grep -q 'VEL_HAVE_LIBARCHIVE' build-pkg/CMakeFiles/velqwk.dir/flags.make 2>/dev/null; then
    [[ "$depends" == *libarchive* ]] || fail "$deb does not depend on libarchive"
else
    packet="$PWD/examples/qwk"  # this qwk2vel reads unpacked packets only
fi
# The HTML library is loaded by name too.
if grep -q 'VEL_HAVE_LIBXML2' build-pkg/CMakeFiles/velrfc822.dir/flags.make 2>/dev/null; then
    [[ "$depends" == *libxml2* ]] || fail "$deb does not depend on libxml2"
fi

DESTDIR="$PWD/$scratch/destdir" cmake --install build-pkg --prefix /usr >/dev/null
dpkg-deb -x "$deb" "$scratch/deb"
diff <(cd "$scratch/destdir" && find . | sort) <(cd "$scratch/deb" && find . | sort) ||
    fail "the package and the installed tree differ"

# Every program the package holds is checked below; each one's usage line
# is named in the list of expect lines.
programs=($(cd "$scratch/deb/usr/bin" && ls))
[[ " ${programs[*]} " == *" inet2vel "* ]] || fail "$deb has no inet2vel"
examples="$PWD/examples"

# expect <root> <expected exit code> <expected first line of stdout> <program> [args...]
expect() {
    local root=$1 rc_want=$2 line_want=$3
    shift 3
    local out rc=0
    out=$(cd "$scratch/run" && env -u VELBBS TZ=GMT0 "$root/usr/bin/$1" "${@:2}" 2>/dev/null) || rc=$?
    out=${out%%$'\n'*}
    out=${out%$'\r'}
    [[ $rc == "$rc_want" ]] || fail "$root/usr/bin/$*: exit code $rc, not $rc_want"
    [[ "$out" == "$line_want" ]] || fail "$root/usr/bin/$*: printed '$out', not '$line_want'"
}

for tree in destdir deb; do
    root="$PWD/$scratch/$tree"
    echo "== $tree"
    [[ "$(readlink "$root/usr/bin/inet2vel")" == INET2VEL ]] || fail "$tree: inet2vel is no link to INET2VEL"
    for doc in README.md copyright changelog.gz; do
        [[ -f "$root/usr/share/doc/vel/$doc" ]] || fail "$tree: no $doc in share/doc/vel"
    done
    [[ "$(zcat "$root/usr/share/doc/vel/changelog.gz" | head -1)" == "vel ($version) "* ]] ||
        fail "$tree: the changelog does not start with vel $version"
    # Only the package is stripped: an install keeps the symbols a build has.
    for p in "${programs[@]}"; do
        [[ -L "$root/usr/bin/$p" ]] && continue
        symbols=yes
        readelf -S "$root/usr/bin/$p" | grep -q ' \.symtab ' || symbols=no
        [[ $tree == deb && $symbols == yes ]] && fail "$tree: $p is not stripped"
        [[ $tree == destdir && $symbols == no ]] && fail "$tree: $p was stripped"
    done
    rm -rf "$scratch/run"
    mkdir -p "$scratch/run"

    expect "$root" 1 "usage: fido2vel <fido_dir> <vel_name>" fido2vel
    expect "$root" 1 "Usage: INET2VEL <file_spec> <vel_name>" INET2VEL
    expect "$root" 1 "Usage: INET2VEL <file_spec> <vel_name>" inet2vel
    expect "$root" 1 "usage: qwk2vel <qwk_dir>" qwk2vel
    expect "$root" 1 "usage: subs2vel <sub_code>" subs2vel
    expect "$root" 1 "VELBBS environment variable must be set." mail2vel
    # Ours name a line that cannot run on standard error, with code 2.
    expect "$root" 2 "" mbox2vel
    expect "$root" 2 "" pkt2vel
    expect "$root" 2 "" veldump
    for p in "${programs[@]}"; do
        name=$p
        [[ $p == inet2vel ]] && name=INET2VEL
        expect "$root" 0 "$name (vel) $version" "$p" --version
        for ask in -h --help '/?'; do
            line=$(cd "$scratch/run" && "$root/usr/bin/$p" "$ask" | head -1) || fail "$p $ask failed"
            [[ "$line" == [Uu]sage:* ]] || fail "$p $ask: printed '$line'"
        done
    done
    [[ -z "$(ls -A "$scratch/run")" ]] || fail "$tree: a program wrote files: $(ls -A "$scratch/run")"

    # The samples, imported and checked with the installed programs (each
    # step named: set -e does not hold in a subshell followed by ||).
    (
        cd "$scratch/run" || exit 1
        export TZ=GMT0
        "$root/usr/bin/fido2vel" "$examples/fido" area >/dev/null || exit 1
        "$root/usr/bin/inet2vel" "$examples/inet/*.TXT" inet >/dev/null || exit 1
        "$root/usr/bin/qwk2vel" "$packet" >/dev/null || exit 1
        VELBBS="$examples/legacy" "$root/usr/bin/subs2vel" fidotech >/dev/null || exit 1
        VELBBS="$examples/legacy" "$root/usr/bin/mail2vel" >/dev/null || exit 1
        # The sample inbound, kept where it is (-k): bare packets, and the
        # bundle where the build reads archives.
        "$root/usr/bin/pkt2vel" -k -a "$examples/pkt/areas" "$examples/pkt/inbound" >/dev/null ||
            [[ "$packet" == "$examples/qwk" ]] || exit 1
        for base in AREA INET 1 7 FIDOTECH MAIL CHAT TECH NET; do
            out=$("$root/usr/bin/veldump" -c "$base") || exit 1
            echo "${out##*$'\n'}"
        done
        "$root/usr/bin/veldump" -u area | grep -q 'from "Вера Соколова"' || exit 1
    ) || fail "$tree: the samples did not import"

    # Every page formats without a warning, the alias's page through its link.
    man1="$root/usr/share/man/man1"
    [[ "$(readlink "$man1/inet2vel.1.gz")" == INET2VEL.1.gz ]] ||
        fail "$tree: inet2vel.1.gz is no link to INET2VEL.1.gz"
    for p in "${programs[@]}"; do
        [[ -f "$man1/$p.1.gz" ]] || fail "$tree: no man page for $p"
        warnings=$(zcat "$man1/$p.1.gz" | groff -man -ww -z 2>&1)
        [[ -z "$warnings" ]] || fail "$tree: $p.1: $warnings"
        zcat "$man1/$p.1.gz" | grep -q "^\.TH [^ ]* 1 \"$date\" \"vel $version\" " ||
            fail "$tree: $p.1 is not the page of vel $version of $date"
        if command -v man >/dev/null; then
            warnings=$(MANPATH="$root/usr/share/man" MANWIDTH=80 man --warnings "$p" 2>&1 >/dev/null)
            [[ -z "$warnings" ]] || fail "$tree: man $p: $warnings"
            MANPATH="$root/usr/share/man" MANWIDTH=80 man "$p" 2>/dev/null | grep -q "EXIT STATUS" ||
                fail "$tree: man $p shows no page"
        fi
    done
done
echo "installed programs and man pages: ok"

# Errors fail the check; warnings are shown. Lintian warns once that it runs
# as root (as CI does) and has no switch for it: that line alone is dropped.
rc=0
out=$(lintian --fail-on error --display-info "$deb" 2>&1) || rc=$?
out=$(grep -v '^running with root privileges is not recommended!$' <<<"$out" || true)
[[ -z "$out" ]] || echo "$out"
[[ $rc == 0 ]] || fail "lintian finds errors in $deb (exit code $rc)"
echo "lintian: no error"
