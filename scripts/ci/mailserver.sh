#!/usr/bin/env bash
# A private Postfix on the loopback address for the SMTP transport's tests:
# its own configuration, queue and data directories under one folder, SMTP on
# 127.0.0.1:${ORVANE_SMTP_PORT:-2525}, every mail for any address @fax.test
# delivered to the Maildir <folder>/mail/fax/. Nothing of the system's own
# mail setup is read or changed. Needs root (Postfix's master runs as root and
# its daemons as the "postfix" user of Debian's package).
#
#   mailserver.sh start|stop|restart|status|dir
set -euo pipefail

dir=${ORVANE_MAIL_DIR:-/tmp/orvane-mailserver}
port=${ORVANE_SMTP_PORT:-2525}
conf=$dir/postfix

write_config() {
  mkdir -p "$conf" "$dir/spool" "$dir/data" "$dir/mail"
  chown postfix "$dir/data"
  chown 65534:65534 "$dir/mail"
  cat > "$conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $dir/spool
data_directory = $dir/data
mail_owner = postfix
setgid_group = postdrop
maillog_file_prefixes = $dir
maillog_file = $dir/postfix.log
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = faxgw.test
mydomain = test
myorigin = faxgw.test
mydestination =
mynetworks = 127.0.0.0/8
relayhost =
alias_maps =
alias_database =
local_transport = error:5.1.1 no local delivery here
virtual_mailbox_domains = fax.test
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = static:fax/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_minimum_uid = 100
virtual_mailbox_limit = 0
message_size_limit = 104857600
# refused@fax.test stands for a gateway that refuses mail for good.
smtpd_recipient_restrictions = check_recipient_access inline:{ {refused@fax.test=550 5.1.1 no such fax gateway} }, permit_mynetworks, reject_unauth_destination
smtpd_tls_security_level = none
smtp_tls_security_level = none
biff = no
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 10s
default_process_limit = 20
CONF
  cat > "$conf/master.cf" <<CONF
127.0.0.1:$port inet n - n - - smtpd
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
CONF
}

running() { postfix -c "$conf" status >/dev/null 2>&1; }

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

start() {
  if ! command -v postfix >/dev/null; then bash "$(dirname "$0")/../deps.sh"; fi
  command -v postfix >/dev/null || { echo "mailserver: postfix is not installed (scripts/deps.sh)" >&2; exit 1; }
  [ -f "$conf/main.cf" ] || write_config
  if ! running; then
    # A master that was just stopped may still be on its way out.
    for _ in $(seq 1 50); do
      postfix -c "$conf" start >/dev/null 2>&1 && break
      sleep 0.2
    done
  fi
  for _ in $(seq 1 50); do
    listening && { echo "mailserver: smtp on 127.0.0.1:$port, Maildir $dir/mail/fax"; return 0; }
    sleep 0.2
  done
  echo "mailserver: postfix did not start; see $dir/postfix.log" >&2
  exit 1
}

stop() {
  if running; then postfix -c "$conf" stop >/dev/null 2>&1 || true; fi
  for _ in $(seq 1 50); do
    listening || return 0
    sleep 0.2
  done
}

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  status) running && listening ;;
  dir) echo "$dir" ;;
  *) echo "usage: mailserver.sh start|stop|restart|status|dir" >&2; exit 2 ;;
esac
