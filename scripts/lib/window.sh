# Drives the program's window on an X display as a user would: keys and clicks through the X
# server (xdotool), and the page's text read back by selecting all and copying it (xclip).
# The program needs no switch for this, so it works on the build a user runs. Source it; every
# function reads DISPLAY and fails (non-zero) after a time-out of its own.

# Waits for the main window to be mapped: WM class "vesperon", title "VESPERON", at least the
# window's smallest size (the tray's stand-in icon has the same class). Prints its id.
window_wait() {
  local end=$((SECONDS + ${1:-60})) id
  while [ $SECONDS -lt $end ]; do
    # Polled: xdotool's own --sync trips over windows that go away while it looks.
    for id in $(xdotool search --onlyvisible --classname '^vesperon$' 2>/dev/null); do
      [ "$(xdotool getwindowname "$id" 2>/dev/null)" = VESPERON ] || continue
      eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
      if [ "${WIDTH:-0}" -ge 860 ] && [ "${HEIGHT:-0}" -ge 560 ]; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.5
  done
  echo "window: the main window did not appear" >&2
  return 1
}

# Prints the text of the whole page: focus the window, select all, copy, read the clipboard.
window_text() {
  local id=$1
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  xdotool key --clearmodifiers ctrl+a ctrl+c
  xclip -selection clipboard -o 2>/dev/null || true
}

# Waits until the page's text holds PATTERN (grep -E); prints the last text read on failure.
window_wait_text() {
  local id=$1 pattern=$2 seconds=${3:-60} text=""
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    text=$(window_text "$id")
    if grep -Eq -- "$pattern" <<<"$text"; then return 0; fi
    sleep 0.5
  done
  echo "window: the page never showed /$pattern/; it showed:" >&2
  printf '%s\n' "$text" | head -n 40 >&2
  return 1
}

# Clicks at X,Y inside the window.
window_click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# Agrees to the terms of use: a click into the terms text (focusable, in the middle of the
# card), Tab to the check box, Space ticks it, Tab past the two site buttons to Agree, Space.
# Succeeds once the gate's text has left the page. On a loaded machine an input event now and
# then goes astray, and the page does not show whether the box is ticked; so when the gate
# stays, Agree is pressed without touching the box (it was ticked, the press was lost), then
# the whole sequence is tried again (the tick was lost).
window_agree_terms() {
  local id=$1 width height keys
  window_wait_text "$id" 'I agree to the Terms of Use' 60 || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  width=$WIDTH height=$HEIGHT
  for keys in "Tab space Tab Tab Tab space" "Tab Tab Tab Tab space" "Tab space Tab Tab Tab space"; do
    window_click "$id" $((width / 2)) $((height / 2)) || return 1
    # shellcheck disable=SC2086 # one key per word
    xdotool key --clearmodifiers $keys
    local end=$((SECONDS + 20))
    while [ $SECONDS -lt $end ]; do
      if ! grep -q 'I agree to the Terms of Use' <<<"$(window_text "$id")"; then return 0; fi
      sleep 0.5
    done
  done
  echo "window: the terms gate is still open" >&2
  return 1
}

# Clears the selection that window_text leaves: a click on the window's bottom-right corner,
# which is page background.
window_clear_selection() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  window_click "$1" $((WIDTH - 4)) $((HEIGHT - 4))
}
