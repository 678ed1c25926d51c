#!/bin/sh
# Steam launch option for a game run by Proton:   /path/to/vantor-bridge-launch.sh %command%
# Starts vantor-bridge.exe (beside this script, or $VANTOR_BRIDGE) in the game's own Proton prefix, then
# the game. The bridge ends by itself once the game's memory is gone, so Steam sees the game end as usual.
here=$(dirname "$(readlink -f "$0")")
bridge="${VANTOR_BRIDGE:-$here/vantor-bridge.exe}"
proton=""
for a in "$@"; do
  case "$a" in
    */proton) proton="$a" ;;
  esac
done
if [ -n "$proton" ] && [ -n "$STEAM_COMPAT_DATA_PATH" ] && [ -f "$bridge" ]; then
  "$proton" run "$bridge" --until-game-ends >"${TMPDIR:-/tmp}/vantor-bridge.log" 2>&1 &
else
  echo "vantor-bridge-launch: not started by Proton (or $bridge is missing); starting the game alone" >&2
fi
exec "$@"
