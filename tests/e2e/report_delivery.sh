#!/usr/bin/env bash
# Reports reach a mailbox: the server hands each report an agent stored to an
# SMTP relay, here a local sink on aiosmtpd (tools/smtp_sink.py). A report
# the relay takes arrives with its recipient, its sender and the report's
# text; one the relay puts off (451) goes out once the relay takes mail
# again; one it refuses (550) is kept as bounced with the relay's words,
# shown by mail list and mail show, and goes out after mail retry. Settings
# the server refuses up front: no sender, a password in the relay's address,
# a log-in file that others may read.
source "$(dirname "$0")/lib/backup_env.sh"

SINK_PY=
for py in python3 /usr/bin/python3; do
  if "$py" -c 'import aiosmtpd' 2>/dev/null; then SINK_PY=$py; break; fi
done
if [ -z "$SINK_PY" ]; then
  [ "${CI:-}" = true ] && fail "no python3 with aiosmtpd (Debian package python3-aiosmtpd)"
  echo "report_delivery: SKIPPED: no python3 with aiosmtpd (python3-aiosmtpd; ./run deps)"
  exit 77
fi

SINK=$E2E_TMP/sink
SINK_PID=
mkdir -p "$SINK"
"$SINK_PY" "$SOURCE/tests/e2e/tools/smtp_sink.py" "$SINK" >"$E2E_TMP/sink.out" 2>&1 &
SINK_PID=$!
trap '[ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null; e2e_cleanup' EXIT
wait_until test -s "$SINK/port" || fail "the SMTP sink did not start: $(cat "$E2E_TMP/sink.out")"
RELAY=smtp://127.0.0.1:$(cat "$SINK/port")
e2e_on_fail() { tail -n 30 "$E2E_TMP/server.out"; "$BUILD/tavni-server" mail list --store "$STORE"; }

setup_install
init_store
"$BUILD/tavni-server" user add --store "$STORE" --id "$USER_ID" --name bob --account acme \
  --acckey-file "$KEYFILE" >/dev/null

# Settings that could never deliver are refused before anything is served.
refused() { # text, serve options...
  local text=$1 rc=0
  shift
  "$BUILD/tavni-server" serve --store "$STORE" --listen 127.0.0.1:0 "$@" >"$E2E_TMP/refused" 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "serve $* exited $rc, not 2: $(cat "$E2E_TMP/refused")"
  grep -qF -- "$text" "$E2E_TMP/refused" || fail "serve $*: no '$text' in: $(cat "$E2E_TMP/refused")"
}
refused "needs --smtp-from" --smtp "$RELAY"
refused "may hold only a host and a port" --smtp "smtp://backup:secret@127.0.0.1:25" --smtp-from backup@example.com
refused "need --smtp" --smtp-from backup@example.com
LOGIN=$E2E_TMP/relay.login
printf 'user=backup\npassword=secret\n' >"$LOGIN"
chmod 644 "$LOGIN"
refused "may be read by others (mode 644)" --smtp "$RELAY" --smtp-from backup@example.com --smtp-credentials "$LOGIN"

echo bounce@example.com >"$SINK/reject"
serve_store --smtp "$RELAY" --smtp-from backup@example.com --smtp-retry-base 1
OUT=$E2E_TMP/server.out
SRC=$E2E_TMP/src
mkdir -p "$SRC"
echo "first" >"$SRC/a.txt"
make_schedule "$INSTALL/d.tbs" --dest /1 --name nightly-docs --src "$SRC" \
  --email "owner@example.com,bounce@example.com" --html 0

# How many lines of the server's output say this about a recipient.
said() { grep -cF -- "to $1 $2" "$OUT" || true; }
said_at_least() { [ "$(said "$1" "$2")" -ge "$3" ]; }
wait_said() { wait_until said_at_least "$1" "$2" "$3" || fail "no ${3}. line 'to $1 $2' from the server"; }
messages_to() { grep -lxF -- "$1" "$SINK"/msg-*.rcpt 2>/dev/null | wc -l; }
messages_at_least() { [ "$(messages_to "$1")" -ge "$2" ]; }
mail_id_to() { # recipient: the newest stored message to it
  "$BUILD/tavni-server" mail list --store "$STORE" | grep -F "to: $1 (" | tail -n 1 | cut -d' ' -f1
}

