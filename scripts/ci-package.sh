#!/usr/bin/env bash
# CI, after the tests: makes the Debian package from the Release build in build/ that
# scripts/test.sh made, checks it with lintian, installs it on this machine, runs the
# installed station as its systemd unit would (its user, options and limits) against the
# installed simulator, checks the data file and the history, then purges the package and
# checks that nothing of it is left but the data folder and the kelvor user. The station also
# serves its web view over HTTPS with a certificate made here, and a request checks it.
# Needs root: it installs into /usr. A failure purges the package too.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

fail() {
    echo "ci-package: $*" >&2
    exit 1
}

ensure_packages "${KELVOR_PACKAGES[@]}" "${KELVOR_PACKAGING_PACKAGES[@]}" lintian openssl curl

work=$(mktemp -d)
chmod 755 "$work" # the station's user walks through it to its data folder
station_pid=
cleanup() {
    local status=$?
    if [ -n "$station_pid" ] && kill -0 "$station_pid" 2>/dev/null; then
        kill -TERM "$station_pid" 2>/dev/null || true
        wait "$station_pid" 2>/dev/null || true
    fi
    if [ $status -ne 0 ]; then
        [ -f "$work/station.log" ] && { echo "--- station log" >&2; tail -n 40 "$work/station.log" >&2; }
        if known; then
            echo "ci-package: purging the package after the failure" >&2
            as_root dpkg --purge kelvor >/dev/null 2>&1 || true
        fi
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

installed() {
    dpkg-query -W -f='${Status}' kelvor 2>/dev/null | grep -q "install ok installed"
}

# dpkg knows the package: installed, or its configuration files left.
known() {
    dpkg-query -W -f='${Status}' kelvor 2>/dev/null | grep -qv "not-installed"
}

# as_user USER CMD...: becomes CMD run as USER with USER's environment only, as systemd's
# User= does. It replaces the shell it runs in (so that a background job's $! is CMD's own
# process): call it in a subshell.
as_user() {
    local user=$1
    shift
    exec setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"
}

# Names with "kelvor" in them where a package puts or leaves things, but the data folder
# and man-db's cache of formatted pages (man-db's own, which its daily job prunes).
system_names() {
    find /etc /usr /lib /opt /srv /var -xdev \( -path /var/lib/kelvor -o -path /var/tmp -o -path /var/cache/lintian \
        -o -path /var/cache/man \) \
        -prune -o -name '*kelvor*' -print 2>/dev/null | sort
}

echo "== package"
deb=$("$KELVOR_ROOT/scripts/package.sh")
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
echo "$deb (version $version)"

echo "== lintian"
# Errors fail the run; warnings and notes are shown.
lint_status=0
lint=$(lintian --fail-on error --display-level ">=info" "$deb" 2>&1) || lint_status=$?
grep -v "running with root privileges" <<<"$lint" || true
[ $lint_status -eq 0 ] || fail "lintian found errors in $deb"

echo "== install"
if known; then
    echo "an earlier kelvor package is here: purging it first"
    as_root dpkg --purge kelvor >/dev/null
fi
before=$(system_names)
if ! as_root dpkg -i "$deb"; then
    echo "installing the missing dependencies"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq >/dev/null
fi
installed || fail "kelvor is not installed after dpkg -i and apt-get -f install"
files=$(dpkg -L kelvor)

echo "== what the package put in place"
[ "$(/usr/bin/kelvor --version)" = "kelvor $upstream" ] ||
    fail "kelvor --version says \"$(/usr/bin/kelvor --version)\", the package carries $upstream"
getent passwd kelvor >/dev/null || fail "the package made no kelvor user"
unit=/lib/systemd/system/kelvor.service
for f in /usr/bin/kelvor /usr/bin/dtu-sim /usr/lib/kelvor/libssl.so /usr/lib/kelvor/libcrypto.so "$unit" /etc/default/kelvor /usr/share/applications/kelvor.desktop \
    /usr/share/icons/hicolor/scalable/apps/kelvor.svg /usr/share/man/man1/kelvor.1.gz /usr/share/man/man1/dtu-sim.1.gz \
    /usr/share/doc/kelvor/copyright /usr/share/doc/kelvor/changelog.Debian.gz; do
    [ -f "$f" ] || fail "$f is missing"
done
dpkg-query -W -f='${Conffiles}\n' kelvor | grep -q "^ /etc/default/kelvor " || fail "/etc/default/kelvor is no conffile"
[ -L /etc/systemd/system/multi-user.target.wants/kelvor.service ] || fail "the service is not enabled to start at boot"
# Qt loads these as plugins, which no linker sees: the package must depend on their packages.
depends=$(dpkg-query -W -f='${Depends}' kelvor)
plugins=$(qtpaths6 --plugin-dir)
for plugin in sqldrivers/libqsqlite.so platforms/libqoffscreen.so platforms/libqxcb.so; do
    owner=$(dpkg-query -S "$plugins/$plugin" | sed 's/[:,].*//')
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
        fail "$plugin comes from $owner, which the package does not depend on ($depends)"
done
# The web users' password hashes: dpkg-shlibdeps names libsodium's package from the link.
[[ ", $depends," == *", libsodium23 "* || ", $depends," == *", libsodium23,"* ]] ||
    fail "the package does not depend on libsodium23 ($depends)"
if command -v systemd-analyze >/dev/null; then
    # It only warns of an unknown key or a value it cannot read: any word from it is a fault.
    verdict=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
    echo "systemd-analyze verify: $unit is sound"
else
    echo "systemd-analyze is not on this machine: the unit is not verified"
fi

echo "== the installed station, run as its unit runs it"
# The unit's command, user and limits; its data folder and runtime folder (which systemd
# would make) in the scratch folder; its further options from /etc/default/kelvor.
data=$work/data
runtime=$work/run
user=$(sed -n 's/^User=//p' "$unit")
install -d -m 750 -o "$user" -g "$user" "$data"
install -d -m 700 -o "$user" -g "$user" "$runtime"
# An administrator's option, as /etc/default/kelvor's comments tell; the purge must take the
# changed file as well. Read as systemd reads it, not run as a script.
sed -i 's/^KELVOR_OPTIONS=.*/KELVOR_OPTIONS="--quiet-after 45"/' /etc/default/kelvor
options_line=$(sed -n 's/^KELVOR_OPTIONS=//p' /etc/default/kelvor | tail -n 1)
options_line=${options_line#\"}
options_line=${options_line%\"}
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
args=()
for word in "${command[@]}"; do
    # shellcheck disable=SC2016 # '$KELVOR_OPTIONS' is the unit's own word, which systemd expands
    case $word in
    /var/lib/kelvor) args+=("$data") ;;
    '$KELVOR_OPTIONS') read -r -a options <<<"$options_line" && args+=(${options[@]+"${options[@]}"}) ;;
    *) args+=("$word") ;;
    esac
