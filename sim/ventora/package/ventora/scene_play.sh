#!/bin/sh
# The scene process of the simulated box's air scene package (each script of scene_scripts/
# runs it in its own process): writes its PID file, reads its room's state from the controller
# database, and then runs until it is stopped, or does what a control file
# scene_control/<script>_<room> tells it:
#   exit N    write the PID file, then end with status N
#   nopid     never write the PID file (end after 10 s)
#   close-hold  a closing run (mode 0) keeps running after its PID file until the order is gone
# Each start is a line in /data/taldero/logs/ventora_scenes.log:
#   <script> <room> <mode> <pid> <what> [state]
name=$1
room=$2
mode=$3
root=${ZARN_ROOT:-}
dir=$root/data/taldero/ventora
logs=$root/data/taldero/logs
runs=$logs/ventora_scenes.log
control=$(cat "$dir/scene_control/${name}_$room" 2>/dev/null || true)

state() {
  db=$(sed -n 's/^sqlite_own *= *//p' "$dir/app.conf" | head -n 1)
  command -v sqlite3 > /dev/null 2>&1 || return 0
  sqlite3 -readonly "$root$db" \
    "select 'Temp=' || Temp || ' Humi=' || Humi || ' CO2=' || CO2 from environment where roomid = '$room'" 2> /dev/null
}

if [ "$control" = nopid ]; then
  echo "$name $room $mode $$ nopid" >> "$runs"
  sleep 10
  exit 0
fi
# The log line comes first: the PID file tells the starter that the scene is up.
if [ "$mode" = 0 ]; then
  echo "$name $room 0 $$ closing $(state)" >> "$runs"
else
  echo "$name $room 1 $$ running $(state)" >> "$runs"
fi
mkdir -p "$dir/pid"
echo "$$" > "$dir/pid/zarn_pid_${name}_$room.txt.new"
mv -f "$dir/pid/zarn_pid_${name}_$room.txt.new" "$dir/pid/zarn_pid_${name}_$room.txt"
if [ "$mode" = 0 ]; then
  if [ "$control" = close-hold ]; then
    while [ "$(cat "$dir/scene_control/${name}_$room" 2>/dev/null)" = close-hold ]; do
      sleep 0.1
    done
  else
    sleep 2
  fi
  exit 0
fi
case "$control" in "exit "*) exit "${control#exit }" ;; esac
n=0
while :; do
  sleep 1
  n=$((n + 1))
  [ $((n % 60)) -eq 0 ] && echo "$name $room 1 $$ running $(state)" >> "$runs"
done
