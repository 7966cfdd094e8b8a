#!/usr/bin/env bash
# talvo.exe monitor under Wine serves the page: curl on the Linux side fetches it from the Wine
# process over loopback, with the token of the URL it printed, and is refused without it. Then
# Ctrl-C (SIGINT, which Wine hands to the console program as a Ctrl-C event) ends it with 0.
#
#   wine_test.sh TALVO.EXE [EMULATOR]     (EMULATOR: the cross build's wine-run.sh, unused: the
#                                          URL must be read while the program runs)
set -euo pipefail
exe=$1
command -v curl >/dev/null || { echo "wine_test: curl not found" >&2; exit 1; }
out=$(mktemp)
err=$(mktemp)
wine "$exe" --virtual=C0FFEE --traffic=100 monitor >"$out" 2>"$err" &
pid=$!
cleanup() {
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  rm -f "$out" "$err"
}
trap cleanup EXIT
url=
for _ in $(seq 600); do
  url=$(grep -o 'http://[^ ]*' "$out" || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$out" "$err" >&2; echo "wine_test: talvo.exe ended" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { cat "$out" "$err" >&2; echo "wine_test: no URL within 60 s" >&2; exit 1; }
base=${url%%/\?*}
token=${url##*token=}
echo "talvo.exe serves $base"
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/")
[ "$code" = 403 ] || { echo "wine_test: without the token: $code, wanted 403" >&2; exit 1; }
# The URL as printed: its token becomes a cookie, and the page comes with it.
jar=$(mktemp)
page=$(curl -s -L -c "$jar" -b "$jar" "$url")
rm -f "$jar"
grep -q '<title>talvo monitor</title>' <<<"$page" || { echo "wine_test: no page: $page" >&2; exit 1; }
# The state, with the frames of the traffic counted on both ports.
for _ in $(seq 300); do
  state=$(curl -s -H "X-Talvo-Token: $token" "$base/api/state")
  grep -q '"name":"C0FFEE:2"' <<<"$state" && grep -q '"frames":[1-9]' <<<"$state" && break
  sleep 0.1
done
grep -q '"frames":[1-9]' <<<"$state" || { echo "wine_test: no frames in $state" >&2; exit 1; }
# A POST from another site is refused; one from the page's own origin is taken.
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Talvo-Token: $token" -H 'Origin: http://evil.example' \
  -H 'Content-Type: application/json' -d '{"port":"C0FFEE:1","frame":"123#11"}' "$base/api/send")
[ "$code" = 403 ] || { echo "wine_test: foreign Origin: $code, wanted 403" >&2; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Talvo-Token: $token" -H "Origin: $base" \
  -H 'Content-Type: application/json' -d '{"port":"C0FFEE:1","frame":"123#11"}' "$base/api/send")
[ "$code" = 200 ] || { echo "wine_test: send: $code, wanted 200" >&2; exit 1; }
kill -INT "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "wine_test: talvo.exe did not end on Ctrl-C" >&2; exit 1; fi
wait "$pid" && status=0 || status=$?
[ "$status" = 0 ] || { cat "$err" >&2; echo "wine_test: exit status $status after Ctrl-C" >&2; exit 1; }
echo "wine_test: page, state, refusals and Ctrl-C under Wine"