done
files_limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$files_limit" ]; then
    # A container may cap what even root can raise.
    echo "this machine allows $hard open files, not the unit's $files_limit: running with $hard"
    files_limit=$hard
fi
ulimit -n "$files_limit"
# The web view over HTTPS, as /etc/default/kelvor shows it: a self-signed certificate, its key
# readable by the station's user only.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/web-key.pem" -out "$work/web-cert.pem" -days 2 \
    -subj /CN=localhost 2>/dev/null || fail "openssl made no certificate"
chown "$user" "$work/web-key.pem"
chmod 600 "$work/web-key.pem"
# Another station may hold a port here: try a few. The web view listens on the next port.
port=
for attempt in 1 2 3 4 5; do
    candidate=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    (cd "$data" && as_user "$user" env XDG_RUNTIME_DIR="$runtime" "${args[@]}" --port "$candidate" \
        --web "127.0.0.1:$((candidate + 1))" --web-cert "$work/web-cert.pem" --web-key "$work/web-key.pem") \
        >"$work/station.log" 2>&1 &
    station_pid=$!
    for _ in $(seq 100); do
        grep -q "listening on port $candidate" "$work/station.log" && break
        kill -0 "$station_pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q "listening on port $candidate" "$work/station.log"; then
        port=$candidate
        break
    fi
    kill -TERM "$station_pid" 2>/dev/null || true
    wait "$station_pid" 2>/dev/null || true
    station_pid=
    echo "attempt $attempt: the station did not open port $candidate"
done
[ -n "$port" ] || fail "the installed station opened no port"
echo "station pid $station_pid as $user on port $port: ${args[*]} --port $port"

