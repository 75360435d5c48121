#!/usr/bin/env bash
# A private CUPS scheduler for the tests: its own configuration, spool, logs
# and programs in DIR, listening on DIR/cups.sock and on 127.0.0.1 only;
# nothing of the system's CUPS setup is touched.
#
#   cupsd.sh start [DIR [BIN [PORT]]]   start one (prints "export ORVANE_CUPS_DIR=DIR")
#   cupsd.sh stage [DIR [BIN]]          copy the built filter where the scheduler's
#                                       user can run it (the build may lie in a
#                                       directory only root can enter)
#   cupsd.sh stop [DIR]                 stop it
#
# DIR defaults to /tmp/orvane-ci-cups, BIN (where ovkfilter and kestrinfax
# are built) to build/ci/bin, PORT to 8631. The queue's backend is
# kestrinfax:/ and works in the prefix named in DIR/prefix (the tests write
# it), starting the fax client after each print. Needs root (cupsd checks
# that its programs belong to root) and the cups-daemon package.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
action=${1:-}
dir=${2:-/tmp/orvane-ci-cups}
bin=${3:-$here/build/ci/bin}
port=${4:-8631}

stop() {
  if [ -f "$dir/cupsd.pid" ]; then
    kill "$(cat "$dir/cupsd.pid")" 2>/dev/null || true
    rm -f "$dir/cupsd.pid"
  fi
}

stage() {
  local to="$dir/serverbin/stage"
  rm -rf "$to"
  mkdir -p "$to"
  cp "$bin/ovkfilter" "$to/"
  # The libraries of ours it loads from beside itself.
  ldd "$bin/ovkfilter" | awk -v b="$bin/" 'index($3, b) == 1 {print $3}' | while read -r lib; do
    cp "$lib" "$to/"
  done
  chmod -R a+rX,go-w "$to"
}

case "$action" in
  stop) stop; exit 0 ;;
  stage) stage; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start [DIR [BIN [PORT]]] | stage [DIR [BIN]] | stop [DIR]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then echo "cupsd.sh: needs root" >&2; exit 1; fi
cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
[ -x "$cupsd" ] || { echo "cupsd.sh: no cupsd (install cups-daemon)" >&2; exit 1; }
exec_helper=/usr/lib/cups/daemon/cups-exec
[ -x "$exec_helper" ] || { echo "cupsd.sh: no $exec_helper" >&2; exit 1; }

stop
mkdir -p "$dir"
chmod 0755 "$dir"
rm -rf "$dir/etc" "$dir/serverbin" "$dir/spool" "$dir/cache" "$dir/state" "$dir/log"
mkdir -p "$dir/etc" "$dir/serverbin/backend" "$dir/serverbin/filter" "$dir/serverbin/daemon" \
         "$dir/serverbin/notifier" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log"
chmod -R go-w "$dir/serverbin"
ln -s "$exec_helper" "$dir/serverbin/daemon/cups-exec"
[ -f "$dir/prefix" ] || : > "$dir/prefix"

# The backend runs as root (mode 0700) and becomes the prefix's owner.
cat > "$dir/serverbin/backend/kestrinfax" <<WRAP
#!/bin/sh
ORVANE_PREFIX=\$(cat '$dir/prefix') ORVANE_START_CLIENT=1 exec '$bin/kestrinfax' "\$@"
WRAP
chmod 0700 "$dir/serverbin/backend/kestrinfax"
# Filters run as lp: the staged copy when there is one.
cat > "$dir/serverbin/filter/ovkfilter" <<WRAP
#!/bin/sh
if [ -x '$dir/serverbin/stage/ovkfilter' ]; then exec '$dir/serverbin/stage/ovkfilter' "\$@"; fi
exec '$bin/ovkfilter' "\$@"
WRAP
chmod 0755 "$dir/serverbin/filter/ovkfilter"

cat > "$dir/etc/cups-files.conf" <<CONF
ServerRoot $dir/etc
ServerBin $dir/serverbin
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/printcap
User lp
Group lp
SystemGroup root
CONF
cat > "$dir/etc/cupsd.conf" <<CONF
LogLevel debug
DefaultAuthType Basic
Listen $dir/cups.sock
Listen 127.0.0.1:$port
Browsing No
WebInterface No
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow 127.0.0.1
  Allow @LOCAL
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF

setsid "$cupsd" -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
  >"$dir/log/cupsd.out" 2>&1 </dev/null &
echo $! > "$dir/cupsd.pid"
for _ in $(seq 1 100); do
  if [ -S "$dir/cups.sock" ] && lpstat -h "$dir/cups.sock" -r >/dev/null 2>&1; then
    echo "export ORVANE_CUPS_DIR=$dir"
    exit 0
  fi
  kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null || break
  sleep 0.1
done
echo "cupsd.sh: cupsd did not start; see $dir/log" >&2
cat "$dir/log/cupsd.out" "$dir/log/error_log" 2>/dev/null | tail -20 >&2
stop
exit 1