# 1. Delivered, and refused for good.
run_agent "$INSTALL/d.tbs"
wait_said owner@example.com sent 1
wait_said bounce@example.com "bounced: the relay refused it: 550 5.1.1 No such mailbox here" 1
wait_until messages_at_least owner@example.com 1 || fail "the sink holds no message to owner@example.com"
MSG=$(grep -lxF owner@example.com "$SINK"/msg-*.rcpt | head -n 1)
MSG=${MSG%.rcpt}
grep -qxF backup@example.com "$MSG.from" || fail "envelope sender: $(cat "$MSG.from")"
"$SINK_PY" - "$MSG.eml" <<'PY' || fail "the delivered message is not the report: $(cat "$MSG.eml")"
import email, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=policy.default)
assert m["From"] == "backup@example.com", m["From"]
assert m["To"] == "owner@example.com", m["To"]
assert m["Subject"] == "Tavni Backup: backup completed", m["Subject"]
assert m["Message-ID"].startswith("<tavni."), m["Message-ID"]
body = m.get_body().get_content()
assert 'The backup job "nightly-docs" finished.' in body, body
assert "Files sent" in body, body
PY
[ "$(messages_to bounce@example.com)" = 0 ] || fail "the sink took a message the relay refused"
BOUNCED=$(mail_id_to bounce@example.com)
"$BUILD/tavni-server" mail list --store "$STORE" >"$E2E_TMP/list"
grep -qF "to: owner@example.com (sent " "$E2E_TMP/list" || fail "mail list: $(cat "$E2E_TMP/list")"
grep -qF "to: bounce@example.com (bounced: 550 5.1.1 No such mailbox here)" "$E2E_TMP/list" ||
  fail "mail list does not show the bounce: $(cat "$E2E_TMP/list")"
"$BUILD/tavni-server" mail show --store "$STORE" "$BOUNCED" >"$E2E_TMP/show"
grep -qF "bounce@example.com: bounced, 1 attempt" "$E2E_TMP/show" || fail "mail show: $(cat "$E2E_TMP/show")"
grep -qF "last reply: 550 5.1.1 No such mailbox here" "$E2E_TMP/show" || fail "mail show: $(cat "$E2E_TMP/show")"

# 2. Put off while the relay is busy, delivered once it is not.
touch "$SINK/busy"
echo "second" >"$SRC/b.txt"
run_agent "$INSTALL/d.tbs"
wait_said owner@example.com "not sent (attempt 1): 451 4.3.0 Mailbox busy, try again later" 1
SECOND=$(mail_id_to owner@example.com)
"$BUILD/tavni-server" mail list --store "$STORE" | grep -E "^$SECOND " >"$E2E_TMP/list"
grep -qF "to: owner@example.com (retrying, " "$E2E_TMP/list" || fail "mail list: $(cat "$E2E_TMP/list")"
rm "$SINK/busy"
wait_said owner@example.com sent 2
wait_until messages_at_least owner@example.com 2 || fail "the put-off report never reached the sink"
"$BUILD/tavni-server" mail show --store "$STORE" "$SECOND" >"$E2E_TMP/show"
grep -qE "owner@example.com: sent .*, [2-9][0-9]* attempts" "$E2E_TMP/show" || fail "mail show: $(cat "$E2E_TMP/show")"

# 3. A bounced report goes out again after mail retry, once the relay takes it.
rm "$SINK/reject"
"$BUILD/tavni-server" mail retry --store "$STORE" "$BOUNCED" >"$E2E_TMP/retry" ||
  fail "mail retry: $(cat "$E2E_TMP/retry")"
grep -qF "1 delivery due now" "$E2E_TMP/retry" || fail "mail retry: $(cat "$E2E_TMP/retry")"
wait_said bounce@example.com sent 1
wait_until messages_at_least bounce@example.com 1 || fail "the retried report never reached the sink"
"$BUILD/tavni-server" mail retry --store "$STORE" 999999 >/dev/null 2>&1 && fail "mail retry of no message succeeded"

echo "report_delivery: ok"
