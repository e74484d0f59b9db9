#!/usr/bin/env bash
# The program of the lab build, for a person: run by `scripts/run --lab` through
# `lab.py run --`, so inside the test network's client namespace with NETLAB_JSON and
# LAB_SERVERS_JSON set. The lab's account service makes every account a member from its start
# (scripts/run sets LAB_NEW_MEMBER_DAYS), so the first press of the power button connects through
# the lab's Shadowsocks server. Without a display it starts a private X server and session bus
# and saves a screenshot. Ends when the program ends or on Ctrl-C; the lab goes with it.
set -euo pipefail
prefix=${PELLIX_LAB_PREFIX:?}
bin=$prefix/bin/pellix
servers=$LAB_SERVERS_JSON
service=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["account_service"])' "$servers")
data=$(dirname "$servers")/account-service.json
home=$(dirname "$servers")/home
mkdir -p "$home"
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca_file"])' "$NETLAB_JSON")
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
# The core's DNS-over-HTTPS servers in the lab carry certificates of the lab's test CA.
export SSL_CERT_FILE=$ca NO_AT_BRIDGE=1
unset KELO_API_BASE_URL KELO_SING_BOX_PATH

trap 'kill ${xvfb:-} 2>/dev/null || true' EXIT

echo "lab-run: the program is $bin; its data in $home; the account service at $service"
days=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["new_member_days"] or "")' "$servers")
if [[ -n $days ]]; then
  echo "lab-run: every account the program makes is a member for $days days from its start: the power button connects at once"
else
  echo "lab-run: accounts start without a plan (LAB_NEW_MEMBER_DAYS unset): the power button opens the membership view"
fi
echo "lab-run: inside the client namespace $(ip netns identify $$ 2>/dev/null || true); try from another shell:"
python3 - "$NETLAB_JSON" "$servers" <<'PY'
import json, sys
lab, servers = (json.load(open(p)) for p in sys.argv[1:3])
print(f"  ip netns exec {lab['client_ns']} curl http://{lab['origin']['address']}/   # the address the origin sees")
print(f"  subscription link to import: {servers['subscription_url']}")
PY

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  status=0
  "$bin" || status=$?
  exit $status
fi
shot=${PELLIX_SCREENSHOT:-${PELLIX_LAB_BUILD_DIR:-$(dirname "$servers")}/screenshot.png}
fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s $fd_file ]] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$fd_file")
echo "lab-run: no display; started Xvfb on $DISPLAY"
dbus-run-session -- bash -c '
  "$1" & app=$!
  for _ in $(seq 100); do
    xwininfo -root -children 2>/dev/null | grep -q "\"Pellix\"" && break
    sleep 0.1
  done
  for _ in $(seq 40); do
    sleep 0.5
    import -window root -crop 380x690+0+0 "$2" || break
    [[ $(identify -format %k "$2" 2>/dev/null) -gt 16 ]] && break
  done
  sleep 0.5 && import -window root -crop 380x690+0+0 "$2" && echo "lab-run: screenshot of the window saved to $2"
  wait $app
' _ "$bin" "$shot"
