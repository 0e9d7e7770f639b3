# Sourced by the scripts here and by tests/fuzz/run.sh: installs the Debian packages the
# station needs, only those that are missing, so a second run is quiet.

# as_root CMD...: runs CMD as root, through sudo when we are not root.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "kelvor: need root (or sudo) to install: $*" >&2
        return 1
    fi
}

# ensure_packages PKG...: installs whichever of the packages are not installed yet.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "kelvor: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and running the station takes; fonts so that its windows show text; the
# SQLite driver and headers for the history, and time zones for its local times; the
# metrics' HTTP exposer; pkg-config and libmosquitto for forwarding to MQTT; the web view's
# HTTP server and the OpenSSL it serves HTTPS with; libsodium for the web users' password
# hashes.
KELVOR_PACKAGES=(build-essential cmake qt6-base-dev libgl-dev libqcustomplot-dev fonts-dejavu-core fonts-wqy-microhei
    libqt6sql6-sqlite libsqlite3-dev tzdata prometheus-cpp-dev pkg-config libmosquitto-dev libcivetweb-dev libssl-dev libsodium-dev)

# What making the Debian package takes beyond the build (scripts/package.sh): dpkg-shlibdeps
# names the libraries' packages, and CPack finds the programs to ask it about with file.
KELVOR_PACKAGING_PACKAGES=(dpkg-dev file)

# What the tests run beyond the station's packages: locales, the tools of the link-failure
# tests, the MQTT broker, its clients and openssl (the forwarding tests run a real broker,
# with TLS), and headless Chromium with its driver for the web view's browser test.
KELVOR_TEST_PACKAGES=(locales iproute2 nftables mosquitto mosquitto-clients openssl chromium chromium-driver python3-selenium)

# What the clang build of the sanitized tests and the fuzz harnesses takes: the compiler and
# its sanitizer and libFuzzer runtimes.
KELVOR_CLANG_PACKAGES=(clang libclang-rt-14-dev)

# configure_build DIR [cmake options...]: configures a Release build once; later calls
# only re-run when options change.
configure_build() {
    local dir=$1
    shift
    cmake -S "$KELVOR_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# configure_clang_build DIR [cmake options...]: one clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer of the station, its tests and the fuzz harnesses (-O1 and line
# tables: quick enough to build and to run, with readable stacks). scripts/sanitize.sh and
# tests/fuzz/run.sh share it; KELVOR_WERROR is passed the same way by both, so that neither
# makes the other rebuild.
configure_clang_build() {
    local dir=$1
    shift
    CXX=clang++ cmake -S "$KELVOR_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DKELVOR_BUILD_FUZZ=ON -DKELVOR_BUILD_TESTS=ON \
        -DKELVOR_BUILD_BENCH=OFF -DKELVOR_BUILD_DOCSHOTS=OFF -DKELVOR_WERROR="${KELVOR_WERROR:-OFF}" "$@" >/dev/null
    if ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt"; then
        echo "kelvor: $dir was configured with another compiler; remove it to build with clang" >&2
        return 1
    fi
}

# The sanitizers' settings for everything run from the clang build: stop at the first fault,
# leaks too (less what system libraries keep for the life of the process).
sanitizer_environment() {
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export LSAN_OPTIONS=suppressions=$KELVOR_ROOT/.ci/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}

KELVOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KELVOR_JOBS=$(nproc 2>/dev/null || echo 2)
