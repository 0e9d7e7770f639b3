# Sourced by run.sh and test.sh: installs the Debian packages the station needs, only
# those that are missing, so a second run is quiet.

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
# metrics' HTTP exposer; pkg-config and libmosquitto for forwarding to MQTT.
KELVOR_PACKAGES=(build-essential cmake qt6-base-dev libgl-dev libqcustomplot-dev fonts-dejavu-core fonts-wqy-microhei
    libqt6sql6-sqlite libsqlite3-dev tzdata prometheus-cpp-dev pkg-config libmosquitto-dev)

# What making the Debian package takes beyond the build (scripts/package.sh): dpkg-shlibdeps
# names the libraries' packages, and CPack finds the programs to ask it about with file.
KELVOR_PACKAGING_PACKAGES=(dpkg-dev file)

# configure_build DIR [cmake options...]: configures a Release build once; later calls
# only re-run when options change.
configure_build() {
    local dir=$1
    shift
    cmake -S "$KELVOR_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

KELVOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KELVOR_JOBS=$(nproc 2>/dev/null || echo 2)
