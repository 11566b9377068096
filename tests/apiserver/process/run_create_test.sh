#!/usr/bin/env bash
# scripts/run as a developer uses it: creates with curl in the current form,
# the legacy form and as an event stream, each answered with the environment
# running in the development control plane.
#   run_create_test.sh <source root> <build folder>
set -euo pipefail
source "$(dirname "$0")/run_script_lib.sh" "$1" "$2" create
key="$(sed -n 's/^API key: *\([0-9a-f]*\).*/\1/p' "$out")"
api="$(sed -n 's#^API: *\(http://[0-9.:]*\)$#\1#p' "$out")"
[ -n "$key" ] && [ -n "$api" ] || fail "no API address or key in the output"

# The Base64 data of an operation envelope, decoded.
data_of() { sed -n 's/.*"data":"\([A-Za-z0-9+\/=]*\)".*/\1/p' | base64 -d; }

post() {  # post PATH REQUEST-ID BODY [extra curl arguments]
  local path="$1" id="$2" body="$3"
  shift 3
  curl -sS --max-time $(qor_scaled 60) -H "Authorization: Bearer $key" -H "x-request-id: $id" \
    -H "content-type: application/json" -d "$body" "$@" "$api$path"
}

got="$(post /api/environment/v1/environments run-1 '{"name":"web","image":"registry.example/app:1"}' | data_of)"
want='{"environmentId":"default-web","requestId":"run-1","status":"running"}'
[ "$got" = "$want" ] || fail "current form: got $got, want $want"

got="$(post /api/environment/create run-2 '{"name":"old","image":"img","runtime":"rust"}' \
  -H "accept: text/event-stream" | data_of)"
want='{"instance_id":"default-old"}'
[ "$got" = "$want" ] || fail "legacy form: got $got, want $want"

got="$(post /api/environment/v1/environments run-3 '{"name":"live","image":"img"}' \
  -N -H "accept: text/event-stream")"
want="$(printf 'event: accepted\ndata: {"requestId":"run-3","status":"creating"}\n\nevent: final\ndata: {"environmentId":"default-live","requestId":"run-3","status":"running"}')"
[ "$got" = "$want" ] || fail "event stream: got $got, want $want"

echo "scripts/run creates: ok"
