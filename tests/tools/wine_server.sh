#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts (start) or stops (stop) one wine server for the whole end-to-end suite in $WINEPREFIX,
# making the prefix first. The server and the services wine starts with it outlive this script,
# so none of them may hold its output open: what they print goes to a log, shown on failure.
set -eu
case $1 in
start)
  mkdir -p "$WINEPREFIX"
  log=$WINEPREFIX/start.log
  if ! { wineserver -p && wineboot --init; } >"$log" 2>&1 </dev/null; then
    cat "$log"
    exit 1
  fi
  ;;
stop)
  wineserver -k
  ;;
*)
  echo "usage: wine_server.sh start|stop" >&2
  exit 2
  ;;
esac
