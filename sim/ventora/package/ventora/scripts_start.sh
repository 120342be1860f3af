#!/bin/sh
# Start script of the simulated box's air scene package: starts one scene script in the
# background and returns once the scene process has written its PID file (at most 3 s).
#   scripts_start.sh <scene script> <script name> <room id> <1: run the scene | 0: closing run>
# A test can make it misbehave through a control file scene_control/<script>_<room>: "start-exit N"
# ends it at once with status N; "start-hang" starts the scene and then never returns.
script=$1
name=$2
room=$3
mode=$4
case "$name" in '' | *[!A-Za-z0-9-]*) echo "scripts_start.sh: bad script name" >&2; exit 2 ;; esac
case "$room" in '' | *[!A-Za-z0-9]*) echo "scripts_start.sh: bad room id" >&2; exit 2 ;; esac
case "$mode" in 0 | 1) ;; *) echo "scripts_start.sh: bad mode" >&2; exit 2 ;; esac
dir=${ZARN_ROOT:-}/data/taldero/ventora
control=$(cat "$dir/scene_control/${name}_$room" 2>/dev/null || true)
case "$control" in "start-exit "*) exit "${control#start-exit }" ;; esac
logs=${ZARN_ROOT:-}/data/taldero/logs
mkdir -p "$logs"
pidfile=$dir/pid/zarn_pid_${name}_$room.txt
/bin/sh "$script" "$name" "$room" "$mode" < /dev/null >> "$logs/ventora_scenes.out" 2>&1 &
[ "$control" = nopid ] && exit 0
if [ "$control" = start-hang ]; then
  while :; do sleep 1; done
fi
i=0
while [ "$i" -lt 30 ] && [ ! -s "$pidfile" ]; do
  sleep 0.1
  i=$((i + 1))
done
exit 0
