#!/usr/bin/env bash
# Builds the Debian package, installs the programs into scratch roots (with
# DESTDIR, and by unpacking the package) and checks what a sysop gets: each
# installed program answers with its usage line and exit code, --help and
# --version, imports the samples of examples/, and every man page formats
# without a warning. Used by .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_tool groff groff-base

deb=$(scripts/package.sh -DVEL_WERROR=ON)
version=$(sed -n 's/^project(vel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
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
if grep -q '^LibArchive_FOUND:.*=TRUE' build-pkg/CMakeCache.txt 2>/dev/null ||
    grep -q 'VEL_HAVE_LIBARCHIVE' build-pkg/CMakeFiles/velqwk.dir/flags.make 2>/dev/null; then
    [[ "$depends" == *libarchive* ]] || fail "$deb does not depend on libarchive"
fi

DESTDIR="$PWD/$scratch/destdir" cmake --install build-pkg --prefix /usr >/dev/null
dpkg-deb -x "$deb" "$scratch/deb"
diff <(cd "$scratch/destdir" && find . | sort) <(cd "$scratch/deb" && find . | sort) ||
    fail "the package and the installed tree differ"

programs=(fido2vel INET2VEL inet2vel qwk2vel subs2vel mail2vel veldump)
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
    [[ -f "$root/usr/share/doc/vel/README.md" ]] || fail "$tree: no README"
    rm -rf "$scratch/run"
    mkdir -p "$scratch/run"

    expect "$root" 1 "usage: fido2vel <fido_dir> <vel_name>" fido2vel
    expect "$root" 1 "Usage: INET2VEL <file_spec> <vel_name>" INET2VEL
    expect "$root" 1 "Usage: INET2VEL <file_spec> <vel_name>" inet2vel
    expect "$root" 1 "usage: qwk2vel <qwk_dir>" qwk2vel
    expect "$root" 1 "usage: subs2vel <sub_code>" subs2vel
    expect "$root" 1 "VELBBS environment variable must be set." mail2vel
    expect "$root" 1 "" veldump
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

    # The samples, imported and checked with the installed programs.
    (
        cd "$scratch/run"
        export TZ=GMT0
        "$root/usr/bin/fido2vel" "$examples/fido" area >/dev/null
        "$root/usr/bin/inet2vel" "$examples/inet/*.TXT" inet >/dev/null
        "$root/usr/bin/qwk2vel" "$examples/HARBOUR.QWK" >/dev/null
        VELBBS="$examples/legacy" "$root/usr/bin/subs2vel" fidotech >/dev/null
        VELBBS="$examples/legacy" "$root/usr/bin/mail2vel" >/dev/null
        for base in AREA INET 1 7 FIDOTECH MAIL; do
            "$root/usr/bin/veldump" -c "$base" | tail -1
        done
        "$root/usr/bin/veldump" -u area | grep -q 'from "Вера Соколова"' || exit 1
    ) || fail "$tree: the samples did not import"

    # Every page formats without a warning, the alias through its .so line.
    man1="$root/usr/share/man/man1"
    for p in "${programs[@]}"; do
        [[ -f "$man1/$p.1" ]] || fail "$tree: no man page for $p"
        warnings=$(cd "$root/usr/share/man" && groff -man -ww -z "man1/$p.1" 2>&1)
        [[ -z "$warnings" ]] || fail "$tree: $p.1: $warnings"
        grep -q "^\.TH .* \"vel $version\"" "$man1/$p.1" "$man1/INET2VEL.1" ||
            fail "$tree: $p.1 is not the page of vel $version"
        if command -v man >/dev/null; then
            warnings=$(MANPATH="$root/usr/share/man" MANWIDTH=80 man --warnings "$p" 2>&1 >/dev/null)
            [[ -z "$warnings" ]] || fail "$tree: man $p: $warnings"
            MANPATH="$root/usr/share/man" MANWIDTH=80 man "$p" 2>/dev/null | grep -q "EXIT STATUS" ||
                fail "$tree: man $p shows no page"
        fi
    done
done
echo "installed programs and man pages: ok"
