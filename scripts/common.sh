# Shared by the scripts: prerequisite checks with a clear line when one is missing.
need_tool() {
    command -v "$1" >/dev/null 2>&1 || {
        echo "missing prerequisite: $1 (on Debian: apt-get install $2)" >&2
        exit 1
    }
}
need_build_tools() {
    need_tool cmake cmake
    need_tool g++ g++
    need_tool make make
}
need_gtest() {
    if ! printf '#include <gtest/gtest.h>\nint main(){return 0;}\n' |
        g++ -std=c++20 -x c++ - -o /dev/null -lgtest -pthread >/dev/null 2>&1; then
        echo "missing prerequisite: GoogleTest (on Debian: apt-get install libgtest-dev)" >&2
        exit 1
    fi
}
jobs() { nproc 2>/dev/null || echo 2; }
