#!/bin/sh
# A scene of the simulated box: the common scene process under this script's name.
exec /bin/sh "$(dirname "$0")/../scene_play.sh" "$@"