dtus=2
reports=5
sensors=16
/usr/bin/dtu-sim --port "$port" --dtus $dtus --reports $reports --sensors $sensors --interval 200 \
    --fault-rate 0.1 --linger 500 --expect-csv "$work/expected.csv" || fail "dtu-sim ended with status $?"
rows=$((dtus * reports * sensors))
expected=$(tr -d '\r' <"$work/expected.csv" | sort)
[ "$(wc -l <<<"$expected")" -eq $rows ] || fail "dtu-sim expected $(wc -l <<<"$expected") rows, not $rows"

# Every row is in the data file once its report is handled: wait for the last.
shopt -s nullglob
written=
for _ in $(seq 100); do
    files_now=("$data"/Sensor_data/*.csv)
    if [ ${#files_now[@]} -eq 1 ] && [ "$(($(wc -l <"${files_now[0]}") - 3))" -ge $rows ]; then
        written=${files_now[0]}
        break
    fi
    sleep 0.1
done
[ -n "$written" ] || fail "no data file with $rows rows in $data/Sensor_data"
[ "$(stat -c %U "$written")" = "$user" ] || fail "$written belongs to $(stat -c %U "$written"), not $user"
[ "$(tail -n +4 "$written" | tr -d '\r' | sort)" = "$expected" ] || {
    diff <(tail -n +4 "$written" | tr -d '\r' | sort) <(echo "$expected") | head -20 >&2
    fail "the data file $written differs from what dtu-sim sent"
}
echo "data file: $rows rows as sent"

# HTTPS from the installed package: a style sheet of the pages, and, with no web user yet, the
# page and the API saying how to add one.
web="https://127.0.0.1:$((port + 1))"
grep -q "web view on 127.0.0.1 port $((port + 1)) (HTTPS)" "$work/station.log" || fail "the web view did not start"
grep -q "no web user: add one with kelvor user add" "$work/station.log" || fail "the log does not say how to add a web user"
style=$(curl -sS --insecure --max-time 10 -o /dev/null -w '%{http_code}' "$web/static/app.css") || fail "no HTTPS answer from $web/static/app.css"
[ "$style" = 200 ] || fail "GET $web/static/app.css answered $style, not 200"
page=$(curl -sS --insecure --max-time 10 -w ' %{http_code}' "$web/") || fail "no HTTPS answer from $web/"
[ "$page" = "no web user: add one with kelvor user add
 503" ] || fail "GET $web/ answered $page"
api=$(curl -sS --insecure --max-time 10 "$web/api/v1/dtus") || fail "no HTTPS answer from $web/api/v1/dtus"
[ "$api" = '{"error":"no web user"}' ] || fail "GET $web/api/v1/dtus answered $api"
echo "web view: HTTPS answers from the installed package"

kill -TERM "$station_pid"
status=0
wait "$station_pid" || status=$?
station_pid=
[ $status -eq 0 ] || fail "the station ended with status $status on SIGTERM"

history=$(as_user "$user" /usr/bin/kelvor export --data-dir "$data") || fail "kelvor export failed"
[ "$(head -n 1 <<<"$history" | tr -d '\r')" = "Date,Time,Collector,Channel,Total,NO.,Length,X,Y,T,DTU,Arrival" ] ||
    fail "kelvor export wrote the header \"$(head -n 1 <<<"$history")\""
[ "$(tail -n +2 <<<"$history" | tr -d '\r' | cut -d, -f1-10 | sort)" = "$expected" ] || {
    diff <(tail -n +2 <<<"$history" | tr -d '\r' | cut -d, -f1-10 | sort) <(echo "$expected") | head -20 >&2
    fail "the history differs from what dtu-sim sent"
}
echo "history: $rows rows as sent, exported by kelvor export"

echo "== purge"
as_root dpkg --purge kelvor
if known; then fail "dpkg still knows kelvor after the purge"; fi
left=()
while IFS= read -r f; do
    [ -e "$f" ] && [ ! -d "$f" ] && left+=("$f")
done <<<"$files"
[ ${#left[@]} -eq 0 ] || fail "the purge left the package's files: ${left[*]}"
new=$(comm -13 <(echo "$before") <(system_names))
[ -z "$new" ] || fail "the purge left: $new"
getent passwd kelvor >/dev/null || fail "the purge took the kelvor user, which may still own data"
[ -f "$written" ] || fail "the purge took the data folder"
echo "purged: only the data folder and the kelvor user are left"
echo "== package green"
